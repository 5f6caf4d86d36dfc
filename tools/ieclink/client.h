// Workstation side of the IEC runtime's link: "T5" frames over TCP (port 1100)
// or a serial port (with the CRC behind each frame), the request server's
// requests carried in them, discovery, and the variable descriptions that give
// names their type and index.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/common/deadline.h"

namespace ieclink {

using Bytes = std::vector<uint8_t>;

// Outcomes; the values are the tool's exit codes. Saving: a request the controller
// answers once a save is over, or any request on a link that answered earlier in the
// run, had no answer within the save's wait, on a link still open. Gone: the link
// (or the event server's connection) closed under the request: the controller reset
// or stopped.
enum class Status {
  Ok = 0, NoLink = 1, Usage = 2, Timeout = 3, Refused = 4, BadReply = 5, NotFound = 6, Busy = 7,
  Saving = 8, Gone = 9
};
const char* StatusText(Status s);
// Why the runtime refused an on-line change, and what to do, for its return code
// (empty for a code it does not give).
std::string ChangeRefusal(uint16_t code);

uint16_t Crc16(const uint8_t* p, size_t n);
uint32_t Crc32Step(uint32_t crc, const uint8_t* p, size_t n);
// A frame: "T5", length, kind, data (serial: the CRC, high byte first).
Bytes Frame(uint8_t kind, const Bytes& data, bool serial);

// One variable of the application's map.
struct Var {
  uint16_t item = 0;
  uint16_t type = 0;   // IEC type code (1 BOOL, 2 DINT, 3 REAL, 4 TIME, 5 STRING, 10 SINT, 11 INT, ...)
  uint16_t index = 0;
  uint16_t maxLen = 0; // STRING
  std::string name;
};
// The read-objects kind of a type code (9 8-bit ... 14 string), 0 for none.
int ReadKind(uint16_t type);
const char* TypeName(uint16_t type);
// A value of the type as the runtime sends it (big-endian; a string as its length and
// characters) to text; false when the bytes are too few or the type has no value.
bool ValueText(uint16_t type, const uint8_t* bytes, size_t n, std::string* text);

class Client {
 public:
  ~Client();
  // Each open marks the simulated board the link leads to (proglink::WatchBoardResets):
  // Gone then names its watchdog's reset in place of "the controller reset or stopped".
  // Connects within the time-out (SetTimeoutMs first).
  bool OpenTcp(const std::string& host, uint16_t port, std::string* error);
  // Opens the port and holds it for this run, waiting up to waitMs for another tool that
  // uses it; *busy says that the wait ran out.
  bool OpenSerial(const std::string& path, int waitMs, std::string* error, bool* busy);
  void SetTimeoutMs(int ms) { timeoutMs_ = ms; }
  // Told once when an answer that follows a save is late: the wait goes on, up to
  // waitMs more.
  void SetSavingNote(std::function<void(int waitMs)> note) { savingNote_ = std::move(note); }
  // The wait before the note and after it: past the controller's save bound (60 s),
  // after which its watchdog resets it and the link closes.
  static constexpr int kSaveNoteMs = 5000, kSaveWaitMs = 90000;

  // Sends one frame and reads the answer's kind and data; `saves`: the controller
  // answers it once a save is over (a download's end, a start, a stop, a change).
  // Once the link has answered in this run, a silence is the controller saving: every
  // request then waits as those do (none is asked again, so no late answer meets
  // another request).
  Status Exchange(uint8_t kind, const Bytes& data, uint8_t* answerKind, Bytes* answer, bool saves = false);
  // The runtime answered in this run.
  bool heard() const { return heard_; }
  bool serial() const { return serial_; }
  // Bytes as they are (no frame).
  bool SendRaw(const Bytes& bytes);
  // Requests answered by a return code (load, start, stop, hot start, change).
  Status Rc(uint8_t kind, const Bytes& data, uint16_t* rc);
  // A request of the VM request server: code 1-8; its status and answer data.
  Status Vm(uint8_t code, const Bytes& data, uint8_t* status, Bytes* out);
  // A file-transfer sub-command: its status and data.
  Status File(uint8_t sub, const Bytes& data, uint16_t* status, Bytes* out);

  Status Download(const Bytes& image, bool change, uint16_t* rc);
  Status Start(bool retains, bool paused, uint16_t* rc);
  Status Stop(uint16_t* rc);
  Status HotStart(bool paused, uint16_t* rc);
  Status Change(uint16_t* rc);
  // Every described variable with a symbol.
  Status Variables(std::vector<Var>* vars);
  Status Find(const std::string& name, Var* v);
  // The value as text (with an "F" mark when the variable is forced).
  Status Read(const Var& v, std::string* text, bool* locked);
  // Queues the store (and lock or unlock) for the next cycle.
  Status Write(const Var& v, const std::string& value, int lock);  // lock: 1 force, -1 release, 0 keep
  // A refused put or rm gives the controller's status in `why` (11-14: a file the
  // services do not write, 15: a name the card's volume does not take; FileRefusalText).
  Status PutFile(const std::string& remote, const Bytes& data, uint32_t* crc, uint16_t* why = nullptr);
  // Reads to the size the file's opening announced, or to its first chunk shorter than
  // the runtime's 800 bytes (its end), by the time-out and the line time of that size.
  Status GetFile(const std::string& remote, Bytes* data, bool* crcOk);
  Status DeleteFile(const std::string& remote, uint16_t* why = nullptr);

 private:
  bool ReadExact(uint8_t* p, size_t n, toolwait::Deadline& due);
  // The answer's first byte is there, or the link closed; false when the save's wait ran out.
  bool AwaitSaved();
  Status Lapsed() const { return gone_ ? Status::Gone : Status::Timeout; }
  int fd_ = -1;
  bool serial_ = false;
  bool gone_ = false, noted_ = false, heard_ = false;
  int timeoutMs_ = 3000;
  std::function<void(int)> savingNote_;
};

// One event of the event server.
struct Event {
  uint8_t cls = 0, code = 0, client = 0;
  uint32_t date = 0, time = 0;
  Bytes data;
};
// A client of the event server (TCP 9000): frames of events, each acknowledged.
class EventClient {
 public:
  ~EventClient();
  // Connects within timeoutMs.
  bool Open(const std::string& host, uint16_t port, std::string* error, int timeoutMs = 3000);
  // The next frame's events; Timeout when none came in time, Gone when the server
  // closed the connection (the controller reset or stopped).
  Status Next(std::vector<Event>* events, int timeoutMs);
  // The acknowledgement of the frame read last: subscription mask and key.
  bool Ack(uint8_t mask, uint32_t key = 0);
  // Splits a frame ("T5", length, 18, count, events); false when it is not one.
  static bool Parse(const Bytes& frame, std::vector<Event>* events);

 private:
  int fd_ = -1;
};

// One discovery probe on UDP: the answer text ("disc:1100,9000,T5"), empty on time-out.
std::string Discover(const std::string& host, uint16_t port, int timeoutMs);

}  // namespace ieclink
