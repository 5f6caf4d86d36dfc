#include "tools/screens/layout.h"

namespace scr {

bool Header_Parse(const std::vector<std::string>&, Header*, std::string*, std::string* why) {
  *why = "not settled";
  return false;
}
std::vector<std::string> Header_Print(const Header&, const std::function<std::string(uint32_t)>&) { return {}; }
bool Header_Encode(const Header&, const Bytes&, const Bytes&, Bytes*, std::string* why) {
  *why = "not settled";
  return false;
}
bool Header_Decode(const Bytes&, Header*, std::string* why) {
  *why = "not settled";
  return false;
}
Bytes Strings_Encode(const Bytes& sets, uint32_t, uint32_t) { return sets; }
bool Strings_Decode(const Bytes&, StringsLayout*, std::string* why) {
  *why = "not settled";
  return false;
}

}  // namespace scr
