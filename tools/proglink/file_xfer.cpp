/*
 * Moves files between this machine and the controller's volumes, and lists, renames and removes
 * them there. A text command goes out through FxpCommand and comes back as a result code, with a
 * 32-bit value in the longer replies. The code decides what follows: after stor, Put sends data
 * frames closed by an empty one; after retr or list, Drain asks for frames until an empty one
 * comes. FileMain maps the command line onto these steps and turns a link status or an unexpected
 * result code into a message and an exit code.
 */
#include "tools/proglink/file_xfer.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/common/kept_file.h"

namespace proglink {

namespace {

constexpr size_t kPiece = 1000;      // data bytes per frame to the controller

// Reads data frames until the empty one.
Status Drain(Link& link, Bytes* out) {
  // A failure midway leaves the pieces read so far in *out, so the status tells whether they are
  // the whole.
  out->clear();
  for (;;) {
    Bytes part;
    const Status s = link.Query(30, {}, &part);
    if (s != Status::Ok) return s;
    if (part.empty()) return Status::Ok;
    out->insert(out->end(), part.begin(), part.end());
  }
}

// A faster reply size when the controller agrees; the transfer works without it.
void Widen(Link& link) { (void)link.Negotiate(1024); }

}  // namespace

Status FxpCommand(Link& link, const std::string& text, FxpReply* reply) {
  // Its frame (code, length, node, the text and its end, check) must fit what the
  // transport carries whole: cut, it would never be answered.
  if (link.maxFrame() && text.size() + 5 > link.maxFrame()) return Status::Usage;
  Bytes args(text.begin(), text.end());
  args.push_back(0);
  Bytes r;
  const Status s = link.Query(28, args, &r);
  if (s != Status::Ok) return s;
  // A reply is 2 bytes of result, or 6 with a value, low byte first: 6B 02 00 10 00 00 is result
  // 619 and value 4096.
  if (r.size() != 2 && r.size() != 6) return Status::BadReply;
  reply->result = static_cast<uint16_t>(r[0] | (r[1] << 8));
  reply->hasValue = r.size() == 6;
  // The top byte is made unsigned before its shift, because 0x80 and above at bit 24 would not fit
  // a signed int.
  reply->value = reply->hasValue ? (r[2] | (r[3] << 8) | (r[4] << 16) | (static_cast<uint32_t>(r[5]) << 24)) : 0;
  return Status::Ok;
}

namespace {

// Returns Refused before any data is sent when the answer to stor is not 150. A later failure
// comes back as the link's status, with rep still holding the 150.
Status Put(Link& link, const Bytes& data, const std::string& remote, FxpReply* rep) {
  Status s = FxpCommand(link, "stor \"" + remote + "\"", rep);
  if (s != Status::Ok) return s;
  if (rep->result != 150) return Status::Refused;
  // A frame is its code, length, node, the data and its check byte: each fits what the
  // transport carries whole.
  const size_t piece = link.maxFrame() > 4 ? std::min(kPiece, link.maxFrame() - 4) : kPiece;
  // With a frame limit of 260 a piece is 256, so 600 bytes go as 256, 256 and 88. No piece here is
  // empty, as an empty frame ends the file; an empty file sends that closing frame alone.
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    s = link.Command(29, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n)));
    if (s != Status::Ok) return s;
  }
  // The last, empty frame is answered once the file is closed and synced.
  return link.SavingCommand(29, {});
}

}  // namespace

Status FxpPut(Link& link, const Bytes& data, const std::string& remote, uint16_t* result) {
  FxpReply rep;
  const Status s = Put(link, data, remote, &rep);
  *result = rep.result;
  return s;
}

Status FxpGet(Link& link, const std::string& remote, Bytes* out, uint16_t* result) {
  Widen(link);
  FxpReply rep;
  const Status s = FxpCommand(link, "retr \"" + remote + "\"", &rep);
  *result = rep.result;
  if (s != Status::Ok) return s;
  if (rep.result != 619) return Status::Refused;
  const Status d = Drain(link, out);
  // The value that came with 619 is taken as the file's size, so bytes lost or doubled on the way
  // show up although each exchange was Ok.
  if (d == Status::Ok && out->size() != rep.value) return Status::Mismatch;
  return d;
}

Status FxpList(Link& link, const std::string& remote, std::string* out, uint16_t* result) {
  Widen(link);
  FxpReply rep;
  const Status s = FxpCommand(link, remote.empty() ? "list" : "list \"" + remote + "\"", &rep);
  *result = rep.result;
  if (s != Status::Ok) return s;
  if (rep.result != 619) return Status::Refused;
  Bytes b;
  const Status d = Drain(link, &b);
  out->assign(b.begin(), b.end());
  return d;
}

// The exit code of a local file that cannot be read or written (as the other commands).
constexpr int kExitLocalFile = 8;

namespace {

// What a refused file command's result code means, for the line that reports it.
std::string FileResultText(uint16_t result, uint32_t value) {
  // The value narrows down a 553; when KeptFileText has nothing for it, the switch finds no case
  // and the message ends without an explanation.
  if (result == 553 && KeptFileText(value)) return std::string(": ") + KeptFileText(value);
  switch (result) {
    case 450: return ": it is a folder, not a file";
    case 452: return ": the volume is full";
    case 501:
      return ": the name or path is not one the volume takes (A: SD card, B: USB stick, Z: flash; on a card no "
             "* ? : < > \" | or control character in a name, no blank or dot at its end, at most 255 characters)";
    case 550:
      return ": no such file or folder; right after a start or a card's insertion its volume may not be "
             "mounted yet: try again in a few seconds";
    case 611: return ": the volume is not ready (no card or stick, not mounted yet, or it failed a write)";
    case 614: return ": a file or folder of that name is there already";
    case 616: return ": the current folder was gone; it is the volume's root again: try again";
    case 617: return ": the folder is not empty";
    default: return "";
  }
}

}  // namespace

int FileMain(Link& link, const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "" : args[0];
  const size_t n = args.size();
  uint16_t result = 0;
  uint32_t value = 0;
  Status s = Status::Usage;
  // Works on s, result and value by reference, so a branch sets what it knows before calling; what
  // it leaves alone stays 0.
  auto fail = [&](const char* what) {
    if (s == Status::Usage && link.maxFrame()) {
      std::fprintf(stderr,
                   "proglink: file %s: the names are too long for one message over TCP (%zu characters at most with "
                   "the command word and the quotes): use shorter names or the USB port\n",
                   what, link.maxFrame() - 5);
      return static_cast<int>(Status::Usage);
    }
    // A reply that came whole but with a result other than the command's success is a refusal.
    const Status said = s == Status::Ok ? Status::Refused : s;
    std::fprintf(stderr, "proglink: file %s: %s (result %u)%s\n", what, StatusText(said), result,
                 FileResultText(result, value).c_str());
    return static_cast<int>(said);
  };
  if (sub == "put" && n == 3) {
    std::ifstream in(args[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "proglink: file put: cannot read %s\n", args[1].c_str());
      return kExitLocalFile;
    }
    const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FxpReply rep;
    // Put rather than FxpPut, because the message needs the reply's value as well as its result.
    s = Put(link, data, args[2], &rep);
    result = rep.result;
    value = rep.value;
    // The general text for 550 speaks of a missing file, but the file a put names need not exist
    // yet; what is missing here is its folder.
    if (s != Status::Ok && result == 550) {
      std::fprintf(stderr,
                   "proglink: file put: %s (result 550): the folder %s names is not on the volume (proglink file "
                   "mkdir makes it); right after a start or a card's insertion the volume may not be mounted yet\n",
                   StatusText(s), args[2].c_str());
      return static_cast<int>(s);
    }
    if (s != Status::Ok) return fail("put");
    std::printf("sent %zu bytes\n", data.size());
    return 0;
  }
  if (sub == "get" && n == 3) {
    Bytes data;
    s = FxpGet(link, args[1], &data, &result);
    if (s != Status::Ok) return fail("get");
    // Opened only once the data has come whole, so a failed transfer leaves an existing local file
    // as it was.
    std::ofstream out(args[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // The flush brings a write failure out now, and a file that could not be opened fails this
    // test too.
    if (!out.flush()) {
      std::fprintf(stderr, "proglink: file get: cannot write %s\n", args[2].c_str());
      return kExitLocalFile;
    }
    std::printf("received %zu bytes\n", data.size());
    return 0;
  }
  if (sub == "ls" && (n == 1 || n == 2)) {
    std::string text;
    s = FxpList(link, n == 2 ? args[1] : "", &text, &result);
    if (s != Status::Ok) return fail("ls");
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  // One row for each command that is a single exchange: the word typed, the controller's word, the
  // argument count including the subcommand itself, and the one result code that means success. A
  // wrong count matches no row and ends at the usage text.
  struct Simple {
    const char* sub;
    const char* cmd;
    size_t args;
    uint16_t ok;
  };
  static const Simple simple[] = {
      {"mkdir", "mkd", 2, 257}, {"rm", "dele", 2, 250}, {"rmdir", "rmd", 2, 250}, {"mv", "rnfr", 3, 200}};
  for (const Simple& c : simple) {
    if (sub != c.sub || n != c.args) continue;
    std::string text = std::string(c.cmd) + " \"" + args[1] + "\"";
    // A rename is one command with both names: mv a b sends rnfr "a" "b" and expects 200.
    if (n == 3) text += " \"" + args[2] + "\"";
    FxpReply rep;
    s = FxpCommand(link, text, &rep);
    result = rep.result;
    value = rep.value;
    if (s != Status::Ok || rep.result != c.ok) return fail(c.sub);
    return 0;
  }
  std::fputs("usage: proglink ... file put LOCAL REMOTE | get REMOTE LOCAL | ls [REMOTE] | mkdir REMOTE |\n"
             "                        rm REMOTE | rmdir REMOTE | mv FROM TO\n",
             stderr);
  return static_cast<int>(Status::Usage);
}

}  // namespace proglink
