/*
 * Turns a `vexio` command line into the argument bytes of programming command 100, sends them over
 * the caller's Link and prints the reply. Vexio_Run first has VexioArgs check the words and build
 * the request, so a malformed line ends with the usage status before anything is sent. One query
 * follows, and the subcommand then decides how a failure is worded and how the reply bytes are
 * printed.
 */
#include "tools/proglink/vexio.h"

#include <cstdio>
#include <cstdlib>

namespace proglink {

namespace {

// Base 0 lets strtoul take decimal, 0x hex and leading-zero octal, so "010" is 8. A number too big
// for unsigned long comes back as ULONG_MAX, which the bound refuses, and text left over, as in
// "12x", fails the *end test.
bool Num(const std::string& s, unsigned long hi, unsigned long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtoul(s.c_str(), &end, 0);
  return end && !*end && *v <= hi;
}

void PrintRecords(const Bytes& r, FILE* out) {
  // A record is 13 bytes: 12 shown as 24 hex digits, the form `assign` takes, then one in decimal.
  // An incomplete record at the end is dropped: 30 bytes print two lines.
  for (size_t i = 0; i + 13 <= r.size(); i += 13) {
    for (size_t k = 0; k < 12; ++k) std::fprintf(out, "%02X", r[i + k]);
    std::fprintf(out, " %u\n", r[i + 12]);
  }
}

}  // namespace

bool VexioArgs(const std::vector<std::string>& a, Bytes* out, std::string* error) {
  out->clear();
  unsigned long v = 0;
  const std::string sub = a.empty() ? "" : a[0];
  if (sub == "types" && a.size() == 2 && Num(a[1], 255, &v)) {
    *out = {'j', static_cast<uint8_t>(v)};
    return true;
  }
  if (sub == "list" && a.size() == 1) {
    *out = {'m', 1};
    return true;
  }
  // The byte is optional and defaults to 1: `scan` sends 'm', 2, 1 and `query 7` sends 'm', 3, 7.
  if ((sub == "scan" || sub == "query") && a.size() <= 2) {
    if (a.size() == 2 && !Num(a[1], 255, &v)) return *error = sub + " [BYTE]", false;
    *out = {'m', static_cast<uint8_t>(sub == "scan" ? 2 : 3), static_cast<uint8_t>(a.size() == 2 ? v : 1)};
    return true;
  }
  // The request comes to 15 bytes: 'e', 0, the 12 UUID bytes in the order typed, then the number.
  if (sub == "assign" && a.size() == 3 && a[1].size() == 24 && Num(a[2], 251, &v) && v >= 1) {
    *out = {'e', 0};
    for (int i = 0; i < 12; ++i) {
      unsigned long b;
      // For a pair such as "zz", strtoul stops at the x of the added prefix, so the leftover text
      // makes Num refuse it.
      if (!Num("0x" + a[1].substr(2 * i, 2), 255, &b)) return *error = "assign: the UUID is 24 hex digits", false;
      out->push_back(static_cast<uint8_t>(b));
    }
    out->push_back(static_cast<uint8_t>(v));
    return true;
  }
  *error = "vexio types ID | list | scan [BYTE] | query [BYTE] | assign UUIDHEX ID(1..251)";
  return false;
}

int Vexio_Run(Link& link, const std::vector<std::string>& args, FILE* out, FILE* err) {
  Bytes req;
  std::string error;
  if (!VexioArgs(args, &req, &error)) {
    std::fprintf(err, "proglink: vexio: %s\n", error.c_str());
    return static_cast<int>(Status::Usage);
  }
  // args[0] exists here, because VexioArgs refuses an empty list.
  const std::string& sub = args[0];
  // Bases hear nothing sent at another bit rate than the port's own.
  const char* kBus = "(are the bases on CAN port 1 at the bus's bit rate? `canbus vexio` takes it when --bitrate "
                     "is left out)";
  Bytes reply;
  const Status s = link.Query(100, req, &reply);
  if (s != Status::Ok) {
    if (s == Status::Timeout && sub == "list")
      std::fprintf(err, "proglink: vexio list: no answer: no numbered base answered, or no base is numbered %s\n",
                   kBus);
    else if (s == Status::Timeout)
      std::fprintf(err, "proglink: vexio %s: no answer (no base answered) %s\n", sub.c_str(), kBus);
    else if (s == Status::Mismatch && sub == "assign")
      std::fprintf(err, "proglink: vexio assign: no base took the number (0x0F): no base with UUID %s answered %s\n",
                   args[1].c_str(), kBus);
    else if (s == Status::Mismatch && sub == "types")
      std::fprintf(err, "proglink: vexio types: base %s did not answer (0x0F) %s\n", args[1].c_str(), kBus);
    else
      std::fprintf(err, "proglink: vexio %s: %s\n", sub.c_str(), StatusText(s));
    return static_cast<int>(s);
  }
  if (sub == "types") {
    for (size_t i = 0; i < reply.size(); ++i) std::fprintf(out, "slot %zu: type %u\n", i, reply[i]);
  } else if (sub == "list" || sub == "scan") {
    if (reply.size() < 13) {
      // An empty answer is no finding: said, and not a success.
      std::fprintf(err, "proglink: vexio %s: no %s base answered %s\n", sub.c_str(),
                   sub == "scan" ? "unnumbered" : "numbered", kBus);
      return static_cast<int>(Status::Timeout);
    }
    PrintRecords(reply, out);
  } else {
    std::fprintf(out, "accepted\n");
  }
  return 0;
}

}  // namespace proglink
