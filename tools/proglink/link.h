// Host side of the controller's programming link: frames with their check byte,
// single-byte answers, and the download / upload / verify sequences, over a serial
// or USB terminal (a pseudo-terminal of the simulated board, or a real port).
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "tools/common/deadline.h"

namespace proglink {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kAck = 0xA0, kRefused = 0x09, kBadFrame = 0x0F, kBusy = 0x60, kReleased = 0x70;

// Outcome of an exchange; the values are the tool's exit codes (8..13 are the
// commands' own). Saving: an exchange the controller answers after a save got no
// answer within the save's wait, on a link still open. Gone: the link closed under
// the exchange (the controller reset or stopped).
enum class Status {
  Ok = 0, NoPort = 1, Usage = 2, Timeout = 3, Refused = 4, Mismatch = 5, Busy = 6, BadReply = 7,
  Saving = 14, Gone = 15
};
const char* StatusText(Status s);
// Marks the end of the simulated board's reset log (BOARD/sim/watchdog.log): a line added
// after it is a reset in this run. Each link a tool opens marks the board it leads to,
// by any transport (LinkBoard: Link::Open does for proglink's); "" (no simulated board)
// leaves the mark as it was: a tool's second link, to the same controller, may not
// tell its board (ieclink's event connection beside its serial link).
void WatchBoardResets(const std::string& board);
// When the board marked last was reset by its watchdog since, the words for it; ""
// otherwise. A closed link (Gone) says them in its place of "the controller reset or
// stopped".
std::string BoardWatchdogReset();
// Words for a lapsed answer on a link that answered earlier in the run (heard()): the
// controller's answers stop while a save holds them.
const char* FellSilentText();
// The same, handed out once per run (nullptr after): one silence, one explanation.
const char* FellSilentTextOnce();
// Transient outcomes are asked again; Saving and Gone never are: a request asked
// again behind a save meets the first one's late answer, and a closed link stays closed.
inline bool Transient(Status s) { return s == Status::Timeout || s == Status::Busy || s == Status::BadReply; }

class Link {
 public:
  Link() = default;
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // False when the port cannot be opened (errno), or when it is a simulated board's
  // port whose root's controller does not serve it (OpenError() says why).
  bool Open(const std::string& path);
  const std::string& OpenError() const { return openError_; }
  // The simulated board the open link leads to (LinkBoard: a serial path's root, or the
  // running root over TCP to this machine), whose console and reset log the tools
  // read; "" for any other.
  const std::string& board() const { return board_; }
  void SetSeed(uint8_t oemCode) { seed_ = oemCode & 0x7F; }
  void SetNode(uint8_t node) { node_ = node; }
  uint8_t node() const { return node_; }
  void SetTimeoutMs(int ms) { timeoutMs_ = ms; }
  // While set, every wait of the link (its answers, its sends, the sync after a lapse)
  // ends by `*whole` at the latest: exchanges asked again share one time-out.
  void Bound(const toolwait::Deadline* whole) { whole_ = whole; }
  int timeoutMs() const { return timeoutMs_; }
  void SetMaxReply(uint16_t n) { maxReply_ = n; }
  // The largest request frame the transport carries whole (0: any); the file service's
  // data go in pieces that fit it.
  void SetMaxFrame(size_t n) { maxFrame_ = n; }
  size_t maxFrame() const { return maxFrame_; }
  // True once the port hung up (the controller's end closed: a reset, a stop).
  bool gone() const { return gone_; }
  // Told once per run when an answer that follows a save is late: the wait goes on,
  // up to waitMs more, without asking again.
  void SetSavingNote(std::function<void(int waitMs)> note) { savingNote_ = std::move(note); }
  // The wait for such an answer before the note, and after it: past the controller's
  // save bound (60 s), after which its watchdog resets it and the link closes.
  static constexpr int kSaveNoteMs = 5000, kSaveWaitMs = 90000;
  // The far end answered in this run: a silence after it is the controller holding
  // its answers (a save), not a port nothing answers on.
  bool heard() const { return heard_; }
  // It answered in this run, and nothing came since the last bytes sent, on a link still
  // open: a silence, not an answer such as the controller's own time-out (0x70).
  bool fellSilent() const { return heard_ && unanswered_ && !gone_; }
  // Tools that share one port take turns, so that no exchange of one meets another's
  // bytes: the port is this tool's (an advisory lock on its terminal) until Unclaim or
  // close. Busy when another tool kept it for waitMs or the lock failed (ClaimError
  // says which, for PortBusyText).
  Status Claim(int waitMs);
  int ClaimError() const { return claimError_; }
  void Unclaim();

  // Builds one frame (the extended length form above 254 data bytes).
  static Bytes Frame(uint8_t seed, uint8_t code, const Bytes& data);

  void Send(uint8_t code, const Bytes& data);
  void SendByte(uint8_t b);
  // One answer byte, or -1 on time-out.
  int ReadByte(int timeoutMs);
  int ReadByteBy(toolwait::Deadline& due);
  // A reply frame (code 0xFF); Timeout, BadReply (check byte) or the single byte
  // that came instead (in *single; 0xFF for a frame longer than any the controller
  // sends). Every byte of it is read by the one deadline.
  Status ReadFrame(Bytes* data, int* single, int timeoutMs);
  Status ReadFrame(Bytes* data, int* single, toolwait::Deadline& due);

  // Sends a request and expects 0xA0.
  Status Command(uint8_t code, const Bytes& args, int timeoutMs = -1);
  // A request the controller answers once a save is over (a mode change, the release
  // of a download, an item's start): late is waited for, never asked again.
  Status SavingCommand(uint8_t code, const Bytes& args);
  // Sends a request and reads its reply frame (`want` its length when only one is
  // right, else -1). Requests carry no number, so the answer of an earlier
  // exchange that gave up may still come: the next exchange first asks the node
  // id and passes over what comes before its answer, and what comes later still
  // is passed over where it shows: a single 0xA0 where it cannot be the answer,
  // or a frame of another length than `want`.
  Status Query(uint8_t code, const Bytes& args, Bytes* reply, int timeoutMs = -1, int want = -1);
  // A question asked once a save began: its reply comes when the save is over.
  Status SavingQuery(uint8_t code, const Bytes& args, Bytes* reply);

  // Asks the controller's node id (served whatever node a frame names) and addresses
  // the frames that follow to it. Two answers in a row must agree and name a node
  // (1..254), else BadReply: an answer that came after its request timed out would be
  // read as the id, and every later frame would go through to that node.
  Status AskNode();

  Status SetMode(uint8_t mode);
  Status CommLock(bool hold, uint16_t linkMs = 0);
  Status Negotiate(uint16_t size);
  using Progress = std::function<void(uint64_t done, uint64_t total)>;
  // Item 9 needs its u32 slot offset and slot mask in `extra`.
  Status Download(uint8_t item, const Bytes& payload, const Bytes& extra, const Progress& progress);
  // One upload exchange: the frames up to the empty one. It cannot tell a cut item from
  // a whole one: UploadItem checks the result against the stored header. More than
  // `most` bytes is BadReply; the whole upload ends by the time-out plus the line time
  // of `most` bytes, however the frames come.
  Status Upload(uint8_t item, const Bytes& extra, Bytes* out, size_t most = kItemMax);
  // Compares `payload` with the stored item from its start: Ok for any leading part.
  // VerifyItem compares whole items.
  Status Verify(uint8_t item, const Bytes& payload, const Bytes& extra);
  Status ReadRegister(uint32_t bitAddress, uint8_t bits, Bytes* value);
  Status WriteRegister(uint32_t bitAddress, uint8_t bits, const Bytes& value);

  // Largest data part this side sends in one download frame.
  static constexpr size_t kFrameData = 1024;
  // No frame of the controller carries more data (the negotiated size's top), and no
  // item holds more (the largest block it keeps).
  static constexpr size_t kFrameMax = 1024, kItemMax = 8u << 20;
  // A whole frame of the longest: its code, length, data and check byte.
  static constexpr size_t kFrameBytes = kFrameMax + 5;

 private:
  bool WaitReadable(int timeoutMs);
  // A wait's deadline: `ms` from now (and the line time of `lineBytes`), no later than
  // the bound.
  toolwait::Deadline Due(int ms, size_t lineBytes = 0) const;
  // The single answer byte to a command, a stale reply frame before it skipped; -1 on time-out.
  int ReadAnswer(int timeoutMs);
  // A frame's length (one byte, or 0xFF and two more), added to `sum`; -1 past `due`.
  int ReadLength(toolwait::Deadline& due, unsigned* sum);
  // The next buffered byte is a single answer, not the start of another frame.
  bool AnswerWaiting() const;
  // The rest of a frame whose 0xFF was read, passed over: Ok, Timeout, or BadReply
  // for a frame longer than any the controller sends.
  Status SkipFrameRest(toolwait::Deadline& due);
  // After an exchange that gave up: asks the node id and passes over everything
  // before its answer, so that no late answer meets the next request.
  void Sync();
  // The single answer byte of a frame sent (Answer's status).
  Status Answered(int timeoutMs);
  // An exchange gave up waiting: its answer may still come.
  void Owe(int* late) { *late = std::min(*late + 1, 8); }
  // ReadAnswer for an answer that follows a save: the note, then the longer wait.
  int ReadSavedAnswer();
  // The first byte of an answer that follows a save is there (or the link closed):
  // false when it did not come within the save's wait.
  bool AwaitSaved();
  // The note, then the save's wait: true when bytes came or the link closed.
  bool WaitOutSave();
  Status Answer(int b) const;
  Status Lapsed() const { return gone_ ? Status::Gone : Status::Timeout; }
  void Drain();
  // One read() takes what the port holds; the bytes are handed out from here.
  bool Fill();
  static Bytes Address(uint32_t bitAddress);
  int fd_ = -1;
  bool claimed_ = false;
  int claimError_ = 0;
  uint8_t in_[4096];
  size_t inPos_ = 0, inLen_ = 0;
  std::string openError_;
  std::string board_;
  uint8_t seed_ = 0;
  uint8_t node_ = 1;
  int timeoutMs_ = 3000;
  uint16_t maxReply_ = 64;
  size_t maxFrame_ = 0;
  // Answers of exchanges that gave up and have not come yet (as far as this side
  // can tell): single bytes and reply frames.
  int lateSingles_ = 0, lateFrames_ = 0;
  bool nodeKnown_ = false;  // node_ is the id the controller answered
  bool gone_ = false;
  bool heard_ = false;  // the far end answered in this run
  bool unanswered_ = false;  // bytes sent since the far end last sent any
  bool noted_ = false;
  std::function<void(int)> savingNote_;
  const toolwait::Deadline* whole_ = nullptr;
};

// An exchange asked again while the link is busy (every 100 ms, kBusyTries times: one
// try meets a gap in another host's bursts) or its answer lapsed or came garbled
// (growing pauses, kTries times: a lost frame). Saving and Gone are final. With `whole`
// the tries, their pauses included, end by it.
constexpr int kTries = 4, kBusyTries = 16;
template <typename Exchange>
Status Retried(Exchange exchange, int* tries, const toolwait::Deadline* whole = nullptr) {
  int pauseMs = 100;
  for (*tries = 1;; ++*tries) {
    const Status s = exchange();
    const bool busy = s == Status::Busy;
    if (!Transient(s) || *tries >= (busy ? kBusyTries : kTries)) return s;
    const int pause = whole ? std::min(busy ? 100 : pauseMs, whole->MsLeft()) : busy ? 100 : pauseMs;
    if (whole && pause <= 0) return s;
    ::usleep(static_cast<useconds_t>(pause) * 1000);
    if (!busy) pauseMs *= 3;
  }
}

// "%R12", "%SR5", "%M3", "%I1", "%Q7", "%AI2", "%AQ4", "%T1", "%S2", "%IG3", "%AQG1" or a
// plain bit address; false when the text names nothing. *width (when asked) is what the
// reference reads unless told otherwise: 1 for a bit (%I, %Q, %M, %T, %S, %IG, %QG),
// else 16.
bool ParseRegister(const std::string& text, uint32_t* bitAddress, uint8_t* width = nullptr);

}  // namespace proglink
