// The link client: frames, requests and the variable map, over TCP or a serial port.
#include "tools/ieclink/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tools/common/resolve.h"
#include "tools/proglink/holder.h"
#include "tools/proglink/link.h"

namespace ieclink {

namespace {
// Numbers travel high byte first: Be16 of 0x1234 appends 12 34, and Be32 sends its upper half
// before its lower one.
void Be16(Bytes& b, uint16_t v) { b.push_back(static_cast<uint8_t>(v >> 8)), b.push_back(static_cast<uint8_t>(v)); }
void Be32(Bytes& b, uint32_t v) { Be16(b, static_cast<uint16_t>(v >> 16)), Be16(b, static_cast<uint16_t>(v)); }
// Neither this nor Get32 knows where its buffer ends, so callers check the length before they read
// through it.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
// Sorts a type code by the width and form of its value. The result indexes kLock and kUnlock in
// Write and is added to 9 in ReadKind, so the numbers 0 to 5 must stay in step with both. Bit 7
// and those above it are masked off: 0x8B counts as 11, class 1. An unknown type gives -1, which
// must be caught before it is used as an index.
int Class(uint16_t type) {
  switch (type & 0x7F) {
    case 1: case 10: case 14: return 0;
    case 11: case 15: return 1;
    case 2: case 3: case 16: return 2;
    case 12: case 13: case 17: return 3;
    case 4: return 4;
    case 5: return 5;
    default: return -1;
  }
}

// Why a connect failed, in words; a connect that ran out of time names the time-out.
std::string ConnectError(int err, int timeoutMs) {
  if (err != ETIMEDOUT) return std::strerror(err);
  return "no answer within " + std::to_string(timeoutMs) + " ms (--timeout)";
}

// The host's address by the deadline the connect goes on with; false with the words.
bool ResolveV4(const std::string& host, const toolwait::Deadline& due, int timeoutMs, in_addr* out,
               std::string* error) {
  std::string why;
  switch (toolwait::ResolveBy(host, due, out, &why)) {
    case toolwait::Resolved::Ok: return true;
    case toolwait::Resolved::Unknown: *error = "unknown host " + host + ": " + why; return false;
    case toolwait::Resolved::TimedOut:
      *error = "unknown host " + host + ": the name's look-up gave no answer within " + std::to_string(timeoutMs) +
               " ms (--timeout): is the name right and the name server reachable? (or give the address)";
      return false;
  }
  return false;
}
}  // namespace

// The pointer returned is a literal except for Gone, where it may point into a static string that
// the next call for Gone rewrites. Print or copy the text before asking again.
const char* StatusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::Usage: return "usage";
    case Status::NoLink: return "no link to the runtime";
    case Status::Timeout: return "no answer in time";
    case Status::Refused: return "refused";
    case Status::BadReply: return "bad answer";
    case Status::NotFound: return "not found";
    case Status::Busy: return "link busy";
    case Status::Saving:
      return "the controller is saving and has not answered yet (storage that slow is a fault: past the save "
             "bound the controller reports it and resets); asked once, not again: `ieclink state` answers once the "
             "save is over";
    case Status::Gone: {
      // Static so that the characters outlive the return; a local string would leave the caller a
      // dangling pointer.
      static std::string reset;
      reset = proglink::BoardWatchdogReset();
      if (!reset.empty()) {
        reset = "the link closed: " + reset;
        return reset.c_str();
      }
      return "the link closed: the controller reset or stopped (its console says why; after a reset, bit 0x0200 "
             "of %SR199 tells a save the storage did not finish in time)";
    }
  }
  return "?";
}

// Turns the code of a refused on-line change into advice. An unknown code, 0 included, gives an
// empty string, so the caller needs words of its own for that.
std::string ChangeRefusal(uint16_t code) {
  static const char* const kClasses[] = {"8-bit (BOOL, SINT, USINT)", "16-bit (INT, UINT)", "32-bit (DINT, REAL, UDINT)",
                                         "64-bit (LINT, LREAL, ULINT)", "TIME", "STRING"};
  static const char* const kAllocNames[] = {"BOOL", "INT", "DINT", "LINT", "TIME", "STRING"};
  const std::string download = "; or stop the application and download it";
  // The six codes follow the order of both tables, which is also the order of Class(). Code 55
  // gives k = 2: the 32-bit class and its "alloc DINT" line. Reordering one table alone would give
  // advice about the wrong type.
  if (code >= 53 && code <= 58) {
    const int k = code - 53;
    return std::string("the allocated count of the ") + kClasses[k] +
           " variables differs from the running application's: an on-line change adds variables only into the room "
           "the running application allocated; keep its alloc lines (alloc " + kAllocNames[k] + " N as it runs)" +
           download + " with room for more (alloc " + kAllocNames[k] + " N)";
  }
  // The same six classes, 100 codes higher: 157 picks entry 4, TIME.
  if (code >= 153 && code <= 158)
    return std::string("the ") + kClasses[code - 153] +
           " variables end below the running application's: keep every variable it has, and add new ones after them";
  switch (code) {
    case 43: return "the new image fails its check: build it again from its text";
    case 29: return "the running application's data is damaged" + download + " again";
    case 76: return "the new image's application settings differ from the running application's" + download;
    case 44: return "the application's name differs from the running one's: keep its app line" + download;
    case 26: return "the new image was not built from the running application (its build stamp differs): build the change "
                    "from the running application's text with ieclink change FILE.t5" + download;
    case 72:
    case 73: return "the debugger holds the running application (a breakpoint or step mode): clear it, then change";
    case 27: return "the SFC steps and transitions differ from the running application's" + download;
    case 62: return "the strings need more buffer than the running application has" + download;
    case 63: return "a string of the running application changed its capacity: keep the cap of every string it has" + download;
    case 59: return "the number of function-block instances differs from the running application's" + download;
    case 159: return "function-block instances of the running application are missing: keep them";
    case 64: return "the instances' data does not fit the running application's room" + download;
    case 65: return "an instance of the running application changed its class: keep it, add new instances after";
    case 60: return "the number of custom functions differs from the running application's" + download;
    case 66: return "a program of the running application changed its kind: keep it";
    case 67: return "more programs than the running application has room for" + download;
    case 61: return "the number of external variables differs from the running application's (xv)" + download;
    case 161: return "external variables of the running application are missing: keep them";
    case 23: return "the application holds run-time resources (open files, sockets): close them, then change";
    case 25: return "the new code needs more active timers than the running application has room for (timers N)" + download;
    case 45: return "the I/O layer refused the new image" + download;
    case 46: return "the new CT segment is larger than the running application's (ct N)" + download;
    case 47: return "the bus driver refused the change" + download;
    case 28: return "the retained variables changed (a retain variable added, removed or moved): keep them" + download;
    case 48: return "the variable map has no room for the new variables" + download;
    case 49: return "the new image has more than 8 tasks";
    case 37: return "the new code needs a larger call stack than the running application has (stack N)" + download;
    case 50: return "the Modbus configuration needs more room than the running application kept: the polling goes on as "
                    "it was" + download + " with room for the new records (mbsize N)";
    case 39: return "the AS-i configuration does not fit the running one" + download;
    case 51: return "the CAN configuration does not fit the running one (ports, slots, messages)" + download;
    case 52: return "the variables exchanged with other runtimes (publish, exchange) do not fit the running ones" + download;
    default: return "";
  }
}

// Bit-serial CRC with the start value 0xFFFF and the reflected polynomial 0xA001, as Modbus RTU
// computes it. Frame appends it high byte first, though, where Modbus puts the low byte first.
uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// Takes and returns the running value, so data can be summed in pieces. PutFile and GetFile start
// from 0xFFFFFFFF and compare the result without a final inversion. The polynomial is not the one
// of the common CRC-32, so a library routine for that cannot stand in here.
uint32_t Crc32Step(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA000A001u : crc >> 1;
  }
  return crc;
}

// Layout: 'T' '5', a 16-bit length, the kind, the data and, on a serial port, the CRC. The length
// counts the kind and the data but neither the four header bytes nor the CRC: five data bytes give
// length 6 and a frame of 10 bytes, 12 on serial.
Bytes Frame(uint8_t kind, const Bytes& data, bool serial) {
  Bytes f = {'T', '5'};
  Be16(f, static_cast<uint16_t>(data.size() + 1));
  f.push_back(kind);
  f.insert(f.end(), data.begin(), data.end());
  // The sum is taken over the whole frame so far, header included, before its own two bytes are
  // appended.
  if (serial) Be16(f, Crc16(f.data(), f.size()));
  return f;
}

// The kind byte that Read puts in its request: 9 to 14 for classes 0 to 5, so DINT (class 2) gives
// 11. As no real kind is 0, 0 can mean a type that cannot be read.
int ReadKind(uint16_t type) {
  const int c = Class(type);
  return c < 0 ? 0 : 9 + c;
}

// Find compares the part before the colon in TYPE:INDEX with these names, so they are input syntax
// as well as output.
const char* TypeName(uint16_t type) {
  switch (type & 0x7F) {
    case 1: return "BOOL"; case 2: return "DINT"; case 3: return "REAL"; case 4: return "TIME";
    case 5: return "STRING"; case 10: return "SINT"; case 11: return "INT"; case 12: return "LINT";
    case 13: return "LREAL"; case 14: return "USINT"; case 15: return "UINT"; case 16: return "UDINT";
    case 17: return "ULINT"; default: return "?";
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Look-up and connect share one deadline, so a slow name server leaves less time for the connect
// instead of doubling the wait.
bool Client::OpenTcp(const std::string& host, uint16_t port, std::string* error) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const auto due = toolwait::Deadline::In(timeoutMs_);  // the look-up's and the connect's
  if (!ResolveV4(host, due, timeoutMs_, &a.sin_addr, error)) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without TCP_NODELAY the kernel may hold back a small frame while earlier data is
  // unacknowledged, which slows an exchange of short requests.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The message is built before the close, because close may change the errno that it reports.
  if (toolwait::ConnectBy(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a, due) != 0) {
    *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + ConnectError(errno, timeoutMs_) +
             " (is the link switched to the runtime? `ieclink switch`)";
    ::close(fd_);
    // With fd_ at -1, Exchange answers NoLink and the destructor does not close the same number a
    // second time.
    fd_ = -1;
    return false;
  }
  serial_ = false;
  proglink::WatchBoardResets(proglink::LinkBoard("", host + ":" + std::to_string(port)));
  return true;
}

// *busy is true only when the port opened but its lock could not be had, so the caller can tell a
// port in use from one that failed to open.
bool Client::OpenSerial(const std::string& path, int waitMs, std::string* error, bool* busy) {
  *busy = false;
  // O_NOCTTY keeps the port from becoming the tool's controlling terminal, where a byte on the
  // line could raise a signal.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return *error = path + ": " + std::strerror(errno), false;
  // Tools on one port take turns, as proglink and the front panel do.
  if (const int e = proglink::PortLock(fd_, waitMs)) {
    *error = proglink::PortBusyText(path, waitMs, e);
    *busy = true;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // Raw mode stops the terminal layer from echoing, translating or acting on bytes that are part
  // of binary frames. The line speed is left as the port has it. If the settings cannot be read,
  // the port is used as it is.
  termios t{};
  if (::tcgetattr(fd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  // From here on Exchange uses write instead of send, and frames carry a CRC both ways.
  serial_ = true;
  proglink::WatchBoardResets(proglink::LinkBoard(path, ""));
  return true;
}

// Fills all n bytes or returns false, and then the part already read is not reported. gone_ tells
// the two failures apart: it is set when the other end closed or the read failed hard, and left
// alone when the deadline ran out.
bool Client::ReadExact(uint8_t* p, size_t n, toolwait::Deadline& due) {
  size_t got = 0;
  while (got < n) {
    if (!toolwait::PollBy(fd_, POLLIN, due)) return false;
    const ssize_t r = ::read(fd_, p + got, n - got);
    // End of file on the socket, EIO on a terminal whose other end is gone.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) gone_ = true;
    // An interrupted read, or one that found nothing after all, goes back to the poll and stays
    // under the same deadline.
    if (r < 0 && !gone_) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
    due.Carry(static_cast<size_t>(r));
  }
  return true;
}

// Waits for the first byte of an answer that a save may hold up, in two stages: a shorter wait,
// then the note to the user, then the long wait. The stages add up, so the longest wait is the sum
// of both. The bytes themselves are left for ReadExact.
bool Client::AwaitSaved() {
  if (toolwait::PollBy(fd_, POLLIN, toolwait::Deadline::In(std::max(timeoutMs_, kSaveNoteMs)))) return true;
  const int waitMs = std::max(timeoutMs_, kSaveWaitMs);
  if (savingNote_ && !noted_) savingNote_(waitMs);
  // Set even when no callback is installed; later slow requests then wait without repeating the
  // note.
  noted_ = true;
  return toolwait::PollBy(fd_, POLLIN, toolwait::Deadline::In(waitMs)) != 0;
}

// One request and its answer. *answerKind and *answer are written only when the result is Ok. It
// judges the frame alone; whether the kind and size suit the request is checked by Rc, Vm and
// File.
Status Client::Exchange(uint8_t kind, const Bytes& data, uint8_t* answerKind, Bytes* answer, bool saves) {
  if (fd_ < 0) return Status::NoLink;
  // The kind byte counts towards the limit, so at most 1023 data bytes fit. The block sizes in
  // Download and PutFile rest on this: a full download block is 8 + 1000 bytes, a full file chunk
  // 1 + 2 + 800.
  if (data.size() + 1 > 1024) return Status::Usage;
  const Bytes f = Frame(kind, data, serial_);
  // A write may take only part of the frame, so the loop goes on from where it stopped.
  for (size_t at = 0; at < f.size();) {
    // send works on sockets only, hence the write for a serial port. MSG_NOSIGNAL makes a closed
    // connection return EPIPE instead of killing the process with SIGPIPE.
    const ssize_t w = serial_ ? ::write(fd_, f.data() + at, f.size() - at) : ::send(fd_, f.data() + at, f.size() - at, MSG_NOSIGNAL);
    if (w <= 0) return errno == EPIPE || errno == ECONNRESET || errno == EIO ? Status::Gone : Status::NoLink;
    at += static_cast<size_t>(w);
  }
  uint8_t head[4];
  // The long wait is for requests that may save, and for any request once this link has answered
  // before. A first plain request to a silent peer skips it and ends with the ordinary time-out.
  if ((saves || heard_) && !AwaitSaved()) return Status::Saving;
  // The whole answer by one deadline: the time-out and its bytes' line time.
  auto due = toolwait::Deadline::In(timeoutMs_, 4 + 1024 + 2);
  if (!ReadExact(head, 4, due)) return Lapsed();
  if (head[0] != 'T' || head[1] != '5') return Status::BadReply;
  const uint16_t len = Get16(head + 2);
  // The length includes the kind byte, so 0 is malformed; without this check body[0] below could
  // be read from an empty buffer.
  if (len < 1 || len > 1024) return Status::BadReply;
  Bytes body(len + (serial_ ? 2u : 0u));
  if (!ReadExact(body.data(), body.size(), due)) return Lapsed();
  if (serial_) {
    // The sender's CRC covers the header too, so the frame is put together again without its last
    // two bytes. With len 5 on serial, body holds 7 bytes and the CRC stands at 5 and 6.
    Bytes whole(head, head + 4);
    whole.insert(whole.end(), body.begin(), body.end() - 2);
    if (Crc16(whole.data(), whole.size()) != Get16(&body[len])) return Status::BadReply;
    body.resize(len);
  }
  *answerKind = body[0];
  answer->assign(body.begin() + 1, body.end());
  heard_ = true;
  return Status::Ok;
}

// Sends the bytes exactly as given, without header or CRC, and reads no answer. It tries once, so
// a partial write counts as failure.
bool Client::SendRaw(const Bytes& b) {
  if (fd_ < 0) return false;
  const ssize_t w = serial_ ? ::write(fd_, b.data(), b.size()) : ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  return w == static_cast<ssize_t>(b.size());
}

// For requests answered by a bare 16-bit return code. Ok means only that a well-formed answer
// came; the runtime's verdict is in *rc, so callers must look at both. These requests are sent as
// possibly saving, which gives them the long wait.
Status Client::Rc(uint8_t kind, const Bytes& data, uint16_t* rc) {
  uint8_t k = 0;
  Bytes a;
  const Status s = Exchange(kind, data, &k, &a, true);
  if (s != Status::Ok) return s;
  if (k != kind || a.size() != 2) return Status::BadReply;
  *rc = Get16(a.data());
  return Status::Ok;
}

// Wraps a request in its own envelope inside a kind 1 frame: 0x5A, the code, a 16-bit length, the
// data. The answer has the same shape with a status in place of the code, and its length must
// match exactly: two data bytes make an answer of 6.
Status Client::Vm(uint8_t code, const Bytes& data, uint8_t* status, Bytes* out) {
  Bytes rq = {0x5A, code};
  Be16(rq, static_cast<uint16_t>(data.size()));
  rq.insert(rq.end(), data.begin(), data.end());
  uint8_t k = 0;
  Bytes a;
  const Status s = Exchange(1, rq, &k, &a);
  if (s != Status::Ok) return s;
  if (k != 1) return a.size() == 2 ? Status::Refused : Status::BadReply;  // a return code: busy
  if (a.size() < 4 || a[0] != 0x5A || 4u + Get16(&a[2]) != a.size()) return Status::BadReply;
  *status = a[1];
  out->assign(a.begin() + 4, a.end());
  return Status::Ok;
}

// The sub-code leads the request, but in the answer it follows the 16-bit status. Checking that it
// is echoed keeps an answer to another file request from being taken for this one.
Status Client::File(uint8_t sub, const Bytes& data, uint16_t* status, Bytes* out) {
  Bytes rq = {sub};
  rq.insert(rq.end(), data.begin(), data.end());
  uint8_t k = 0;
  Bytes a;
  const Status s = Exchange(19, rq, &k, &a);
  if (s != Status::Ok) return s;
  if (k != 19 || a.size() < 3 || a[2] != sub) return Status::BadReply;
  *status = Get16(a.data());
  out->assign(a.begin() + 3, a.end());
  return Status::Ok;
}

// Announces the total size, sends the image in blocks of up to 1000 bytes, then closes with a size
// of 0; 2500 bytes go as 1000, 1000 and 500. It stops at the first non-zero return code with the
// status still Ok, so check *rc as well. The request that Change() sends is separate and not made
// here.
Status Client::Download(const Bytes& image, bool change, uint16_t* rc) {
  const uint8_t kind = change ? 3 : 1;
  // Each step starts with the same 8 bytes: the kind of download, a 32-bit size and the fixed
  // tail. Only the size differs: total, block, then 0.
  auto head = [&](uint32_t value) {
    Bytes d = {kind};
    Be32(d, value);
    d.insert(d.end(), {'t', '5', 0});
    return d;
  };
  Status s = Rc(2, head(static_cast<uint32_t>(image.size())), rc);
  if (s != Status::Ok || *rc) return s;
  for (size_t at = 0; at < image.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, image.size() - at);
    Bytes d = head(static_cast<uint32_t>(n));
    d.insert(d.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n));
    s = Rc(3, d, rc);
    if (s != Status::Ok || *rc) return s;
  }
  return Rc(4, head(0), rc);
}

// Start, Stop, HotStart and Change each send two bytes and the same fixed tail. Mind the place of
// paused: the second byte here, the first in HotStart.
Status Client::Start(bool retains, bool paused, uint16_t* rc) {
  return Rc(6, {static_cast<uint8_t>(retains), static_cast<uint8_t>(paused), 't', '5', 0}, rc);
}
Status Client::Stop(uint16_t* rc) { return Rc(5, {0, 0, 't', '5', 0}, rc); }
Status Client::HotStart(bool paused, uint16_t* rc) { return Rc(7, {static_cast<uint8_t>(paused), 0, 't', '5', 0}, rc); }
Status Client::Change(uint16_t* rc) { return Rc(8, {0, 0, 't', '5', 0}, rc); }

// Walks the runtime's variable map, each request going on after the last item received, until an
// entry with type 0 and no name marks the end. After a failure *vars may hold the entries read so
// far.
Status Client::Variables(std::vector<Var>* vars) {
  vars->clear();
  // The counter is 32 bits wide so that it can pass 0xFFFF and end the loop; a 16-bit one would
  // wrap to 0 and start over.
  for (uint32_t item = 0; item <= 0xFFFF;) {
    Bytes rq = {1, 28};
    Be16(rq, static_cast<uint16_t>(item));
    uint8_t st = 0;
    Bytes a;
    const Status s = Vm(2, rq, &st, &a);
    if (s != Status::Ok) return s;
    if (st != 0 || a.empty()) return Status::Refused;
    size_t at = 1;
    uint32_t last = item;
    bool end = false;
    for (uint32_t i = 0; i < a[0]; ++i) {
      // An entry is 3 bytes of head, 12 fixed bytes and the name, so a name of 5 characters takes
      // 20. This check makes the name's length byte readable; the one after it covers the name.
      if (at + 3 + 12 > a.size() || a[at] != 28) return Status::BadReply;
      last = Get16(&a[at + 1]);
      const uint8_t* d = &a[at + 3];
      const uint8_t symLen = d[10];
      if (at + 3 + 12u + symLen > a.size()) return Status::BadReply;
      Var v;
      v.item = static_cast<uint16_t>(last);
      v.type = Get16(d);
      v.index = Get16(d + 2);
      v.maxLen = Get16(d + 4);
      v.name.assign(reinterpret_cast<const char*>(d + 11), symLen);
      // An entry that has a type but no name is skipped, yet its item number still moves the walk
      // on.
      if (v.type == 0 && symLen == 0) end = true;
      else if (symLen) vars->push_back(v);
      at += 3 + 12u + symLen;
    }
    if (end) break;
    item = last + 1;
  }
  return Status::Ok;
}

// A plain name is looked up in the whole map, fetched anew on each call, so many look-ups are
// cheaper from one call of Variables. Upper and lower case are the same there, and the first match
// wins.
Status Client::Find(const std::string& name, Var* v) {
  // TYPE:INDEX names a variable by its table and index.
  const size_t colon = name.find(':');
  // INT:12 becomes type 11, index 12 without asking the runtime, so nothing shows yet that such a
  // variable exists. item and maxLen keep what the caller had in them. The type name must be in
  // capitals.
  if (colon != std::string::npos) {
    const std::string t = name.substr(0, colon);
    for (uint16_t code : {1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17})
      if (t == TypeName(code)) {
        v->type = code;
        v->index = static_cast<uint16_t>(std::strtoul(name.c_str() + colon + 1, nullptr, 10));
        v->name = name;
        return Status::Ok;
      }
    return Status::Usage;
  }
  std::vector<Var> all;
  const Status s = Variables(&all);
  if (s != Status::Ok) return s;
  for (const Var& x : all)
    if (strcasecmp(x.name.c_str(), name.c_str()) == 0) return *v = x, Status::Ok;
  return Status::NotFound;
}

// Asks for one variable. The answer's value part starts at byte 4 with a lock flag, and the value
// follows it.
Status Client::Read(const Var& v, std::string* text, bool* locked) {
  const int kind = ReadKind(v.type);
  if (!kind) return Status::Usage;
  Bytes rq = {1, static_cast<uint8_t>(kind)};
  Be16(rq, v.index);
  uint8_t st = 0;
  Bytes a;
  const Status s = Vm(2, rq, &st, &a);
  if (s != Status::Ok) return s;
  if (st != 0) return Status::Refused;
  // Five bytes are the least that hold the lock flag. The value may still be missing, which
  // ValueText then refuses for lack of length.
  if (a.size() < 5 || a[0] != 1) return Status::BadReply;
  const uint8_t* d = &a[4];
  const size_t n = a.size() - 4;
  *locked = d[0] != 0;
  return ValueText(v.type, d + 1, n - 1, text) ? Status::Ok : (ReadKind(v.type) ? Status::BadReply : Status::Usage);
}

// Turns the runtime's big-endian bytes into text. Each type checks its own length first; a value
// too short or an unknown type gives false and leaves *text alone. The bytes FF FE read as -2 for
// INT and as 65534 for UINT.
bool ValueText(uint16_t type, const uint8_t* d, size_t n, std::string* text) {
  char buf[64];
  auto need = [&](size_t k) { return n >= k; };
  switch (type & 0x7F) {
    case 1: if (!need(1)) return false; *text = d[0] ? "TRUE" : "FALSE"; break;
    case 10: if (!need(1)) return false; *text = std::to_string(static_cast<int8_t>(d[0])); break;
    case 14: if (!need(1)) return false; *text = std::to_string(d[0]); break;
    case 11: if (!need(2)) return false; *text = std::to_string(static_cast<int16_t>(Get16(d))); break;
    case 15: if (!need(2)) return false; *text = std::to_string(Get16(d)); break;
    case 2: if (!need(4)) return false; *text = std::to_string(static_cast<int32_t>(Get32(d))); break;
    case 16: if (!need(4)) return false; *text = std::to_string(Get32(d)); break;
    case 4: if (!need(4)) return false; *text = std::to_string(Get32(d)) + "ms"; break;
    case 3: {
      if (!need(4)) return false;
      const uint32_t b = Get32(d);
      float f;
      std::memcpy(&f, &b, 4);
      // %g keeps six significant digits, so 1234567 shows as 1.23457e+06 and the text may not give
      // back the exact value.
      std::snprintf(buf, sizeof buf, "%g", static_cast<double>(f));
      *text = buf;
      break;
    }
    case 12: case 13: case 17: {
      if (!need(8)) return false;
      const uint64_t b = static_cast<uint64_t>(Get32(d)) << 32 | Get32(d + 4);
      if ((type & 0x7F) == 13) {
        double x;
        std::memcpy(&x, &b, 8);
        std::snprintf(buf, sizeof buf, "%g", x);
        *text = buf;
      } else {
        *text = (type & 0x7F) == 12 ? std::to_string(static_cast<int64_t>(b)) : std::to_string(b);
      }
      break;
    }
    case 5: {
      // A length byte, then that many characters: "abc" needs n of at least 4. The first test must
      // come before d[0] is read.
      if (!need(1) || n < 1u + d[0]) return false;
      *text = std::string(reinterpret_cast<const char*>(d + 1), d[0]);
      break;
    }
    default: return false;
  }
  return true;
}

// lock above 0 locks the variable and writes the value, 0 only writes, and below 0 unlocks and
// ignores the value. The request is a run of 16-bit words. Locking DINT 7 at the value 5 gives
// 273, 7, then 271, 7, 0, 5.
Status Client::Write(const Var& v, const std::string& value, int lock) {
  static const uint16_t kLock[6] = {265, 269, 273, 318, 281, 410}, kUnlock[6] = {266, 270, 274, 319, 282, 411};
  const int c = Class(v.type);
  // Rejecting an unknown class here is what keeps the kLock and kUnlock look-ups in range.
  if (c < 0 || v.index == 0) return Status::Usage;
  Bytes w;
  if (lock > 0) Be16(w, kLock[c]), Be16(w, v.index);
  if (lock >= 0) {
    char* end = nullptr;
    const char* s = value.c_str();
    const int t = v.type & 0x7F;
    uint64_t bits = 0;
    if (t == 1) {
      bits = value == "TRUE" || value == "true" || value == "1";
      if (!bits && value != "FALSE" && value != "false" && value != "0") return Status::Usage;
    } else if (t == 3) {
      const float f = std::strtof(s, &end);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      bits = b;
    } else if (t == 13) {
      const double d = std::strtod(s, &end);
      std::memcpy(&bits, &d, 8);
    } else if (t != 5) {
      // Base 0 accepts prefixes: 0x10 is 16 and 010 is octal 8. TIME takes this path too, as a
      // bare number; the "ms" that ValueText adds is not accepted back.
      bits = static_cast<uint64_t>(std::strtoll(s, &end, 0));
    }
    // The whole text must be a number: end == s catches text without one, *end catches anything
    // after it. BOOL and STRING never set end, so they are left out.
    if (t != 5 && t != 1 && (end == s || *end)) return Status::Usage;
    switch (c) {
      // An 8-bit value fills a whole word with its upper half zero: SINT -1 goes as 0x00FF.
      case 0: Be16(w, 404), Be16(w, v.index), Be16(w, static_cast<uint16_t>(bits & 0xFF)); break;
      case 1: Be16(w, 267), Be16(w, v.index), Be16(w, static_cast<uint16_t>(bits)); break;
      case 2: case 4: Be16(w, c == 2 ? 271 : 279), Be16(w, v.index), Be32(w, static_cast<uint32_t>(bits)); break;
      case 3: Be16(w, 316), Be16(w, v.index), Be32(w, static_cast<uint32_t>(bits >> 32)), Be32(w, static_cast<uint32_t>(bits)); break;
      case 5: {
        // The length travels back as a single byte when a string is read, so 255 is the most a
        // string can hold.
        if (value.size() > 255) return Status::Usage;
        Be16(w, 408), Be16(w, v.index), Be16(w, static_cast<uint16_t>(value.size()));
        // Two characters to a word, the first in the low half. Be16 then sends the high half
        // first, so "abc" goes out as 62 61 00 63, the odd end padded with zero.
        for (size_t i = 0; i < value.size(); i += 2) {
          const uint8_t lo = static_cast<uint8_t>(value[i]);
          const uint8_t hi = i + 1 < value.size() ? static_cast<uint8_t>(value[i + 1]) : 0;
          Be16(w, static_cast<uint16_t>(hi << 8 | lo));
        }
        break;
      }
    }
  } else {
    Be16(w, kUnlock[c]), Be16(w, v.index);
  }
  uint8_t st = 0;
  Bytes a;
  const Status s = Vm(3, w, &st, &a);
  if (s != Status::Ok) return s;
  return st == 0 ? Status::Ok : Status::Refused;
}

// Opens the remote file with its size and name, sends chunks of up to 800 bytes, then closes it
// and gets the runtime's CRC. *why, which may be null, receives only the status of the opening
// step; a refusal later leaves it at 0.
Status Client::PutFile(const std::string& remote, const Bytes& data, uint32_t* crc, uint16_t* why) {
  uint16_t st = 0;
  Bytes a, rq;
  Be32(rq, static_cast<uint32_t>(data.size()));
  rq.insert(rq.end(), remote.begin(), remote.end());
  rq.push_back(0);
  Status s = File(1, rq, &st, &a);
  if (s != Status::Ok) return s;
  if (why) *why = st;
  if (st) return Status::Refused;
  for (size_t at = 0; at < data.size(); at += 800) {
    const size_t n = std::min<size_t>(800, data.size() - at);
    rq.clear();
    Be16(rq, static_cast<uint16_t>(n));
    rq.insert(rq.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    s = File(2, rq, &st, &a);
    if (s != Status::Ok) return s;
    if (st) return Status::Refused;
  }
  s = File(3, {}, &st, &a);
  if (s != Status::Ok) return s;
  if (st || a.size() != 4) return Status::Refused;
  *crc = Get32(a.data());
  // A mismatch is reported after all the data has been sent, so BadReply here does not mean that
  // nothing was written. For an empty file no chunk is sent and the expected CRC is the start
  // value 0xFFFFFFFF.
  return *crc == Crc32Step(0xFFFFFFFFu, data.data(), data.size()) ? Status::Ok : Status::BadReply;
}

// Opens the file, fetches chunks until the size told is reached or a short chunk comes, then
// closes it and gets the CRC. A wrong CRC is reported in *crcOk alone while the status stays Ok,
// so callers must test both.
Status Client::GetFile(const std::string& remote, Bytes* data, bool* crcOk) {
  uint16_t st = 0;
  Bytes a, rq(remote.begin(), remote.end());
  rq.push_back(0);
  Status s = File(4, rq, &st, &a);
  if (s != Status::Ok) return s;
  if (st) return Status::NotFound;
  if (a.size() != 4) return Status::BadReply;
  const uint32_t size = Get32(a.data());
  data->clear();
  // The runtime reads a file in chunks of 800 bytes: a shorter one is its end. The
  // whole get ends by the time-out and the line time of the size told (its chunks'
  // frames and requests, about 30 bytes each, with it).
  constexpr size_t kChunk = 800;
  // For 2000 bytes this counts 3 chunks: 2000 + 3 * 30 = 2090 bytes of line time. Each request
  // also has its own time-out; this deadline bounds their sum.
  auto due = toolwait::Deadline::In(timeoutMs_, size + (size / kChunk + 1) * 30);
  while (data->size() < size) {
    s = File(5, {}, &st, &a);
    if (s != Status::Ok) return s;
    // A chunk carries its own 16-bit length, which must match what came; 800 bytes of data make an
    // answer of 802.
    if (st || a.size() < 2 || a.size() != 2u + Get16(a.data())) return Status::BadReply;
    data->insert(data->end(), a.begin() + 2, a.end());
    due.Carry(a.size() + 30);
    if (a.size() - 2 < kChunk) break;
    if (due.Passed()) return Status::Timeout;
  }
  s = File(3, {}, &st, &a);
  if (s != Status::Ok) return s;
  *crcOk = st == 0 && a.size() == 4 && Get32(a.data()) == Crc32Step(0xFFFFFFFFu, data->data(), data->size());
  return Status::Ok;
}

Status Client::DeleteFile(const std::string& remote, uint16_t* why) {
  uint16_t st = 0;
  Bytes a, rq(remote.begin(), remote.end());
  rq.push_back(0);
  const Status s = File(10, rq, &st, &a);
  if (s != Status::Ok) return s;
  if (why) *why = st;
  // Statuses 11 to 14 count as a refusal and any other non-zero one as a missing file. The raw
  // status is in *why for a caller that needs more.
  return st == 0 ? Status::Ok : st >= 11 && st <= 14 ? Status::Refused : Status::NotFound;
}

EventClient::~EventClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Same course as Client::OpenTcp: one deadline for look-up and connect, the error text made before
// the close, and fd_ back at -1 after a failure.
bool EventClient::Open(const std::string& host, uint16_t port, std::string* error, int timeoutMs) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const auto due = toolwait::Deadline::In(timeoutMs);  // the look-up's and the connect's
  if (!ResolveV4(host, due, timeoutMs, &a.sin_addr, error)) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (toolwait::ConnectBy(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a, due) != 0) {
    *error = "cannot connect to the event server " + host + ":" + std::to_string(port) + ": " +
             ConnectError(errno, timeoutMs);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  proglink::WatchBoardResets(proglink::LinkBoard("", host + ":" + std::to_string(port)));
  return true;
}

// Takes a whole frame: header, kind 18, a count, then events of 12 fixed bytes plus data. One
// event with 3 data bytes makes 21 bytes and a length field of 17. On false, *events may still
// hold the entries read before the fault.
bool EventClient::Parse(const Bytes& f, std::vector<Event>* events) {
  events->clear();
  if (f.size() < 6 || f[0] != 'T' || f[1] != '5' || f[4] != 18 || 4u + Get16(&f[2]) != f.size()) return false;
  size_t at = 6;
  for (unsigned i = 0; i < f[5]; ++i) {
    // The first half must come first: it makes the data length at at + 2 readable for the second.
    if (at + 12 > f.size() || at + 12 + f[at + 2] > f.size()) return false;
    Event e;
    e.cls = f[at], e.code = f[at + 1], e.client = f[at + 3];
    e.date = Get32(&f[at + 4]), e.time = Get32(&f[at + 8]);
    e.data.assign(f.begin() + static_cast<long>(at + 12), f.begin() + static_cast<long>(at + 12 + f[at + 2]));
    events->push_back(std::move(e));
    at += 12u + f[at + 2];
  }
  // Bytes left over after the last event also make the frame invalid.
  return at == f.size();
}

// Reads one frame: four header bytes to learn the length, then the rest, both under the same
// deadline. Timeout on the header means that no event came, which a caller waiting in a loop can
// take as normal.
Status EventClient::Next(std::vector<Event>* events, int timeoutMs) {
  if (fd_ < 0) return Status::NoLink;
  Bytes f(4);
  // The whole frame by one deadline: the time-out and the line time of a long frame.
  auto due = toolwait::Deadline::In(timeoutMs, 4 + 1024);
  auto readExact = [&](uint8_t* p, size_t n) {
    for (size_t got = 0; got < n;) {
      // Once at least, however short the time: what has come is taken.
      if (!toolwait::PollBy(fd_, POLLIN, due)) return got ? Status::BadReply : Status::Timeout;
      const ssize_t r = ::read(fd_, p + got, n - got);
      // The server was there: an end or a reset now is the controller's.
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return Status::Gone;
      if (r < 0) continue;
      got += static_cast<size_t>(r);
      due.Carry(static_cast<size_t>(r));
    }
    return Status::Ok;
  };
  Status s = readExact(f.data(), 4);
  if (s != Status::Ok) return s;
  if (f[0] != 'T' || f[1] != '5') return Status::BadReply;
  // resize may move the buffer, so the pointer for the second read is taken afterwards. A length
  // of 0 leaves nothing to read, and Parse then rejects the 4-byte frame.
  f.resize(4u + Get16(&f[2]));
  s = readExact(f.data() + 4, f.size() - 4);
  if (s != Status::Ok) return s;
  return Parse(f, events) ? Status::Ok : Status::BadReply;
}

// The length 10 counts the kind, the mask and two 32-bit numbers, 14 bytes with the header. It
// does not wait for an answer; true means only that the kernel took the whole frame.
bool EventClient::Ack(uint8_t mask, uint32_t key) {
  Bytes a = {'T', '5'};
  Be16(a, 10);
  a.push_back(18);
  a.push_back(mask);
  Be32(a, key);
  Be32(a, 1024);
  return fd_ >= 0 && ::send(fd_, a.data(), a.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(a.size());
}

// Sends one UDP datagram and returns the first answer, with look-up and wait under one deadline.
// Any failure, an unknown host included, gives the same empty string as no answer. When several
// devices reply to a broadcast, only the first is seen.
std::string Discover(const std::string& host, uint16_t port, int timeoutMs) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const auto due = toolwait::Deadline::In(timeoutMs);
  std::string unknown;
  if (!ResolveV4(host, due, timeoutMs, &a.sin_addr, &unknown)) return "";
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Linux refuses to send to a broadcast address, with EACCES, unless the socket has SO_BROADCAST
  // set.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  std::string answer;
  if (::sendto(fd, "disc", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == 4) {
    if (toolwait::PollBy(fd, POLLIN, due) & POLLIN) {
      char buf[257];
      // At most 256 bytes are taken; the rest of a longer datagram is dropped. The text is copied
      // by its length, so it needs no terminating zero.
      const ssize_t n = ::recv(fd, buf, 256, 0);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace ieclink
