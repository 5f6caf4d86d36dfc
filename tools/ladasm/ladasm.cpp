#include "tools/ladasm/ladasm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <bit>
#include <initializer_list>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// Operand signature letters:
//  R register (word or byte) operand     B bit operand (coils, contacts, index bases)
//  K immediate word                      D immediate pair (low word first)
//  Q four immediate words                J signed 16-bit distance, U unsigned 16-bit distance
//  E 32-bit distance (all distances count from the word after that operand)
//  N count word of the literal that follows (L)     L literal bytes, padded to even
//  F 20-byte format field
//  W one word: an immediate, or a register by its compact bit address (node operands)
//  V a number below 1024 or a register, in the operand form (time-of-day operands)
//  Z a number in the operand form: one word compact, two words full
//  Y a byte 0..255; two Y in a row share one word, the first in its low byte
//  X the Modbus extension: the marker 0x3FF, the version 3 and the operand as the
//    forwarding-table count
struct OpInfo {
  uint16_t op;
  int sub;  // sub-operation word of 543, or -1
  const char* name;
  const char* sig;
};

constexpr OpInfo kOps[] = {
    {9, -1, "END", ""},        {31, -1, "CONT", "B"},       {32, -1, "NOT", ""},
    {33, -1, "TRUE", ""},      {34, -1, "FALSE", ""},       {35, -1, "OR", ""},
    {36, -1, "AND", ""},       {38, -1, "OUT", "B"},        {39, -1, "SELECT", "K"},
    {40, -1, "SELTEST", "K"},  {41, -1, "ALARMLIST", "KKKBBBBBB"} /* registers as plain words */, {48, -1, "SCREEN", "K"},
    {50, -1, "PTC", "B"},      {51, -1, "NTC", "B"},        {52, -1, "SET", "B"},
    {53, -1, "RST", "B"},      {54, -1, "OUTN", "B"},       {55, -1, "DROP", ""},
    {56, -1, "RESTORE", ""},   {60, -1, "ANDN", ""},        {61, -1, "ORN", ""},
    {62, -1, "NAND", ""},      {63, -1, "NOR", ""},         {64, -1, "SERPAR", ""},
    {65, -1, "PARSER", ""},    {68, -1, "JMPL", "E"},       {69, -1, "CALLL", "E"},
    {70, -1, "SKIP", "U"},     {71, -1, "JMP", "J"},        {73, -1, "CALL", "J"},
    {74, -1, "RET", ""},       {75, -1, "LDD16", "R"},      {76, -1, "LDF2D", "R"},
    {77, -1, "LDF2W", "R"},    {78, -1, "LDD2F", "R"},      {79, -1, "LDW2F", "R"},
    {80, -1, "LD", "R"},       {81, -1, "LDK", "K"},        {82, -1, "ST", "R"},
    {83, -1, "LDD", "R"},      {84, -1, "LDKD", "D"},       {85, -1, "STD", "R"},
    {86, -1, "LDKX", "K"},     {87, -1, "LDX", "R"},        {90, -1, "MOV", "RR"},
    {91, -1, "BLKMOV", "RRK"}, {92, -1, "MOVK", "RK"},      {93, -1, "FILLR", "RRK"},
    {94, -1, "FILL", "RKK"},   {95, -1, "MOVD", "RR"},      {96, -1, "MOVKD", "RD"},
    {97, -1, "RMOVIN", "RRK"}, {98, -1, "RMOVOUT", "RRK"},  {99, -1, "RMOVRR", "RRK"},
    {100, -1, "BAND", ""},     {101, -1, "BOR", ""},        {102, -1, "BXOR", ""},
    {103, -1, "BNOT", ""},     {104, -1, "BANDD", ""},      {105, -1, "BORD", ""},
    {106, -1, "BXORD", ""},    {107, -1, "BNOTD", ""},      {108, -1, "DEG2RAD", ""},
    {109, -1, "RAD2DEG", ""},  {110, -1, "SHL", ""},        {111, -1, "SHR", ""},
    {112, -1, "ROL", ""},      {113, -1, "ROR", ""},        {114, -1, "SHLD", ""},
    {115, -1, "SHRD", ""},     {116, -1, "ROLD", ""},       {117, -1, "RORD", ""},
    {120, -1, "ADD", ""},      {121, -1, "SUB", ""},        {122, -1, "MUL", ""},
    {123, -1, "DIV", ""},      {124, -1, "ADDD", ""},       {125, -1, "SUBD", ""},
    {126, -1, "MULD", ""},     {127, -1, "DIVD", ""},       {128, -1, "FADD", ""},
    {129, -1, "FSUB", ""},     {130, -1, "FMUL", ""},       {131, -1, "FDIV", ""},
    {140, -1, "ABS", ""},      {141, -1, "REM", ""},        {142, -1, "SQRT", ""},
    {143, -1, "ABSD", ""},     {144, -1, "REMD", ""},       {145, -1, "SQRTD", ""},
    {146, -1, "FABS", ""},     {147, -1, "FREM", ""},       {148, -1, "FSQRT", ""},
    {149, -1, "FPOW", ""},     {150, -1, "FLOG10", ""},     {151, -1, "FEXP", ""},
    {152, -1, "FLN", ""},      {153, -1, "FSIN", ""},       {154, -1, "FCOS", ""},
    {155, -1, "FTAN", ""},     {156, -1, "FASIN", ""},      {157, -1, "FACOS", ""},
    {158, -1, "FATAN", ""},    {160, -1, "EQ", ""},         {161, -1, "NE", ""},
    {162, -1, "LT", ""},       {163, -1, "GT", ""},         {164, -1, "LE", ""},
    {165, -1, "GE", ""},       {166, -1, "EQD", ""},        {167, -1, "NED", ""},
    {168, -1, "LTD", ""},      {169, -1, "GTD", ""},        {170, -1, "LED", ""},
    {171, -1, "GED", ""},      {172, -1, "FEQ", ""},        {173, -1, "FNE", ""},
    {174, -1, "FLT", ""},      {175, -1, "FGT", ""},        {176, -1, "FLE", ""},
    {177, -1, "FGE", ""},      {178, -1, "SCMP", "KRR"},    {179, -1, "SCMPK", "NRL"},
    {182, -1, "SCPY", "KRR"},  {183, -1, "SCPYK", "NRL"},   {184, -1, "S2N", "RRK"},
    {187, -1, "N2S", "RRKKKF"}, {188, -1, "SLEN", "RR"},    {192, -1, "RANGE", ""},
    {193, -1, "RANGED", ""},   {194, -1, "FRANGE", ""},     {195, -1, "LDB", "R"},
    {196, -1, "STB", "R"},     {260, -1, "MULU8", ""},      {261, -1, "DIVU8", ""},
    {262, -1, "MULU16", ""},   {263, -1, "DIVU16", ""},     {264, -1, "MULU32", ""},
    {265, -1, "DIVU32", ""},   {266, -1, "ADDS8", ""},      {267, -1, "SUBS8", ""},
    {268, -1, "MULS8", ""},    {269, -1, "DIVS8", ""},      {270, -1, "SHL8", ""},
    {271, -1, "SHR8", ""},     {272, -1, "ROL8", ""},       {273, -1, "ROR8", ""},
    {280, -1, "GTU8", ""},     {281, -1, "GEU8", ""},       {282, -1, "GTU16", ""},
    {283, -1, "GEU16", ""},    {284, -1, "GTU32", ""},      {285, -1, "GEU32", ""},
    {286, -1, "EQS8", ""},     {287, -1, "GTS8", ""},       {288, -1, "GES8", ""},
    {289, -1, "TADD", "K"},    {290, -1, "TSUB", "K"},      {291, -1, "TSQRT", "K"},
    {292, -1, "TMOD", "K"},
    {300, -1, "LT300", "R"}, {301, -1, "LT301", "R"}, {302, -1, "LT302", "R"}, {303, -1, "LT303", "R"},
    {304, -1, "LT304", "R"}, {305, -1, "LT305", "R"}, {306, -1, "LT306", "R"}, {307, -1, "LT307", "R"},
    {308, -1, "LT308", "R"}, {309, -1, "LT309", "R"}, {310, -1, "LT310", "R"}, {311, -1, "LT311", "R"},
    {312, -1, "LT312", "R"}, {313, -1, "LT313", "R"}, {314, -1, "LT314", "R"}, {315, -1, "LT315", "R"},
    {316, -1, "LT316", "R"}, {317, -1, "LT317", "R"}, {318, -1, "LT318", "R"}, {319, -1, "LT319", "R"},
    {320, -1, "LT320", "R"}, {321, -1, "LT321", "R"}, {324, -1, "LT324", "R"}, {325, -1, "LT325", "R"},
    {326, -1, "LT326", "R"}, {327, -1, "LT327", "R"}, {328, -1, "LT328", "R"}, {329, -1, "LT329", "R"},
    {330, -1, "LT330", "R"}, {331, -1, "LT331", "R"},
    {340, -1, "IXCONT", "BR"}, {341, -1, "IXOUT", "BR"},    {342, -1, "IXLDB", "RR"},
    {343, -1, "IXSTB", "RR"},  {344, -1, "IXLD", "RR"},     {345, -1, "IXST", "RR"},
    {346, -1, "IXLDD", "RR"},  {347, -1, "IXSTD", "RR"},    {350, -1, "PTR", "RRK"},
    {351, -1, "PLDB", "RK"},   {352, -1, "PLD", "RK"},      {353, -1, "PLDD", "RK"},
    {354, -1, "PCONT", "RK"},  {355, -1, "PSTB", "RK"},     {356, -1, "PST", "RK"},
    {357, -1, "PSTD", "RK"},   {358, -1, "POUT", "RK"},     {359, -1, "PTRO", "RRR"},
    {360, -1, "EQ1", "R"},     {361, -1, "STEP", "REEEE"},  {362, -1, "TEST", "RR"},
    {363, -1, "TESTD", "RR"},  {364, -1, "MASK", "RR"},     {365, -1, "MASKD", "RR"},
    {400, -1, "U64TXT", "RR"}, {511, -1, "SCOPY", "RR"},    {512, -1, "SAPP", "RR"},
    {513, -1, "SEQ", "RR"},    {514, -1, "SCMPA", "RR"},    {515, -1, "SCMPB", "RR"},
    {516, -1, "STON", "RRK"},  {517, -1, "NTOT", "RRKKKF"}, {518, -1, "NTOS", "RRKKF"},
    {519, -1, "TTON", "RRK"},  {528, -1, "ALARM", "KKKKKKKKK"}, {540, -1, "LDQ", "R"},
    {541, -1, "LDKQ", "Q"},    {542, -1, "STQ", "R"},
    {88, -1, "GSEND", "RWRK"}, {88, -1, "GSENDC", "RWRKB"}, {89, -1, "GRECV", "RWRK"},
    {89, -1, "GRECVC", "RWRKB"}, {216, -1, "HBSEND", "RWK"},  {217, -1, "HBCHK", "RWK"},
    {521, -1, "PGRECV", "RRRK"}, {522, -1, "PGSEND", "RRRK"}, {522, -1, "PGSENDC", "RRRKB"},
    {544, -1, "NODEID", "R"},
    // Serial talk: open (port, baud index, parity, data bits, stop bits, flow, protocol;
    // or a register block), close, send and receive bytes, Modbus slave or master.
    {132, 0x4000, "TALKOPENR", "R"}, {132, 0x6000, "TALKOPENP", "R"}, {132, -1, "TALKOPEN", "KYYYYYY"},
    {135, -1, "TALKCLOSE", "K"},     {133, -1, "TALKSEND", "VVRR"},    {134, -1, "TALKRECV", "VVRR"},
    {394, 0, "ITALKSEND", "VVRR"},   {394, 2, "ITALKRECV", "VVRR"},    {394, 3, "ITALKRECVN", "VVRR"},
    {137, -1, "TALKMODBUSX", "KVVVRRXVB"}, {137, -1, "TALKMODBUS", "KVVVRR"},
    // Modem: port, operation (2 answer: the ring count is the register after the status
    // register), status register; operations 0 and 1 below.
    {136, -1, "TALKMODEM", "KKR"},
    {531, -1, "ITALKMODBUSX", "KVVVRRXVB"}, {531, -1, "ITALKMODBUS", "KVVVRR"},
    // PID loops: loop, block (or its pointer), SP, PV, manual, raise, lower[, tune bit, tune word], output[, done].
    {240, -1, "PID", "KRRRBBBR"}, {241, -1, "PIDD", "KRRRBBBR"}, {242, -1, "PIDAT", "KRRRBBBBKRB"},
    {243, -1, "PIDATD", "KRRRBBBBKRB"}, {523, -1, "PIDP", "KRRRBBBR"}, {524, -1, "PIDPD", "KRRRBBBR"},
    {525, -1, "PIDPAT", "KRRRBBBBKRB"}, {526, -1, "PIDPATD", "KRRRBBBBKRB"},
    // Schedules.
    {370, -1, "SCHTOD", "VVVV"}, {372, -1, "SCHDOW", "K"},   {373, -1, "SCHDOWR", "R"},
    {374, -1, "SCHDOM", "D"},    {375, -1, "SCHDOMR", "R"},  {376, -1, "SCHMOY", "K"},
    {377, -1, "SCHMOYR", "R"},   {378, -1, "SCHYEAR", "KK"}, {379, -1, "SCHYEARR", "R"},
    // CANopen block of the second CAN port: a function word (code, bit 4 indirect, bit 15
    // second form) after 367. First form: parameter block, result block (32-bit references);
    // indirect: the registers holding their byte offsets; second form: each operand a
    // constant or a 32-bit reference.
    {367, 0x0000, "COSDOW", "AA"},   {367, 0x0001, "COSDOR", "AA"},   {367, 0x0002, "CONODE", "AA"},
    {367, 0x0003, "COSTATE", "AA"},  {367, 0x0004, "CONMT", "AA"},    {367, 0x0005, "COEMCY", "AA"},
    {367, 0x0006, "COEMCYANY", "AA"}, {367, 0x0010, "COSDOWI", "WW"}, {367, 0x0011, "COSDORI", "WW"},
    {367, 0x0012, "CONODEI", "WW"},  {367, 0x0013, "COSTATEI", "WW"}, {367, 0x0014, "CONMTI", "WW"},
    {367, 0x0015, "COEMCYI", "WW"},  {367, 0x0016, "COEMCYANYI", "WW"},
    {367, 0x8000, "COSDOW2", "OOOOOOOO"}, {367, 0x8001, "COSDOR2", "OOOOOOOO"}, {367, 0x8002, "CONODE2", "O"},
    {367, 0x8003, "COSTATE2", "OO"}, {367, 0x8004, "CONMT2", "OOO"}, {367, 0x8005, "COEMCY2", "OOO"},
    {367, 0x8006, "COEMCYANY2", "OO"},
    // Recipe load or save: operation (0 load, 1 save), flags (bit 0 by row number), recipe, selector, status.
    {368, -1, "RECIPE", "KKKRR"},
    // Clock set, sun position, bit array (operation | flags << 8, base, bit, length), pointer moves.
    {230, -1, "CLKSET", "R"},     {244, -1, "SUNPOS", "RRRRR"}, {384, -1, "BITARR", "KDDD"},
    {505, -1, "PMOVN", "RRK"},    {506, -1, "PFILLR", "RRK"},   {507, -1, "PFILLK", "RKK"},
    {508, -1, "PMOVD", "RR"},     {509, -1, "PMOVKD", "RD"},    {520, -1, "PCLKSET", "R"},
    // Multi-register shift and rotate: size, start, length, count, direction bit[, output, input].
    {118, -1, "MSHIFT", "KRZVRRR"}, {119, -1, "MROT", "KRZVR"}, {529, -1, "IMSHIFT", "KRZVRRR"},
    {530, -1, "IMROT", "KRZVR"},
    // Flow calculation (sub-function word after 381).
    {381, 0, "FLTEMP", "RKKR"},  {381, 1, "FLCTPL", "KRKKR"}, {381, 2, "FLD2F", "RR"},
    {381, 3, "FLF2D", "RR"},     {381, 4, "FLDIV", "KRRR"},   {381, 5, "FLMUL", "KRRR"},
    {381, 6, "FLRHO60", "KKRKR"}, {381, 7, "FLROUND", "RKKR"},
    // Timers and counters.
    {204, -1, "TONCSR", "RR"}, {205, -1, "TONCS", "RK"}, {206, -1, "TOFCSR", "RR"},
    {207, -1, "TOFCS", "RK"}, {208, -1, "TONDSR", "RR"}, {209, -1, "TONDS", "RK"},
    {210, -1, "TOFDSR", "RR"}, {211, -1, "TOFDS", "RK"}, {212, -1, "RTOCSR", "BRR"},
    {213, -1, "RTOCS", "BRK"}, {214, -1, "RTODSR", "BRR"}, {215, -1, "RTODS", "BRK"},
    {458, -1, "RTOSR", "BRR"}, {459, -1, "RTOS", "BRK"}, {460, -1, "TONSR", "RR"},
    {461, -1, "TONS", "RK"}, {462, -1, "TOFSR", "RR"}, {463, -1, "TOFS", "RK"},
    {474, -1, "RTOMSR", "BRR"}, {475, -1, "RTOMS", "BRK"}, {476, -1, "TONMSR", "RR"},
    {477, -1, "TONMS", "RK"}, {478, -1, "TOFMSR", "RR"}, {479, -1, "TOFMS", "RK"},
    {450, -1, "RTOSDR", "BRR"}, {451, -1, "RTOSD", "BRD"}, {452, -1, "TONSDR", "RR"},
    {453, -1, "TONSD", "RD"}, {454, -1, "TOFSDR", "RR"}, {455, -1, "TOFSD", "RD"},
    {466, -1, "RTOMSDR", "BRR"}, {467, -1, "RTOMSD", "BRD"}, {468, -1, "TONMSDR", "RR"},
    {469, -1, "TONMSD", "RD"}, {470, -1, "TOFMSDR", "RR"}, {471, -1, "TOFMSD", "RD"},
    {482, -1, "RTOCSDR", "BRR"}, {483, -1, "RTOCSD", "BRD"}, {484, -1, "TONCSDR", "RR"},
    {485, -1, "TONCSD", "RD"}, {486, -1, "TOFCSDR", "RR"}, {487, -1, "TOFCSD", "RD"},
    {498, -1, "RTODSDR", "BRR"}, {499, -1, "RTODSD", "BRD"}, {500, -1, "TONDSDR", "RR"},
    {501, -1, "TONDSD", "RD"}, {502, -1, "TOFDSDR", "RR"}, {503, -1, "TOFDSD", "RD"},
    {200, -1, "CTUR", "BRR"}, {201, -1, "CTU", "BRK"}, {202, -1, "CTDR", "BRR"},
    {203, -1, "CTD", "BRK"}, {199, 0, "CTUDR", "BRR"}, {199, 1, "CTUD", "BRD"},
    {199, 2, "CTDDR", "BRR"}, {199, 3, "CTDD", "BRD"},
    {543, 0, "LREQ", ""},      {543, 1, "LRNE", ""},        {543, 2, "LRGT", ""},
    {543, 3, "LRLT", ""},      {543, 4, "LRGE", ""},        {543, 5, "LRLE", ""},
    {543, 6, "LRWIN", ""},     {543, 16, "LRADD", ""},      {543, 17, "LRSUB", ""},
    {543, 18, "LRMUL", ""},    {543, 19, "LRDIV", ""},      {543, 20, "LRMOD", ""},
    {543, 21, "LRSQRT", ""},   {543, 22, "LRABS", ""},      {543, 32, "LRLDW", "R"},
    {543, 33, "LRLDD", "R"},   {543, 34, "LRLDF", "R"},     {543, 35, "LRTOW", "R"},
    {543, 36, "LRTOD", "R"},   {543, 37, "LRTOF", "R"},     {543, 38, "LRS2D", "RR"},
    {543, 39, "LRD2S", "RRKKF"}, {543, 48, "LRMOV", "RR"},  {543, 49, "LRMOVK", "RQ"},
    {543, 64, "LRPOW", ""},    {543, 65, "LRLOG10", ""},    {543, 66, "LREXP", ""},
    {543, 67, "LRLN", ""},     {543, 68, "LRSIN", ""},      {543, 69, "LRCOS", ""},
    {543, 70, "LRTAN", ""},    {543, 71, "LRASIN", ""},     {543, 72, "LRACOS", ""},
    {543, 73, "LRATAN", ""},   {543, 74, "LRD2R", ""},      {543, 75, "LRR2D", ""},
};

// The modem operations with operands of their own: 0 a command text, 1 the dial
// flags (bit 0 pulse) and the number.
constexpr OpInfo kModemOps[] = {{136, -1, "TALKMODEM", "KKRNL"}, {136, -1, "TALKMODEM", "KKRKNL"}};

const OpInfo* FindName(const std::string& n) {
  for (const auto& o : kOps)
    if (n == o.name) return &o;
  return nullptr;
}
// What one compact bit word (and a contact word) reaches.
const std::string kCompactBits = ".compact bit words reach %I, %Q, %S, %IG, %QG and the bits of %R1..%R2048, not %M or %T";

// GSENDC, GRECVC, PGSENDC: the word count carries a mark that a bit operand follows.
bool FlaggedCount(const OpInfo* info) {
  const std::string_view sig = info->sig;
  return (info->op == 88 || info->op == 89 || info->op == 522) && !sig.empty() && sig.back() == 'B';
}

// The table's rows by opcode, in table order (the first row that fits wins), so that a
// walk over millions of words looks up each one without a pass over the table.
struct OpIndex {
  static constexpr size_t kOpcodes = 0x400;
  static constexpr size_t kNone = SIZE_MAX;
  size_t first[kOpcodes];
  size_t next[std::size(kOps)];
  OpIndex() {
    std::fill(std::begin(first), std::end(first), kNone);
    std::fill(std::begin(next), std::end(next), kNone);
    size_t last[kOpcodes] = {};
    for (size_t k = 0; k < std::size(kOps); ++k) {
      const size_t op = kOps[k].op;
      if (first[op] == kNone) first[op] = k;
      else next[last[op]] = k;
      last[op] = k;
    }
  }
};

const OpInfo* FindOp(uint16_t op, int sub) {
  static const OpIndex index;
  if (op >= OpIndex::kOpcodes) return nullptr;
  for (size_t k = index.first[op]; k != OpIndex::kNone; k = index.next[k])
    if (kOps[k].sub < 0 || kOps[k].sub == sub) return &kOps[k];
  return nullptr;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool ParseNumber(const std::string& t, int64_t& v) {
  if (t.empty()) return false;
  char* end = nullptr;
  if (t.rfind("f:", 0) == 0) {
    const float f = std::strtof(t.c_str() + 2, &end);
    if (*end) return false;
    v = std::bit_cast<uint32_t>(f);
    return true;
  }
  if (t.rfind("d:", 0) == 0) {
    const double d = std::strtod(t.c_str() + 2, &end);
    if (*end) return false;
    v = static_cast<int64_t>(std::bit_cast<uint64_t>(d));
    return true;
  }
  errno = 0;
  const long long x = std::strtoll(t.c_str(), &end, 0);
  if (*end || errno == ERANGE) {
    // 64-bit constants above the signed range (0x8000000000000000 and up) are their bits.
    if (t[0] == '-') return false;
    errno = 0;
    const unsigned long long u = std::strtoull(t.c_str(), &end, 0);
    if (*end || errno == ERANGE) return false;
    v = static_cast<int64_t>(u);
    return true;
  }
  v = x;
  return true;
}

// Splits operands at commas outside quotes.
std::vector<std::string> SplitOperands(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool q = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"' && (i == 0 || s[i - 1] != '\\')) q = !q;
    if (c == ',' && !q) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  out.push_back(cur);
  for (auto& o : out) {
    size_t a = o.find_first_not_of(" \t"), b = o.find_last_not_of(" \t");
    o = a == std::string::npos ? "" : o.substr(a, b - a + 1);
  }
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

bool ParseString(const std::string& t, std::string& out) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  out.clear();
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '\\' && i + 2 < t.size()) {
      const char e = t[++i];
      if (e == 'n') c = '\n';
      else if (e == '0') c = 0;
      else if (e == 'x' && i + 2 < t.size()) {
        c = static_cast<char>(std::strtol(t.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else c = e;
    }
    out += c;
  }
  return true;
}

void PutBytes(std::vector<uint16_t>& w, const std::string& bytes, size_t padded) {
  std::string b = bytes;
  b.resize(padded, '\0');
  for (size_t i = 0; i < padded; i += 2)
    w.push_back(static_cast<uint16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8)));
}

// The named areas: first bit address, bits per unit, units.
struct Area {
  const char* name;
  uint32_t base;
  uint32_t unit;
  uint32_t count;
};
constexpr Area kAreas[] = {
    {"IG", 1024, 1, 256},   {"QG", 1280, 1, 256},    {"S", 1536, 1, 256},     {"AIG", 2048, 16, 32},
    {"AQG", 2560, 16, 32},  {"I", 8192, 1, 2048},    {"Q", 10240, 1, 2048},   {"AI", 16384, 16, 512},
    {"AQ", 24576, 16, 512}, {"R", 32768, 16, 50240}, {"T", 0xCC400, 1, 16384}, {"M", 0xD0400, 1, 16384},
};

// Full-form references to %T, %M and the upper system registers travel through windows.
constexpr uint32_t kTWindow = 0x10008000, kMWindow = 0x1001C000, kSrWindow = 0x10030000;

// The operand text of a decoded reference: its name when the name assembles back to
// the same words, else the raw address.
std::string OperandName(uint32_t encoded, bool compact) {
  uint32_t adr = encoded;
  if (!compact) {
    if (encoded >= kTWindow && encoded < kTWindow + 0x4000) adr = encoded - kTWindow + 0xCC400;
    else if (encoded >= kMWindow && encoded < kMWindow + 0x4000) adr = encoded - kMWindow + 0xD0400;
    else if (encoded >= kSrWindow && encoded < kSrWindow + 0x1000) adr = encoded - kSrWindow + 0xD4400;
    else if (encoded >= 0xCC400 && encoded < 0xD5400) adr = UINT32_MAX;  // raw only: a name would take the window
  }
  std::string name = adr == UINT32_MAX ? "" : LadAsm_Name(adr);
  if (name.empty()) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "@0x%X", encoded);
    name = buf;
  }
  return name;
}

struct Fixup {
  size_t at;      // first word of the distance
  size_t base;    // word the distance counts from
  int kind;       // 'J', 'U', 'E'
  std::string label;
  int line;
};

}  // namespace

uint16_t LadAsm_Crc16(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

bool LadAsm_Address(std::string_view name, uint32_t& a) {
  std::string n = Upper(std::string(name));
  if (n.size() > 1 && n[0] == '@') {
    int64_t v;
    if (!ParseNumber(n.substr(1), v) || v < 0 || v > 0xFFFFFFFFll) return false;
    a = static_cast<uint32_t>(v);
    return true;
  }
  if (n.size() < 2 || n[0] != '%') return false;
  size_t i = 1;
  while (i < n.size() && std::isalpha(static_cast<unsigned char>(n[i]))) ++i;
  const std::string area = n.substr(1, i - 1);
  int64_t num;
  if (!ParseNumber(n.substr(i), num) || num < 1) return false;
  const uint32_t k = static_cast<uint32_t>(num - 1);
  if (area == "SR") {
    if (k >= 448) return false;
    a = k < 192 ? 3072 + 16 * k : 0xD4400 + 16 * (k - 192);
    return true;
  }
  for (const auto& ar : kAreas) {
    if (area == ar.name) {
      if (k >= ar.count) return false;
      a = ar.base + ar.unit * k;
      return true;
    }
  }
  return false;
}

std::string LadAsm_Name(uint32_t a) {
  char buf[24];
  if (a >= 3072 && a < 3072 + 16 * 192 && (a - 3072) % 16 == 0) {
    std::snprintf(buf, sizeof buf, "%%SR%u", (a - 3072) / 16 + 1);
    return buf;
  }
  if (a >= 0xD4400 && a < 0xD4400 + 16 * 256 && (a - 0xD4400) % 16 == 0) {
    std::snprintf(buf, sizeof buf, "%%SR%u", (a - 0xD4400) / 16 + 193);
    return buf;
  }
  for (const auto& ar : kAreas) {
    if (a < ar.base || a >= ar.base + ar.unit * ar.count || (a - ar.base) % ar.unit) continue;
    std::snprintf(buf, sizeof buf, "%%%s%u", ar.name, (a - ar.base) / ar.unit + 1);
    return buf;
  }
  return "";
}

std::vector<LadAsmMnemonic> LadAsm_Mnemonics() {
  std::vector<LadAsmMnemonic> out;
  for (const auto& o : kOps) out.push_back({o.name, o.op, o.sub, o.sig});
  return out;
}

std::string LadAsm_OperandText(const char* sig) {
  std::string out;
  for (const char* s = sig; *s; ++s) {
    const char* word = nullptr;
    switch (*s) {
      case 'R': word = "reg"; break;
      case 'B': word = "bit"; break;
      case 'K': word = "k16"; break;
      case 'D': word = "k32"; break;
      case 'Q': word = "k64"; break;
      case 'J': word = "label"; break;
      case 'U': word = "fwd-label"; break;
      case 'E': word = "far-label"; break;
      case 'N': continue;  // the count is the literal's length
      case 'L': word = "\"text\""; break;
      case 'F': word = "\"format\""; break;
      case 'W': word = "k16 or reg"; break;
      case 'V': word = "k10 or reg"; break;
      case 'Z': word = "length"; break;
      case 'Y': word = "k8"; break;
      case 'X': word = "count"; break;
      case 'A': word = "reg32"; break;
      case 'O': word = "k16 or reg32"; break;
      default: word = "?"; break;
    }
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

std::vector<uint8_t> LadAsm_Payload(const LadAsmResult& program) {
  const std::vector<uint8_t> block = LadAsm_Block(program.words, program.compact, program.features);
  return std::vector<uint8_t>(block.begin() + 8, block.end());
}

bool LadAsm_ReadFile(const std::string& path, std::string* bytes, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a file";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  bytes->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

bool LadAsm_WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a file";
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

LadAsmResult LadAsm_Assemble(std::string_view text) {
  LadAsmResult res;
  std::map<std::string, size_t> labels;
  std::vector<Fixup> fixups;
  auto& w = res.words;
  int lineNo = 0;
  auto fail = [&](const std::string& what) {
    res.ok = false;
    res.error = "line " + std::to_string(lineNo) + ": " + what;
    return res;
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string line(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineNo;
    // Strip comments outside strings.
    {
      bool q = false;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) q = !q;
        if (line[i] == '#' && !q) {
          line.resize(i);
          break;
        }
      }
    }
    // Statements separated by ';' outside strings.
    std::vector<std::string> stmts;
    {
      std::string cur;
      bool q = false;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) q = !q;
        if (line[i] == ';' && !q) {
          stmts.push_back(cur);
          cur.clear();
        } else {
          cur += line[i];
        }
      }
      stmts.push_back(cur);
    }
    for (std::string st : stmts) {
      size_t a = st.find_first_not_of(" \t\r");
      if (a == std::string::npos) continue;
      st = st.substr(a);
      // Labels.
      for (;;) {
        size_t colon = st.find(':');
        size_t sp = st.find_first_of(" \t\"");
        if (colon == std::string::npos || (sp != std::string::npos && sp < colon) || st.rfind("f:", 0) == 0 ||
            st.rfind("d:", 0) == 0)
          break;
        const std::string name = st.substr(0, colon);
        if (name.empty()) return fail("empty label");
        if (labels.count(name)) return fail("label defined twice: " + name);
        labels[name] = w.size();
        st = st.substr(colon + 1);
        a = st.find_first_not_of(" \t\r");
        st = a == std::string::npos ? "" : st.substr(a);
      }
      if (st.empty()) continue;
      size_t sp = st.find_first_of(" \t");
      const std::string mn = Upper(st.substr(0, sp));
      const std::vector<std::string> ops = SplitOperands(sp == std::string::npos ? "" : st.substr(sp + 1));
      if (mn == ".COMPACT" || mn == ".FULL") {
        if (!w.empty()) return fail("operand form must be chosen before the first word");
        res.compact = mn == ".COMPACT";
        continue;
      }
      if (mn == ".PROTOCOLS") {
        res.features |= 1;
        continue;
      }
      if (mn == ".WORD") {
        for (const auto& o : ops) {
          int64_t v;
          if (!ParseNumber(o, v)) return fail("bad number: " + o);
          w.push_back(static_cast<uint16_t>(v));
        }
        continue;
      }
      std::string name = mn;
      if (mn == "C") {
        uint32_t adr;
        if (ops.size() != 1 || !LadAsm_Address(ops[0], adr)) return fail("contact needs one bit name");
        if (adr < 0x400) return fail("contact bit below 0x400: " + ops[0]);
        if (adr <= 0xFFFF) {
          w.push_back(static_cast<uint16_t>(adr));
          continue;
        }
        // Beyond a contact word's reach: the contact with an operand reaches it in the full form.
        if (res.compact)
          return fail("contact bit outside 0x400..0xFFFF: C " + ops[0] + " cannot be encoded in a .compact program (" +
                      kCompactBits + "); write .full as the first line and C " + ops[0] +
                      " becomes CONT " + ops[0]);
        name = "CONT";
      }
      const OpInfo* info = FindName(name);
      if (!info) return fail("unknown mnemonic: " + mn);
      std::vector<std::string> modemOps;
      if (name == "TALKMODEM" && ops.size() >= 2 && (ops[1] == "0" || ops[1] == "1")) {
        // Operation 0: [text]; operation 1: [flags,] [text].
        info = &kModemOps[ops[1] == "1"];
        modemOps = ops;
        const bool text = modemOps.size() > 3 && !modemOps.back().empty() && modemOps.back()[0] == '"';
        if (!text) modemOps.push_back("\"\"");
        if (info == &kModemOps[1] && modemOps.size() == 4) modemOps.insert(modemOps.begin() + 3, "0");
      }
      const std::vector<std::string>& args = modemOps.empty() ? ops : modemOps;
      const std::string sig = info->sig;
      if (args.size() != sig.size() - (sig.find('N') != std::string::npos ? 1 : 0))
        return fail(mn + " takes " + std::to_string(sig.size()) + " operands");
      w.push_back(info->op);
      if (info->sub >= 0) w.push_back(static_cast<uint16_t>(info->sub));
      size_t oi = 0;
      size_t countAt = SIZE_MAX;
      bool highByte = false;
      for (char s : sig) {
        if (s == 'N') {
          countAt = w.size();
          w.push_back(0);
          continue;
        }
        const std::string& o = args[oi++];
        switch (s) {
          case 'R':
          case 'B':
          case 'V': {
            uint32_t adr;
            int64_t lit;
            if (s == 'V' && ParseNumber(o, lit)) {
              if (lit < 0 || lit >= 1024) return fail("value operand outside 0..1023: " + o);
              w.push_back(static_cast<uint16_t>(lit));
              if (!res.compact) w.push_back(0);
              break;
            }
            if (!LadAsm_Address(o, adr)) return fail("bad register: " + o);
            const bool raw = o[0] == '@';
            if (res.compact) {
              if (s == 'B') {
                if (adr > 0xFFFF)
                  return fail("bit operand beyond the compact range: " + o + " (" + kCompactBits +
                              "; write .full as the first line to reach every bit)");
                w.push_back(static_cast<uint16_t>(adr));
              } else if (adr <= 0xFFFF && adr != 0x06F0 && adr != 0x06F1) {
                w.push_back(static_cast<uint16_t>(adr));
              } else if (adr >= 0xFC00 + 0x400 && adr - 0xFC00 - 0x400 <= 0xFFFF) {
                w.push_back(0x06F0);
                w.push_back(static_cast<uint16_t>(adr - 0xFC00 - 0x400));
              } else if (adr >= 0x1FC00 + 0x400 && adr - 0x1FC00 - 0x400 <= 0xFFFF) {
                w.push_back(0x06F1);
                w.push_back(static_cast<uint16_t>(adr - 0x1FC00 - 0x400));
              } else {
                return fail("register beyond the compact range: " + o);
              }
            } else {
              uint32_t r = adr;
              // Named %T, %M and upper system registers go through their windows.
              if (!raw) {
                if (adr >= 0xCC400 && adr < 0xD0400) r = adr - 0xCC400 + 0x10008000;
                else if (adr >= 0xD0400 && adr < 0xD4400) r = adr - 0xD0400 + 0x1001C000;
                else if (adr >= 0xD4400 && adr < 0xD5400) r = adr - 0xD4400 + 0x10030000;
              }
              w.push_back(static_cast<uint16_t>(r));
              w.push_back(static_cast<uint16_t>(r >> 16));
            }
            break;
          }
          case 'W': {
            int64_t v;
            uint32_t adr;
            if (ParseNumber(o, v)) {
              w.push_back(static_cast<uint16_t>(v));
            } else if (LadAsm_Address(o, adr) && adr <= 0xFFFF) {
              w.push_back(static_cast<uint16_t>(adr));
            } else {
              return fail("bad word operand: " + o);
            }
            break;
          }
          case 'A':
          case 'O': {
            // A 32-bit bit address; for 'O' a number is a constant, marked in the top byte.
            int64_t v;
            uint32_t r;
            if (ParseNumber(o, v)) {
              if (s == 'O' && (v < 0 || v > 0xFFFF)) return fail("constant outside 0..65535: " + o);
              if (v < 0 || v > 0xFFFFFFFFll) return fail("bad reference: " + o);
              r = s == 'O' ? 0xFF000000u | static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
            } else if (LadAsm_Address(o, r)) {
              if (o[0] != '@') {
                if (r >= 0xCC400 && r < 0xD0400) r = r - 0xCC400 + 0x10008000;
                else if (r >= 0xD0400 && r < 0xD4400) r = r - 0xD0400 + 0x1001C000;
                else if (r >= 0xD4400 && r < 0xD5400) r = r - 0xD4400 + 0x10030000;
              }
            } else {
              return fail("bad register: " + o);
            }
            w.push_back(static_cast<uint16_t>(r));
            w.push_back(static_cast<uint16_t>(r >> 16));
            break;
          }
          case 'Z': {
            int64_t v;
            if (!ParseNumber(o, v) || v < 0 || v > 0xFFFF) return fail("bad number: " + o);
            w.push_back(static_cast<uint16_t>(v));
            if (!res.compact) w.push_back(0);
            break;
          }
          case 'Y': {
            int64_t v;
            if (!ParseNumber(o, v) || v < 0 || v > 0xFF) return fail("byte operand outside 0..255: " + o);
            if (highByte)
              w.back() = static_cast<uint16_t>(w.back() | (v << 8));
            else
              w.push_back(static_cast<uint16_t>(v));
            highByte = !highByte;
            break;
          }
          case 'X': {
            int64_t v;
            if (!ParseNumber(o, v) || v < 0 || v > 0xFFFF) return fail("bad forwarding-table count: " + o);
            w.push_back(0x3FF);
            w.push_back(3);
            w.push_back(static_cast<uint16_t>(v));
            break;
          }
          case 'K':
          case 'D':
          case 'Q': {
            int64_t v;
            if (!ParseNumber(o, v)) return fail("bad immediate: " + o);
            if (s == 'K' && FlaggedCount(info)) {
              // The engine reads the bit operand only with this mark; a count given with it keeps it.
              if (v < 0 || v > 0xFFFF) return fail(mn + ": word count outside 0..32767: " + o);
              v |= 0x8000;
            }
            const int n = s == 'K' ? 1 : s == 'D' ? 2 : 4;
            for (int k = 0; k < n; ++k) w.push_back(static_cast<uint16_t>(static_cast<uint64_t>(v) >> (16 * k)));
            break;
          }
          case 'J':
          case 'U':
          case 'E': {
            const size_t at = w.size();
            const size_t n = s == 'E' ? 2 : 1;
            int64_t v;
            if (ParseNumber(o, v)) {
              for (size_t k = 0; k < n; ++k) w.push_back(static_cast<uint16_t>(static_cast<uint64_t>(v) >> (16 * k)));
            } else {
              for (size_t k = 0; k < n; ++k) w.push_back(0);
              fixups.push_back({at, at + n, s, o, lineNo});
            }
            break;
          }
          case 'L':
          case 'F': {
            std::string bytes;
            if (!ParseString(o, bytes)) return fail("string expected: " + o);
            if (s == 'F') {
              if (bytes.size() > 19) return fail("format longer than 19 characters");
              PutBytes(w, bytes, 20);
            } else {
              if (countAt == SIZE_MAX || bytes.size() > 0xFFFF) return fail("literal without count");
              w[countAt] = static_cast<uint16_t>(bytes.size());
              PutBytes(w, bytes, (bytes.size() + 1) / 2 * 2);
            }
            break;
          }
          default:
            return fail("internal: signature");
        }
      }
    }
    if (nl == text.size()) break;
  }
  for (const auto& f : fixups) {
    auto it = labels.find(f.label);
    lineNo = f.line;
    if (it == labels.end()) return fail("unknown label: " + f.label);
    const int64_t d = static_cast<int64_t>(it->second) - static_cast<int64_t>(f.base);
    if (f.kind == 'U' && (d < 0 || d > 0xFFFF)) return fail("skip must go forward: " + f.label);
    if (f.kind == 'J' && (d < -32768 || d > 32767)) return fail("jump too far: " + f.label);
    w[f.at] = static_cast<uint16_t>(d);
    if (f.kind == 'E') w[f.at + 1] = static_cast<uint16_t>(static_cast<uint64_t>(d) >> 16);
  }
  res.ok = true;
  return res;
}

namespace {

// One instruction at `start`: its row of the table (null for a word that is no complete
// known instruction, walked as one raw word) and the position after it. With `line`
// set, its operands' text as well; the walk without text decodes the very same words.
size_t Decode(const uint16_t* words, size_t count, size_t start, bool compact, const OpInfo** found,
              std::string* line) {
  static const OpInfo* const kGsendc = FindName("GSENDC");
  static const OpInfo* const kGrecvc = FindName("GRECVC");
  static const OpInfo* const kPgsendc = FindName("PGSENDC");
  static const OpInfo* const kTalkModbus = FindName("TALKMODBUS");
  static const OpInfo* const kItalkModbus = FindName("ITALKMODBUS");
  size_t i = start;
  char buf[64];
  const uint16_t op = words[i];
  *found = nullptr;
  const int sub = ((op == 543 || op == 199 || op == 381 || op == 394 || op == 132 || op == 367) && i + 1 < count)
                      ? words[i + 1]
                      : -1;
  // Global data with a bit operand is marked by the top bit of its word count.
  const OpInfo* cands[2] = {FindOp(op, sub), nullptr};
  if (op == 88 || op == 89 || op == 522) {
    cands[1] = cands[0];
    cands[0] = op == 88 ? kGsendc : op == 89 ? kGrecvc : kPgsendc;
  }
  // The Modbus talk with its extension first; without the marker the short form.
  if (op == 137 || op == 531) cands[1] = op == 137 ? kTalkModbus : kItalkModbus;
  if (op == 136 && i + 2 < count && words[i + 2] <= 1) cands[0] = &kModemOps[words[i + 2]];
  bool ok = false;
  for (const OpInfo* info : cands) {
    if (!info) continue;
    ok = true;
    i = start + (info->sub >= 0 ? 2 : 1);
    const bool flagged = FlaggedCount(info);
    if (line) *line = info->name;
    uint16_t literalCount = 0;
    bool first = true;
    bool highByte = false;
    for (const char* s = info->sig; *s && ok; ++s) {
      std::string operand;
      auto need = [&](size_t n) { return i + n <= count; };
      switch (*s) {
        case 'N':
          if (!need(1)) { ok = false; break; }
          literalCount = words[i++];
          continue;
        case 'R':
        case 'B':
        case 'V': {
          uint32_t adr;
          if (compact) {
            if (!need(1)) { ok = false; break; }
            const uint16_t e = words[i++];
            if ((*s == 'R' || *s == 'V') && (e == 0x06F0 || e == 0x06F1)) {
              if (!need(1)) { ok = false; break; }
              adr = words[i++] + (e == 0x06F0 ? 0xFC00u : 0x1FC00u) + 0x400u;
            } else {
              adr = e;
            }
            if (*s == 'R' && adr <= 0xFFFF && (adr == 0x06F0 || adr == 0x06F1)) { ok = false; break; }
          } else {
            if (!need(2)) { ok = false; break; }
            adr = words[i] | (static_cast<uint32_t>(words[i + 1]) << 16);
            i += 2;
          }
          if (!line) break;
          if (*s == 'V' && adr < 1024) {
            std::snprintf(buf, sizeof buf, "%u", adr);
            operand = buf;
          } else {
            operand = OperandName(adr, compact);
          }
          break;
        }
        case 'K':
        case 'W':
        case 'U':
        case 'J':
          if (!need(1)) { ok = false; break; }
          if (flagged && *s == 'K') {
            if (!(words[i] & 0x8000)) { ok = false; break; }
            if (line) operand = std::to_string(words[i] & 0x7FFF);
          } else if (line) {
            operand = std::to_string(*s == 'J' ? static_cast<int16_t>(words[i]) : words[i]);
          }
          ++i;
          break;
        case 'Y':
          if (!need(1)) { ok = false; break; }
          if (line) operand = std::to_string(highByte ? words[i] >> 8 : words[i] & 0xFF);
          if (highByte) ++i;
          highByte = !highByte;
          break;
        case 'X':
          if (!need(3) || words[i] != 0x3FF || words[i + 1] != 3) { ok = false; break; }
          if (line) operand = std::to_string(words[i + 2]);
          i += 3;
          break;
        case 'Z': {
          if (!need(compact ? 1 : 2)) { ok = false; break; }
          const uint32_t v = compact ? words[i] : words[i] | (static_cast<uint32_t>(words[i + 1]) << 16);
          if (v > 0xFFFF) { ok = false; break; }
          if (line) operand = std::to_string(v);
          i += compact ? 1 : 2;
          break;
        }
        case 'A':
        case 'O': {
          if (!need(2)) { ok = false; break; }
          const uint32_t v = words[i] | (static_cast<uint32_t>(words[i + 1]) << 16);
          i += 2;
          if (*s == 'O' && (v >> 24)) {
            if ((v >> 16) != 0xFF00) { ok = false; break; }
            if (line) operand = std::to_string(v & 0xFFFF);
          } else if (line) {
            operand = OperandName(v, false);
          }
          break;
        }
        case 'D':
        case 'E': {
          if (!need(2)) { ok = false; break; }
          const uint32_t v = words[i] | (static_cast<uint32_t>(words[i + 1]) << 16);
          if (line) operand = *s == 'E' ? std::to_string(static_cast<int32_t>(v)) : std::to_string(v);
          i += 2;
          break;
        }
        case 'Q': {
          if (!need(4)) { ok = false; break; }
          if (line) {
            uint64_t v = 0;
            for (int k = 0; k < 4; ++k) v |= static_cast<uint64_t>(words[i + k]) << (16 * k);
            std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
            operand = buf;
          }
          i += 4;
          break;
        }
        case 'L':
        case 'F': {
          const size_t bytes = *s == 'F' ? 20 : (literalCount + 1u) / 2u * 2u;
          if (!need(bytes / 2)) { ok = false; break; }
          size_t len = *s == 'F' ? 0 : literalCount;
          const auto* b = reinterpret_cast<const uint8_t*>(words + i);
          if (*s == 'F') {
            while (len < 20 && b[len]) ++len;
            if (len == 20) ok = false;  // no terminator: the text form holds at most 19 characters
            for (size_t k = len; k < 20; ++k)
              if (b[k]) ok = false;  // bytes after the NUL cannot be written back as text
          } else if (literalCount % 2 && b[literalCount]) {
            ok = false;  // a non-zero pad byte
          }
          if (line) {
            operand = "\"";
            for (size_t k = 0; k < len; ++k) {
              const uint8_t c = b[k];
              if (c == '"' || c == '\\') {
                operand += '\\';
                operand += static_cast<char>(c);
              } else if (c >= 32 && c < 127 && c != '#' && c != ';') {
                operand += static_cast<char>(c);
              } else {
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                operand += buf;
              }
            }
            operand += "\"";
          }
          i += bytes / 2;
          break;
        }
      }
      if (!ok) break;
      if (line) {
        *line += first ? " " : ", ";
        *line += operand;
      }
      first = false;
    }
    if (ok) {
      *found = info;
      return i;
    }
  }
  return start + 1;  // not a complete known instruction: the word itself, raw
}

}  // namespace

LadAsmStep LadAsm_Step(const uint16_t* words, size_t count, size_t at, bool compact) {
  if (words[at] >= 0x400) return {1, "C", words[at]};
  const OpInfo* info = nullptr;
  const size_t next = Decode(words, count, at, compact, &info, nullptr);
  return {next - at, info ? info->name : nullptr, info ? info->op : words[at]};
}

std::string LadAsm_Disassemble(const uint16_t* words, size_t count, bool compact) {
  std::string out = compact ? ".compact\n" : ".full\n";
  size_t i = 0;
  char buf[64];
  std::string line;
  while (i < count) {
    const uint16_t op = words[i];
    if (op >= 0x400) {
      out += "C " + OperandName(op, true) + "\n";
      ++i;
      continue;
    }
    const OpInfo* info = nullptr;
    const size_t next = Decode(words, count, i, compact, &info, &line);
    if (!info) {
      std::snprintf(buf, sizeof buf, ".word %u\n", op);
      out += buf;
    } else {
      out += line + "\n";
    }
    i = next;
  }
  return out;
}

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool OneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (s == n) return true;
  return false;
}

}  // namespace

LadAsmCondition LadAsm_ConditionEffect(std::string_view n) {
  if (OneOf(n, {"C", "CONT", "IXCONT", "PCONT", "SELTEST", "TEST", "TESTD", "EQ1", "RESTORE"})) return {0, 1};
  if (OneOf(n, {"OUT", "OUTN", "SET", "RST", "PTC", "NTC", "IXOUT", "POUT", "DROP", "SELECT", "SCREEN", "JMP",
                "JMPL", "CALL", "CALLL", "RET", "MASK", "MASKD"}))
    return {1, -1};
  if (OneOf(n, {"AND", "OR", "ANDN", "ORN", "NAND", "NOR"})) return {2, -1};
  if (OneOf(n, {"SERPAR", "PARSER"})) return {3, -2};
  if (OneOf(n, {"NOT", "TRUE", "FALSE", "SKIP", "EQ", "NE", "LT", "GT", "LE", "GE", "RANGE", "RANGED", "FRANGE",
                "GTU8", "GEU8", "GTU16", "GEU16", "EQS8", "GTS8", "GES8", "SHL8", "SHR8", "SEQ", "SCMPA", "SCMPB",
                "GSEND", "GSENDC", "GRECV", "GRECVC", "PGSEND", "PGSENDC", "PGRECV", "HBSEND", "HBCHK", "NODEID",
                "RECIPE", "CLKSET", "PCLKSET", "BITARR", "MSHIFT", "MROT", "IMSHIFT", "IMROT", "FLTEMP", "FLCTPL",
                "FLD2F", "FLF2D", "FLDIV", "FLMUL", "FLRHO60", "FLROUND"}) ||
      StartsWith(n, "TALK") || StartsWith(n, "ITALK") || (StartsWith(n, "CO") && n != "CONT") ||
      StartsWith(n, "TON") || StartsWith(n, "TOF") || StartsWith(n, "RTO") || StartsWith(n, "CT") ||
      StartsWith(n, "SCH") || StartsWith(n, "PID") || StartsWith(n, "LR"))
    return {1, 0};
  return {0, 0};
}

std::string LadAsm_ExplainStop(const std::vector<uint16_t>& words, bool compact, size_t position) {
  // Walk the instructions in the order they stand (jumps are not followed), keeping the
  // depth the condition stack has when the scan goes straight through.
  const std::string listing = LadAsm_Disassemble(words.data(), words.size(), compact);
  const std::string head = compact ? ".compact\n" : ".full\n";
  size_t at = 0, line = listing.find('\n') + 1;
  int depth = 0;
  char buf[160];
  while (line < listing.size() && at < words.size()) {
    const size_t eol = listing.find('\n', line);
    const std::string text = listing.substr(line, eol - line);
    line = eol + 1;
    const LadAsmResult one = LadAsm_Assemble(head + text);
    const size_t size = one.ok && !one.words.empty() ? one.words.size() : 1;
    const std::string name = text.substr(0, text.find(' '));
    if (position >= at + 1 && position < at + 1 + size && name != ".word") {
      const LadAsmCondition c = LadAsm_ConditionEffect(name);
      std::snprintf(buf, sizeof buf, "word %zu is `%s`", at, text.c_str());
      std::string out = buf;
      if (depth < c.need) {
        out += c.need == 1 ? ", which needs a condition on the condition stack (it " +
                                 std::string(c.delta < 0 ? "pops" : "replaces") + " the top one)"
                           : ", which needs " + std::to_string(c.need) + " conditions on the condition stack";
        out += depth == 0 ? ": the condition stack was empty there"
                          : ": the condition stack held only " + std::to_string(depth) + " there";
        out += "; start the rung with a contact (C %S7 is always on)";
      } else if (depth + c.delta > 20 || (c.delta > 0 && depth >= 20)) {
        out += ", which pushes a condition: the condition stack was full there (20 conditions); end each rung "
               "with a coil or DROP";
      } else {
        out += ", an instruction the scan could not complete: the word stack (40 words) held too few or too many "
               "values, an operand lies outside the registers, or the condition stack differed from the order the "
               "words stand in (after a jump)";
      }
      return out;
    }
    const LadAsmCondition c = LadAsm_ConditionEffect(name);
    depth = std::max(0, std::min(20, depth + c.delta));
    at += size;
  }
  if (position >= 1 && position - 1 < words.size()) {
    std::snprintf(buf, sizeof buf, "word %zu (%u, 0x%04X) is not a valid instruction", position - 1,
                  words[position - 1], words[position - 1]);
    return buf;
  }
  return "the program ran off its end without END";
}

void LadAsm_ItemWords(const uint8_t* b, size_t len, std::vector<uint16_t>* words, bool* compact) {
  *compact = false;
  size_t n = len / 2;
  if (len >= 10 && b[len - 1] < 254) {
    const uint8_t* f = b + len - 9;
    *compact = (f[0] | (f[1] << 8)) & 0x8000;
    n = (len - 10) / 2;  // the trailer is not program
  }
  words->resize(n);
  for (size_t i = 0; i < n; ++i) (*words)[i] = static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

LadAsmResult LadAsm_AssembleProgram(std::string_view text) {
  LadAsmResult r = LadAsm_Assemble(text);
  if (r.ok && !LadAsm_HasEnd(r.words, r.compact)) {
    r.ok = false;
    r.error = "the program has no END: the scan would run off its end and stop the controller; add END after the last rung";
  }
  return r;
}

bool LadAsm_HasEnd(const std::vector<uint16_t>& words, bool compact) {
  for (size_t i = 0; i < words.size();) {
    const LadAsmStep s = LadAsm_Step(words.data(), words.size(), i, compact);
    if (s.name && s.op == 9) return true;
    i += s.size;
  }
  return false;
}

namespace {

// Where a call, jump or skip at `at` lands (the scan moves from the word past its
// operands), and what it is called; false for any other instruction.
bool BranchOf(const uint16_t* words, size_t at, const LadAsmStep& s, int64_t* to, const char** kind) {
  if (!s.name) return false;
  switch (s.op) {
    case 71:
    case 73:
      *to = static_cast<int64_t>(at + 2) + static_cast<int16_t>(words[at + 1]);
      *kind = s.op == 73 ? "call" : "jump";
      return true;
    case 68:
    case 69:
      *to = static_cast<int64_t>(at + 3) + static_cast<int32_t>(words[at + 1] | (uint32_t{words[at + 2]} << 16));
      *kind = s.op == 69 ? "call" : "jump";
      return true;
    case 70:
      *to = static_cast<int64_t>(at + 2) + words[at + 1];
      *kind = "skip";
      return true;
    default: return false;
  }
}

// The walk goes no further than RET or END, nor past a jump the scan always takes: one
// right after the always-on contact (%S7) or TRUE, whose landing place is walked on its own.
bool EndsWalk(const LadAsmStep& s, const LadAsmStep& before) {
  if (!s.name) return false;
  if (s.op == 9 || s.op == 74) return true;
  const bool alwaysOn = (before.name && before.op == 33) || (before.size == 1 && before.op == 0x606);
  return (s.op == 71 || s.op == 68) && alwaysOn;
}

}  // namespace

bool LadAsm_CallsWhole(const std::vector<uint16_t>& words, bool compact, std::string* why) {
  const size_t n = words.size();
  // Per word: 0 not known, 1 the walk from there meets RET or END, 2 it runs off the
  // end; while the walk from the start marks its instructions, 3 one and 4 RET or END.
  std::vector<uint8_t> reaches(n + 1, 0);
  reaches[n] = 2;
  struct Branch {
    size_t at;
    int64_t to;
    const char* kind;
  };
  std::vector<Branch> branches;
  const LadAsmStep none{0, nullptr, 0};
  LadAsmStep before = none;
  for (size_t i = 0; i < n;) {
    const LadAsmStep s = LadAsm_Step(words.data(), n, i, compact);
    reaches[i] = EndsWalk(s, before) ? 4 : 3;
    Branch b{i, 0, nullptr};
    if (BranchOf(words.data(), i, s, &b.to, &b.kind)) branches.push_back(b);
    before = s;
    i += s.size;
  }
  // Each instruction of that walk meets the next RET or END after it, if there is one.
  uint8_t ahead = 2;
  for (size_t i = n; i-- > 0;) {
    if (reaches[i] == 4) ahead = 1;
    if (reaches[i]) reaches[i] = ahead;
  }
  char buf[200];
  std::vector<size_t> path;
  // Branches met on the words a landing place walks are added as they are met.
  for (size_t k = 0; k < branches.size(); ++k) {
    const Branch b = branches[k];
    if (b.to < 0 || static_cast<size_t>(b.to) >= n) {
      std::snprintf(buf, sizeof buf, "its %s at word %zu goes to word %lld, outside its %zu words", b.kind, b.at,
                    static_cast<long long>(b.to), n);
      *why = buf;
      return false;
    }
    // A landing place inside an instruction of the walk from the start is walked from
    // there, as the scan does, until it meets a place already known.
    path.clear();
    size_t i = static_cast<size_t>(b.to);
    before = none;
    while (!reaches[i]) {
      const LadAsmStep s = LadAsm_Step(words.data(), n, i, compact);
      path.push_back(i);
      Branch met{i, 0, nullptr};
      if (BranchOf(words.data(), i, s, &met.to, &met.kind)) branches.push_back(met);
      if (EndsWalk(s, before)) {
        reaches[i] = 1;
        break;
      }
      before = s;
      i += s.size;
    }
    for (size_t at : path) reaches[at] = reaches[i];
    if (reaches[i] == 2) {
      std::snprintf(buf, sizeof buf, "its %s at word %zu goes to word %lld, whose words end without RET or END",
                    b.kind, b.at, static_cast<long long>(b.to));
      *why = buf;
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> LadAsm_Block(const std::vector<uint16_t>& words, bool compact, uint32_t extra) {
  std::vector<uint8_t> payload;
  for (uint16_t x : words) {
    payload.push_back(static_cast<uint8_t>(x));
    payload.push_back(static_cast<uint8_t>(x >> 8));
  }
  // Trailer: the feature word starts 9 bytes before the end; the last byte is below 254.
  const uint32_t features = (compact ? 0x8000u : 0) | (extra & ~0x8000u);
  payload.push_back(0);
  for (int k = 0; k < 4; ++k) payload.push_back(static_cast<uint8_t>(features >> (8 * k)));
  for (int k = 0; k < 5; ++k) payload.push_back(0);
  std::vector<uint8_t> block(8);
  const uint16_t crc = LadAsm_Crc16(payload.data(), payload.size());
  const uint32_t len = static_cast<uint32_t>(payload.size());
  block[0] = static_cast<uint8_t>(crc);
  block[1] = static_cast<uint8_t>(crc >> 8);
  for (int k = 0; k < 4; ++k) block[4 + k] = static_cast<uint8_t>(len >> (8 * k));
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}
