// Video playback thread: starts the media player from an argument vector (never
// a shell line), talks to it by writing the FIFO directly, reaps it when it ends.
#include "graphics/avplayer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "core/cmdrun.h"
#include "core/command.h"
#include "core/workersig.h"
#include "graphics/audio.h"
#include "graphics/media.h"
#include "platform/rootpath.h"
#ifdef CONTROLLER_HOST
// Runs video through a separate player process. The thread from VideoPlayStreamInit calls
// VideoPass about every 100 ms, which compares the command bits in the shared control record with
// g_applied and starts, pauses or ends the player where they differ. VideoStart builds the
// arguments and spawns the process; later orders go as text lines through the FIFO. Whether
// something has the FIFO open for reading is the sign that the player lives. VideoStop only raises
// StopTheVideo, and the next pass does the work.
bool SimPlayer_Start(const std::vector<std::string>& argv);
#endif

u8 StopTheVideo = 0;
u8 VideoPlaying = 0;

namespace {

constexpr char kFifo[] = "/dev/shm/mplayercnt";
VidpsControl vidps_Cntrl{0, 30, 1, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, kFifo};
// Command bits already acted on. A bit that differs from the control record's command is a request
// still to be carried out.
u32 g_applied = 0;
pid_t g_player = -1;
std::vector<std::string> g_lastCommand;

// A reader is on the FIFO: the player runs and listens.
bool ReaderThere() {
  // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it; without the
  // flag the thread would hang here until a reader came.
  const int fd = ::open(Root_Path(kFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool SendCommand(const char* text) {
  const int fd = ::open(Root_Path(kFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t n = std::strlen(text);
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

// Collects a finished player so that it leaves no zombie.
void Reap(bool wait) {
  if (g_player <= 0) return;
  // With WNOHANG, 0 means the child still runs, so its pid is kept. A collected child and an error
  // both forget it.
  if (::waitpid(g_player, nullptr, wait ? 0 : WNOHANG) != 0) g_player = -1;
}

template <typename Pred>
bool WaitFor(Pred done, int tries, useconds_t pause) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    ::usleep(pause);
  }
  return done();
}

void* VideoPlayback(void*) {
  for (;;) {
    VideoPass();
    ::usleep(100000);
  }
}

// Path of a stored name on the removable volume; empty when it is unusable.
std::string FilePath(const char* name) {
  // Volume 0 is the default and only a B: prefix selects volume 1: "b:\clips\a.avi" becomes
  // "/mnt/USB1/clips/a.avi". Other drive letters are dropped.
  std::string prefix = "/mnt/USB0/";
  const char* s = name;
  for (int i = 0; i < 49 && *s && static_cast<u8>(*s) < 33; ++i) ++s;
  if (s[0] && s[1] == ':') {
    if (s[0] == 'B' || s[0] == 'b') prefix = "/mnt/USB1/";
    s += 2;
  }
  if (*s == '/' || *s == '\\') ++s;
  std::string n;
  for (int i = 0; i < 200 && s[i]; ++i) {
    // Two spaces in a row end the name, which cuts off padding, while a single space inside a name
    // is kept.
    if (s[i] == ' ' && s[i + 1] == ' ') break;
    n.push_back(s[i] == '\\' ? '/' : s[i]);
  }
  return prefix + n;
}

}  // namespace

VidpsControl* VidpsConfig() { return &vidps_Cntrl; }

void VideoPlayStreamInit() {
  WorkerSignals mask;
  StopTheVideo = 0;
  pthread_t th;
  if (pthread_create(&th, nullptr, VideoPlayback, nullptr) == 0) pthread_detach(th);
}

void VideoStop() {
  if (vidps_Cntrl.state & 2) StopTheVideo = 1;
}

const std::vector<std::string>& VideoLastCommand() { return g_lastCommand; }

void VideoStart() {
  VidpsControl& v = vidps_Cntrl;
  // Each way out of this function has to call AudioShutOFF(0), or sound stays off.
  AudioShutOFF(1);
  g_lastCommand.clear();
  const long fps = (v.frameRate >= 1 && v.frameRate <= 30) ? v.frameRate : 30;
  std::vector<std::string> a = {"/mnt/cfg/mplayer", "-slave", "-input", std::string("file=") + kFifo,
                                "-really-quiet", "-geometry", std::to_string(v.x) + ":" + std::to_string(v.y),
                                "-fps", std::to_string(fps)};
  if (v.source == 2) {
    if (v.camera < 1 || v.camera > 4) {
      v.report |= 0x10;
      AudioShutOFF(0);
      return;
    }
    a.insert(a.end(), {"tv://1", "-tv",
                       "driver=v4l2:device=/dev/video" + std::to_string(v.camera - 1) + ":width=" +
                           std::to_string(v.width) + ":height=" + std::to_string(v.height),
                       "-nosound"});
  } else {
    a.insert(a.end(), {"-vf", std::string(v.command & 0x40 ? "scale=" : "crop=") + std::to_string(v.width) + ":" +
                                  std::to_string(v.height),
                       "-nosound", "-ni"});
    const char* name = v.fileName;
    // A length of 513 means no terminator was found within 512 characters; such a name is refused
    // below.
    const size_t len = name ? strnlen(name, 513) : 0;
    const std::string path = len ? FilePath(name) : "";
    const int fd = (len == 0 || len > 512 || name[len - 4] != '.') ? -1
                                                                    : ::open(Root_Path(path).c_str(), O_RDONLY | O_CLOEXEC);
    // The open only proves that the file can be read; the player gets the path and opens it
    // itself.
    if (fd < 0) {
      v.report |= 0x20;
      AudioShutOFF(0);
      return;
    }
    ::close(fd);
    a.push_back(path);
    v.report &= static_cast<u16>(~0x20u);
  }
  v.state |= 2;
  g_lastCommand = a;
  int in = -1;
  g_player = CmdRunner_SpawnPiped(a, &in);
  if (in >= 0) ::close(in);
#ifdef CONTROLLER_HOST
  // The simulated board runs its simulated player for the command.
  if (g_player < 0) SimPlayer_Start(a);
#endif
  AudioShutOFF(0);
}

void VideoSendStop() {
  VidpsControl& v = vidps_Cntrl;
  if (ReaderThere() && VideoPlaying) {
    SendCommand("quit\n");
    WaitFor([] { return !ReaderThere(); }, 5000, 100);
    VideoPlaying = 0;
  }
  Reap(false);
  v.report &= static_cast<u16>(~0x20u);
  StopTheVideo = 0;
  // Withdraws the play request, so the next pass doesn't start the same video again. Bit 0 of the
  // state is left alone, so a new request can be accepted.
  v.command = 0;
  v.state = (v.state & ~2u) | 8u;
}

void VideoPass() {
  VidpsControl& v = vidps_Cntrl;
  ::mkfifo(Root_Path(kFifo).c_str(), 0777);
  Reap(false);
  if (StopTheVideo || Cmd_Downloading) {
    if (g_applied) {
      VideoSendStop();
      g_applied = 0;
    }
    return;
  }
  const u32 req = v.command;
  // The XOR leaves a 1 only where request and applied state differ, so an unchanged play bit does
  // nothing.
  if ((req ^ g_applied) & 1) {
    if ((req & 1) && (v.state & 3) == 1 && !VideoPlaying) {
      g_applied |= 1;
      v.busy = 1;
      VideoStart();
      // Waits up to about 5 s (500 x 10 ms) for the player to open the FIFO. If it never does, the
      // applied play bit stays set, so there is no new try until the request is withdrawn.
      if (WaitFor(ReaderThere, 500, 10000)) {
        v.report |= 1;
        VideoPlaying = 1;
      }
      v.busy = 0;
    } else if (!(req & 1) && (g_applied & 1)) {
      if (v.state & 2) {
        v.busy = 1;
        VideoSendStop();
        WaitFor([] { return !ReaderThere(); }, 500, 10000);
        v.busy = 0;
      }
      g_applied &= ~1u;
      v.report &= static_cast<u16>(~0xF1u);
    }
  }
  // The player's pause order is a toggle, so one is sent per change of the bit, not one per pass.
  if ((req ^ g_applied) & 2) {
    g_applied ^= 2;
    v.report ^= 2;
    v.busy = 1;
    if (ReaderThere()) SendCommand("pause\n");
    v.busy = 0;
  }
  // The player went away by itself, for instance at the end of the file. Clearing the command too
  // keeps the video from starting over.
  if ((v.report & 1) && (g_applied & 1) && !ReaderThere()) {
    v.report &= static_cast<u16>(~0x21u);
    v.state = (v.state & ~2u) | 8u;
    g_applied = 0;
    v.command = 0;
    VideoPlaying = 0;
    Reap(false);
  }
}
