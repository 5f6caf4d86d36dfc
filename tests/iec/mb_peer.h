// Modbus peers for the runtime's Modbus tests: pymodbus servers started and
// killed by the test on loopback (on ports from support/free_port.h).
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "comm/peers.h"
#include "core/types.h"
#include "support/free_port.h"

inline const char* const kMbPython = "/usr/bin/python3";

inline bool HavePymodbus() {
  return HavePeer(kMbPython) && ::system("/usr/bin/python3 -c 'import pymodbus.server' 2>/dev/null") == 0;
}

// A python program run until the test kills it (its standard error dropped).
struct PyProcess {
  pid_t pid = -1;
  explicit PyProcess(const std::string& script) {
    std::vector<std::string> argv = {kMbPython, "-c", script};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid, kMbPython, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  PyProcess(const PyProcess&) = delete;
  PyProcess& operator=(const PyProcess&) = delete;
  ~PyProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A pymodbus server of unit 7 whose holding registers 0.. hold 11, 22, 33, 44:
// "tcp" or "udp" on a loopback port, or "rtu" on a serial device path.
inline std::string PyServerScript(const std::string& kind, const std::string& where) {
  std::string s = R"(
import logging, sys
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartTcpServer, StartUdpServer, StartSerialServer
from pymodbus.framer.rtu_framer import ModbusRtuFramer
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [11, 22, 33, 44] + [0] * 100), zero_mode=True)
ctx = ModbusServerContext(slaves={7: store}, single=False)
)";
  if (kind == "tcp") s += "StartTcpServer(context=ctx, address=('127.0.0.1', " + where + "), allow_reuse_address=True)\n";
  else if (kind == "udp") s += "StartUdpServer(context=ctx, address=('127.0.0.1', " + where + "))\n";
  else s += "StartSerialServer(context=ctx, framer=ModbusRtuFramer, port='" + where + "', baudrate=19200)\n";
  return s;
}

struct PyServer : PyProcess {
  PyServer(bool udp, u16 port) : PyProcess(PyServerScript(udp ? "udp" : "tcp", std::to_string(port))) {}
};
