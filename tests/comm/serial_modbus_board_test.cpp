// The Modbus slave on the simulated board's serial port 1 ("/dev/ttySP3"),
// through the board's own serial driver and its frame-silence timer, against
// mbpoll on the port's host end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/serial/modbus.h"
#include "core/plc_regs.h"
#include "peers.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/sci.h"
#include "platform/timers.h"
#include "sim/serial.h"
#include "support/temp_root.h"

namespace {

TEST(SerialModbusBoard, MbpollReadsRegistersOnPortOne) {
  if (!HavePeer("/usr/bin/mbpoll")) GTEST_SKIP() << "mbpoll is not installed";
  TempRoot root;
  FPGA_ResetTickBase();
  std::memset(plc_reg, 0, sizeof plc_reg);
  Board_Init();
  RCT_Init();
  Dpr_Init();
  ASSERT_EQ(SCI0_Init(1), 1);
  const SerialOpenMode rtu{6, 0, 3, 0, 0, 0x03};  // 19200 8N1, Modbus RTU
  ASSERT_EQ(Vcomm_Drv[1].Open(1, &rtu), 1);
  for (u32 k = 1; k <= 125; ++k) LE_Put16(&plc_reg[(ADDR_R - 1024) / 8 + 2 * (k - 1)], static_cast<u16>(k));
  u16 control = 0, status = 0;
  ModbusParams p{};
  p.own = 1;
  p.control = &control;
  p.status = &status;
  ModbusInit(1, &p);
  std::string out;
  const int rc = RunPeer({"/usr/bin/mbpoll", "-m", "rtu", "-0", "-t", "4", "-r", "3000", "-c", "125", "-a", "1",
                          "-1", "-b", "19200", "-P", "none", "-o", "2", Sim_SerialHostPath("/dev/ttySP3")},
                         [] { ModbusExecute(1); }, &out, 60000);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[3000]: \t1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[3124]: \t125\n"), std::string::npos) << out;
  EXPECT_EQ(mb_pcb[1].st.slaveMsg, 1u);
  mb_pcb[1] = ModbusPortBlock{};
}

}  // namespace
