#include "ladder/instructions.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>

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
constexpr LadderOp kOps[] = {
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
constexpr LadderOp kModemOps[] = {{136, -1, "TALKMODEM", "KKRNL"}, {136, -1, "TALKMODEM", "KKRKNL"}};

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

const LadderOp* FindOp(uint16_t op, int sub) {
  static const OpIndex index;
  if (op >= OpIndex::kOpcodes) return nullptr;
  for (size_t k = index.first[op]; k != OpIndex::kNone; k = index.next[k])
    if (kOps[k].sub < 0 || kOps[k].sub == sub) return &kOps[k];
  return nullptr;
}

// Where a call, jump or skip at `at` lands (the scan moves from the word past its
// operands), and what it is called; false for any other instruction.
bool BranchOf(const uint16_t* words, size_t at, const LadderStep& s, int64_t* to, const char** kind) {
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
bool EndsWalk(const LadderStep& s, const LadderStep& before) {
  if (!s.name) return false;
  if (s.op == 9 || s.op == 74) return true;
  const bool alwaysOn = (before.name && before.op == 33) || (before.size == 1 && before.op == 0x606);
  return (s.op == 71 || s.op == 68) && alwaysOn;
}

}  // namespace

std::span<const LadderOp> Ladder_Ops() { return kOps; }

const LadderOp* Ladder_OpNamed(std::string_view name) {
  for (const LadderOp& o : kOps)
    if (name == o.name) return &o;
  return nullptr;
}

const LadderOp* Ladder_ModemOp(int form) { return form == 0 || form == 1 ? &kModemOps[form] : nullptr; }

bool Ladder_FlaggedCount(const LadderOp* info) {
  const std::string_view sig = info->sig;
  return (info->op == 88 || info->op == 89 || info->op == 522) && !sig.empty() && sig.back() == 'B';
}

size_t Ladder_Decode(const uint16_t* words, size_t count, size_t start, bool compact, const LadderOp** found,
                     std::vector<LadderOperand>* operands) {
  static const LadderOp* const kGsendc = Ladder_OpNamed("GSENDC");
  static const LadderOp* const kGrecvc = Ladder_OpNamed("GRECVC");
  static const LadderOp* const kPgsendc = Ladder_OpNamed("PGSENDC");
  static const LadderOp* const kTalkModbus = Ladder_OpNamed("TALKMODBUS");
  static const LadderOp* const kItalkModbus = Ladder_OpNamed("ITALKMODBUS");
  size_t i = start;
  const uint16_t op = words[i];
  *found = nullptr;
  const int sub = ((op == 543 || op == 199 || op == 381 || op == 394 || op == 132 || op == 367) && i + 1 < count)
                      ? words[i + 1]
                      : -1;
  // Global data with a bit operand is marked by the top bit of its word count.
  const LadderOp* cands[2] = {FindOp(op, sub), nullptr};
  if (op == 88 || op == 89 || op == 522) {
    cands[1] = cands[0];
    cands[0] = op == 88 ? kGsendc : op == 89 ? kGrecvc : kPgsendc;
  }
  // The Modbus talk with its extension first; without the marker the short form.
  if (op == 137 || op == 531) cands[1] = op == 137 ? kTalkModbus : kItalkModbus;
  if (op == 136 && i + 2 < count && words[i + 2] <= 1) cands[0] = &kModemOps[words[i + 2]];
  bool ok = false;
  for (const LadderOp* info : cands) {
    if (!info) continue;
    ok = true;
    i = start + (info->sub >= 0 ? 2 : 1);
    const bool flagged = Ladder_FlaggedCount(info);
    if (operands) operands->clear();
    uint16_t literalCount = 0;
    bool highByte = false;
    for (const char* s = info->sig; *s && ok; ++s) {
      LadderOperand operand{*s, 0, nullptr, 0};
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
          operand.value = adr;
          break;
        }
        case 'K':
        case 'W':
        case 'U':
        case 'J':
          if (!need(1)) { ok = false; break; }
          if (flagged && *s == 'K') {
            if (!(words[i] & 0x8000)) { ok = false; break; }
            operand.value = words[i] & 0x7FFF;
          } else {
            operand.value = words[i];
          }
          ++i;
          break;
        case 'Y':
          if (!need(1)) { ok = false; break; }
          operand.value = highByte ? words[i] >> 8 : words[i] & 0xFF;
          if (highByte) ++i;
          highByte = !highByte;
          break;
        case 'X':
          if (!need(3) || words[i] != 0x3FF || words[i + 1] != 3) { ok = false; break; }
          operand.value = words[i + 2];
          i += 3;
          break;
        case 'Z': {
          if (!need(compact ? 1 : 2)) { ok = false; break; }
          const uint32_t v = compact ? words[i] : words[i] | (static_cast<uint32_t>(words[i + 1]) << 16);
          if (v > 0xFFFF) { ok = false; break; }
          operand.value = v;
          i += compact ? 1 : 2;
          break;
        }
        case 'A':
        case 'O': {
          if (!need(2)) { ok = false; break; }
          const uint32_t v = words[i] | (static_cast<uint32_t>(words[i + 1]) << 16);
          i += 2;
          if (*s == 'O' && (v >> 24) && (v >> 16) != 0xFF00) { ok = false; break; }
          operand.value = v;
          break;
        }
        case 'D':
        case 'E': {
          if (!need(2)) { ok = false; break; }
          const uint32_t v = words[i] | (static_cast<uint32_t>(words[i + 1]) << 16);
          operand.value = v;
          i += 2;
          break;
        }
        case 'Q': {
          if (!need(4)) { ok = false; break; }
          for (int k = 0; k < 4; ++k) operand.value |= static_cast<uint64_t>(words[i + k]) << (16 * k);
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
          operand.bytes = b;
          operand.len = len;
          i += bytes / 2;
          break;
        }
      }
      if (!ok) break;
      if (operands) operands->push_back(operand);
    }
    if (ok) {
      *found = info;
      return i;
    }
  }
  return start + 1;  // not a complete known instruction: the word itself, raw
}

LadderStep Ladder_Step(const uint16_t* words, size_t count, size_t at, bool compact) {
  if (words[at] >= 0x400) return {1, "C", words[at]};
  const LadderOp* info = nullptr;
  const size_t next = Ladder_Decode(words, count, at, compact, &info, nullptr);
  return {next - at, info ? info->name : nullptr, info ? info->op : words[at]};
}

void Ladder_ItemWords(const uint8_t* b, size_t len, std::vector<uint16_t>* words, bool* compact) {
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

bool Ladder_HasEnd(const std::vector<uint16_t>& words, bool compact) {
  for (size_t i = 0; i < words.size();) {
    const LadderStep s = Ladder_Step(words.data(), words.size(), i, compact);
    if (s.name && s.op == 9) return true;
    i += s.size;
  }
  return false;
}

bool Ladder_CallsWhole(const std::vector<uint16_t>& words, bool compact, std::string* why) {
  const size_t n = words.size();
  // Per word: 0 not known, 1 the walk from there meets RET or END, 2 it runs off the
  // end; while the walk from the start marks its instructions, 3 one and 4 RET or END.
  std::vector<uint8_t> reaches(n, 0);
  reaches.push_back(2);  // past the last word
  struct Branch {
    size_t at;
    int64_t to;
    const char* kind;
  };
  std::vector<Branch> branches;
  const LadderStep none{0, nullptr, 0};
  LadderStep before = none;
  for (size_t i = 0; i < n;) {
    const LadderStep s = Ladder_Step(words.data(), n, i, compact);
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
      const LadderStep s = Ladder_Step(words.data(), n, i, compact);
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

// A ladder program is words run without a pre-pass, so the one thing its layout gives is
// that a scan can end: an END instruction, found by walking the words instruction by
// instruction in the operand form of its feature trailer (the walk `ladasm dis` lists),
// so an operand of 9 is no END. Subroutines stand after END, reached only by the calls:
// the walk from each call's (and jump's) landing place must meet RET or END before the
// words end, as the scan walks it, or the program was cut there. What the words do is
// the scan's to tell (a fault names the word): a word that is no instruction is passed
// as one word, so a program with a bad word before END is taken.
bool Ladder_ItemWhole(const uint8_t* data, uint32_t len, char* why, uint32_t whySize) {
  std::vector<uint16_t> words;
  bool compact = false;
  Ladder_ItemWords(data, len, &words, &compact);
  if (Ladder_HasEnd(words, compact)) {
    std::string cut;
    if (Ladder_CallsWhole(words, compact, &cut)) return true;
    std::snprintf(why, whySize, "%s (cut short after END)", cut.c_str());
    return false;
  }
  // The program whole up to END in either form, its feature trailer short: cut there.
  words.resize(len / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
  if (len >= 2 && (Ladder_HasEnd(words, true) || Ladder_HasEnd(words, false))) {
    std::snprintf(why, whySize,
                  "its program words end in END but its 10-byte feature trailer is cut (its %u bytes are cut short)",
                  len);
    return false;
  }
  std::snprintf(why, whySize, "none of its %u program words is END: no scan could end (cut short or no program)",
                len >= 10 && data[len - 1] < 254 ? (len - 10) / 2 : len / 2);
  return false;
}
