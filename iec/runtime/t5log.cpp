// Runtime log writer and the clock's texts.
#include "iec/runtime/t5log.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "iec/runtime/t5file.h"
#include "iec/runtime/t5rtclk.h"
#include "platform/rtclock.h"
#include "core/workersig.h"

namespace {

// Slots in the queue and bytes per slot, the closing zero included, so a line keeps at most 79
// characters.
constexpr u32 kLines = 16, kWidth = 80;
constexpr long kRotateAt = 65455;

// The mutex guards `count` and `lines`, which callers fill and the writer thread empties;
// `options` and the names are set before the thread starts.
struct Log {
  bool open = false;
  u32 options = 0;
  u16 count = 0;
  char lines[kLines][kWidth] = {};
  FILE* file = nullptr;
  std::mutex mutex;
  std::thread thread;
  // 1 keeps the thread running, 2 asks it to stop, 0 says it has ended.
  std::atomic<u16> control{0};
  std::string name, old;
};
Log g_log;

void WriteQueued() {
  std::lock_guard<std::mutex> lock(g_log.mutex);
  for (u16 i = 0; i < g_log.count; ++i) {
    if (g_log.file) {
      // The size is checked before each line, so the line that crosses the limit still goes to the
      // old file and the next one starts a new file.
      if (std::ftell(g_log.file) > kRotateAt) {
        std::fclose(g_log.file);
        std::remove(g_log.old.c_str());
        std::rename(g_log.name.c_str(), g_log.old.c_str());
        g_log.file = std::fopen(g_log.name.c_str(), "ae");
      }
      if (g_log.file) {
        std::fprintf(g_log.file, "%s\n", g_log.lines[i]);
        std::fflush(g_log.file);
      }
    }
    if (g_log.options & T5LOG_SYSLOG) syslog(LOG_INFO, "%s", g_log.lines[i]);
  }
  g_log.count = 0;
}

void Thread() {
  while (g_log.control.load() == 1) {
    // Fifty naps of 10 ms make the period; testing `control` between them lets T5LOG_Close wait
    // about 10 ms instead of half a second.
    for (int i = 0; i < 50 && g_log.control.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This also runs after a stop request, so lines queued just before closing are still written.
    WriteQueued();
  }
  g_log.control.store(0);
}

void Queue(u32 level, const char* text) {
  static const char* tags[] = {"", "T5ERROR", "T5WARNING", "T5TRACE"};
  char date[16], time[16];
  T5RtClk_GetString(0, date);
  T5RtClk_GetString(1, time);
  char line[kWidth];
  std::snprintf(line, sizeof line, "%s %s,%u : [%s] %s", date, time, T5RtClk_GetCurTimeStamp() % 1000, tags[level],
                text ? text : "");
  std::lock_guard<std::mutex> lock(g_log.mutex);
  // A full queue drops the new line rather than make the caller wait for the next write.
  if (g_log.count < kLines) std::memcpy(g_log.lines[g_log.count++], line, kWidth);
}

}  // namespace

u32 T5LOG_Open(u32 options) {
  if (g_log.open) return 1;
  g_log.options = options;
  g_log.count = 0;
  if (options & T5LOG_FILE) {
    g_log.name = T5File_HostPath("t5.log");
    g_log.old = T5File_HostPath("t5.old.log");
    g_log.file = std::fopen(g_log.name.c_str(), "ae");
  }
  if (options & T5LOG_SYSLOG) openlog("T5LOG", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL7);
  // This must come before the thread starts, or its loop would see 0 and end at once.
  g_log.control.store(1);
  {
    WorkerSignals mask;
    g_log.thread = std::thread(Thread);
  }
  g_log.open = true;
  return 1;
}

void T5LOG_Close() {
  if (!g_log.open) return;
  g_log.control.store(2);
  // The thread's last pass still uses the file and the system log, so both are closed only after
  // the join.
  if (g_log.thread.joinable()) g_log.thread.join();
  if (g_log.options & T5LOG_SYSLOG) closelog();
  if (g_log.file) std::fclose(g_log.file);
  g_log.file = nullptr;
  g_log.open = false;
}

void T5LOG_Trace(const char* text) {
  if (g_log.open && (g_log.options & T5LOG_TRACES)) Queue(3, text);
}
void T5LOG_Warn(const char* text) {
  // Warnings are enabled by the traces option, not by the errors one.
  if (g_log.open && (g_log.options & T5LOG_TRACES)) Queue(2, text);
}
void T5LOG_Err(const char* text) {
  if (g_log.open && (g_log.options & T5LOG_ERRORS)) Queue(1, text);
}

