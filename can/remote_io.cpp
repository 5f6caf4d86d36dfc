/*
 * Sets up and steps the remote I/O scanners of each port that runs the own network.
 */
#include "can/scan.h"
#include "core/command.h"
#include "core/plc.h"

void CanRemoteIo_Setup(const u8* ioConfig) {
  if (NetCfg_RunsOwnNetwork(0)) {
    InitQuibScanner();
    Sr_ZelanInit();
    Vexio_ZelanInit(ioConfig);
  }
  if (NetCfg_RunsOwnNetwork(1)) {
    InitQuibScanner2();
    Sr2_ZelanInit();
  }
}

void CanRemoteIo_Pass() {
  // No scanner steps while a download runs.
  if (NetCfg_RunsOwnNetwork(0) && !Cmd_Downloading) {
    QuibScanner();
    // Read again because a download begun during QuibScanner has to hold back the other two
    // scanners.
    if (!Cmd_Downloading) {
      Vexio_ZelanIo();
      Sr_ZelanIo();
    }
  }
  if (NetCfg_RunsOwnNetwork(1) && !Cmd_Downloading) {
    QuibScanner2();
    Sr2_ZelanIo();
  }
}
