#include "tools/proglink/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/common/running_root.h"
#include "tools/proglink/holder.h"
#include "tools/proglink/tcp_link.h"

namespace proglink {

namespace {

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// An exchange's waits are one deadline, not gaps: bytes that keep coming (a relay, a
// peer that answers something else again and again) hold it no longer than the time-out
// and the line time of the longest answer.
using toolwait::Deadline;
}  // namespace

Deadline Link::Due(int ms, size_t lineBytes) const {
  const Deadline own = Deadline::In(ms, lineBytes);
  return whole_ ? Deadline::Earlier(own, *whole_) : own;
}

namespace {
// The reset log of the board marked last, which file it was and its length then: a
// line added since is a reset of this run.
std::string g_watchdogLog;
off_t g_watchdogLogAt = 0;
dev_t g_watchdogLogDev = 0;
ino_t g_watchdogLogIno = 0;
}  // namespace

void WatchBoardResets(const std::string& board) {
  if (board.empty()) return;
  g_watchdogLog = board + "/sim/watchdog.log";
  struct stat log {};
  const bool there = ::stat(g_watchdogLog.c_str(), &log) == 0;
  g_watchdogLogAt = there ? log.st_size : 0;
  g_watchdogLogDev = there ? log.st_dev : 0;
  g_watchdogLogIno = there ? log.st_ino : 0;
}

std::string BoardWatchdogReset() {
  if (g_watchdogLog.empty()) return "";
  const int fd = ::open(g_watchdogLog.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // A log removed or moved aside since (the reset wrote a new one), or cut: all it
  // holds now came since.
  struct stat now {};
  const bool same = ::fstat(fd, &now) == 0 && now.st_dev == g_watchdogLogDev && now.st_ino == g_watchdogLogIno &&
                    now.st_size >= g_watchdogLogAt;
  char text[4096];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, same ? g_watchdogLogAt : 0);
  ::close(fd);
  if (n <= 0) return "";
  text[n] = '\0';
  int seconds = 0;
  const char* line = std::strstr(text, "watchdog expired after ");
  if (!line || std::sscanf(line, "watchdog expired after %d s", &seconds) != 1) return "";
  return "the board's watchdog reset it: the main pass gave no sign for " + std::to_string(seconds) + " s (" +
         g_watchdogLog + ")";
}

const char* StatusText(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::Usage: return "usage error";
    case Status::NoPort: return "cannot open the port";
    case Status::Timeout: return "no answer (time-out)";
    case Status::Refused: return "refused (0x09)";
    case Status::Mismatch: return "bad frame or bad register address (0x0F)";
    case Status::Busy: return "link busy: another host holds it (0x60)";
    case Status::BadReply: return "unexpected reply";
    case Status::Saving:
      return "the controller is saving and has not answered yet (storage that slow is a fault: past the save "
             "bound the controller reports it and resets); asked once, not again: `proglink getmode` answers once "
             "the save is over";
    case Status::Gone: {
      static std::string reset;
      reset = BoardWatchdogReset();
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

const char* FellSilentText() {
  return "the controller answered, then fell silent: it is saving (a slow storage holds every answer until the "
         "save is over, and what was asked may still be done then; `proglink getmode` tells when it answers "
         "again), unless a program or `ieclink switch` took this port meanwhile";
}

const char* FellSilentTextOnce() {
  static bool said = false;
  if (said) return nullptr;
  said = true;
  return FellSilentText();
}

Link::~Link() {
  if (fd_ >= 0) ::close(fd_);
}

bool Link::Open(const std::string& path) {
  openError_.clear();
  board_.clear();
  // A terminal: anything else would only collect the frames' bytes (a regular file),
  // swallow every request unanswered (/dev/null), or not open at all (a socket's file).
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISCHR(st.st_mode)) {
    openError_ = S_ISREG(st.st_mode)    ? "a regular file, not a terminal"
                 : S_ISDIR(st.st_mode)  ? "a folder, not a terminal"
                 : S_ISSOCK(st.st_mode) ? "a socket, not a terminal (a controller over TCP: --tcp HOST[:PORT])"
                                        : "not a terminal";
    errno = ENOTTY;
    return false;
  }
  // A board's port is checked before it is opened (a foreign terminal is left alone),
  // and the terminal opened once more, whatever the link has become meanwhile.
  if (!PortServedByRoot(path, -1, &openError_)) {
    errno = ENXIO;
    return false;
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  // The board behind a serial path, or behind this process's TCP relay on its terminal.
  board_ = LinkBoard(path, TcpLink_HostOf(path));
  WatchBoardResets(board_);
  if (::fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && !::isatty(fd_)) {
    ::close(fd_);
    fd_ = -1;
    openError_ = "a device that is not a terminal";
    errno = ENOTTY;
    return false;
  }
  if (!PortServedByRoot(path, fd_, &openError_)) {
    ::close(fd_);
    fd_ = -1;
    errno = ENXIO;
    return false;
  }
  termios t{};
  if (::tcgetattr(fd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  // Bytes left from an earlier session on the wire are not answers to us; while another
  // tool holds the port they are its own exchange, left alone (Claim drops what is left).
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    ::tcflush(fd_, TCIOFLUSH);
    Drain();
    ::flock(fd_, LOCK_UN);
  }
  return true;
}

Status Link::Claim(int waitMs) {
  if (claimed_) return Status::Ok;
  claimError_ = PortLock(fd_, waitMs);
  if (claimError_ != 0) return Status::Busy;
  claimed_ = true;
  Drain();
  return Status::Ok;
}

void Link::Unclaim() {
  if (!claimed_) return;
  ::flock(fd_, LOCK_UN);
  claimed_ = false;
}

Bytes Link::Frame(uint8_t seed, uint8_t code, const Bytes& data) {
  Bytes f;
  f.push_back(code);
  if (data.size() > 254) {
    f.push_back(0xFF);
    Put16(f, static_cast<uint32_t>(data.size()));
  } else {
    f.push_back(static_cast<uint8_t>(data.size()));
  }
  f.insert(f.end(), data.begin(), data.end());
  unsigned sum = seed;
  for (uint8_t b : f) sum += b;
  f.push_back(static_cast<uint8_t>(256 - (sum & 0xFF)));
  return f;
}

void Link::Send(uint8_t code, const Bytes& data) {
  const Bytes f = Frame(seed_, code, data);
  unanswered_ = true;
  // A peer that does not read is written to for the link's wait and the frame's time
  // on the line, no longer: its answer then lapses as any other.
  auto due = Due(timeoutMs_, f.size());
  due.Carry(f.size());
  size_t off = 0;
  while (off < f.size() && !due.Passed()) {
    const ssize_t w = ::write(fd_, f.data() + off, f.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      if (errno == EIO || errno == EPIPE || errno == ECONNRESET) gone_ = true;
      return;
    } else {
      toolwait::PollBy(fd_, POLLOUT, due, 100);
    }
  }
}

void Link::SendByte(uint8_t b) {
  unanswered_ = true;
  const auto due = Due(timeoutMs_);
  while (!gone_ && !due.Passed()) {
    if (::write(fd_, &b, 1) == 1) return;
    if (errno == EIO || errno == EPIPE) gone_ = true;
    toolwait::PollBy(fd_, POLLOUT, due, 10);
  }
}

bool Link::WaitReadable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  // A terminal whose other end closed hangs up: what it still holds is read first.
  if (!(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) gone_ = true;
  return (p.revents & POLLIN) != 0;
}

bool Link::Fill() {
  const ssize_t r = ::read(fd_, in_, sizeof in_);
  // End of file on a socket, EIO on a terminal whose controlling side is gone.
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) gone_ = true;
  if (r <= 0) return false;
  heard_ = true;
  unanswered_ = false;
  inPos_ = 0;
  inLen_ = static_cast<size_t>(r);
  return true;
}

int Link::ReadByte(int timeoutMs) {
  auto due = Due(timeoutMs);
  return ReadByteBy(due);
}

int Link::ReadByteBy(Deadline& due) {
  for (;;) {
    if (inPos_ < inLen_ || Fill()) {
      due.Carry(1);
      return in_[inPos_++];
    }
    if (gone_) return -1;
    const int left = due.MsLeft();
    if (left <= 0) return -1;
    WaitReadable(std::min(left, 100));
  }
}

int Link::ReadLength(Deadline& due, unsigned* sum) {
  int len = ReadByteBy(due);
  if (len < 0) return -1;
  if (sum) *sum += static_cast<unsigned>(len);
  if (len != 0xFF) return len;
  const int lo = ReadByteBy(due), hi = ReadByteBy(due);
  if (lo < 0 || hi < 0) return -1;
  if (sum) *sum += static_cast<unsigned>(lo + hi);
  return lo | (hi << 8);
}

Status Link::ReadFrame(Bytes* data, int* single, int timeoutMs) {
  auto due = Due(timeoutMs, kFrameBytes);
  return ReadFrame(data, single, due);
}

Status Link::ReadFrame(Bytes* data, int* single, Deadline& due) {
  data->clear();
  const int code = ReadByteBy(due);
  if (code < 0) return Lapsed();
  if (code != 0xFF) {
    if (single) *single = code;
    return Status::BadReply;
  }
  unsigned sum = seed_ + 0xFF;
  const int len = ReadLength(due, &sum);
  if (len < 0) return Lapsed();
  // Not waited for: what no controller sends is not an answer, however it comes.
  if (static_cast<size_t>(len) > kFrameMax) {
    if (single) *single = 0xFF;
    return Status::BadReply;
  }
  for (int i = 0; i < len; ++i) {
    const int b = ReadByteBy(due);
    if (b < 0) return Lapsed();
    data->push_back(static_cast<uint8_t>(b));
    sum += static_cast<unsigned>(b);
  }
  const int check = ReadByteBy(due);
  if (check < 0) return Lapsed();
  sum += static_cast<unsigned>(check);
  if (single) *single = -1;
  return (sum & 0xFF) == 0 ? Status::Ok : Status::Mismatch;
}

Status Link::Answer(int b) const {
  switch (b) {
    case -1: return Lapsed();
    case kAck: return Status::Ok;
    case kRefused: return Status::Refused;
    case kBadFrame: return Status::Mismatch;
    case kBusy: return Status::Busy;
    // The controller's reply time-out ended the exchange before this frame came.
    case kReleased: return Status::Timeout;
    default: return Status::BadReply;
  }
}

void Link::Drain() {
  // Answers that came after their asker gave up are not answers to this request.
  // A peer that never stops sending is drained for the link's time-out, no longer.
  inPos_ = inLen_ = 0;
  const auto due = Due(timeoutMs_);
  uint8_t junk[4096];
  while (::read(fd_, junk, sizeof junk) > 0 && !due.Passed()) {
  }
}

Status Link::SkipFrameRest(Deadline& due) {
  const int len = ReadLength(due, nullptr);
  if (len < 0) return Lapsed();
  if (static_cast<size_t>(len) > kFrameMax) return Status::BadReply;
  for (int i = 0; i <= len; ++i)  // the data and the check byte
    if (ReadByteBy(due) < 0) return Lapsed();
  return Status::Ok;
}

void Link::Sync() {
  if (lateSingles_ + lateFrames_ == 0) return;
  lateSingles_ = lateFrames_ = 0;
  // The controller answers in order: once the node id it is asked for came, every
  // answer before it came too, and each was passed over.
  Drain();
  Send(9, {node_});
  auto due = Due(timeoutMs_, kFrameBytes);
  for (;;) {
    Bytes id;
    int single = -1;
    const Status s = ReadFrame(&id, &single, due);
    if (s == Status::Gone) return;
    // Bytes that never stop coming end it too: the next exchange fails on them in words.
    if (s == Status::Timeout || due.Passed()) {
      Owe(&lateFrames_);  // the id's answer is owed now
      return;
    }
    // A late one-byte frame (a mode, a bit) is told from the id once the id is known.
    if (s != Status::BadReply && id.size() == 1 && (!nodeKnown_ || id[0] == node_)) return;
  }
}

int Link::ReadAnswer(int timeoutMs) {
  auto due = Due(timeoutMs, kFrameBytes);
  for (;;) {
    const int b = ReadByteBy(due);
    if (b != 0xFF) return b;
    // A reply frame here is the late answer to an earlier request that was asked again
    // (the drain before sending cannot take what is still on its way): skipped whole.
    if (lateFrames_ > 0) --lateFrames_;
    const Status s = SkipFrameRest(due);
    if (s == Status::BadReply) return 0xFF;  // no answer of the controller's: unexpected
    if (s != Status::Ok) return -1;
    if (due.Passed() && !AnswerWaiting()) return -1;
  }
}

bool Link::AnswerWaiting() const { return inPos_ < inLen_ && in_[inPos_] != 0xFF; }

Status Link::Answered(int timeoutMs) {
  const int b = ReadByte(timeoutMs);
  if (b < 0) Owe(&lateSingles_);
  return Answer(b);
}

bool Link::AwaitSaved() {
  const int first = std::max(timeoutMs_, kSaveNoteMs);
  if (inPos_ < inLen_ || WaitReadable(first) || gone_) return true;
  return WaitOutSave();
}

bool Link::WaitOutSave() {
  const int waitMs = std::max(timeoutMs_, kSaveWaitMs);
  if (savingNote_ && !noted_) savingNote_(waitMs);
  noted_ = true;
  // Polled in slices: a hang-up shows between them even where poll does not wake for it.
  const auto due = Due(waitMs);
  for (;;) {
    const int left = due.MsLeft();
    if (left <= 0) return false;
    if (WaitReadable(std::min(left, 1000)) || gone_) return true;
  }
}

int Link::ReadSavedAnswer() {
  if (!AwaitSaved()) return gone_ ? -1 : -2;
  return ReadAnswer(timeoutMs_);
}

Status Link::SavingCommand(uint8_t code, const Bytes& args) {
  Sync();
  Drain();
  Bytes d{node_};
  d.insert(d.end(), args.begin(), args.end());
  Send(code, d);
  const int b = ReadSavedAnswer();
  if (b < 0) Owe(&lateSingles_);
  return b == -2 ? Status::Saving : Answer(b);
}

Status Link::SavingQuery(uint8_t code, const Bytes& args, Bytes* reply) {
  Sync();
  Drain();
  Bytes d{node_};
  d.insert(d.end(), args.begin(), args.end());
  Send(code, d);
  if (!AwaitSaved()) {
    Owe(&lateFrames_);
    return Status::Saving;
  }
  int single = -1;
  const Status s = ReadFrame(reply, &single, timeoutMs_);
  if (s == Status::BadReply) return Answer(single);
  return s;
}

Status Link::Command(uint8_t code, const Bytes& args, int timeoutMs) {
  Sync();
  Drain();
  Bytes d{node_};
  d.insert(d.end(), args.begin(), args.end());
  Send(code, d);
  const int answer = ReadAnswer(timeoutMs < 0 ? timeoutMs_ : timeoutMs);
  if (answer < 0) Owe(&lateSingles_);
  return Answer(answer);
}

namespace {
// The queries a single 0xA0 may answer instead of a frame: the remote I/O bases'
// (a base's acknowledgement), and the read of the IEC retained variables' backup
// address (the controller stores the backup).
bool AckMayAnswer(uint8_t code, const Bytes& args) {
  static const Bytes kBackup = {0, 0, 0, 0, 0, 0xC0};
  return code == 100 || (code == 22 && args.size() == 7 && std::equal(kBackup.begin(), kBackup.end(), args.begin() + 1));
}
}  // namespace

Status Link::Query(uint8_t code, const Bytes& args, Bytes* reply, int timeoutMs, int want) {
  const bool ackAnswers = AckMayAnswer(code, args);
  Sync();
  Drain();
  Bytes d{node_};
  d.insert(d.end(), args.begin(), args.end());
  Send(code, d);
  reply->clear();
  auto due = Due(timeoutMs < 0 ? timeoutMs_ : timeoutMs, kFrameBytes);
  for (bool first = true;; first = false) {
    // What is passed over below does not hold the wait past its time-out.
    if (!first && due.Passed()) {
      reply->clear();
      Owe(&lateFrames_);
      return Lapsed();
    }
    int single = -1;
    const Status s = ReadFrame(reply, &single, due);
    // What answers an exchange that gave up, this tool's or another's on the same
    // port: passed over, and this one's is read on.
    if (s == Status::BadReply && single == kAck && !ackAnswers) {
      if (lateSingles_ > 0) --lateSingles_;
      continue;
    }
    if (s == Status::Ok && want >= 0 && reply->size() != static_cast<size_t>(want) && lateFrames_ > 0) {
      --lateFrames_;
      reply->clear();
      continue;
    }
    if (s == Status::Timeout) Owe(&lateFrames_);
    if (s == Status::BadReply) {
      reply->clear();
      return Answer(single);
    }
    return s;
  }
}

Status Link::AskNode() {
  Bytes id, again;
  Status s = Query(9, {}, &id);
  if (s == Status::Ok) s = Query(9, {}, &again);
  if (s != Status::Ok) return s;
  if (id.size() != 1 || id != again || id[0] < 1 || id[0] > 254) return Status::BadReply;
  node_ = id[0];
  nodeKnown_ = true;
  return Status::Ok;
}

Status Link::SetMode(uint8_t mode) {
  // A mode change saves the registers before it is answered.
  return SavingCommand(2, {mode});
}

Status Link::CommLock(bool hold, uint16_t linkMs) {
  Bytes args{static_cast<uint8_t>(hold ? 1 : 0)};
  if (linkMs) Put16(args, linkMs);
  // A release closes the download panel: the program files are written then.
  return hold ? Command(25, args) : SavingCommand(25, args);
}

Status Link::Negotiate(uint16_t size) {
  Bytes args;
  Put16(args, size);
  const Status s = Command(35, args);
  if (s == Status::Ok) maxReply_ = size;
  return s;
}

Status Link::Download(uint8_t item, const Bytes& payload, const Bytes& extra, const Progress& progress) {
  Bytes args{item};
  args.insert(args.end(), extra.begin(), extra.end());
  Status s = SavingCommand(4, args);
  if (s != Status::Ok) return s;
  size_t off = 0;
  while (off < payload.size()) {
    const size_t n = std::min(kFrameData, payload.size() - off);
    Send(0xFF, Bytes(payload.begin() + static_cast<long>(off), payload.begin() + static_cast<long>(off + n)));
    s = Answered(timeoutMs_);
    if (s != Status::Ok) return s;
    off += n;
    if (progress) progress(off, payload.size());
  }
  Send(0xFF, {});
  const int closing = ReadSavedAnswer();
  if (closing < 0) Owe(&lateSingles_);
  return closing == -2 ? Status::Saving : Answer(closing);
}

Status Link::Upload(uint8_t item, const Bytes& extra, Bytes* out, size_t most) {
  Bytes args{item};
  args.insert(args.end(), extra.begin(), extra.end());
  Status s = Command(5, args);
  if (s != Status::Ok) return s;
  out->clear();
  // Each frame within the wait after the last, and the whole by the time-out and the
  // line time of `most` bytes in frames of the smallest (64 bytes and 5 more): a peer
  // that keeps sending frames ends it, at its pace or by the bytes it sent.
  const int frameMs = timeoutMs_ + 500;
  auto whole = Due(frameMs, most + most / 12 + kFrameBytes);
  for (int retries = 0;;) {
    Bytes part;
    int single = -1;
    auto due = Deadline::Earlier(Due(frameMs, kFrameBytes), whole);
    s = ReadFrame(&part, &single, due);
    whole.Carry(part.size() + 5);
    // Past `most` the item is not the one asked: what came is kept for the caller's words.
    if (s == Status::Ok && out->size() + part.size() > most) {
      out->insert(out->end(), part.begin(), part.end());
      return Status::BadReply;
    }
    if (s == Status::Ok && whole.Passed() && !part.empty()) s = Lapsed();
    if (s == Status::Mismatch && ++retries < 5) {
      SendByte(kBadFrame);  // send that frame again
      continue;
    }
    // Only the empty frame ends an upload: a single 0xA0 here is a late answer to an
    // earlier request, never the end of this item.
    if (s == Status::BadReply) return single == kAck ? Status::BadReply : Answer(single);
    if (s == Status::Timeout) Owe(&lateFrames_);
    if (s != Status::Ok) return s;
    SendByte(kAck);
    if (part.empty()) return Status::Ok;
    out->insert(out->end(), part.begin(), part.end());
  }
}

Status Link::Verify(uint8_t item, const Bytes& payload, const Bytes& extra) {
  Bytes args{item};
  args.insert(args.end(), extra.begin(), extra.end());
  Status s = Command(3, args);
  if (s != Status::Ok) return s;
  size_t off = 0;
  while (off < payload.size()) {
    const size_t n = std::min(kFrameData, payload.size() - off);
    Send(0xFF, Bytes(payload.begin() + static_cast<long>(off), payload.begin() + static_cast<long>(off + n)));
    s = Answered(timeoutMs_);
    if (s != Status::Ok) return s;
    off += n;
  }
  Send(0xFF, {});
  return Answered(timeoutMs_);
}

Bytes Link::Address(uint32_t bitAddress) {
  Bytes a;
  if (bitAddress < 0x10000 && bitAddress != 0 && bitAddress != 1776 && bitAddress != 1777) {
    Put16(a, bitAddress);
  } else {
    Put16(a, 0);
    Put32(a, bitAddress);
  }
  return a;
}

Status Link::ReadRegister(uint32_t bitAddress, uint8_t bits, Bytes* value) {
  Bytes args{bits};
  const Bytes a = Address(bitAddress);
  args.insert(args.end(), a.begin(), a.end());
  // A bit comes in a byte, and the value whole or not at all.
  return Query(22, args, value, -1, bits == 1 ? 1 : bits / 8);
}

Status Link::WriteRegister(uint32_t bitAddress, uint8_t bits, const Bytes& value) {
  Bytes args{bits};
  const Bytes a = Address(bitAddress);
  args.insert(args.end(), a.begin(), a.end());
  args.insert(args.end(), value.begin(), value.end());
  return Command(24, args);
}

namespace {

// KIND:INDEX of an IEC variable: KIND a location kind 0..6 or a type name, INDEX
// the variable's index in its table (0..0xFFFFF).
bool ParseIecReference(const std::string& rest, uint32_t* bitAddress) {
  static const struct {
    const char* name;
    uint32_t kind;
  } kKinds[] = {{"BOOL", 0}, {"SINT", 0}, {"USINT", 0}, {"BYTE", 0}, {"INT", 1}, {"UINT", 1}, {"WORD", 1},
                {"DINT", 2}, {"UDINT", 2}, {"REAL", 2}, {"DWORD", 2}, {"LINT", 3}, {"ULINT", 3},
                {"LREAL", 3}, {"LWORD", 3}, {"STRING", 4}, {"TIME", 5}};
  const size_t colon = rest.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size()) return false;
  const std::string kindText = rest.substr(0, colon);
  uint32_t kind = 8;
  if (kindText.size() == 1 && kindText[0] >= '0' && kindText[0] <= '6') kind = static_cast<uint32_t>(kindText[0] - '0');
  for (const auto& k : kKinds)
    if (kindText == k.name) kind = k.kind;
  if (kind > 6) return false;
  const std::string indexText = rest.substr(colon + 1);
  if (!std::isdigit(static_cast<unsigned char>(indexText[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long index = std::strtoul(indexText.c_str(), &end, 0);
  if (*end || errno || index > 0xFFFFF) return false;
  *bitAddress = 0xC0000000u | kind << 26 | static_cast<uint32_t>(index);
  return true;
}

}  // namespace

bool ParseRegister(const std::string& text, uint32_t* bitAddress, uint8_t* width) {
  uint8_t unused = 0;
  uint8_t& bits = width ? *width : unused;
  bits = 16;
  struct Area {
    const char* prefix;
    uint32_t base;
    uint32_t step;
    unsigned long count;
  };
  static const Area kAreas[] = {
      {"%SR", 0, 16, 448},         {"%AI", 16384, 16, 512}, {"%AQ", 24576, 16, 512},
      {"%R", 32768, 16, 50240},    {"%I", 8192, 1, 2048},   {"%Q", 10240, 1, 2048},
      {"%S", 1536, 1, 256},        {"%M", 0x1001C000, 1, 16384}, {"%T", 0x10008000, 1, 16384},
      {"%IG", 1024, 1, 256},       {"%QG", 1280, 1, 256},   {"%AIG", 2048, 16, 32},
      {"%AQG", 2560, 16, 32},
  };
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.compare(0, 4, "IEC:") == 0) return ParseIecReference(upper.substr(4), bitAddress);
  for (const Area& a : kAreas) {
    const size_t n = std::strlen(a.prefix);
    if (upper.compare(0, n, a.prefix) != 0) continue;
    if (upper.size() == n || !std::isdigit(static_cast<unsigned char>(upper[n]))) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long idx = std::strtoul(upper.c_str() + n, &end, 10);
    if (*end || errno || idx == 0 || idx > a.count) return false;
    if (a.base == 0) {  // %SRn: 1..192 in the low area, the rest in the upper window
      *bitAddress = idx <= 192 ? 3072 + 16 * static_cast<uint32_t>(idx - 1) : 0x10030000 + 16 * static_cast<uint32_t>(idx - 193);
      return true;
    }
    *bitAddress = a.base + a.step * static_cast<uint32_t>(idx - 1);
    if (a.step == 1) bits = 1;
    return true;
  }
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end || errno || v > 0xFFFFFFFFul) return false;
  *bitAddress = static_cast<uint32_t>(v);
  return true;
}

}  // namespace proglink
