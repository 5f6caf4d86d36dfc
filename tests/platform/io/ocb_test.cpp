// The option board's default programming port.
#include <gtest/gtest.h>

#include "core/command.h"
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

}  // namespace
