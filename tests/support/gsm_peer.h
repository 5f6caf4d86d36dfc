// For tests of the GSM/GPRS modem's users: the downloaded configuration, and the
// simulated Enfora modem on the host end of a serial port.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/wait_until.h"

#include "core/nvram.h"
#include "core/types.h"
#include "datalog/gsm.h"

// The block as the programming tool stores it, with its signature and header.
inline void LoadGsmConfig(const GsmConfig& c) {
  std::memset(sms_table_bl, 0, SMS_BL_SIZE);
  u8* p = sms_table_bl + BLK_HDR;
  const u32 len = GSM_CONFIG_AT + sizeof c;
  LE_Put32(p, len);
  LE_Put32(p + 4, GSM_SIGNATURE);
  std::memcpy(p + GSM_CONFIG_AT, &c, sizeof c);
  Blk_SetHeader(sms_table_bl, 1, len);
}

// sim/fake_enfora.py, ended with the test.
struct FakeEnfora {
  pid_t pid = -1;
  ~FakeEnfora() { Stop(); }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  // Starts it on `hostPort`, logging the commands it gets to `log`; true once it
  // listens (it opens its log when its end of the port is set up: what is sent
  // before that is flushed away).
  bool Start(const std::string& sourceDir, const std::string& hostPort, const std::string& log,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", sourceDir + "/sim/fake_enfora.py", hostPort, "--log", log};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    return WaitUntil([&] { return std::filesystem::exists(log); });
  }
};
