// The condition stack as the engine runs it: every instruction, run with 0..3
// conditions on the stack, needs and leaves what the assembler's table says, the
// table proglink explains stopped scans with and docs/ladder.md states.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ladder_fixture.h"

namespace {

std::string Operands(const char* sig) {
  std::string out;
  int reg = 10;
  for (const char* s = sig; *s; ++s) {
    std::string op;
    switch (*s) {
      case 'R': op = "%R" + std::to_string(reg); reg += 10; break;
      case 'B': op = "%M1"; break;
      case 'J': case 'U': case 'E': op = "next"; break;
      case 'N': continue;
      case 'L': op = "\"a\""; break;
      case 'F': op = "\"%d\""; break;
      default: op = "1"; break;  // constants, counts, node words
    }
    if (!out.empty()) out += ", ";
    out += op;
  }
  return out;
}

class ConditionRules : public LadderTest {
 protected:
  // The fewest conditions with which the instruction runs, and the depth change then;
  // need -1 when it faults with up to three.
  LadAsmCondition Measure(const LadAsmMnemonic& m) {
    const std::string name = m.name;
    const std::string ins = (name == "C" ? "C %I1" : name + " " + Operands(m.sig));
    for (int depth = 0; depth <= 3; ++depth) {
      std::string p = ".full\n";
      if (name == "RET") p += "C %I1\nCALL sub\nEND\nsub: ";  // a return needs a call
      for (int i = 0; i < 12; ++i) p += "LDK 1\n";
      for (int i = 0; i < depth; ++i) p += "C %I1\n";
      p += ins + "\nnext: END\n";
      SetUp();
      Load(p);
      // The call's own entry is gone again by END when RET pops one.
      if (Scan() == -1) return {depth, static_cast<int>(l_stack_depth) - depth};
    }
    return {-1, 0};
  }
};

TEST_F(ConditionRules, EveryInstructionAsTheTableSays) {
  std::vector<LadAsmMnemonic> all = LadAsm_Mnemonics();
  all.push_back({"C", 0, -1, "B"});
  for (const LadAsmMnemonic& m : all) {
    if (std::string(m.name) == "END") continue;
    const LadAsmCondition seen = Measure(m), table = LadAsm_ConditionEffect(m.name);
    EXPECT_EQ(seen.need, table.need) << m.name;
    EXPECT_EQ(seen.delta, table.delta) << m.name;
  }
}

// The reference's section "The condition stack": one bullet per effect, listing names
// (`TON*` stands for every name that starts so); every other instruction leaves it alone.
TEST_F(ConditionRules, TheReferenceStatesTheTable) {
  std::ifstream in(std::string(SOURCE_DIR_X) + "/docs/ladder.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string doc = ss.str();
  const size_t from = doc.find("\n## The condition stack\n");
  ASSERT_NE(from, std::string::npos) << "docs/ladder.md lacks the section \"The condition stack\"";
  const std::string sec = doc.substr(from, doc.find("\n## ", from + 5) - from);
  struct Bullet {
    const char* tag;
    LadAsmCondition effect;
  } bullets[] = {{"- **Push**", {0, 1}}, {"- **Top**", {1, 0}}, {"- **Pop**", {1, -1}},
                 {"- **Two into one**", {2, -1}}, {"- **Three into one**", {3, -2}}};
  std::map<std::string, LadAsmCondition> stated;
  std::vector<LadAsmMnemonic> all = LadAsm_Mnemonics();
  all.push_back({"C", 0, -1, "B"});
  for (const Bullet& b : bullets) {
    const size_t at = sec.find(b.tag);
    ASSERT_NE(at, std::string::npos) << b.tag;
    const size_t end = std::min(sec.find("\n-", at + 1), sec.find("\n\n", at));
    const std::string text = sec.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (size_t q = text.find('`'); q != std::string::npos; q = text.find('`', q + 1)) {
      const size_t e = text.find('`', q + 1);
      std::string name = text.substr(q + 1, e - q - 1);
      q = e;
      const bool prefix = !name.empty() && name.back() == '*';
      if (prefix) name.pop_back();
      bool any = false;
      for (const LadAsmMnemonic& m : all) {
        const std::string n = m.name;
        if (prefix ? n.rfind(name, 0) == 0 : n == name) {
          stated[n] = b.effect;
          any = true;
        }
      }
      EXPECT_TRUE(any) << b.tag << " names `" << name << "`, which is no instruction";
    }
  }
  for (const LadAsmMnemonic& m : all) {
    if (std::string(m.name) == "END") continue;
    const LadAsmCondition t = LadAsm_ConditionEffect(m.name);
    const LadAsmCondition d = stated.count(m.name) ? stated[m.name] : LadAsmCondition{0, 0};
    EXPECT_TRUE(t.need == d.need && t.delta == d.delta)
        << "docs/ladder.md puts " << m.name << " under need " << d.need << ", change " << d.delta
        << "; the engine: need " << t.need << ", change " << t.delta;
  }
}

// proglink's explanation of a stopped scan: the word, and an empty or full stack.
TEST(ConditionExplain, NamesTheInstructionAndTheCause) {
  struct Case {
    const char* program;
    size_t position;
    const char* says;
  } cases[] = {
      {".compact\nLD %R20\nLDK 3\nGE\nOUT %Q1\nEND", 5, "word 4 is `GE`, which needs a condition"},
      {".compact\nLD %R20\nLDK 3\nGE\nOUT %Q1\nEND", 5, "the condition stack was empty there"},
      {".compact\nC %I1\nAND\nEND", 2, "needs 2 conditions on the condition stack: the condition stack held only 1"},
      {".compact\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\n"
       "C %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I1\nC %I2\nEND",
       21, "word 20 is `C %I2`, which pushes a condition: the condition stack was full there (20 conditions)"},
      {".compact\nLD %R1\n.word 600\nEND", 3, "word 2 (600, 0x0258) is not a valid instruction"},
  };
  for (const Case& c : cases) {
    const LadAsmResult r = LadAsm_Assemble(c.program);
    ASSERT_TRUE(r.ok) << r.error;
    const std::string why = LadAsm_ExplainStop(r.words, r.compact, c.position);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

// And the engine stops there: the positions above are where the scan stops.
TEST_F(ConditionRules, TheScanStopsWhereTheExplanationLooks) {
  EXPECT_EQ(Run(".compact\nLD %R20\nLDK 3\nGE\nOUT %Q1\nEND"), 5);
  std::string full = ".compact\n";
  for (int i = 0; i < 20; ++i) full += "C %I1\n";
  EXPECT_EQ(Run(full + "C %I2\nEND"), 21);
}

}  // namespace
