// ieclink: the programming workstation's side of the IEC runtime's link.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/common/kept_file.h"
#include "tools/ieclink/client.h"
#include "tools/proglink/holder.h"
#include "tools/proglink/link.h"
#include "tools/proglink/tcp_link.h"
#include "tools/t5img/t5img.h"

using ieclink::Bytes;
using ieclink::Client;
using ieclink::Status;

namespace {

// The text repeats facts held elsewhere: the defaults set in main (3000 ms, ports 1100, 9000 and
// 11173) and the exit codes, which are the values of ieclink::Status. A change to one of them
// needs the same change here.
const char kUsage[] =
    "usage: ieclink [options] COMMAND [ARGS]\n"
    "\n"
    "Talks to the IEC runtime of a running controller: over TCP (port 1100, the\n"
    "environment's CONTROLLER_PORT_OFFSET added) or over a serial port. The link is\n"
    "the controller's own until `ieclink switch` hands it to the runtime; 65 s without\n"
    "a frame give it back.\n"
    "\n"
    "options:\n"
    "  --host H        the controller's address (default 127.0.0.1)\n"
    "  --port N        TCP port of the runtime (default 1100 + offset)\n"
    "  --serial PATH   a serial port or terminal instead of TCP (frames carry a CRC)\n"
    "  --timeout MS    answer time-out 1..600000 (default 3000): a --host name's look-up with the\n"
    "                  connect, and each answer, end by it however the bytes come, an answer\n"
    "                  2 ms later for each byte that came (a\n"
    "                  9600-baud line's pace; at most about 2 s, a `get` up to its file's size)\n"
    "\n"
    "commands:\n"
    "  switch --serial PATH | --tcp HOST[:PORT]   hand the programming link to the runtime\n"
    "                  (the controller's debug switch, sent over its programming port:\n"
    "                  the serial port then carries the runtime's frames, TCP opens port 1100)\n"
    "  release         hand the link back to the controller at once\n"
    "  discover [--disc-port N]   ask the runtime's ports on UDP 11173 (+ offset)\n"
    "  connect [PASSWORD]   the connect request: the application's password checked, the event port\n"
    "  state           application name, VM state, and how long the last and the longest cycle\n"
    "                  took (\"cycle N us longest M us\", counted in whole ms: a cycle under 1 ms\n"
    "                  reads 0 us). The runtime cycles once per controller scan; the\n"
    "                  application's `cycle MS` only counts the cycles longer than MS (log 30)\n"
    "  log             the VM's error log, oldest first (taken off it)\n"
    "  download FILE   send a code image (t5.cod, item-0.bin, a folder holding one, or the\n"
    "                  text of an application, FILE.t5), start and store it in item 0; the application\n"
    "                  must be stopped, and one item 0 cannot hold is refused (nothing stored)\n"
    "  change FILE     change the running application on line: FILE.t5 is built against the\n"
    "                  running code (its variables keep their places), or a ready change image;\n"
    "                  stored in item 0; answered after its first cycle (4 when that cycle stopped it)\n"
    "  start [--retain] [--paused]   cold start of the application item 0 holds: its retained\n"
    "                  variables keep their values with --retain, without it they are cleared\n"
    "  stop            stop the application (its database and retains are saved)\n"
    "  hot [--paused]  start again from the database saved at the stop\n"
    "  list            the application's variables: name, type, index\n"
    "  read [--names] VAR...   values, one line each in the order asked, for one VAR as for\n"
    "                  several (VAR is a name or TYPE:INDEX, e.g. DINT:3); --names puts \"VAR = \"\n"
    "                  before each; forced values end in \" F\"\n"
    "  write VAR VALUE    store a value (runs after the next cycle)\n"
    "  force VAR VALUE    lock the variable and store the value: the program's guarded writes no\n"
    "                  longer change it; prints \"VAR = VALUE F\" once it holds (4 when the program\n"
    "                  still writes it)\n"
    "  unforce VAR        unlock it\n"
    "  poll SECTION OFFSET LENGTH   raw bytes of a database section (hex)\n"
    "  put LOCAL REMOTE | get REMOTE [LOCAL] | rm REMOTE | ls   files of the runtime (put and rm\n"
    "                  write only the user's plain files of /mnt/cfg and /mnt/USB0.., none the\n"
    "                  controller or the runtime keeps, as t5.cod: a download writes it)\n"
    "  events [--mask M] [--count N] [--seconds S] [--idle]   events of the event server (TCP 9000 +\n"
    "                  offset): class 1 application (5 start, 6 stop, 7 change), 8 traces; M the\n"
    "                  classes asked (1, 2, 4, 8 added; default 9), ends after N events or S seconds;\n"
    "                  prints \"subscribed\" once the server has taken the subscription\n"
    "  watch VAR [--up U] [--down D] [--count N] [--seconds S]   subscribe to changes of VAR:\n"
    "                  one line \"VAR VALUE date D time T\" per change the event server sends (a\n"
    "                  change smaller than U up or D down is not sent; --up alone sends rises of\n"
    "                  at least U and no falls, --down alone falls only); unsubscribed at the end\n"
    "\n"
    "exit codes: 0 done, 1 no link (no controller answers there), 2 usage, 3 no answer in time, 4 refused, 5 bad answer, 6 not found,\n"
    "            7 link busy (another tool kept the serial port past the wait), 8 the controller is saving:\n"
    "            a download's end, start, stop, hot or change, or any request once the runtime answered in\n"
    "            the run, unanswered 95 s on (\"the controller is saving\" is said after 5 s; never asked\n"
    "            again; a first request unanswered is 3, with words), 9 the link closed: the controller\n"
    "            reset or stopped (for events and watch, the event server's connection ended)\n";

// The controller's reason for a put or rm it does not do (file-transfer status).
const char* FileRefusalText(uint16_t why) {
  // Codes 14 and 15 are worded here; other codes go to KeptFileText. Callers test the result for
  // null and then fall back to Fail's plain status text, so a code without words still ends in a
  // message.
  if (why == 14)
    return "the file services write only plain files of /mnt/cfg and of the USB drives (/mnt/USB0/...), not a "
           "link, a folder or a special file: give another name";
  if (why == 15)
    return "the card's volume does not take that name (no * ? : < > \" | or control character, no blank or dot at "
           "its end, at most 255 characters): give another name";
  return KeptFileText(why);
}

// The run's link to the runtime, once open: a silence says whether it answered before.
const Client* g_client = nullptr;
// The port, for words that name it.
std::string g_serial;

// Prints the failure to stderr and gives back the status's number, so that main can end with
// `return Fail(...)`. g_client is still null for discover and events, which run before the Client
// exists, so the hint about saving is left out there.
int Fail(Status s, const std::string& what) {
  std::fprintf(stderr, "ieclink: %s: %s\n", what.c_str(), ieclink::StatusText(s));
  // A first request met by silence: the runtime answers nothing while the controller
  // saves (once it answered, the tool waits that out instead).
  if (s == Status::Timeout && g_client && !g_client->heard()) {
    // The serial advice is a temporary string whose characters live until this whole fprintf
    // statement ends. Taking its c_str() into a variable beforehand would leave a dangling
    // pointer.
    std::fprintf(stderr,
                 "ieclink: %s: nothing answered yet: the controller may be saving (a slow storage holds every answer "
                 "until the save is over; the request was asked once, not again): ask again once `ieclink state` "
                 "answers%s\n",
                 what.c_str(),
                 g_client->serial() ? (", or hand the port to the IEC runtime first (`ieclink --serial " + g_serial +
                                       " switch`)").c_str()
                                    : "");
  }
  return static_cast<int>(s);
}

// An event connection that ended under the tool: said, and what to do.
int FailEvents(Status s, const std::string& what) {
  // `what` is printed as the label and again as the command to start once more, so callers pass
  // the bare command name ("events", "watch").
  std::fprintf(stderr, "ieclink: %s: %s\n", what.c_str(), ieclink::StatusText(s));
  if (s == Status::Gone)
    std::fprintf(stderr,
                 "ieclink: %s: the event server closed the connection with the controller's end; once the controller "
                 "runs again (`ieclink state` answers), start `ieclink %s` again\n",
                 what.c_str(), what.c_str());
  return static_cast<int>(s);
}

// A force holds only against the program's guarded writes: the value is read back once
// the lock is in, and again some cycles later. Held: "VAR = VALUE F"; still written
// by the program: said so, and refused (4).
int CheckForced(ieclink::Client& c, const ieclink::Var& v, const std::string& name, const std::string& value,
                int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  // `first` is the value read together with the lock, `later` the one read half a second on.
  // Comparing the two shows whether the program still changes the variable.
  std::string first, later;
  bool locked = false;
  // The lock is queued for the next cycle, so the first reads may still show the variable
  // unlocked. The loop polls about every 20 ms, for at least 500 ms even when --timeout is as
  // short as 1.
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 500));
  for (;;) {
    const Status s = c.Read(v, &first, &locked);
    if (s != Status::Ok) return Fail(s, "force: read back");
    // The loop ends on a read that carried the lock mark, so `first` never holds a value from
    // before the lock was seen.
    if (locked) break;
    if (Clock::now() >= end) return Fail(Status::Timeout, "force: the lock did not show");
    ::usleep(20000);
  }
  ::usleep(500000);  // cycles enough for the program to write it again
  // `locked` is read afresh here: a lock that vanished during the pause counts as a force that did
  // not hold.
  const Status s = c.Read(v, &later, &locked);
  if (s != Status::Ok) return Fail(s, "force: read back");
  // Whole numbers compare with what was forced (another spelling of the same text for the rest).
  char* endp = nullptr;
  // Base 0 accepts hex, while the value read back is parsed as decimal: "0x10" gives 16 and
  // matches a read of "16". For "12.5" parsing stops at the dot, so `whole` is false and the
  // comparison with the forced text is skipped.
  const long long want = std::strtoll(value.c_str(), &endp, 0);
  const bool whole = endp != value.c_str() && *endp == '\0';
  const bool sameAsForced = !whole || std::strtoll(first.c_str(), nullptr, 10) == want;
  // Equal reads alone prove too little: a program that writes 7 in each cycle over a forced 5
  // gives 7 twice. For whole numbers the comparison with the forced value catches that.
  if (locked && later == first && sameAsForced) {
    std::printf("%s = %s F\n", name.c_str(), later.c_str());
    return 0;
  }
  std::fprintf(stderr,
               "ieclink: force: %s is locked, but the program still writes it (%s, then %s): a forced variable "
               "keeps its value only against guarded instructions (docs/iec.md)\n",
               name.c_str(), first.c_str(), later.c_str());
  return static_cast<int>(Status::Refused);
}

// Returns exit code 2, so that a caller can report a bad command line and leave with one `return
// Usage(...)`.
int Usage(const char* why) {
  std::fprintf(stderr, "ieclink: %s\n(ieclink --help for the commands)\n", why);
  return static_cast<int>(Status::Usage);
}

// False means that the file could not be opened, and then *out is left as it was. An empty file is
// a success with no bytes.
bool ReadFile(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Moves a default port by the environment's offset: 1100 with an offset of 1000 gives 2100. An
// offset that is unset, not a number, zero or negative leaves the port as it is, and so does one
// that would pass 65535 (18501 + 50000). Ports typed by the user do not go through here.
uint16_t PortOffset(uint16_t port) {
  const char* e = std::getenv("CONTROLLER_PORT_OFFSET");
  const long off = e ? std::strtol(e, nullptr, 10) : 0;
  return off > 0 && off + port <= 65535 ? static_cast<uint16_t>(port + off) : port;
}

// A code image from FILE: t5.cod as it is, item 0 split, a folder's, or application text.
bool LoadImage(const std::string& path, Bytes* image, std::string* why) {
  struct stat st {};
  // In a folder t5.cod wins over item-0.bin. The second is loaded by a call to this same function,
  // so it gets split as item 0, and when neither can be read the error names item-0.bin.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (ReadFile(path + "/t5.cod", image)) return true;
    return LoadImage(path + "/item-0.bin", image, why);
  }
  Bytes raw;
  if (!ReadFile(path, &raw)) return *why = path + ": cannot read", false;
  std::vector<uint32_t> slots;
  // The item 0 form is tried first, whatever the file's name. What does not split and does not end
  // in ".t5" is passed on byte for byte as a ready image, without a check here; the runtime
  // decides whether it takes it.
  if (T5Img_SplitItem0(raw, image, &slots)) return true;
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".t5") == 0) {
    const T5ImgResult r = T5Img_Assemble(std::string(raw.begin(), raw.end()));
    // An empty image is how the assembler reports failure, with its reason in r.error. The comma
    // expression stores the message and then returns false.
    if (r.image.empty()) return *why = path + ": " + r.error, false;
    *image = r.image;
    return true;
  }
  *image = raw;
  return true;
}

// Parses its own arguments from index i, brings the TCP or serial way down to one terminal path,
// then opens and claims it and sends the switch command. This goes through proglink's Link, not
// through ieclink's Client, because the controller still owns the link at this point.
int Switch(int argc, char** argv, int i, int timeoutMs) {
  std::string serial, tcp;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serial" && i + 1 < argc) serial = argv[++i];
    else if (a == "--tcp" && i + 1 < argc) tcp = argv[++i];
    else return Usage(("switch: unknown argument " + a).c_str());
  }
  // The two tests are equal both when neither way is given and when both are, so this one
  // comparison demands exactly one of them.
  if (serial.empty() == tcp.empty()) return Usage("switch: say --serial PATH or --tcp HOST[:PORT]");
  // The programming port moves with the controller's other ports.
  if (!tcp.empty() && tcp.find(':') == std::string::npos) tcp += ":" + std::to_string(PortOffset(18501));
  // Holds the serial path at first; with --tcp, TcpLink_Start is handed its address to fill in.
  // From link.Open on, both ways share the same code.
  std::string terminal = serial, error;
  proglink::TcpOptions options;
  options.timeoutMs = timeoutMs;
  // The serial case skips this call through the first test. A failure to connect ends with exit
  // code 1, before any command was sent.
  if (!tcp.empty() && !proglink::TcpLink_Start(tcp, options, &terminal, &error)) {
    std::fprintf(stderr, "ieclink: switch: %s\n", error.c_str());
    return static_cast<int>(Status::NoLink);
  }
  proglink::Link link;
  if (!link.Open(terminal)) {
    std::fprintf(stderr, "ieclink: switch: cannot open %s%s%s\n", terminal.c_str(), link.OpenError().empty() ? "" : ": ",
                 link.OpenError().c_str());
    return static_cast<int>(Status::NoLink);
  }
  // The serial port is shared with proglink and the front panel: wait for our turn.
  const int portWaitMs = std::max(proglink::kPortWaitMs, timeoutMs);
  // The claim must come before the command, since another tool may be in the middle of an exchange
  // on the same port. The wait is the longer of proglink's own and --timeout, so a short answer
  // time-out does not cut the turn short.
  if (link.Claim(portWaitMs) != proglink::Status::Ok) {
    std::fprintf(stderr, "ieclink: switch: %s\n",
                 proglink::PortBusyText(terminal, portWaitMs, link.ClaimError()).c_str());
    return static_cast<int>(Status::Busy);
  }
  link.SetTimeoutMs(timeoutMs);
  link.AskNode();  // a node id not told leaves the default node
  const proglink::Status s = link.Command(38, {});
  // A refusal is an answer from the controller, not a link fault, so it gets its own words and
  // exit code 4 ahead of the general error branch below.
  if (s == proglink::Status::Refused) {
    std::fprintf(stderr, "ieclink: switch: refused (0x09): the controller runs no IEC application to hand the "
                         "link to (download one first); the link stays the controller's\n");
    return 4;
  }
  if (s != proglink::Status::Ok) {
    std::fprintf(stderr, "ieclink: switch: %s\n", proglink::StatusText(s));
    if (s == proglink::Status::Timeout && link.fellSilent())
      std::fprintf(stderr, "ieclink: switch: %s\n", proglink::FellSilentText());
    // proglink has its own Status enum, whose values are not this tool's exit codes. They are
    // mapped by name: Timeout to 3, Gone to 9, and what remains to 4.
    return static_cast<int>(s == proglink::Status::Timeout ? Status::Timeout
                            : s == proglink::Status::Gone  ? Status::Gone
                                                           : Status::Refused);
  }
  std::printf("link handed to the IEC runtime\n");
  return 0;
}

}  // namespace

// Reads the options, then the command. switch, discover and events run on connections of their own
// and return early; the other commands pass the argument count check, share the one Client opened
// below, and each returns its exit code from its own branch.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1", serial;
  long port = -1, timeoutMs = 3000;
  int i = 1;
  // Options end at the first argument without a leading dash, which is the command. Flags after it
  // belong to the command: `--timeout 500 read X` sets the time-out, `read X --timeout 500` does
  // not.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string a = argv[i];
    // Moves i on to the option's value, so the loop's own step then lands on the next option. Null
    // means that the command line ended after the option.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--host") {
      const char* v = value();
      if (!v) return Usage("--host needs an address");
      host = v;
    } else if (a == "--port") {
      const char* v = value();
      port = v ? std::strtol(v, nullptr, 10) : 0;
      // A missing value becomes 0, and so does text without leading digits, so this one range test
      // covers them all. Without --port the variable stays -1, which later means that the
      // command's default port is used.
      if (port < 1 || port > 65535) return Usage("--port needs 1..65535");
    } else if (a == "--serial") {
      const char* v = value();
      if (!v) return Usage("--serial needs a path");
      serial = v;
    } else if (a == "--timeout") {
      const char* v = value();
      timeoutMs = v ? std::strtol(v, nullptr, 10) : 0;
      // The upper limit also keeps the value well inside an int, to which it is cast wherever it
      // is handed on.
      if (timeoutMs < 1 || timeoutMs > 600000) return Usage("--timeout needs 1..600000 ms");
    } else {
      return Usage(("unknown option " + a).c_str());
    }
  }
  if (i >= argc) return Usage("say a command");
  const std::string cmd = argv[i++];
  // Counted once, from the first argument after the command. Branches that advance i do not update
  // it.
  const int left = argc - i;
  if (cmd == "switch") {
    // The switch travels over the programming port: --serial here names that port.
    if (!serial.empty()) {
      // Rebuilds the list that `switch --serial PATH` would have given: three entries, parsed from
      // index 1. The casts only satisfy argv's type; Switch copies the strings and does not write
      // to them.
      std::vector<char*> args = {argv[0], const_cast<char*>("--serial"), const_cast<char*>(serial.c_str())};
      return Switch(3, args.data(), 1, static_cast<int>(timeoutMs));
    }
    return Switch(argc, argv, i, static_cast<int>(timeoutMs));
  }
  if (cmd == "discover") {
    long dport = PortOffset(11173);
    if (left == 2 && std::strcmp(argv[i], "--disc-port") == 0) dport = std::strtol(argv[i + 1], nullptr, 10);
    else if (left) return Usage("discover [--disc-port N]");
    const std::string a = ieclink::Discover(host, static_cast<uint16_t>(dport), static_cast<int>(timeoutMs));
    // Discover reports silence as an empty string, which becomes exit code 3 here.
    if (a.empty()) return Fail(Status::Timeout, "discover");
    std::printf("%s\n", a.c_str());
    return 0;
  }

  if (cmd == "events") {
    // The default mask 9 is class 1 plus class 8. A count or a number of seconds of -1 stands for
    // no limit.
    long mask = 9, count = -1, seconds = -1;
    bool idle = false;
    for (; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--mask" && i + 1 < argc) mask = std::strtol(argv[++i], nullptr, 0);
      else if (a == "--count" && i + 1 < argc) count = std::strtol(argv[++i], nullptr, 10);
      else if (a == "--seconds" && i + 1 < argc) seconds = std::strtol(argv[++i], nullptr, 10);
      else if (a == "--idle") idle = true;
      else return Usage("events [--mask M] [--count N] [--seconds S] [--idle]");
    }
    ieclink::EventClient ev;
    std::string error;
    // For this command --port names the event server's port, in place of 9000 plus the offset. The
    // runtime's own port is not opened at all.
    if (!ev.Open(host, port > 0 ? static_cast<uint16_t>(port) : PortOffset(9000), &error, static_cast<int>(timeoutMs))) {
      std::fprintf(stderr, "ieclink: %s\n", error.c_str());
      return static_cast<int>(Status::NoLink);
    }
    // Without --seconds the end lies 1000000 s ahead, about eleven and a half days, so the loop
    // needs no separate case for an unlimited run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 1000000);
    long shown = 0, frames = 0;
    while (count < 0 || shown < count) {
      // Milliseconds until the end. This `left` hides the outer one, which counts arguments.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      std::vector<ieclink::Event> events;
      // One wait lasts at most 5 s and never goes past the end: with 12 s to go and no events, the
      // waits are 5, 5 and about 2 s. A Timeout from Next is therefore normal and just goes round
      // the loop.
      const Status s = ev.Next(&events, static_cast<int>(std::min<long long>(left, 5000)));
      if (s == Status::Timeout) continue;
      if (s != Status::Ok) return FailEvents(s, "events");
      // Each frame is acknowledged before its events are looked at, so frames whose events are all
      // filtered out below are answered too. The acknowledgement also carries the classes wanted.
      ev.Ack(static_cast<uint8_t>(mask));
      // A second frame means the server took the first acknowledgement: from here on
      // every event of the classes asked comes.
      if (++frames == 2) std::printf("subscribed\n"), std::fflush(stdout);
      for (const auto& e : events) {
        // Class 8 events with code 0 are dropped unless --idle is given. The skip comes before the
        // counter, so they do not use up --count.
        if (e.cls == 8 && e.code == 0 && !idle) continue;
        std::printf("class %u code %u client %u date %06X time %u", e.cls, e.code, e.client, e.date, e.time);
        // The data carries its own size, so the text is printed with a precision instead of
        // relying on a terminating zero. Data of other events is shown as hex bytes.
        if (e.cls == 1 || (e.cls == 8 && e.code == 1)) std::printf(" %.*s", static_cast<int>(e.data.size()), reinterpret_cast<const char*>(e.data.data()));
        else for (uint8_t b : e.data) std::printf(" %02x", b);
        std::printf("\n");
        // stdout is buffered in blocks when it is a pipe; without the flush a script reading along
        // would see the events late.
        std::fflush(stdout);
        // Leaves the frame's remaining events unprinted once the count is reached; the outer
        // condition then ends the loop. With a count of -1 this is never equal.
        if (++shown == count) break;
      }
    }
    return 0;
  }
  // The command and its count of arguments, checked before any link is opened.
  static const struct {
    // The least and greatest number of arguments, flags included: start takes 0 to 2 because of
    // --retain and --paused. A new command that uses the Client needs a row here, or it is turned
    // down as unknown before its branch is reached.
    const char* name;
    int lo, hi;
  } kArity[] = {{"release", 0, 0}, {"connect", 0, 1}, {"state", 0, 0},  {"log", 0, 0},     {"stop", 0, 0},
                {"start", 0, 2},   {"hot", 0, 1},     {"download", 1, 1}, {"change", 1, 1}, {"list", 0, 0},
                {"read", 1, 1000}, {"write", 2, 2},   {"force", 2, 2},  {"unforce", 1, 1}, {"watch", 1, 1000},
                {"poll", 3, 3},    {"put", 2, 2},     {"get", 1, 2},    {"rm", 1, 1},      {"ls", 0, 0}};
  bool known = false;
  for (const auto& k : kArity) {
    if (cmd != k.name) continue;
    known = true;
    if (left < k.lo || left > k.hi) return Usage((cmd + ": wrong number of arguments (ieclink --help)").c_str());
  }
  if (!known) return Usage(("unknown command " + cmd + " (ieclink --help)").c_str());
  // g_client points at this local object for the rest of main, which lets Fail ask whether the
  // runtime has answered yet.
  Client c;
  g_client = &c;
  g_serial = serial;
  c.SetTimeoutMs(static_cast<int>(timeoutMs));
  // The callback holds `cmd` by reference. That works because cmd is declared before the Client
  // and so outlives it.
  c.SetSavingNote([&cmd](int waitMs) {
    std::fprintf(stderr, "ieclink: %s: the controller is saving; waiting up to %d s more for its answer\n",
                 cmd.c_str(), waitMs / 1000);
  });
  std::string error;
  bool busy = false;
  // Only the serial way can set `busy`, so a failed TCP connection gives exit code 1 and a port
  // kept by another tool gives 7.
  const bool open = serial.empty() ? c.OpenTcp(host, static_cast<uint16_t>(port > 0 ? port : PortOffset(1100)), &error)
                                   : c.OpenSerial(serial, std::max(proglink::kPortWaitMs, static_cast<int>(timeoutMs)), &error, &busy);
  if (!open) {
    std::fprintf(stderr, "ieclink: %s\n", error.c_str());
    return static_cast<int>(busy ? Status::Busy : Status::NoLink);
  }
  // Shared by the lambdas below: the request writes its return code here, and rcResult and why
  // read it by reference. In `rcResult(c.Stop(&rc), "stop")` the request is complete before
  // rcResult's body looks at rc.
  uint16_t rc = 0;
  // Whether an application runs (asked after a refusal whose code has more than one reason).
  auto running = [&] {
    // Asks for four values at once: the leading 4 is their count, and three bytes follow for each.
    // A failed request, a nonzero status or a short answer all count as "not running".
    uint8_t st = 0;
    Bytes a;
    if (c.Vm(2, {4, 1, 0, 0, 2, 0, 0, 7, 0, 0, 7, 0, 2}, &st, &a) != Status::Ok || st) return false;
    size_t at = 1;
    // Steps over the name, if there is one, to reach the state word. For a name of 4 characters,
    // at goes from 1 to 1 + 4 + 4 + 1 = 10, and the state's low byte is then a[14]. Bit 0x02 set
    // means stopped.
    if (a.size() > at + 4 && a[at] == 1) at += 4 + a[at + 3] + 1;
    return a.size() >= at + 5 && !(a[at + 4] & 0x02);
  };
  const std::string kept = "; nothing was stored: item 0 keeps the application before it, which `ieclink start --retain` runs "
                           "with its retained values";
  // Every refusal says why, and what to do.
  auto why = [&](const char* what) -> std::string {
    // Works from the request's label and rc, so the labels must match those passed to rcResult
    // letter for letter. Where code 1 has several reasons it calls running(), which sends one more
    // request over the link.
    if (!std::strcmp(what, "download")) {
      if (rc != 1)
        return "the runtime could not build the application (the controller's console line \"IEC code image "
               "refused\" or \"IEC application refused at build\" says why)" + kept;
      if (running()) return "an application is running: stop it first (ieclink stop), then download";
      return "item 0 cannot hold the application (the code, its 6464 binding slots and the ladder program share "
             "4 MB): make it smaller (fewer strings, signals, recipes)" + kept;
    }
    if (!std::strcmp(what, "change")) {
      if (rc == 1)
        return running() ? "item 0 cannot hold the changed application (the code, its binding slots and the ladder "
                           "program share 4 MB): make it smaller; the application runs on as it was"
                         : "no application is running: start it (ieclink start --retain keeps the retained values, ieclink "
                           "start clears them), or download the new one";
      // This code is a refusal in exit code only: the new application is already in place and
      // stored, so the advice differs from that for a change that was not made.
      if (rc == 240)
        return "the change was made and stored, but the application stopped on its first cycle (ieclink log shows "
               "the error): mend the text and change again, or stop and download it";
      // Gives an empty text for a code it does not know; rcResult then prints the bare number.
      return ieclink::ChangeRefusal(rc);
    }
    if (!std::strcmp(what, "change download"))
      return "the runtime did not take the change image: a change is under way or its file cannot be written; try "
             "again";
    if (!std::strcmp(what, "start") || !std::strcmp(what, "hot start"))
      return running() ? "an application is already running (ieclink stop first)"
                       : "the stored application does not start (the controller's console says why)";
    if (!std::strcmp(what, "stop")) return "no application is running";
    return "";
  };
  // Separates two kinds of failure. `s` tells whether an answer came at all and is tested first,
  // since rc means nothing without one; a nonzero rc is the runtime's own refusal and ends with
  // exit code 4.
  auto rcResult = [&](Status s, const char* what) {
    if (s != Status::Ok) return Fail(s, what);
    if (rc) {
      // Kept in a variable because why() may ask the controller; calling it twice in the fprintf
      // could send that request twice.
      const std::string text = why(what);
      std::fprintf(stderr, "ieclink: %s: refused (return code %u)%s%s\n", what, rc, text.empty() ? "" : ": ", text.c_str());
      return 4;
    }
    std::printf("%s: done\n", what);
    return 0;
  };
  if (cmd == "release") {
    // The controller's command marker: the link goes back to it.
    if (!c.SendRaw({0x48, 0x52, 0, 0})) return Fail(Status::NoLink, "release");
    std::printf("link handed back to the controller\n");
    return 0;
  }
  if (cmd == "connect" && left <= 1) {
    // Stays empty without an argument, so the request is then sent with no password bytes at all.
    Bytes pw;
    if (left) {
      // The password is a number, decimal or 0x hex, sent high byte first: 0x01020304 goes out as
      // 01 02 03 04.
      const unsigned long v = std::strtoul(argv[i], nullptr, 0);
      pw = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    }
    uint8_t st = 0;
    Bytes a;
    const Status s = c.Vm(1, pw, &st, &a);
    if (s != Status::Ok) return Fail(s, "connect");
    if (st || a.size() < 2) {
      std::fprintf(stderr, "ieclink: connect: refused (wrong password)\n");
      return 4;
    }
    // The port comes high byte first: 0x23 and 0x28 give 0x2328, which is 9000.
    std::printf("connected, event port %u\n", a[0] << 8 | a[1]);
    return 0;
  }
  if (cmd == "state") {
    uint8_t st = 0;
    Bytes a;
    // The same four-part request as in running(): the name, the state word, then the last and the
    // longest cycle time. The answer is walked with `at`, because the name has no fixed length.
    const Status s = c.Vm(2, {4, 1, 0, 0, 2, 0, 0, 7, 0, 0, 7, 0, 2}, &st, &a);
    if (s != Status::Ok) return Fail(s, "state");
    if (st) {
      std::printf("no application\n");
      return 6;
    }
    size_t at = 1;
    std::string name;
    if (a.size() > at + 4 && a[at] == 1) {
      const uint8_t n = a[at + 3];
      // The length byte comes from the answer, so the copy is cut to the bytes that are really
      // there.
      name.assign(reinterpret_cast<const char*>(&a[at + 4]), std::min<size_t>(n, a.size() - at - 4));
      at += 4 + n + 1;
    }
    uint16_t state = 0;
    // The state entry takes 5 bytes, and 4 more follow when bit 8 (paused) is set. With at = 10
    // the cycle times start at 15, or at 19 when paused; without that step both times would be
    // read from the wrong place.
    if (a.size() >= at + 5) state = static_cast<uint16_t>(a[at + 3] << 8 | a[at + 4]), at += 5 + ((state & 8) ? 4 : 0);
    // An entry is three leading bytes and a four-byte value, 7 in all, hence the at + 7 for the
    // second one. A value that the answer is too short to hold reads as 0.
    auto u32at = [&](size_t p) { return p + 7 <= a.size() ? static_cast<uint32_t>(a[p + 3]) << 24 | a[p + 4] << 16 | a[p + 5] << 8 | a[p + 6] : 0u; };
    const uint32_t last = u32at(at), longest = u32at(at + 7);
    std::printf("application %s state 0x%04X%s%s cycle %u us longest %u us\n", name.c_str(), state,
                (state & 0x0002) ? " stopped" : " running", (state & 0x0008) ? " paused" : "", last, longest);
    return 0;
  }
  if (cmd == "log") {
    // One entry is fetched per request until an entry with code 0 says that the log is empty. The
    // limit of 32 ends the run even when new errors keep arriving.
    for (int n = 0; n < 32; ++n) {
      uint8_t st = 0;
      Bytes a;
      const Status s = c.Vm(2, {1, 16, 0, 0}, &st, &a);
      if (s != Status::Ok) return Fail(s, "log");
      // An entry fills 12 bytes: four leading ones, the code in 4-5, the argument in 6-7 and the
      // value in 8-11.
      if (st || a.size() < 12) return Fail(Status::Refused, "log (no application)");
      const uint16_t code = static_cast<uint16_t>(a[4] << 8 | a[5]), arg = static_cast<uint16_t>(a[6] << 8 | a[7]);
      const uint32_t v = static_cast<uint32_t>(a[8]) << 24 | a[9] << 16 | a[10] << 8 | a[11];
      if (code == 0) break;
      std::printf("error %u argument %u value %u\n", code, arg, v);
    }
    return 0;
  }
  if (cmd == "stop" && left == 0) return rcResult(c.Stop(&rc), "stop");
  if (cmd == "start") {
    bool retain = false, paused = false;
    for (; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--retain")) retain = true;
      else if (!std::strcmp(argv[i], "--paused")) paused = true;
      else return Usage("start [--retain] [--paused]");
    }
    // rc is filled by Start before rcResult reports it; stop, hot and download follow the same
    // pattern.
    return rcResult(c.Start(retain, paused, &rc), "start");
  }
  if (cmd == "hot") {
    const bool paused = left == 1 && !std::strcmp(argv[i], "--paused");
    if (left && !paused) return Usage("hot [--paused]");
    return rcResult(c.HotStart(paused, &rc), "hot start");
  }
  if (cmd == "download" && left == 1) {
    Bytes image;
    if (!LoadImage(argv[i], &image, &error)) return std::fprintf(stderr, "ieclink: %s\n", error.c_str()), 1;
    return rcResult(c.Download(image, false, &rc), "download");
  }
  if (cmd == "change" && left == 1) {
    const std::string path = argv[i];
    Bytes image;
    if (path.size() > 3 && path.compare(path.size() - 3, 3, ".t5") == 0) {
      // Inside this block `running` is the code fetched from the controller and hides the lambda
      // of that name.
      Bytes text, running;
      bool crcOk = false;
      if (!ReadFile(path, &text)) return std::fprintf(stderr, "ieclink: %s: cannot read\n", path.c_str()), 1;
      // The text is built against the code in the controller, not a local copy, since the places
      // of the variables have to match what is running. A bad CRC stops here: an image built on
      // damaged code would put variables in wrong places.
      const Status s = c.GetFile("/mnt/cfg/t5.cod", &running, &crcOk);
      if (s != Status::Ok || !crcOk) return Fail(s != Status::Ok ? s : Status::BadReply, "change: the running code");
      const T5ImgResult r = T5Img_AssembleChange(std::string(text.begin(), text.end()), running);
      if (r.image.empty()) return std::fprintf(stderr, "ieclink: %s: %s\n", path.c_str(), r.error.c_str()), 1;
      image = r.image;
    } else if (!LoadImage(path, &image, &error)) {
      return std::fprintf(stderr, "ieclink: %s\n", error.c_str()), 1;
    }
    // A change takes two requests: this one sends the image, Change then switches over to it. The
    // second goes out only when the first was accepted with return code 0.
    const Status s = c.Download(image, true, &rc);
    // Reached only on a failure, so rcResult prints the reason here and never "done". The separate
    // label picks the text for a refused image.
    if (s != Status::Ok || rc) return rcResult(s, "change download");
    return rcResult(c.Change(&rc), "change");
  }
  if (cmd == "list" && left == 0) {
    std::vector<ieclink::Var> vars;
    const Status s = c.Variables(&vars);
    if (s != Status::Ok) return Fail(s, "list");
    // The name is padded to 16 characters but not cut, so a longer one shifts its line's columns.
    for (const auto& v : vars) std::printf("%-16s %-6s %u\n", v.name.c_str(), ieclink::TypeName(v.type), v.index);
    return 0;
  }
  if (cmd == "read" && left >= 1) {
    // One line per variable, the value alone unless --names: what a script reads of one
    // variable it reads of several, in the order it asked.
    const bool names = std::string(argv[i]) == "--names";
    // The increment steps over the flag and at the same time shows whether a variable follows it.
    if (names && ++i == argc) return Usage("read: --names needs a VAR");
    for (; i < argc; ++i) {
      ieclink::Var v;
      Status s = c.Find(argv[i], &v);
      // The first variable that fails ends the command. Lines already printed for earlier ones
      // stay on stdout, so a script has to look at the exit code as well.
      if (s != Status::Ok) return Fail(s, argv[i]);
      std::string text;
      bool locked = false;
      s = c.Read(v, &text, &locked);
      if (s != Status::Ok) return Fail(s, argv[i]);
      if (names) std::printf("%s = ", argv[i]);
      std::printf("%s%s\n", text.c_str(), locked ? " F" : "");
    }
    return 0;
  }
  if ((cmd == "write" || cmd == "force") && left == 2) {
    ieclink::Var v;
    Status s = c.Find(argv[i], &v);
    if (s != Status::Ok) return Fail(s, argv[i]);
    s = c.Write(v, argv[i + 1], cmd == "force" ? 1 : 0);
    if (s != Status::Ok) return Fail(s, cmd);
    // Write only queues the store. A plain write is therefore done once the request is accepted,
    // with nothing read back, while a force goes on to check that the value holds.
    return cmd == "force" ? CheckForced(c, v, argv[i], argv[i + 1], static_cast<int>(timeoutMs)) : 0;
  }
  if (cmd == "unforce" && left == 1) {
    ieclink::Var v;
    Status s = c.Find(argv[i], &v);
    if (s != Status::Ok) return Fail(s, argv[i]);
    s = c.Write(v, "", -1);
    return s == Status::Ok ? 0 : Fail(s, cmd);
  }
  if (cmd == "watch" && left >= 1) {
    const std::string name = argv[i++];
    std::string up, down;
    long count = -1, seconds = -1;
    for (; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--up" && i + 1 < argc) up = argv[++i];
      else if (a == "--down" && i + 1 < argc) down = argv[++i];
      else if (a == "--count" && i + 1 < argc) count = std::strtol(argv[++i], nullptr, 10);
      else if (a == "--seconds" && i + 1 < argc) seconds = std::strtol(argv[++i], nullptr, 10);
      else return Usage("watch VAR [--up U] [--down D] [--count N] [--seconds S]");
    }
    ieclink::Var v;
    Status s = c.Find(name, &v);
    if (s != Status::Ok) return Fail(s, "watch " + name);
    // The hysteresis in the variable's type, big-endian.
    Bytes hyst;
    // Drops the type's top bit, so that 0x83 is handled as type 3. The codes and widths below, and
    // the subscription itself, use the remaining seven bits.
    const int t = v.type & 0x7F;
    const int width = t == 1 || t == 10 || t == 14 ? 1 : t == 11 || t == 15 ? 2 : t == 12 || t == 13 || t == 17 ? 8 : 4;
    const bool withHysteresis = !up.empty() || !down.empty();
    // Appends the rise first and then the fall, each `width` bytes long. The order matters because
    // the request carries no labels for them. With neither option, or for a string (type 5), hyst
    // stays empty.
    for (const std::string* h : {&up, &down}) {
      if (!withHysteresis || t == 5) break;
      char* end = nullptr;
      uint64_t bits = 0;
      if (h->empty()) {
        // The one not given: no change of the type's whole range reaches it.
        const bool isSigned = t == 10 || t == 11 || t == 2 || t == 12 || t == 4;
        // Type 3 and type 13 get infinity, whole numbers their largest value: signed 16 bits gives
        // (1 << 15) - 1 = 32767, unsigned 65535. Eight-byte types are written out, because a shift
        // by 64 would be undefined.
        bits = t == 3 ? 0x7F800000u : t == 13 ? 0x7FF0000000000000ull
             : width == 8 ? (isSigned ? 0x7FFFFFFFFFFFFFFFull : ~0ull)
                          : (1ull << (8 * width - (isSigned ? 1 : 0))) - 1;
        for (int k = width - 1; k >= 0; --k) hyst.push_back(static_cast<uint8_t>(bits >> (8 * k)));
        continue;
      }
      // A real is sent as its bit pattern, so it is copied, not converted: 0.5 becomes 3F 00 00
      // 00, where a cast to an integer would give 0.
      if (t == 3) {
        const float f = std::strtof(h->c_str(), &end);
        uint32_t b;
        std::memcpy(&b, &f, 4);
        bits = b;
      } else if (t == 13) {
        const double d = std::strtod(h->c_str(), &end);
        std::memcpy(&bits, &d, 8);
      } else {
        bits = static_cast<uint64_t>(std::strtoll(h->c_str(), &end, 0));
      }
      // Characters left over after the number, as in "5x", are turned down before any subscription
      // is made.
      if (!end || *end) return Usage("watch: bad --up or --down");
      for (int k = width - 1; k >= 0; --k) hyst.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    }
    ieclink::EventClient ev;
    // A second connection beside the Client's: the changes arrive here, while subscribing and
    // unsubscribing go over the runtime's link. Since --port names the runtime's port for this
    // command, the event port is the default plus the offset.
    if (!ev.Open(host, PortOffset(9000), &error, static_cast<int>(timeoutMs))) {
      std::fprintf(stderr, "ieclink: %s\n", error.c_str());
      return static_cast<int>(Status::NoLink);
    }
    // The server's first frame names this client; its second one shows the class-4
    // subscription taken, so that no change is lost between the two.
    std::vector<ieclink::Event> events;
    // Zero means not known yet. The number comes from the first event received and goes into the
    // subscription, so that the runtime knows which event client to send to.
    uint8_t client = 0;
    for (int frames = 0; frames < 2;) {
      s = ev.Next(&events, static_cast<int>(timeoutMs) + 3000);
      if (s != Status::Ok) return FailEvents(s, "watch");
      if (!events.empty() && !client) client = events[0].client;
      ev.Ack(0x04);
      ++frames;
    }
    // One variable: its type, its index high byte first, a zero, the client and the size of one
    // hysteresis value. DINT index 300 for client 2 with --up 5 gives 01 02 01 2C 00 02 04, then
    // 00 00 00 05 and 7F FF FF FF.
    Bytes rq = {1, static_cast<uint8_t>(t), static_cast<uint8_t>(v.index >> 8), static_cast<uint8_t>(v.index), 0, client,
                static_cast<uint8_t>(hyst.size() / 2)};
    rq.insert(rq.end(), hyst.begin(), hyst.end());
    uint8_t st = 0;
    Bytes a;
    s = c.Vm(4, rq, &st, &a);
    if (s != Status::Ok) return Fail(s, "watch");
    // There are two results to check: the request's own status, and a[4] within the answer. Both
    // must be zero before "subscribed" is printed.
    if (st != 0 || a.size() < 5 || a[4] != 0) return Fail(Status::Refused, "watch " + name);
    std::printf("subscribed\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 1000000);
    long shown = 0;
    while (count < 0 || shown < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      // The same pattern as in events: short waits, so that a quiet variable does not delay the
      // end set by --seconds.
      s = ev.Next(&events, static_cast<int>(std::min<long long>(left, 5000)));
      if (s == Status::Timeout) continue;
      if (s != Status::Ok) return FailEvents(s, "watch");
      ev.Ack(0x04);
      for (const auto& e : events) {
        std::string text;
        // Prints and counts class 4, code 2 events whose value can be put into text. The type
        // comes from the event's own data, not from the variable looked up earlier.
        if (e.cls != 4 || e.code != 2 || e.data.size() < 5 || !ieclink::ValueText(e.data[2], &e.data[5], e.data.size() - 5, &text))
          continue;
        std::printf("%s %s date %06X time %u\n", name.c_str(), text.c_str(), e.date, e.time);
        std::fflush(stdout);
        if (++shown == count) break;
      }
    }
    // The same first six bytes as the subscription, without the hysteresis. The outcome is
    // ignored, as the run ends with 0 either way.
    const Bytes un = {1, static_cast<uint8_t>(t), static_cast<uint8_t>(v.index >> 8), static_cast<uint8_t>(v.index), 0, client};
    c.Vm(5, un, &st, &a);
    return 0;
  }
  if (cmd == "poll" && left == 3) {
    uint8_t st = 0;
    Bytes a;
    // The stamp in a[4] to a[7] goes back unchanged in the read below, tying the section and
    // offset to the database it was taken from; a stamp that no longer fits is refused with 'F'.
    Status s = c.Vm(2, {1, 6, 0, 0}, &st, &a);  // the database stamp
    if (s != Status::Ok || st || a.size() < 8) return Fail(s != Status::Ok ? s : Status::Refused, "poll");
    const unsigned long sec = std::strtoul(argv[i], nullptr, 0), off = std::strtoul(argv[i + 1], nullptr, 0),
                        len = std::strtoul(argv[i + 2], nullptr, 0);
    // Eleven bytes: section, offset in four, length in two, stamp in four. `poll 2 0x10 32` starts
    // with 02 00 00 00 10 00 20.
    Bytes rq = {static_cast<uint8_t>(sec), static_cast<uint8_t>(off >> 24), static_cast<uint8_t>(off >> 16),
                static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), static_cast<uint8_t>(len >> 8),
                static_cast<uint8_t>(len), a[4], a[5], a[6], a[7]};
    s = c.Vm(8, rq, &st, &a);
    if (s != Status::Ok) return Fail(s, "poll");
    // A refusal is a single letter, while data follows an 8-byte head, so the size alone tells the
    // two apart.
    if (a.size() == 1) {
      std::fprintf(stderr, "ieclink: poll: refused (%s)\n", a[0] == 'E' ? "no application" : a[0] == 'F' ? "stale stamp" : "outside the sections");
      return 4;
    }
    // The data starts at a[8]. The line breaks after 16 bytes, first at k = 23 where (23 - 7) % 16
    // is 0, and after the last byte.
    for (size_t k = 8; k < a.size(); ++k) std::printf("%02x%s", a[k], (k - 7) % 16 == 0 || k + 1 == a.size() ? "\n" : " ");
    return 0;
  }
  if (cmd == "put" && left == 2) {
    Bytes data;
    if (!ReadFile(argv[i], &data)) return std::fprintf(stderr, "ieclink: %s: cannot read\n", argv[i]), 1;
    uint32_t crc = 0;
    uint16_t why = 0;
    const Status s = c.PutFile(argv[i + 1], data, &crc, &why);
    // Refusals with known words are explained here; one without them falls through to the general
    // message below. Both give exit code 4.
    if (s == Status::Refused && FileRefusalText(why)) return std::fprintf(stderr, "ieclink: put: refused: %s\n", FileRefusalText(why)), 4;
    if (s != Status::Ok) return Fail(s, "put");
    std::printf("%zu bytes, CRC %08X\n", data.size(), crc);
    return 0;
  }
  if (cmd == "get" && (left == 1 || left == 2)) {
    Bytes data;
    bool crcOk = false;
    const Status s = c.GetFile(argv[i], &data, &crcOk);
    if (s != Status::Ok) return Fail(s, "get");
    // Checked before anything is written, so a damaged transfer leaves neither a local file nor
    // output, just exit code 5.
    if (!crcOk) return Fail(Status::BadReply, "get (CRC)");
    if (left == 2) {
      std::ofstream(argv[i + 1], std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
    } else {
      // Without a local name the bare bytes go to stdout with no text added, so the output can be
      // piped or redirected.
      std::fwrite(data.data(), 1, data.size(), stdout);
    }
    return 0;
  }
  if (cmd == "rm" && left == 1) {
    uint16_t why = 0;
    const Status s = c.DeleteFile(argv[i], &why);
    if (s == Status::Refused && FileRefusalText(why)) return std::fprintf(stderr, "ieclink: rm: refused: %s\n", FileRefusalText(why)), 4;
    return s == Status::Ok ? 0 : Fail(s, "rm");
  }
  if (cmd == "ls" && left == 0) {
    uint16_t st = 0;
    Bytes a;
    // Sub-command 7 starts the listing, 8 is repeated for one name at a time, and 9 comes last. An
    // answer that is empty or begins with a zero byte marks the end of the names.
    Status s = c.File(7, {}, &st, &a);
    if (s != Status::Ok) return Fail(s, "ls");
    if (st) return Fail(Status::Refused, "ls (the runtime lists no folder)");
    // The bound ends the loop even when the runtime never reports an end.
    for (int n = 0; n < 10000; ++n) {
      s = c.File(8, {}, &st, &a);
      if (s != Status::Ok || st) break;
      if (a.empty() || a[0] == 0) break;
      std::printf("%s\n", reinterpret_cast<const char*>(a.data()));
    }
    // Sent after the loop whichever way it ended, with its outcome ignored.
    c.File(9, {}, &st, &a);
    return 0;
  }
  // Catches a command that has a row in kArity but matched no branch above.
  return Usage(("unknown command or arguments: " + cmd).c_str());
}
