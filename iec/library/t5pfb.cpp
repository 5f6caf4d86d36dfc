// The controller block table: name and handler, in the order the programming tool numbers them.
#include "iec/library/t5pfb.h"

#include <cstring>

// Blocks of this table built in t5pfbpid.cpp.
u32 PID(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// Each declaration here has the parameter list the table's handler type expects, because the names
// go into PFB without a cast. A definition elsewhere with other parameter types would be a
// different C++ overload, so this one would stay unresolved at link time. Change the signature in
// every block at once or not at all.
u32 CTUR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CTDR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CTUDR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Blocks of this table built in t5pfbtmr.cpp.
u32 TOF100MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// From TOF100MS to TONR1S32 the declarations run in table order, ids 144 to 167, each plain block
// directly followed by its 32 partner. In that run the plain block has the even id and the partner
// the odd one, such as TOF100MS at 144 and TOF100MS32 at 145.
u32 TOF100MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TOF10MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TOF10MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TOF1MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TOF1MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TOF1S(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TOF1S32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON100MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON100MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON10MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON10MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON1MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON1MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON1S(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TON1S32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR100MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR100MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR10MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR10MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR1MS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR1MS32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR1S(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR1S32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// TONR1SEC and TONR1S are separate handlers with separate ids, 189 and 166, so one can't stand in
// for the other. This second group of eight takes ids 189 to 196, and here the plain block has the
// odd id and its 32 partner the even one. Code that picks the partner by parity would fail across
// the two groups.
u32 TONR1SEC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR1SEC32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR1MSEC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR1MSEC32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR10MSEC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR10MSEC32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR100MSEC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TONR100MSEC32(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Blocks of this table built in t5pfbpanel.cpp.
u32 CHANGESCREEN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// Blocks built together need not have neighbouring ids. In this group CHANGESCREEN and FORCESCREEN
// are 94 and 95, but SETCLK is 98, ALARM 102, KEYPRESS 107, TEXTTABLE 175 and SUNPOS 188. The
// order of declarations has no effect on numbering; the position in PFB alone sets it.
u32 FORCESCREEN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SETCLK(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ALARM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 KEYPRESS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TEXTTABLE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SUNPOS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbrcp.cpp.
u32 SAVERCPBYSTR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The six blocks of this group hold ids 82 to 87 in the order declared, so SAVERCPBYINDEX is 83
// and its loading counterpart LOADRCPBYINDEX is 86, three further on.
u32 SAVERCPBYINDEX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SAVERCPBYSTR2(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 LOADRCPBYSTR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 LOADRCPBYINDEX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 LOADRCPBYSTR2(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Blocks of this table built in t5pfbnet.cpp.
u32 NETPUTHB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// This group is one unbroken run in the table, ids 108 to 116, in the same order as here.
u32 NETGETHB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NETGETWORD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NETPUTWORD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NETPUTWORDEX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NETGETREMOTEI(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NETPUTLOCALQ(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NETGETREMOTEAI(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NETPUTLOCALAQ(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbloop.cpp.
u32 SETPID(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The _R blocks are entries of their own, placed far from the plain ones and with no fixed
// distance between the two: SETPID is 75 and SETPID_R 168, SETPIDMAN is 76 and SETPIDMAN_R 170,
// PID_IND is 78 and PID_IND_R 169. An _R id therefore can't be computed from the plain id.
// GETPIDMAN has no _R form in the table.
u32 SETPID_R(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SETPIDMAN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SETPIDMAN_R(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 GETPIDMAN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 PID_IND(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 PID_ISA(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 PID_IND_R(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 PID_ISA_R(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The table order of these variants differs between the two sets. The plain ones go PID_IND 78,
// PID_IND_AUTO 79, PID_ISA_AUTO 80, PID_ISA 81, while the _R ones go PID_IND_R 169, PID_IND_AUTO_R
// 171, PID_ISA_R 172, PID_ISA_AUTO_R 173. Don't tidy one to match the other, as that would
// renumber blocks.
u32 PID_IND_AUTO(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 PID_ISA_AUTO(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 PID_IND_AUTO_R(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 PID_ISA_AUTO_R(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbcard.cpp.
u32 COPY_CF(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 READ_CF(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 READ_CF2(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 WRITE_CF(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 WRITE_CF2(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 DELETE_CF(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// RENAME_CF has id 88, apart from the other blocks of this group, which hold 69 to 74. Moving it
// up beside DELETE_CF in the table would shift the ids from 75 to 87 by one.
u32 RENAME_CF(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbcomm.cpp.
u32 OPENCOMMREG(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 OPENCOMM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CLOSECOMM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SENDCOMM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 RCVCOMM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The group splits into three runs in the table: OPENCOMMREG to RCVCOMM at 89 to 93, this block to
// OLDUSERSMASTER at 103 to 106, and GPRSCONNECT to MODEMAUTOANSWER at 117 to 121.
u32 MODBUSDOREQUEST(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MODBUSMAPSLAVE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// This is the one handler whose table name differs from its function name: PFB lists it as
// MODBUSMAPEXTEND, which has 15 characters, and no other name in the table is longer than that. A
// lookup by text must use the short form, so don't generate the table strings from the function
// names.
u32 MODBUSMAPEXTENDEDSLAVE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 OLDUSERSMASTER(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 GPRSCONNECT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 GPRSCONNECTS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MODEMSENDINIT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MODEMAUTODIAL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MODEMAUTOANSWER(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbcanopen.cpp.
u32 CANOPENGETLOCID(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The seven blocks of this group take ids 61 to 67 in declared order. SETCANID, declared after
// them, is not part of that run and sits at 174.
u32 CANOPENGETSTATE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CANOPENSETNMT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CANOPENSDOREAD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CANOPENSDOWRITE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CANOPENRCEMC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CANOPENRCEMCDEV(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbcanid.cpp.
u32 SETCANID(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbarray.cpp.
u32 ARCOUNT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The array blocks are ids 51 to 56, in the order declared, directly after the last HMI block at
// 50 and before PID at 57.
u32 ARFIND(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ARFILL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ARMIN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ARMAX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ARSORT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbops.cpp.
u32 LIM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The blocks of this group are spread widely over the table: LIM is 68, SCALEINT and SCALEREAL are
// 96 and 97, the BIT blocks 99 to 101, DAYSOFMONTH to MVB 122 to 130, DEGTORAD and RADTODEG 142
// and 143, and ABS to R_CTD 199 to 214.
u32 SCALEINT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SCALEREAL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 BITCLEAR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 BITSET(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 BITTEST(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 DAYSOFMONTH(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 DAYSOFWEEK(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MONTHSOFYEAR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STARTENDYEAR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TIMEOFDAY(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 FILL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MULTIROT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MULTISHIFT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MVB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 DEGTORAD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 RADTODEG(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// Short upper-case names such as ABS, MOD or SEL are common macro names. A header included above
// that defined a function-like ABS would rewrite this declaration before the compiler saw it, so
// check for such clashes when adding an include.
u32 ABS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SHL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SHR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ROL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ROR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 NOT_MASK(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 AND_MASK(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 OR_MASK(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XOR_MASK(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SEL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 MOD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SQRT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// CTU, CTUR and R_CTU are three different handlers with ids 211, 58 and 213, and the CTD names
// follow the same pattern with 212, 59 and 214. Mixing them up still compiles, since they all have
// the same type, so check the name against the handler when editing these entries.
u32 CTU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CTD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 R_CTU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 R_CTD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbstr.cpp.
u32 ASCIITODINT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ASCIITOINT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ASCIITOREAL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CMPSTRINGCONST(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CMPSTRINGVAR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 DINTTOASCII(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 INTTOASCII(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 REALTOASCII(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 SETSTRING(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGLEN(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGLENA(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The string group continues here at id 176. The declarations before it, ASCIITODINT to
// STRINGLENA, are 131 to 141; those from here to STRINGRIGHT are 176 to 187; STRINGTOUARRAY and
// UARRAYTOSTRING are 197 and 198.
u32 STRINGCONCAT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CHARASCIICODE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 DELETECHARS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 INSERTCHARS(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 ASCIITOHEX(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 HEXTOASCII(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 CRC16(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGFIND(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGREPLACE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGLEFT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGMID(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGRIGHT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 STRINGTOUARRAY(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 UARRAYTOSTRING(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbtxb.cpp.
u32 TXBMANAGER(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// This group opens the table, ids 0 to 23 in declared order, with TXBMANAGER at 0. Zero is
// therefore a real block id and can't serve as a marker for no block.
u32 TXBAPPEND(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBAPPENDLINE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBAPPENDTXB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBAPPENDEOL(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBCLEAR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBCOPY(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBFREE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBGETDATA(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBLASTERROR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBGETLENGTH(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBGETLINE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBGETSTRING(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBNEW(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBNEWSTRING(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBREADFILE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBREWIND(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBSETDATA(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBSETSTRING(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBWRITEFILE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBANSITOUTF8(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBUTF8TOANSI(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBSENDTCP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 TXBRCVTCP(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// Built in t5pfbxml.cpp.
u32 XMLMANAGER(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The XML blocks follow the TXB ones without a gap, from XMLMANAGER at 24 to XMLGETPARENT at 45.
u32 XMLADDCHILD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLCHECKTAGNAME(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLFIRSTCHILD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLFREEDOC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLLASTERROR(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLGETSYBVALUE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLGETTAGATTRIB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLGETTAGCONT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLGETTAGCONTT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLGETTAGNAME(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLNEWDOC(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLNEXTCHILD(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLPARSEDOCFILE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLPARSEDOCTXB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLSETSYBVALUE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLSETTAGATTRIB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLSETTAGCONT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLSETTAGCONTT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLWRITEDOCFILE(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLWRITEDOCTXB(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 XMLGETPARENT(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
// The five HMI blocks are declared with the XML group and come straight after it in the table, ids
// 46 to 50.
u32 HMINEWMENU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 HMINEWMENUITEM(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 HMIDELMENU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 HMIRENAMEMENU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
u32 HMIMENU(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);

// A block's id is its index here, so the order is part of the interface: a row inserted before
// ARCOUNT would move it from 51 to 52 and shift every later block too. Add new blocks after R_CTD,
// id 214, and before the null row. The size is T5PFB_COUNT plus one to leave room for that row;
// more rows than this fail to compile, while a count set too high leaves zero-filled rows at the
// end. Nothing ties a name to its handler but the row itself, so a wrong pairing compiles
// silently.
const T5BlockEntry PFB[T5PFB_COUNT + 1] = {
    {"TXBMANAGER", TXBMANAGER},
    {"TXBAPPEND", TXBAPPEND},
    {"TXBAPPENDLINE", TXBAPPENDLINE},
    {"TXBAPPENDTXB", TXBAPPENDTXB},
    {"TXBAPPENDEOL", TXBAPPENDEOL},
    {"TXBCLEAR", TXBCLEAR},
    {"TXBCOPY", TXBCOPY},
    {"TXBFREE", TXBFREE},
    {"TXBGETDATA", TXBGETDATA},
    {"TXBLASTERROR", TXBLASTERROR},
    {"TXBGETLENGTH", TXBGETLENGTH},
    {"TXBGETLINE", TXBGETLINE},
    {"TXBGETSTRING", TXBGETSTRING},
    {"TXBNEW", TXBNEW},
    {"TXBNEWSTRING", TXBNEWSTRING},
    {"TXBREADFILE", TXBREADFILE},
    {"TXBREWIND", TXBREWIND},
    {"TXBSETDATA", TXBSETDATA},
    {"TXBSETSTRING", TXBSETSTRING},
    {"TXBWRITEFILE", TXBWRITEFILE},
    {"TXBANSITOUTF8", TXBANSITOUTF8},
    {"TXBUTF8TOANSI", TXBUTF8TOANSI},
    {"TXBSENDTCP", TXBSENDTCP},
    {"TXBRCVTCP", TXBRCVTCP},
    {"XMLMANAGER", XMLMANAGER},
    {"XMLADDCHILD", XMLADDCHILD},
    {"XMLCHECKTAGNAME", XMLCHECKTAGNAME},
    {"XMLFIRSTCHILD", XMLFIRSTCHILD},
    {"XMLFREEDOC", XMLFREEDOC},
    {"XMLLASTERROR", XMLLASTERROR},
    {"XMLGETSYBVALUE", XMLGETSYBVALUE},
    {"XMLGETTAGATTRIB", XMLGETTAGATTRIB},
    {"XMLGETTAGCONT", XMLGETTAGCONT},
    {"XMLGETTAGCONTT", XMLGETTAGCONTT},
    {"XMLGETTAGNAME", XMLGETTAGNAME},
    {"XMLNEWDOC", XMLNEWDOC},
    {"XMLNEXTCHILD", XMLNEXTCHILD},
    {"XMLPARSEDOCFILE", XMLPARSEDOCFILE},
    {"XMLPARSEDOCTXB", XMLPARSEDOCTXB},
    {"XMLSETSYBVALUE", XMLSETSYBVALUE},
    {"XMLSETTAGATTRIB", XMLSETTAGATTRIB},
    {"XMLSETTAGCONT", XMLSETTAGCONT},
    {"XMLSETTAGCONTT", XMLSETTAGCONTT},
    {"XMLWRITEDOCFILE", XMLWRITEDOCFILE},
    {"XMLWRITEDOCTXB", XMLWRITEDOCTXB},
    {"XMLGETPARENT", XMLGETPARENT},
    {"HMINEWMENU", HMINEWMENU},
    {"HMINEWMENUITEM", HMINEWMENUITEM},
    {"HMIDELMENU", HMIDELMENU},
    {"HMIRENAMEMENU", HMIRENAMEMENU},
    {"HMIMENU", HMIMENU},
    {"ARCOUNT", ARCOUNT},
    {"ARFIND", ARFIND},
    {"ARFILL", ARFILL},
    {"ARMIN", ARMIN},
    {"ARMAX", ARMAX},
    {"ARSORT", ARSORT},
    {"PID", PID},
    {"CTUR", CTUR},
    {"CTDR", CTDR},
    {"CTUDR", CTUDR},
    {"CANOPENGETLOCID", CANOPENGETLOCID},
    {"CANOPENGETSTATE", CANOPENGETSTATE},
    {"CANOPENSETNMT", CANOPENSETNMT},
    {"CANOPENSDOREAD", CANOPENSDOREAD},
    {"CANOPENSDOWRITE", CANOPENSDOWRITE},
    {"CANOPENRCEMC", CANOPENRCEMC},
    {"CANOPENRCEMCDEV", CANOPENRCEMCDEV},
    {"LIM", LIM},
    {"COPY_CF", COPY_CF},
    {"READ_CF", READ_CF},
    {"READ_CF2", READ_CF2},
    {"WRITE_CF", WRITE_CF},
    {"WRITE_CF2", WRITE_CF2},
    {"DELETE_CF", DELETE_CF},
    {"SETPID", SETPID},
    {"SETPIDMAN", SETPIDMAN},
    {"GETPIDMAN", GETPIDMAN},
    {"PID_IND", PID_IND},
    {"PID_IND_AUTO", PID_IND_AUTO},
    {"PID_ISA_AUTO", PID_ISA_AUTO},
    {"PID_ISA", PID_ISA},
    {"SAVERCPBYSTR", SAVERCPBYSTR},
    {"SAVERCPBYINDEX", SAVERCPBYINDEX},
    {"SAVERCPBYSTR2", SAVERCPBYSTR2},
    {"LOADRCPBYSTR", LOADRCPBYSTR},
    {"LOADRCPBYINDEX", LOADRCPBYINDEX},
    {"LOADRCPBYSTR2", LOADRCPBYSTR2},
    {"RENAME_CF", RENAME_CF},
    {"OPENCOMMREG", OPENCOMMREG},
    {"OPENCOMM", OPENCOMM},
    {"CLOSECOMM", CLOSECOMM},
    {"SENDCOMM", SENDCOMM},
    {"RCVCOMM", RCVCOMM},
    {"CHANGESCREEN", CHANGESCREEN},
    {"FORCESCREEN", FORCESCREEN},
    {"SCALEINT", SCALEINT},
    {"SCALEREAL", SCALEREAL},
    {"SETCLK", SETCLK},
    {"BITCLEAR", BITCLEAR},
    {"BITSET", BITSET},
    {"BITTEST", BITTEST},
    {"ALARM", ALARM},
    {"MODBUSDOREQUEST", MODBUSDOREQUEST},
    {"MODBUSMAPSLAVE", MODBUSMAPSLAVE},
    {"MODBUSMAPEXTEND", MODBUSMAPEXTENDEDSLAVE},
    {"OLDUSERSMASTER", OLDUSERSMASTER},
    {"KEYPRESS", KEYPRESS},
    {"NETPUTHB", NETPUTHB},
    {"NETGETHB", NETGETHB},
    {"NETGETWORD", NETGETWORD},
    {"NETPUTWORD", NETPUTWORD},
    {"NETPUTWORDEX", NETPUTWORDEX},
    {"NETGETREMOTEI", NETGETREMOTEI},
    {"NETPUTLOCALQ", NETPUTLOCALQ},
    {"NETGETREMOTEAI", NETGETREMOTEAI},
    {"NETPUTLOCALAQ", NETPUTLOCALAQ},
    {"GPRSCONNECT", GPRSCONNECT},
    {"GPRSCONNECTS", GPRSCONNECTS},
    {"MODEMSENDINIT", MODEMSENDINIT},
    {"MODEMAUTODIAL", MODEMAUTODIAL},
    {"MODEMAUTOANSWER", MODEMAUTOANSWER},
    {"DAYSOFMONTH", DAYSOFMONTH},
    {"DAYSOFWEEK", DAYSOFWEEK},
    {"MONTHSOFYEAR", MONTHSOFYEAR},
    {"STARTENDYEAR", STARTENDYEAR},
    {"TIMEOFDAY", TIMEOFDAY},
    {"FILL", FILL},
    {"MULTIROT", MULTIROT},
    {"MULTISHIFT", MULTISHIFT},
    {"MVB", MVB},
    {"ASCIITODINT", ASCIITODINT},
    {"ASCIITOINT", ASCIITOINT},
    {"ASCIITOREAL", ASCIITOREAL},
    {"CMPSTRINGCONST", CMPSTRINGCONST},
    {"CMPSTRINGVAR", CMPSTRINGVAR},
    {"DINTTOASCII", DINTTOASCII},
    {"INTTOASCII", INTTOASCII},
    {"REALTOASCII", REALTOASCII},
    {"SETSTRING", SETSTRING},
    {"STRINGLEN", STRINGLEN},
    {"STRINGLENA", STRINGLENA},
    {"DEGTORAD", DEGTORAD},
    {"RADTODEG", RADTODEG},
    {"TOF100MS", TOF100MS},
    {"TOF100MS32", TOF100MS32},
    {"TOF10MS", TOF10MS},
    {"TOF10MS32", TOF10MS32},
    {"TOF1MS", TOF1MS},
    {"TOF1MS32", TOF1MS32},
    {"TOF1S", TOF1S},
    {"TOF1S32", TOF1S32},
    {"TON100MS", TON100MS},
    {"TON100MS32", TON100MS32},
    {"TON10MS", TON10MS},
    {"TON10MS32", TON10MS32},
    {"TON1MS", TON1MS},
    {"TON1MS32", TON1MS32},
    {"TON1S", TON1S},
    {"TON1S32", TON1S32},
    {"TONR100MS", TONR100MS},
    {"TONR100MS32", TONR100MS32},
    {"TONR10MS", TONR10MS},
    {"TONR10MS32", TONR10MS32},
    {"TONR1MS", TONR1MS},
    {"TONR1MS32", TONR1MS32},
    {"TONR1S", TONR1S},
    {"TONR1S32", TONR1S32},
    {"SETPID_R", SETPID_R},
    {"PID_IND_R", PID_IND_R},
    {"SETPIDMAN_R", SETPIDMAN_R},
    {"PID_IND_AUTO_R", PID_IND_AUTO_R},
    {"PID_ISA_R", PID_ISA_R},
    {"PID_ISA_AUTO_R", PID_ISA_AUTO_R},
    {"SETCANID", SETCANID},
    {"TEXTTABLE", TEXTTABLE},
    {"STRINGCONCAT", STRINGCONCAT},
    {"CHARASCIICODE", CHARASCIICODE},
    {"DELETECHARS", DELETECHARS},
    {"INSERTCHARS", INSERTCHARS},
    {"ASCIITOHEX", ASCIITOHEX},
    {"HEXTOASCII", HEXTOASCII},
    {"CRC16", CRC16},
    {"STRINGFIND", STRINGFIND},
    {"STRINGREPLACE", STRINGREPLACE},
    {"STRINGLEFT", STRINGLEFT},
    {"STRINGMID", STRINGMID},
    {"STRINGRIGHT", STRINGRIGHT},
    {"SUNPOS", SUNPOS},
    {"TONR1SEC", TONR1SEC},
    {"TONR1SEC32", TONR1SEC32},
    {"TONR1MSEC", TONR1MSEC},
    {"TONR1MSEC32", TONR1MSEC32},
    {"TONR10MSEC", TONR10MSEC},
    {"TONR10MSEC32", TONR10MSEC32},
    {"TONR100MSEC", TONR100MSEC},
    {"TONR100MSEC32", TONR100MSEC32},
    {"STRINGTOUARRAY", STRINGTOUARRAY},
    {"UARRAYTOSTRING", UARRAYTOSTRING},
    {"ABS", ABS},
    {"SHL", SHL},
    {"SHR", SHR},
    {"ROL", ROL},
    {"ROR", ROR},
    {"NOT_MASK", NOT_MASK},
    {"AND_MASK", AND_MASK},
    {"OR_MASK", OR_MASK},
    {"XOR_MASK", XOR_MASK},
    {"SEL", SEL},
    {"MOD", MOD},
    {"SQRT", SQRT},
    {"CTU", CTU},
    {"CTD", CTD},
    {"R_CTU", R_CTU},
    {"R_CTD", R_CTD},
    {nullptr, nullptr},
};

// Starts a walk over the table. The caller owns the id variable, which is the whole state of the
// walk, so several walks can run side by side. Use this id first, then call T5Blocks_GetNextID
// until it returns 0; id must point to a writable variable, as it is not checked.
u32 T5Blocks_GetFirstID(u32* id) {
  *id = 0;
  // Reports success without looking at the table, which holds as long as row 0 has a handler, as
  // TXBMANAGER does.
  return 1;
}

// Moves the walk one block on and returns 1 if the new id has a handler, otherwise 0. From 56 it
// gives 57, PID, and returns 1; from 214 it gives 215, the null row, and returns 0.
u32 T5Blocks_GetNextID(u32* id) {
  // The step is taken before the test, so the id has moved even when the result is 0, and it then
  // no longer names a block. A caller that needs the last good id must keep a copy.
  ++*id;
  // The range test comes first so that PFB is not indexed beyond its end, even if the caller goes
  // on after a 0. The handler test ends the walk at the first empty row, so a null handler in the
  // middle would hide every block after it from the walk, though lookups by id would still reach
  // them.
  return *id < T5PFB_COUNT && PFB[*id].proc ? 1 : 0;
}

// The limit is inclusive because the array has one row more than T5PFB_COUNT. The null row gives
// nullptr just as an id beyond the table does, so callers need only the one check. The result
// points to a string literal, valid for the whole run and not to be freed or written to.
const char* T5Blocks_GetName(u32 id) { return id <= T5PFB_COUNT ? PFB[id].name : nullptr; }

// Looks up the handler by the same id and with the same bounds as T5Blocks_GetName. Test the
// result before calling through it, since an id on the null row or beyond the table yields
// nullptr.
T5FbHandler T5Blocks_GetProc(u32 id) { return id <= T5PFB_COUNT ? PFB[id].proc : nullptr; }
