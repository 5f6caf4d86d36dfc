// The option board's default programming port.
#include <gtest/gtest.h>

#include "comm/serial/talk.h"
#include "core/command.h"
#include "platform/sci.h"
#include "platform/ioapi.h"
#include "platform/ocb.h"

namespace {

TEST(OptionBoardPort, TheMenuOptionChoosesTheNibbleAndTheProgrammingPort) {
  const struct {
    u16 board, option;
    u8 nibble;
    u32 port;
  } cases[] = {
      {0x700F, 2, 0x20, 2},  // modem board under set-up
      {0x720F, 2, 0x00, 0},  // option 2 needs the modem board
      {0x720F, 3, 0x30, 2},  // Ethernet module
      {0x700F, 3, 0x00, 0},
      {0xAF0F, 7, 0x70, 2},  // programming over the modem
      {0x255, 11, 0x70, 2},
      {0x720F, 13, 0x70, 2},
      {0x720F, 1, 0x10, 2},
      {0x720F, 0, 0x00, 0},
  };
  for (const auto& c : cases) {
    OCB_Reset();
    IoIdentity[1] = c.board;
    OCB_DfltPortChange(c.option);
    EXPECT_EQ(OCB_Nibble(), c.nibble) << std::hex << c.board << " " << c.option;
    EXPECT_EQ(ProgrammingPort, c.port) << std::hex << c.board << " " << c.option;
  }
  OCB_Reset();
  IoIdentity[1] = 255;
  ProgrammingPort = 0;
}

SerialOpenMode g_mode{};

// The chosen port is asked of the user serial I/O, not kept from it: the link
// request, a driver and the logic still get it; a port a driver holds stays held.
TEST(OptionBoardPort, TheChosenPortIsNotKeptFromTheUserSerialIo) {
  const SerialDriver saved = Vcomm_Drv[0];
  SerialDriver d{};
  g_mode = SerialOpenMode{5, 0, 3, 0, 0, 1};
  d.mode = &g_mode;
  Vcomm_Drv[0] = d;
  OCB_Reset();
  IoIdentity[1] = 255;
  Talk_Release(0);
  OCB_DfltPortChange(0);
  EXPECT_EQ(ProgrammingPort, 0u);
  EXPECT_EQ(Talk_Override(0), 1);  // it was free
  OCB_DfltPortChange(0);            // held now (as a driver holds it)
  EXPECT_EQ(Talk_Override(0), 0);  // still held
  Talk_Release(0);
  Vcomm_Drv[0] = saved;
  OCB_Reset();
}

}  // namespace
