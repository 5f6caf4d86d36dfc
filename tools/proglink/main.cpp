// proglink: the programming-link client. Talks to the controller's programming
// command protocol over a serial or USB terminal, or over TCP.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ladder/instructions.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/number.h"
#include "tools/proglink/bitmaps.h"
#include "tools/proglink/download.h"
#include "tools/proglink/cal.h"
#include "tools/proglink/cardclone.h"
#include "tools/proglink/clock.h"
#include "tools/proglink/file_xfer.h"
#include "tools/proglink/force.h"
#include "tools/proglink/holder.h"
#include "tools/proglink/iecmap.h"
#include "tools/proglink/items.h"
#include "tools/proglink/online.h"
#include "tools/proglink/talk.h"
#include "tools/proglink/vexio.h"
#include "tools/proglink/wait.h"
#include "tools/proglink/link.h"
#include "tools/proglink/tcp_link.h"
#include "tools/common/running_root.h"

using proglink::Bytes;
using proglink::Link;
using proglink::Number;
using proglink::Status;

namespace {

constexpr int kExitFile = 8;
constexpr int kExitStopped = 9;
constexpr int kExitNoIec = 10;

// The host end in use: a busy answer names who holds the link through it.
std::string g_port;
// The simulated board the link leads to, whose console says what the controller does.
std::string g_board;

bool SayCloneLoad();

// After a busy answer: which other host holds the link, when the board tells.
void SayHolder(Status s) {
  if (s != Status::Busy || SayCloneLoad()) return;
  const std::string who = proglink::LinkHolders(g_port);
  if (!who.empty()) std::fprintf(stderr, "proglink: %s\n", who.c_str());
}

int PortBusy(const std::string& port, int waitedMs, int error) {
  std::fprintf(stderr, "proglink: %s\n", proglink::PortBusyText(port, waitedMs, error).c_str());
  return static_cast<int>(Status::Busy);
}

// The tool's one link: a failure says whether it answered before it fell silent.
const Link* g_link = nullptr;

// A clone load of the controller's own holds the link while its console says so: said
// once, in place of any other guess at why nothing or "busy" answered.
bool SayCloneLoad() {
  static bool said = false;
  const std::string clone = proglink::CloneLoadUnderWay(g_board);
  if (clone.empty()) return false;
  if (!said) std::fprintf(stderr, "proglink: %s\n", clone.c_str());
  said = true;
  return true;
}

// After a lapsed answer on a link that answered in this run: the controller's answers
// stop while a save holds them (a hung controller is reset by its watchdog, and the
// link closes), unless the port itself was taken from the programming protocol.
void SaySaving(Status s) {
  if (s != Status::Timeout || !g_link || !g_link->fellSilent() || SayCloneLoad()) return;
  if (const char* why = proglink::FellSilentTextOnce()) std::fprintf(stderr, "proglink: %s\n", why);
}

int Fail(Status s, const char* what) {
  std::fprintf(stderr, "proglink: %s: %s\n", what, proglink::StatusText(s));
  SayHolder(s);
  SaySaving(s);
  return static_cast<int>(s);
}

// A busy link (another host's exchange) or one answer lost on a loaded controller is
// asked again; a refusal or an answer is final.
using proglink::Retried;

// Item 0 of the controller: whether it carries an IEC application (its code image marker).
Status UploadItem0(Link& link, Bytes* item, int* tries) {
  return Retried([&] { return proglink::UploadItem(link, 0, item); }, tries);
}
bool IsIecItem(const Bytes& item) {
  return item.size() >= 8 && item[0] == 74 && item[1] == 0 && std::memcmp(&item[4], "XTI", 3) == 0;
}

// A failed exchange after its tries: what failed, and how often it was asked.
int FailTried(Status s, const std::string& what, int tries) {
  const std::string times = tries > 1 ? ", " + std::to_string(tries) + " tries" : "";
  std::fprintf(stderr, "proglink: %s: %s%s\n", what.c_str(), proglink::StatusText(s), times.c_str());
  SayHolder(s);
  SaySaving(s);
  return static_cast<int>(s);
}

// The IEC runtime's stop code in %SR53..54: its error code times 65536 plus the argument.
std::string IecStopText(uint32_t fault) {
  const unsigned code = fault >> 16, arg = fault & 0xFFFF;
  if (fault == 0)
    return "the IEC application stopped without an error code (stopped by itself, or a block or function it "
           "names is unknown; the controller's console says which)";
  const char* what = code == 69   ? "run-away loop"
                     : code == 17 ? "standard function failed or missing"
                     : code == 8  ? "bad instruction or argument type"
                     : code == 32 ? "index out of bounds"
                     : code == 38 ? "call stack full"
                     : code == 33 ? "program already running"
                                  : "run-time error";
  return "the IEC application stopped: " + std::string(what) + " (error " + std::to_string(code) + ", argument " +
         std::to_string(arg) + ")";
}

int BadArg(const std::string& what) {
  std::fprintf(stderr, "proglink: %s (proglink --help)\n", what.c_str());
  return static_cast<int>(Status::Usage);
}

const char* ModeName(unsigned mode) {
  switch (mode) {
    case 0: return "stop";
    case 1: return "I/O scan without logic";
    case 2: return "run";
    case 3: return "run, on-line change";
    case 4: return "run held";
    default: return "unknown";
  }
}

class Bar {
 public:
  Bar(bool quiet, const char* name) : quiet_(quiet), name_(name) {}
  void operator()(uint64_t done, uint64_t total) {
    if (quiet_ || total == 0) return;
    const int width = 40;
    const int fill = static_cast<int>(done * width / total);
    std::fprintf(stderr, "\r%-16s [%.*s%*s] %3d%%", name_, fill, "========================================",
                 width - fill, "", static_cast<int>(done * 100 / total));
    if (done == total) std::fputc('\n', stderr);
  }

 private:
  bool quiet_;
  const char* name_;
};

// The controller answers nothing while it saves (seconds behind a busy disk); a
// download's release is answered once the program is stored. One question more,
// answered once any save is over, keeps the next command from meeting that silence,
// and tells a save that never ended (the link closes when the controller resets).
Status WaitWhileSaving(Link& link) {
  Bytes id;
  const Status s = link.SavingQuery(9, {}, &id);
  return s == Status::Saving || s == Status::Gone ? s : Status::Ok;
}

// A download whose answer came late or garbled (a loaded controller) is sent again
// whole, after growing pauses: nothing of it is saved before the link is released.
// Items go in item-number order (the map's), the I/O configuration before the network
// configuration.
int Download(Link& link, const std::map<int, Bytes>& items, bool quiet) {
  uint64_t total = 0;
  std::vector<std::pair<uint8_t, Bytes>> list;
  for (const auto& [item, b] : items) {
    total += b.size();
    list.emplace_back(static_cast<uint8_t>(item), b);
  }
  proglink::WholeDownload how;
  // A controller just started, or another host's exchange, may keep the start from being taken at once.
  how.retried = [](const std::function<Status()>& exchange, int* tries) { return Retried(exchange, tries); };
  how.progress = [&](uint8_t item) -> Link::Progress { return Bar(quiet, proglink::ItemName(item)); };
  how.again = [&](const std::string& what, Status s) {
    if (!quiet && what.rfind("download of", 0) == 0) std::fputc('\n', stderr);  // ends the item's bar
    std::fprintf(stderr, "proglink: %s: %s; the download starts again\n", what.c_str(), proglink::StatusText(s));
  };
  std::string what;
  int tries = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const Status s = proglink::DownloadWhole(link, list, how, &what, &tries);
  if (s != Status::Ok) {
    if (!quiet && what.rfind("download of", 0) == 0) std::fputc('\n', stderr);
    if (s == Status::Refused && what.rfind("download of item", 0) == 0)
      std::fprintf(stderr,
                   "proglink: %s: refused: the controller does not take the item as it stands (too large, cut "
                   "short or damaged: its console says why); nothing of this download was stored, the stored "
                   "program stays in force\n",
                   what.c_str());
    if (s == Status::Refused && what == "release link")
      std::fprintf(stderr,
                   "proglink: download: refused at its end: the controller could not store the program (items "
                   "that do not hold together as its start reads them, such as strings the screens divide otherwise, "
                   "or a flash volume full or taking no writes: its console says why); nothing of this download was "
                   "stored, the stored program stays in force\n");
    return FailTried(s, what, tries);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (const Status saved = WaitWhileSaving(link); saved != Status::Ok) {
    const char* what = saved != Status::Gone ? "download: taken, the program's save goes on"
                       : proglink::BoardWatchdogReset().empty()
                           ? "download: taken, but the program's save did not end (`proglink verify` after the "
                             "restart tells what is stored)"
                           : "download: taken, but the controller was reset before the program's save ended "
                             "(`proglink verify` after the restart tells what is stored)";
    return Fail(saved, what);
  }
  std::printf("downloaded %llu bytes in %zu items, %.0f bytes/s\n", static_cast<unsigned long long>(total),
              items.size(), secs > 0 ? static_cast<double>(total) / secs : 0.0);
  return 0;
}

// After `mode run` the controller may stay stopped: the fault bits of %SR4 and the
// ladder fault position in %SR53..54 say why.
int CheckRunning(Link& link) {
  Bytes r;
  Status s = link.Query(1, {}, &r);
  if (s != Status::Ok || r.empty()) return Fail(s == Status::Ok ? Status::BadReply : s, "getmode");
  if (r[0] == 2) return 0;
  uint32_t sr4 = 0, sr53 = 0;
  proglink::ParseRegister("%SR4", &sr4);
  proglink::ParseRegister("%SR53", &sr53);
  Bytes status, fault;
  int tries = 0;
  auto read = [&](uint32_t at, uint8_t bits, Bytes* out) {
    return Retried([&] {
      out->clear();
      return link.ReadRegister(at, bits, out);
    }, &tries);
  };
  if (read(sr4, 16, &status) != Status::Ok || status.size() < 2 || read(sr53, 32, &fault) != Status::Ok ||
      fault.size() < 4) {
    std::fprintf(stderr, "proglink: mode run: the controller stays in mode %u (%s)\n", r[0], ModeName(r[0]));
    return kExitStopped;
  }
  const unsigned bits = status[0] | (status[1] << 8);
  const uint32_t at = fault[0] | (fault[1] << 8) | (fault[2] << 16) | (static_cast<uint32_t>(fault[3]) << 24);
  std::fprintf(stderr, "proglink: mode run: the controller stays in mode %u (%s); %%SR4 = 0x%04X\n", r[0],
               ModeName(r[0]), bits);
  struct Why {
    unsigned bit;
    const char* text;
  };
  static const Why kWhy[] = {
      {0x0100, "ladder fault: the scan stopped at a word it could not run"},
      {0x0004, "user program bad: a stored block failed its length or CRC check"},
      {0x0001, "BIOS flash error"},
      {0x0002, "engine flash error"},
      {0x0008, "static RAM error"},
      {0x0800, "fault bit 0x0800"},
  };
  bool any = false;
  for (const Why& w : kWhy) {
    if (!(bits & w.bit)) continue;
    any = true;
    // The same bit marks a stop of the IEC runtime, whose code stands in %SR53..54.
    Bytes item;
    int tries = 0;
    const bool itemRead = w.bit == 0x0100 && UploadItem0(link, &item, &tries) == Status::Ok;
    if (itemRead && IsIecItem(item)) {
      std::fprintf(stderr, "  0x%04X IEC application stopped; %%SR53..54 = %u (error code x 65536 + argument)\n",
                   w.bit, at);
      std::fprintf(stderr, "         %s\n", IecStopText(at).c_str());
      continue;
    }
    std::fprintf(stderr, "  0x%04X %s\n", w.bit, w.text);
    if (w.bit != 0x0100) continue;
    if (at != 0xFFFFFFFFu && at > 0) {
      std::fprintf(stderr, "         %%SR53..54 = %u: the faulty word is word %u of the program (from 0)\n", at,
                   at - 1);
      // The stored program says what stands there, and whether a stack explains the stop.
      if (itemRead) {
        std::vector<uint16_t> words;
        bool compact = false;
        Ladder_ItemWords(item.data(), item.size(), &words, &compact);
        std::fprintf(stderr, "         %s\n", LadAsm_ExplainStop(words, compact, at).c_str());
      }
    }
  }
  if (!any) std::fprintf(stderr, "  no fault bit is set: the mode was changed again, or the program is empty\n");
  return kExitStopped;
}

struct Options {
  std::string port, tcp;
  proglink::TcpOptions tcpOptions;
  bool quiet = false, signedValues = false;
  long long negotiate = 0, node = -1, oem = -1, timeout = -1;
};

// The command, checked in full before the port is opened.
struct Command {
  std::string name;
  uint8_t mode = 0;
  std::map<int, Bytes> items;
  long long item = 0;
  std::string file;
  bool header = false;
  bool byItem = false;  // verify WHAT...: each item of c->items
  Bytes payload;  // verify ITEM FILE
  uint32_t address = 0;
  uint8_t bits = 16;
  std::string iecType;  // get IEC:TYPE:INDEX: the type, upper case ("" for a location kind)
  std::string iecName;  // get IEC:NAME: the variable's name
  bool iec = false, bitsGiven = false;
  bool iecMapped = false;  // the application's map names the IEC variable
  Bytes value;
  proglink::WaitArgs wait;
  proglink::CloneArgs clone;
  std::vector<std::string> args;  // file, cal, talk, vexio
  std::vector<std::string> words;  // the command as given, its name first
  std::vector<int> cleared;  // clear, download --clear-missing: the items sent as their defaults
};

bool ParseBits(const std::string& text, const char* cmd, uint8_t* bits, std::string* error) {
  long long b = 0;
  if (!Number(text, 1, 32, &b) || (b != 1 && b != 8 && b != 16 && b != 32)) {
    *error = std::string(cmd) + ": BITS must be 1, 8, 16 or 32, not \"" + text + "\"";
    return false;
  }
  *bits = static_cast<uint8_t>(b);
  return true;
}

bool ParseReg(const std::string& text, const char* cmd, uint32_t* address, uint8_t* bits, std::string* error) {
  if (proglink::ParseRegister(text, address, bits)) return true;
  *error = std::string(cmd) + ": \"" + text +
           "\" names no register (%R1..%R50240, %AI, %AQ, %I, %Q, %M, %T, %S, %IG, %QG, %AIG, %AQG, %SR1..%SR448, IEC:KIND:INDEX or a bit address)";
  return false;
}

// The count of arguments a command takes, told when it is another.
bool Count(const Command* c, const std::vector<std::string>& args, size_t lo, size_t hi, const char* forms) {
  if (args.size() >= lo && args.size() <= hi) return true;
  BadArg(c->name + " takes " + forms + ", not " + std::to_string(args.size()) + " argument" + (args.size() == 1 ? "" : "s"));
  return false;
}

// The items of a download, a change or a verify, each checked; a folder's notes said.
int CollectFor(Command* c, const std::vector<std::string>& what, bool clearMissing = false) {
  const std::string& n = c->name;
  std::string error;
  std::vector<std::string> notes;
  const proglink::ItemsFor use = n == "verify"   ? proglink::ItemsFor::Verify
                                 : n == "change" ? proglink::ItemsFor::Change
                                                 : proglink::ItemsFor::Download;
  const bool ok = proglink::CollectItems(what, &c->items, &notes, &error, clearMissing ? &c->cleared : nullptr, use);
  std::sort(notes.begin(), notes.end());
  for (const std::string& note : notes) std::fprintf(stderr, "proglink: %s: %s\n", n.c_str(), note.c_str());
  if (!ok) std::fprintf(stderr, "proglink: %s: %s\n", n.c_str(), error.c_str());
  return ok ? 0 : kExitFile;
}

// Each command's arguments, checked in full before the port is opened: 0 when they are
// complete and sound, else the exit code (the message is printed).
int ParseNone(const std::vector<std::string>& args, Command* c) {
  return Count(c, args, 0, 0, "no arguments") ? 0 : static_cast<int>(Status::Usage);
}

int ParseKept(const std::vector<std::string>& args, Command* c) {
  c->args = args;  // checked by the command itself
  return 0;
}

int ParseMode(const std::vector<std::string>& args, Command* c) {
  if (args.empty()) return BadArg("mode takes one argument: stop, run or 0..4 (getmode reads the mode)");
  if (!Count(c, args, 1, 1, "one argument: stop, run or 0..4")) return static_cast<int>(Status::Usage);
  long long m = 0;
  if (args[0] == "stop") m = 0;
  else if (args[0] == "run") m = 2;
  else if (!Number(args[0], 0, 4, &m))
    return BadArg("mode: \"" + args[0] + "\" is not a mode (stop, run or a number 0..4)");
  c->mode = static_cast<uint8_t>(m);
  return 0;
}

int ParseItems(const std::vector<std::string>& args, Command* c) {
  std::vector<std::string> what;
  bool clearMissing = false;
  for (const std::string& a : args) {
    if (a == "--clear-missing" && c->name == "download")
      clearMissing = true;
    else
      what.push_back(a);
  }
  if (!Count(c, what, 1, 64, "PROGRAM.lad, a folder of item-N.bin files or ITEM:FILE")) return static_cast<int>(Status::Usage);
  if (clearMissing && std::none_of(what.begin(), what.end(), [](const std::string& a) {
        struct stat st {};
        return a.find(':') == std::string::npos && ::stat(a.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }))
    return BadArg("download --clear-missing clears the items a program folder has no file for: give a folder");
  return CollectFor(c, what, clearMissing);
}

// clear ITEM...: each item's default, checked before the port is opened; an item without
// one is refused with why.
int ParseClear(const std::vector<std::string>& args, Command* c) {
  if (!Count(c, args, 1, 35, "one or more item numbers")) return static_cast<int>(Status::Usage);
  for (const std::string& a : args) {
    long long item = 0;
    if (!Number(a, 0, 34, &item)) return BadArg("clear: \"" + a + "\" is not an item number 0..34");
    Bytes d;
    std::string why;
    if (!proglink::ItemDefault(static_cast<int>(item), &d, &why))
      return BadArg("clear: item " + a + " (" + proglink::ItemName(static_cast<int>(item)) + ") cannot be cleared: " + why);
    if (c->items.emplace(static_cast<int>(item), std::move(d)).second) c->cleared.push_back(static_cast<int>(item));
  }
  std::sort(c->cleared.begin(), c->cleared.end());
  return 0;
}

int ParseUploadVerify(const std::vector<std::string>& args, Command* c) {
  const std::string& n = c->name;
  std::string error;
  const bool up = n == "upload";
  if (!Count(c, args, 2, up ? 3 : 2, up ? "ITEM FILE [--header]" : "ITEM FILE")) return static_cast<int>(Status::Usage);
  if (!Number(args[0], 0, 34, &c->item)) return BadArg(n + ": \"" + args[0] + "\" is not an item number 0..34");
  const int item = static_cast<int>(c->item);
  if (!proglink::ItemKept(item)) return BadArg(n + ": " + proglink::ItemProblem(item, {}));
  if (!up && item == 17) return BadArg("verify: item 17 (" + std::string(proglink::ItemName(17)) + ") is not verified: " + proglink::ItemLeftOut(17));
  c->file = args[1];
  if (args.size() == 3) {
    if (args[2] != "--header") return BadArg("upload: the third argument can only be --header, not \"" + args[2] + "\"");
    c->header = true;
  }
  if (!up) {
    // The file as download takes it: ladder text is assembled, item 9 names its slots.
    if (c->file.size() > 4 && c->file.compare(c->file.size() - 4, 4, ".lad") == 0) {
      if (item != 0) return BadArg("verify: ladder text (" + c->file + ") is item 0, not item " + args[0]);
      if (const int rc = CollectFor(c, {c->file})) return rc;
      c->payload = c->items[0];
      c->items.clear();
      return 0;
    }
    std::string bytes;
    if (!LadAsm_ReadFile(c->file, &bytes, &error)) {
      std::fprintf(stderr, "proglink: verify: cannot read %s\n", error.c_str());
      return kExitFile;
    }
    c->payload.assign(bytes.begin(), bytes.end());
    // Item 9 is compared slot by slot, as it was downloaded: the file must name its slots.
    const std::string why = c->item == 9 ? proglink::ItemProblem(9, c->payload) : "";
    if (!why.empty()) {
      std::fprintf(stderr, "proglink: verify: %s: %s\n", c->file.c_str(), why.c_str());
      return kExitFile;
    }
  } else {
    // Found out now, not after the controller has sent the whole item; a file that
    // is not there yet is not made before there is something to put in it.
    struct stat st {};
    const bool there = ::stat(c->file.c_str(), &st) == 0;
    if (there && S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "proglink: upload: cannot write %s: is a folder, not a file\n", c->file.c_str());
      return kExitFile;
    }
    const size_t slash = c->file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : c->file.substr(0, slash);
    if (::access(there ? c->file.c_str() : dir.c_str(), there ? W_OK : W_OK | X_OK) != 0) {
      std::fprintf(stderr, "proglink: upload: cannot write %s: %s\n", c->file.c_str(), std::strerror(errno));
      return kExitFile;
    }
  }
  return 0;
}

// verify ITEM FILE, or verify WHAT... as download takes it.
int ParseVerify(const std::vector<std::string>& args, Command* c) {
  if (args.empty() || Number(args[0], 0, 34, &c->item)) return ParseUploadVerify(args, c);
  if (!Count(c, args, 1, 64, "ITEM FILE, PROGRAM.lad, a folder of item-N.bin files or ITEM:FILE"))
    return static_cast<int>(Status::Usage);
  c->byItem = true;
  return CollectFor(c, args);
}

int ParseGet(const std::vector<std::string>& args, Command* c) {
  std::string error;
  if (!Count(c, args, 1, 2, "REG [BITS]")) return static_cast<int>(Status::Usage);
  std::string upper = args[0];
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // IEC:NAME: a variable by its name, found in the application's map once it is read.
  if (proglink::IecVar_NameRef(args[0], &c->iecName)) {
    c->iec = true;
    if (args.size() == 2) return BadArg("get " + args[0] + ": a variable by name is read at its own width (no BITS)");
    return 0;
  }
  if (!ParseReg(args[0], "get", &c->address, &c->bits, &error)) return BadArg(error);
  if (upper.rfind("IEC:", 0) == 0) {
    // The width of the variable's type: its location kind (bits 26..28 of the address).
    c->iec = true;
    c->iecType = upper.substr(4, upper.find(':', 4) - 4);
    static const uint8_t kWidth[] = {8, 16, 32, 64, 16, 32, 16};
    c->bits = kWidth[(c->address >> 26) & 7];
    if (c->iecType == "BOOL") c->bits = 8;
  }
  if (args.size() == 2 && !ParseBits(args[1], "get", &c->bits, &error)) return BadArg(error);
  c->bitsGiven = args.size() == 2;
  return 0;
}

int ParseSet(const std::vector<std::string>& args, Command* c) {
  std::string error;
  if (!Count(c, args, 2, 3, "REG VALUE [BITS]")) return static_cast<int>(Status::Usage);
  // IEC:NAME: written at its own width, VALUE in its own type, once the map has placed it.
  if (proglink::IecVar_NameRef(args[0], &c->iecName)) {
    c->iec = true;
    if (args.size() == 3) return BadArg("set " + args[0] + ": a variable by name is written at its own width (no BITS)");
    c->args = {args[1]};
    return 0;
  }
  if (!ParseReg(args[0], "set", &c->address, &c->bits, &error)) return BadArg(error);
  if (args.size() == 3 && !ParseBits(args[2], "set", &c->bits, &error)) return BadArg(error);
  const long long hi = c->bits == 1 ? 1 : (1ll << c->bits) - 1;
  const long long lo = c->bits == 1 ? 0 : -(1ll << (c->bits - 1));
  long long v = 0;
  if (!Number(args[1], INT64_MIN, INT64_MAX, &v)) return BadArg("set: \"" + args[1] + "\" is not a number");
  if (v < lo || v > hi)
    return BadArg("set: " + args[1] + " does not fit in " + std::to_string(c->bits) + " bit" +
                  (c->bits == 1 ? "" : "s") + " (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
  const int bytes = c->bits == 1 ? 1 : c->bits / 8;
  for (int i = 0; i < bytes; ++i) c->value.push_back(static_cast<uint8_t>(static_cast<unsigned long long>(v) >> (8 * i)));
  return 0;
}

int ParseWait(const std::vector<std::string>& args, Command* c) {
  std::string error;
  if (!proglink::Wait_Parse(args, &c->wait, &error)) return BadArg("wait: " + error);
  c->iecName = c->wait.iecName;
  return 0;
}

int ParseVexio(const std::vector<std::string>& args, Command* c) {
  std::string error;
  Bytes req;
  if (!proglink::VexioArgs(args, &req, &error)) return BadArg("vexio: " + error);
  c->args = args;
  return 0;
}

int ParseTalk(const std::vector<std::string>& args, Command* c) {
  std::string error;
  Bytes control;
  if (args.empty() || (args[0] != "recv" && !proglink::TalkControl(args, &control, &error))) {
    return BadArg("talk: " + (error.empty() ? std::string("open, close, baud, send, filter, wait, flush or recv") : error));
  }
  c->args = args;
  return 0;
}

int ParseFile(const std::vector<std::string>& args, Command* c) {
  static const struct {
    const char* sub;
    size_t lo, hi;
    const char* forms;
  } kFileForms[] = {{"put", 2, 2, "LOCAL REMOTE"}, {"get", 2, 2, "REMOTE LOCAL"}, {"ls", 0, 1, "[REMOTE]"},
                    {"mkdir", 1, 1, "REMOTE"},     {"rm", 1, 1, "REMOTE"},        {"rmdir", 1, 1, "REMOTE"},
                    {"mv", 2, 2, "FROM TO"}};
  if (args.empty()) return BadArg("file needs put, get, ls, mkdir, rm, rmdir or mv");
  for (const auto& f : kFileForms) {
    if (args[0] != f.sub) continue;
    const size_t given = args.size() - 1;
    if (given < f.lo || given > f.hi)
      return BadArg("file " + args[0] + " takes " + f.forms + ", not " + std::to_string(given) + " argument" +
                    (given == 1 ? "" : "s"));
    c->args = args;
    return 0;
  }
  return BadArg("file: \"" + args[0] + "\" is not put, get, ls, mkdir, rm, rmdir or mv");
}

// A refused write, with what the controller refuses such writes for.
int SetRefused(const std::string& reg, const std::string& value) {
  std::string upper = reg;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  long long n = 0;
  std::string why = "the controller does not take this write";
  if (upper.rfind("%SR", 0) == 0) {
    why = "the controller takes no write of " + value + " to " + reg +
          ": it is one of the words the controller keeps itself (status and self-test bits, scan times, "
          "program lengths and CRCs, the damage record %SR218, the UTC clock copy), or " + value +
          " is outside the values it takes";
  } else if (upper.rfind("%S", 0) == 0 && Number(upper.substr(2), 1, 8, &n)) {
    why = "%S1..%S8 are the controller's own status bits (first scan, network and I/O OK, clock bits, "
          "always on), set again every pass: the program would never see the value";
  }
  std::fprintf(stderr, "proglink: set %s %s: refused (0x09): %s\n", reg.c_str(), value.c_str(), why.c_str());
  return static_cast<int>(Status::Refused);
}

// get IEC:NAME or IEC:TYPE:INDEX against the application's map (item 0): the address,
// width and type of the variable. A TYPE that is not the type of the variable at that
// index of its shared table is refused, naming the variable there. 0, or the exit code.
int ResolveIec(const proglink::IecApp& app, const std::string& ref, Command* c, uint16_t* type) {
  const std::vector<proglink::IecVar>& vars = app.vars;
  const bool mapped = app.mapped;
  static const uint8_t kWidth[] = {8, 16, 32, 64, 16, 32, 16};
  auto take = [&](const proglink::IecVar& v) {
    c->iecMapped = true;
    const int kind = proglink::IecType_Kind(v.type);
    c->address = 0xC0000000u | static_cast<uint32_t>(kind) << 26 | v.index;
    // A STRING is read as its characters and their end, as far as one answer holds.
    if (!c->bitsGiven) c->bits = kind == 4 ? static_cast<uint8_t>(8 * std::min(v.maxLen + 1, 31)) : kWidth[kind];
    *type = v.type;
  };
  auto same = [&](const std::string& pattern) {
    std::string list;
    size_t shown = 0, all = 0;
    for (const auto& v : vars) {
      if (!pattern.empty() && pattern != proglink::IecType_Name(v.type)) continue;
      if (++all > 40) continue;  // a long map is cut: `ieclink list` gives it whole
      ++shown;
      list += (list.empty() ? "" : ", ") + v.name + " " + proglink::IecType_Name(v.type) + " (IEC:" +
              proglink::IecType_Name(v.type) + ":" + std::to_string(v.index) + ")";
    }
    if (all > shown) list += " and " + std::to_string(all - shown) + " more";
    return list.empty() ? std::string("none") : list;
  };
  if (!c->iecName.empty()) {
    for (const auto& v : vars) {
      if (strcasecmp(v.name.c_str(), c->iecName.c_str()) != 0 || proglink::IecType_Kind(v.type) < 0) continue;
      take(v);
      return 0;
    }
    std::fprintf(stderr, "proglink: %s %s: the application has no variable %s; its variables: %s\n", c->name.c_str(),
                 ref.c_str(), c->iecName.c_str(), mapped ? same("").c_str() : "(no variable map in item 0)");
    return static_cast<int>(Status::Usage);
  }
  const int kind = static_cast<int>((c->address >> 26) & 7);
  const uint16_t index = static_cast<uint16_t>(c->address & 0xFFFFF);
  for (const auto& v : vars) {
    if (proglink::IecType_Kind(v.type) != kind || v.index != index) continue;
    const uint16_t named = proglink::IecType_Code(c->iecType);
    if (named && named != v.type && !(c->iecType == "BOOL" && v.type == 1)) {
      std::fprintf(stderr,
                   "proglink: get %s: index %u of the %s table is %s %s, not a %s (the types of a width share one "
                   "table); the %s variables: %s; or get IEC:NAME\n",
                   ref.c_str(), index, kind == 4 ? "STRING" : (std::to_string(kWidth[kind]) + "-bit").c_str(),
                   proglink::IecType_Name(v.type), v.name.c_str(), c->iecType.c_str(), c->iecType.c_str(),
                   same(proglink::IecType_Name(named)).c_str());
      return static_cast<int>(Status::Usage);
    }
    c->iecMapped = true;
    if (!c->bitsGiven || kind == 4) take(v);
    return 0;
  }
  return 0;  // not in the map: read as the reference says
}

// The running application's map (item 0's), then REF placed in it by ResolveIec.
// Without an IEC application the address names nothing: say so rather than read 0.
// 0, or the exit code (the message is printed).
int LoadIec(Link& link, const std::string& ref, Command* c, uint16_t* type) {
  proglink::IecApp app;
  int tries = 0;
  std::string failed;
  const Status s = proglink::IecApp_Load(link, [](const proglink::Exchange& e, int* t) { return Retried(e, t); }, &app,
                                         &tries, &failed);
  if (s != Status::Ok)
    return FailTried(s, c->name + " " + ref + ": cannot tell whether an IEC application is loaded (" + failed + ")",
                     tries);
  if (!app.iec) {
    std::fprintf(stderr, "proglink: %s %s: no IEC application is loaded (item 0 %s)\n", c->name.c_str(), ref.c_str(),
                 app.empty ? "is empty" : "holds a ladder program");
    return kExitNoIec;
  }
  return ResolveIec(app, ref, c, type);
}

// A variable of the application's map the controller did not take (0x0F): the runtime
// binds its variables only while the application runs, so it is stopped (`ieclink stop`,
// or an error, which %SR4 bit 0x0100 and %SR53..54 name). 0 when the map did not name it.
int IecStopped(Link& link, const Command& c) {
  if (!c.iecMapped) return 0;
  uint32_t sr4 = 0, sr53 = 0;
  proglink::ParseRegister("%SR4", &sr4);
  proglink::ParseRegister("%SR53", &sr53);
  Bytes status, fault;
  std::string why = "stopped (ieclink stop)";
  if (link.ReadRegister(sr4, 16, &status) == Status::Ok && status.size() >= 2 && (status[1] & 0x01) &&
      link.ReadRegister(sr53, 32, &fault) == Status::Ok && fault.size() >= 4)
    why = IecStopText(fault[0] | (fault[1] << 8) | (fault[2] << 16) | (static_cast<uint32_t>(fault[3]) << 24)).substr(20);
  std::fprintf(stderr,
               "proglink: %s %s: the IEC application is not running, it %s: its variables are read and written "
               "while it runs (ieclink start --retain or ieclink hot starts it again, docs/iec.md)\n",
               c.name.c_str(), c.words[1].c_str(), why.c_str());
  return kExitNoIec;
}

// What a command's handler works with: the claimed link, the options and the command.
struct Run {
  Link& link;
  const Options& o;
  Command& cmd;
  int portWaitMs;
};

int RunMode(Run& x) {
  Status s = Status::Ok;
  int tries = 0;
  s = Retried([&] { return x.link.SetMode(x.cmd.mode); }, &tries);
  // The controller refuses run only while a download is open and unfinished.
  if (s == Status::Refused && x.cmd.mode == 2) {
    std::fprintf(stderr,
                 "proglink: mode run: refused: the controller holds an unfinished download, which it never runs "
                 "or saves; download the whole program again (the unfinished one is dropped when its link falls "
                 "silent)\n");
    return static_cast<int>(s);
  }
  if (s != Status::Ok) return FailTried(s, "mode", tries);
  return x.cmd.mode == 2 ? CheckRunning(x.link) : 0;
}

int RunQuery(Run& x) {
  Status s = Status::Ok;
  const std::string& n = x.cmd.name;
  Bytes r;
  s = x.link.Query(n == "getmode" ? 1 : n == "id" ? 9 : 8, {}, &r);
  if (s != Status::Ok) return Fail(s, n.c_str());
  if (n == "version" && r.size() == 3) {
    std::printf("type %u version %u.%02u\n", r[0], r[1], r[2]);
  } else if (n == "getmode" && r.size() == 1) {
    std::printf("%u %s\n", r[0], ModeName(r[0]));
  } else {
    for (size_t i = 0; i < r.size(); ++i) std::printf("%s%u", i ? " " : "", r[i]);
    std::printf("\n");
  }
  return 0;
}

// Says what each item sent as its default now holds, once the download is stored.
int RunDownload(Run& x) {
  const int rc = Download(x.link, x.cmd.items, x.o.quiet);
  if (rc == 0)
    for (int item : x.cmd.cleared)
      std::printf("item %d (%s) cleared: %s\n", item, proglink::ItemName(item), proglink::ItemDefaultHolds(item));
  return rc;
}

int RunChange(Run& x) {
  return proglink::Online_Change(x.link, x.cmd.items, [](const std::function<Status()>& e, int* t) { return Retried(e, t); });
}

int RunFile(Run& x) { return proglink::FileMain(x.link, x.cmd.args); }

int RunUpload(Run& x) {
  Status s = Status::Ok;
  Bytes out, extra;
  if (x.cmd.header) extra.push_back(1);
  // An upload whose answer lapsed, or that came back other than whole, starts again
  // from its first frame.
  int tries = 0;
  std::string why;
  s = Retried([&] {
    out.clear();
    why.clear();
    if (!x.cmd.header) return proglink::UploadItem(x.link, static_cast<int>(x.cmd.item), &out, &why);
    const Status h = x.link.Upload(static_cast<uint8_t>(x.cmd.item), extra, &out);
    return h == Status::Ok && out.size() != 8 ? Status::BadReply : h;
  }, &tries);
  if (s != Status::Ok)
    return FailTried(s, "upload" + (why.empty() ? "" : " (" + why + "); nothing written"), tries);
  // Nothing a download could take back: no file rather than an empty one.
  if (out.empty()) {
    std::printf("item %lld (%s) is empty on the controller: %s not written\n", x.cmd.item,
                proglink::ItemName(static_cast<int>(x.cmd.item)), x.cmd.file.c_str());
    return 0;
  }
  std::string error;
  if (!LadAsm_WriteFile(x.cmd.file, std::vector<uint8_t>(out.begin(), out.end()), &error)) {
    std::fprintf(stderr, "proglink: upload: cannot write %s\n", error.c_str());
    return kExitFile;
  }
  std::printf("uploaded %zu bytes\n", out.size());
  return 0;
}

int RunVerify(Run& x) {
  Status s = Status::Ok;
  if (x.cmd.byItem) {
    int rc = 0;
    for (const auto& entry : x.cmd.items) {
      const int item = entry.first;
      int tries = 0;
      s = Retried([&] { return proglink::VerifyItem(x.link, item, entry.second); }, &tries);
      if (s != Status::Ok && s != Status::Refused) return FailTried(s, "verify of item " + std::to_string(item), tries);
      std::printf("item %d (%s): %s\n", item, proglink::ItemName(item), s == Status::Ok ? "same" : "differs");
      if (s != Status::Ok) rc = static_cast<int>(s);
    }
    return rc;
  }
  int tries = 0;
  s = Retried([&] { return proglink::VerifyItem(x.link, static_cast<int>(x.cmd.item), x.cmd.payload); }, &tries);
  if (s == Status::Refused) {
    std::printf("differs\n");
    return static_cast<int>(s);
  }
  if (s != Status::Ok) return FailTried(s, "verify", tries);
  std::printf("same\n");
  return 0;
}

int RunCal(Run& x) { return Cal_Run(x.link, x.cmd.args); }

int RunTalk(Run& x) { return proglink::Talk_Run(x.link, x.cmd.args); }

int RunVexio(Run& x) { return proglink::Vexio_Run(x.link, x.cmd.args); }

int ParseForce(const std::vector<std::string>& args, Command* c) {
  std::string error;
  if (!proglink::Force_Parse(args, &error)) return BadArg(error);
  c->args = args;
  return 0;
}

int RunForce(Run& x) { return proglink::Force_Run(x.link, x.cmd.args); }

// wait, and set of an IEC variable by its name: the variable placed in the application's map first.
int RunWaitOrSetIec(Run& x) {
  Status s = Status::Ok;
  const std::string& n = x.cmd.name;
  if (!x.cmd.iecName.empty()) {
    uint16_t type = 0;
    const std::string& ref = n == "wait" ? x.cmd.wait.reg : x.cmd.words[1];
    if (const int rc = LoadIec(x.link, ref, &x.cmd, &type)) return rc;
    std::string error;
    Bytes value;
    if (!proglink::IecVar_Bytes(type, n == "wait" ? x.cmd.wait.valueText : x.cmd.args[0], &value, &error))
      return BadArg(n + " " + ref + ": " + error + " (" + proglink::IecType_Name(type) + " " + x.cmd.iecName + ")");
    if (n == "set") {
      s = x.link.WriteRegister(x.cmd.address, x.cmd.bits, value);
      // A stopped runtime refuses the write: a read of the variable tells that apart.
      Bytes now;
      if ((s == Status::Mismatch || s == Status::Refused) &&
          x.link.ReadRegister(x.cmd.address, x.cmd.bits, &now) == Status::Mismatch)
        if (const int rc = IecStopped(x.link, x.cmd)) return rc;
      return s == Status::Ok ? 0 : Fail(s, "set");
    }
    x.cmd.wait.address = x.cmd.address;
    x.cmd.wait.bits = x.cmd.bits;
    x.cmd.wait.iecType = type;
    x.cmd.wait.value = 0;
    for (size_t i = 0; i < value.size(); ++i) x.cmd.wait.value |= static_cast<uint64_t>(value[i]) << (8 * i);
    // A stopped runtime refuses the variable's reads: said as the application stopped.
    x.cmd.wait.whyRefused = [&x](Status s) {
      if ((s != Status::Mismatch && s != Status::Refused) || x.link.Claim(x.portWaitMs) != Status::Ok) return 0;
      const int rc = IecStopped(x.link, x.cmd);
      x.link.Unclaim();
      return rc;
    };
  }
  // A wait takes the port for each of its reads only.
  x.link.Unclaim();
  return proglink::Wait_Run(x.link, x.cmd.wait, x.portWaitMs);
}

int RunGet(Run& x) {
  Status s = Status::Ok;
  uint16_t iecType = 0;  // the variable's own type, when the application's map names it
  if (x.cmd.iec)
    if (const int rc = LoadIec(x.link, x.cmd.words[1], &x.cmd, &iecType)) return rc;
  Bytes r;
  int tries = 0;
  s = Retried([&] {
    r.clear();
    return x.link.ReadRegister(x.cmd.address, x.cmd.bits, &r);
  }, &tries);
  if (s == Status::Mismatch && x.cmd.iec)
    if (const int rc = IecStopped(x.link, x.cmd)) return rc;
  if (s != Status::Ok) return FailTried(s, "get", tries);
  if (iecType && !x.cmd.bitsGiven) {
    std::printf("%s\n", proglink::IecVar_Text(iecType, r).c_str());
    return 0;
  }
  unsigned long long v = 0;
  for (size_t i = 0; i < r.size() && i < 8; ++i) v |= static_cast<unsigned long long>(r[i]) << (8 * i);
  const std::string& t = x.cmd.iecType;
  const bool isSigned = x.o.signedValues || t == "SINT" || t == "INT" || t == "DINT" || t == "LINT" || t == "TIME";
  if (t == "REAL" && r.size() == 4) {
    float f;
    uint32_t b = static_cast<uint32_t>(v);
    std::memcpy(&f, &b, 4);
    std::printf("%.9g\n", f);
  } else if (t == "LREAL" && r.size() == 8) {
    double d;
    std::memcpy(&d, &v, 8);
    std::printf("%.17g\n", d);
  } else if (isSigned && x.cmd.bits > 1 && !r.empty()) {
    const int shift = 64 - 8 * static_cast<int>(std::min<size_t>(r.size(), 8));
    std::printf("%lld\n", static_cast<long long>(v << shift) >> shift);
  } else {
    std::printf("%llu\n", v);
  }
  return 0;
}

int RunSet(Run& x) {
  if (x.cmd.iec) return RunWaitOrSetIec(x);
  const Status s = x.link.WriteRegister(x.cmd.address, x.cmd.bits, x.cmd.value);
  if (s == Status::Refused) return SetRefused(x.cmd.words[1], x.cmd.words[2]);
  if (s != Status::Ok) return Fail(s, "set");
  // Written, but an input a module drives is read again at the next scan.
  std::string note;
  if (proglink::Force_InputNote(x.link, x.cmd.address, x.cmd.bits, x.cmd.words[1], &note) == Status::Ok &&
      !note.empty())
    std::fprintf(stderr, "proglink: set: %s\n", note.c_str());
  return 0;
}

int ParseClone(const std::vector<std::string>& args, Command* c) {
  std::string error;
  if (!proglink::Clone_Parse(args, &c->clone, &error)) return BadArg(error);
  return 0;
}

int RunClone(Run& x) {
  // The port is claimed for each exchange: the clone takes minutes.
  x.link.Unclaim();
  return proglink::Clone_Run(x.link, x.cmd.clone, x.portWaitMs, g_board);
}

int ParseClock(const std::vector<std::string>& args, Command* c) {
  if (args.empty()) return 0;
  std::string error;
  if (args[0] != "set") return BadArg("clock takes no arguments, or set YYYY-MM-DD HH:MM:SS | now");
  if (!proglink::Clock_ParseSet({args.begin() + 1, args.end()}, &c->value, &error))
    return BadArg("clock set: " + error);
  return 0;
}

int RunClock(Run& x) {
  uint32_t local = 0, utc = 0;
  proglink::ParseRegister("%SR44", &local);
  proglink::ParseRegister("%SR212", &utc);
  int tries = 0;
  Status s = Status::Ok;
  if (!x.cmd.value.empty()) {
    // One 96-bit write at %SR44 sets the whole clock; the controller refuses others.
    s = Retried([&] { return x.link.WriteRegister(local, 96, x.cmd.value); }, &tries);
    if (s != Status::Ok) return FailTried(s, "clock set", tries);
    std::printf("set %s\n", proglink::Clock_Text(x.cmd.value).c_str());
    return 0;
  }
  Bytes l, u;
  s = Retried([&] {
    l.clear();
    u.clear();
    const Status r = x.link.ReadRegister(local, 96, &l);
    return r == Status::Ok ? x.link.ReadRegister(utc, 96, &u) : r;
  }, &tries);
  if (s != Status::Ok) return FailTried(s, "clock", tries);
  std::printf("local %s\nUTC   %s\n", proglink::Clock_Text(l).c_str(), proglink::Clock_Text(u).c_str());
  return 0;
}

// The options and the commands' lines of --help come before and after the commands.
const char kUsageHead[] =
    "usage: proglink [--port PATH | --tcp HOST[:PORT]] [options] COMMAND [ARGS]\n"
    "\n"
    "Talks to the controller's programming port. On the simulated board the ports'\n"
    "host ends are <root>/sim/serial/ttyGS0 (USB device port) and\n"
    "<root>/sim/serial/ttySP0 (serial programming port).\n"
    "\n"
    "options:\n"
    "  --port PATH      terminal to use (without --port or --tcp: the USB port\n"
    "                   of the controller running under $CONTROLLER_ROOT or ./run/root)\n"
    "  --tcp HOST[:P]   the controller over TCP (port 18501 by default)\n"
    "  --password N     password value sent with each TCP request (security on)\n"
    "  --login          challenge login before the first TCP request\n"
    "  --node N         target node id 0..255 (default: asked of the controller; 255 = broadcast)\n"
    "  --oem N          OEM code of the controller 0..127 (check-byte seed, default 0)\n"
    "  --timeout MS     answer time-out 1..600000 (default 3000): a host name's look-up with the\n"
    "                   TCP connect, the login, the node id's question with its tries, and each\n"
    "                   answer end by it however the bytes come, an answer 2 ms later for each\n"
    "                   byte that came (a 9600-baud line's pace; at most about 2 s, an upload's up\n"
    "                   to its item's length); a mode change, an item's start and\n"
    "                   end and a download's release are answered once the controller's save is\n"
    "                   over: after 5 s without one it says \"the controller is saving\" and waits\n"
    "                   up to 90 s more, never asking again\n"
    "  --negotiate N    ask for reply frames of up to N bytes first (64..1024); served on the\n"
    "                   serial programming port (ttySP0) only: the USB port and TCP refuse it (0x09)\n"
    "  --quiet          no progress bar (drawn only when standard error is a terminal)\n"
    "  --signed         get prints a register as a signed number (-2, not 65534)\n"
    "\n"
    "commands:\n";
const char kUsageTail[] =
    "\n"
    "exit codes: 0 ok, 1 no controller: the port cannot be opened (or it is not a terminal\n"
    "  or socket, or it is a simulated board's ROOT/sim/serial/NAME and no controller\n"
    "  running under ROOT holds its terminal; or, with neither --port nor --tcp, no\n"
    "  controller runs under $CONTROLLER_ROOT or ./run/root), 2 usage (bad arguments),\n"
    "  3 no answer, 4 refused (0x09; a download the controller could not store is refused\n"
    "  at its end), 5 bad\n"
    "  frame / mismatch (0x0F), 6 link\n"
    "  busy (0x60; on the simulated board the process holding its other programming port\n"
    "  is named; or another tool on the same port kept it for 10 s, or --timeout when longer:\n"
    "  tools on one port take turns), 7 unexpected reply, 8 a local file cannot be read or\n"
    "  written or is not a valid item, 9 the controller stayed in stop after `mode run`, 10 `get IEC:...`,\n"
    "  `set IEC:...` or `wait IEC:...` with no IEC application loaded or with the application stopped, 11\n"
    "  `change` not made (refused, saying what needs a download, or the new program failed\n"
    "  its first scan, or it runs but is not stored),\n"
    "  12 `wait` timed out, 14 the controller is saving and gave no answer within the wait,\n"
    "  15 the link closed under the exchange: the controller reset or stopped, 16 `clone` not\n"
    "  saved or not loaded (said why); the node id, `get`, `mode`, a whole download and what\n"
    "  `mode run` reads back are asked up to 4 times when the answer is late, garbled or busy;\n"
    "  the node id's tries end by --timeout all together (a silent port: --timeout, then exit 3)\n";

// One row per command: its name, its lines of --help, the check of its arguments (before
// the port is opened) and its handler (on the claimed link).
struct CommandRow {
  const char* name;
  const char* help;
  int (*parse)(const std::vector<std::string>& args, Command* c);
  int (*run)(Run& x);
};
const CommandRow kCommands[] = {
    {"mode",
         "  mode stop|run|0..4         set the controller mode; when run leaves it stopped, say why\n",
     ParseMode, RunMode},
    {"getmode",
         "  getmode                    print the controller mode (number and name)\n",
     ParseNone, RunQuery},
    {"version",
         "  version                    print the controller type and firmware version\n",
     ParseNone, RunQuery},
    {"id",
         "  id                         print the node id\n",
     ParseNone, RunQuery},
    {"download",
         "  download WHAT...           stop, check and download the items, saved on the controller's\n"
         "                             flash volume; WHAT is PROGRAM.lad (ladder text, assembled\n"
         "                             into item 0), a folder of item-N.bin files, or ITEM:FILE;\n"
         "                             item 9 (bitmaps) is its 520-byte directory followed by the\n"
         "                             bytes of each slot it names, sent slot by slot;\n"
         "                             --clear-missing: each item the folder has no file for is sent\n"
         "                             as the controller's default, as clear does\n",
     ParseItems, RunDownload},
    {"clear",
         "  clear ITEM...              download each item as the controller's own default (what a\n"
         "                             controller never loaded holds: item 0 END alone, 21 no e-mail,\n"
         "                             29 no login, 9 no bitmap, ...), stored as any download is, and\n"
         "                             say per item what it now holds; items 17, 19 and 26 have no\n"
         "                             default and are refused with why (exit code 2); the controller\n"
         "                             is left stopped, as after a download (mode run)\n",
     ParseClear, RunDownload},
    {"change",
         "  change WHAT...             replace the running ladder program on line, between two scans:\n"
         "                             the controller keeps running, registers, latches and timers keep\n"
         "                             their state, and the new program becomes the stored one; WHAT as\n"
         "                             for download (other items must equal the stored ones); refused,\n"
         "                             saying why, when the controller is not running, for an IEC\n"
         "                             application, another operand form or feature bits (download then)\n",
     ParseItems, RunChange},
    {"upload",
         "  upload ITEM FILE [--header]  write an item's stored payload (or its 8-byte header) to FILE,\n"
         "                             as download takes it back: item 9 is its directory and every\n"
         "                             bitmap it names; an empty item writes no file; a folder of\n"
         "                             uploads (item-N.bin) restores another controller\n",
     ParseUploadVerify, RunUpload},
    {"verify",
         "  verify ITEM FILE | verify WHAT...\n"
         "                             compare with the stored items, FILE or WHAT as download takes\n"
         "                             them (PROGRAM.lad is item 0); WHAT prints each item's result\n"
         "  (a folder's item 17, the I/O status the controller builds, and item 19, a controller's\n"
         "  own identity, are left out with a line; items 1, 3, 12-16, 18, 23 and 30-32 have no block)\n",
     ParseVerify, RunVerify},
    {"file",
         "  file put LOCAL REMOTE | get REMOTE LOCAL | ls [REMOTE] | mkdir REMOTE | rm REMOTE |\n"
         "       rmdir REMOTE | mv FROM TO   files on A: (SD card), B: (USB stick), Z: (flash)\n",
     ParseFile, RunFile},
    {"get",
         "  get REG [BITS]             read a register (%R1, %SR5, %M3, ... or a bit address; BITS 1, 8,\n"
         "                             16 or 32, default 1 for a bit: %I, %Q, %M, %T, %S, %IG, %QG; else\n"
         "                             16), printed unsigned (--signed: as a signed number of BITS\n"
         "                             bits); an IEC variable of the running application\n"
         "                             is IEC:NAME (its name in the application) or IEC:KIND:INDEX, KIND\n"
         "                             a type (BOOL, INT, DINT, REAL, LREAL, TIME, STRING, ...) or\n"
         "                             location kind 0..6, INDEX its index in its table (from 1,\n"
         "                             retained variables first; the types of one width share a table:\n"
         "                             a TYPE that is not the type of the variable there is refused,\n"
         "                             naming it); read at the variable's width and printed by its type\n"
         "                             (a REAL as a number with a fraction, a STRING as its text); the\n"
         "                             application's variable map is uploaded once and kept, by item 0's\n"
         "                             length and CRC, in $XDG_CACHE_HOME/proglink (~/.cache/proglink);\n"
         "                             a kept map is taken once the controller finds its item 0 the one\n"
         "                             the map was read from (a verify of the bytes up to the map's end)\n",
     ParseGet, RunGet},
    {"clock",
         "  clock                      print the board's clock: local date and time (%SR44..49) and UTC\n"
         "                             (%SR212..217)\n"
         "  clock set YYYY-MM-DD HH:MM:SS | now\n"
         "                             set the board's clock (its local time; now: this machine's),\n"
         "                             the hardware clock with it, which runs on while the board is off;\n"
         "                             UTC follows by the time zone (%SR210) at the next scan\n",
     ParseClock, RunClock},
    {"set",
         "  set REG VALUE [BITS]       write a register (BITS 1, 8, 16 or 32; default as for get); IEC:NAME\n"
         "                             writes the variable at its width, VALUE in its type (1.5 a REAL);\n"
         "                             on an input an I/O module reads at every scan it says that the\n"
         "                             next scan writes over the value (force set holds it)\n",
     ParseSet, RunSet},
    {"force", proglink::kForceUsage, ParseForce, RunForce},
    {"clone", proglink::kCloneUsage, ParseClone, RunClone},
    {"wait",
         "  wait REG = VALUE [BITS] [--seconds S] | wait REG != VALUE ...\n"
         "                             read REG (BITS as for get) every 100 ms until it holds VALUE\n"
         "                             (or, with !=, any other value), then print it; give up after S\n"
         "                             seconds (1..3600, default 60) with exit code 12: for a value\n"
         "                             that takes time to appear, as a bus's state after a download;\n"
         "                             3 with the words \"it is saving\" when the controller answered,\n"
         "                             then fell silent to the last reads; REG may be IEC:NAME\n",
     ParseWait, RunWaitOrSetIec},
    {"cal",
         "  cal SLOT ...               module calibration (proglink cal for its commands)\n",
     ParseKept, RunCal},
    {"talk",
         "  talk open [WAIT_MS] | close | baud 0..3 | send ID#HEX|ID#R[/L] | filter add A B |\n"
         "       filter remove A B | filter all | filter none | wait MS | flush | recv [--wait]\n"
         "                             CAN port 2 as a raw CAN interface (talk-through); recv prints\n"
         "                             up to 4 frames as ID#HEX lines, then \"count N\"\n",
     ParseTalk, RunTalk},
    {"vexio",
         "  vexio scan | list | types ID | assign UUIDHEX ID | query\n"
         "                             VEXIO bases on the CAN network: scan prints the UUIDs of the\n"
         "                             bases without a number, list the numbered ones (UUID ID),\n"
         "                             types a base's module types, assign numbers a base; a scan or\n"
         "                             list that finds no base says so and ends with exit code 3\n",
     ParseVexio, RunVexio},
};

void PrintUsage() {
  std::fputs(kUsageHead, stdout);
  for (const CommandRow& row : kCommands) std::fputs(row.help, stdout);
  std::fputs(kUsageTail, stdout);
}

const CommandRow* FindCommand(const std::string& name) {
  for (const CommandRow& row : kCommands)
    if (name == row.name) return &row;
  return nullptr;
}

// The command's names, for the message when none or another is given.
std::string CommandNames() {
  std::string names;
  for (const CommandRow& row : kCommands) names += std::string(names.empty() ? "" : ", ") + row.name;
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 < argc) return argv[++i];
      BadArg(a + " needs " + what);
      return nullptr;
    };
    auto number = [&](const char* what, long long lo, long long hi, long long* out) {
      const char* v = value(what);
      if (!v) return false;
      if (Number(v, lo, hi, out)) return true;
      BadArg(a + ": \"" + v + "\" is not " + what);
      return false;
    };
    if (a == "--help" || a == "-h") {
      PrintUsage();
      return 0;
    } else if (a == "--port") {
      const char* v = value("a terminal path");
      if (!v) return static_cast<int>(Status::Usage);
      o.port = v;
    } else if (a == "--tcp") {
      const char* v = value("HOST[:PORT]");
      if (!v) return static_cast<int>(Status::Usage);
      o.tcp = v;
    } else if (a == "--password") {
      long long v = 0;
      if (!number("a number 0..4294967295", 0, 0xFFFFFFFFll, &v)) return static_cast<int>(Status::Usage);
      o.tcpOptions.password = static_cast<uint32_t>(v);
    } else if (a == "--login") {
      o.tcpOptions.login = true;
    } else if (a == "--node") {
      if (!number("a node id 0..255", 0, 255, &o.node)) return static_cast<int>(Status::Usage);
    } else if (a == "--oem") {
      if (!number("an OEM code 0..127", 0, 127, &o.oem)) return static_cast<int>(Status::Usage);
    } else if (a == "--timeout") {
      if (!number("a time-out in ms 1..600000", 1, 600000, &o.timeout)) return static_cast<int>(Status::Usage);
    } else if (a == "--negotiate") {
      if (!number("a frame size 64..1024", 64, 1024, &o.negotiate)) return static_cast<int>(Status::Usage);
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--signed") {
      o.signedValues = true;
    } else if (a.size() > 1 && a[0] == '-' && !(rest.size() >= 3 && rest[0] == "upload" && a == "--header") &&
               !(!rest.empty() && (rest[0] == "wait" || rest[0] == "clone") && a == "--seconds") &&
               !(!rest.empty() && rest[0] == "download" && a == "--clear-missing") &&
               !std::isdigit(static_cast<unsigned char>(a[1]))) {
      return BadArg("unknown option \"" + a + "\"");
    } else {
      rest.push_back(a);
    }
  }
  // A bar is for a person watching a terminal; a pipe or a log gets the result alone.
  if (!::isatty(STDERR_FILENO)) o.quiet = true;
  // Without either, the USB programming port of the simulated board's controller.
  if (o.port.empty() && o.tcp.empty()) {
    const std::string root = RunningRoot();
    struct stat st {};
    if (!root.empty() && ::stat((root + "/sim/serial/ttyGS0").c_str(), &st) == 0) o.port = root + "/sim/serial/ttyGS0";
  }
  if (!o.port.empty() && !o.tcp.empty()) return BadArg("--port and --tcp cannot be used together");
  if (rest.empty()) return BadArg("a command is needed: " + CommandNames());
  const CommandRow* row = FindCommand(rest[0]);
  if (!row) return BadArg("unknown command \"" + rest[0] + "\"");
  Command cmd;
  cmd.name = rest[0];
  cmd.words = rest;
  if (const int rc = row->parse(std::vector<std::string>(rest.begin() + 1, rest.end()), &cmd)) return rc;
  // A sound command with nowhere to send it: no controller runs where the tools look.
  if (o.port.empty() && o.tcp.empty()) {
    std::fprintf(stderr,
                 "proglink: no controller runs under $CONTROLLER_ROOT or ./run/root: start one (tools/start.sh), "
                 "or say where the controller is: --port PATH or --tcp HOST\n");
    return static_cast<int>(Status::NoPort);
  }

  std::string port = o.port;
  if (!o.tcp.empty()) {
    std::string error;
    if (o.timeout > 0) o.tcpOptions.timeoutMs = static_cast<int>(o.timeout);
    if (!proglink::TcpLink_Start(o.tcp, o.tcpOptions, &port, &error)) {
      std::fprintf(stderr, "proglink: %s\n", error.c_str());
      return static_cast<int>(Status::NoPort);
    }
  }
  g_port = o.tcp.empty() ? port : "";
  Link link;
  g_link = &link;
  if (o.oem >= 0) link.SetSeed(static_cast<uint8_t>(o.oem));
  if (o.timeout > 0) link.SetTimeoutMs(static_cast<int>(o.timeout));
  if (!o.tcp.empty()) link.SetMaxFrame(proglink::kTcpFrameMax);
  link.SetSavingNote([&cmd](int waitMs) {
    std::fprintf(stderr, "proglink: %s: the controller is saving; waiting up to %d s more for its answer\n",
                 cmd.name.c_str(), waitMs / 1000);
  });
  if (!link.Open(port)) {
    const std::string why = link.OpenError().empty() ? std::strerror(errno) : link.OpenError();
    if (o.tcp.empty())
      std::fprintf(stderr, "proglink: --port %s: %s\n", port.c_str(), why.c_str());
    else
      std::fprintf(stderr, "proglink: cannot open %s: %s\n", port.c_str(), why.c_str());
    return static_cast<int>(Status::NoPort);
  }
  g_board = link.board();
  // Another tool on this port (a front panel, a script's loop) ends its exchanges first;
  // this one holds the port until it ends, a wait only for each of its reads.
  const int portWaitMs = static_cast<int>(std::max<long long>(proglink::kPortWaitMs, o.timeout));
  if (link.Claim(portWaitMs) != Status::Ok) return PortBusy(port, portWaitMs, link.ClaimError());
  if (o.node >= 0) {
    link.SetNode(static_cast<uint8_t>(o.node));
  } else {
    // The question and its tries end by the one time-out: a silent port costs --timeout.
    int tries = 0;
    const auto whole = toolwait::Deadline::In(link.timeoutMs());
    link.Bound(&whole);
    const Status s = Retried([&] { return link.AskNode(); }, &tries, &whole);
    link.Bound(nullptr);
    if (s != Status::Ok) {
      const int rc = FailTried(s, "node id", tries);
      // A controller that saves answers nothing until the save is over: a command started
      // then meets the silence at its first question. Not waited out here: a question lost
      // to the controller's port set-up would hold the tool for the whole save's bound, and
      // asking again would leave answers that a later read could take for its own.
      if (s == Status::Timeout && SayCloneLoad()) return rc;
      if (s == Status::Timeout)
        std::fprintf(stderr,
                     "proglink: nothing answered yet: the controller may be saving (a slow storage holds every answer "
                     "until the save is over): run the command again once `proglink getmode` answers\n");
      // A port handed to the IEC runtime carries its frames, not the controller's answers.
      if (s == Status::Timeout && o.tcp.empty())
        std::fprintf(stderr,
                     "proglink: nothing on %s answers as the controller: when `ieclink --serial %s switch` handed "
                     "the port to the IEC runtime, `ieclink --serial %s release` takes it back (the runtime also "
                     "gives it back after 65 s without a frame)\n",
                     port.c_str(), port.c_str(), port.c_str());
      return rc;
    }
  }
  if (o.negotiate) {
    const Status s = link.Negotiate(static_cast<uint16_t>(o.negotiate));
    if (s != Status::Ok) return Fail(s, "negotiate");
  }
  Run x{link, o, cmd, portWaitMs};
  const int rc = row->run(x);
  // Commands that say their own failure (force, file, cal, talk, vexio, change) end on
  // a silence too: why it fell silent is said once, whichever said the time-out.
  if (rc == static_cast<int>(Status::Timeout)) SaySaving(Status::Timeout);
  return rc;
}
