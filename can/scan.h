// The own CAN network, the port-2 protocols and the remote I/O scanners as the PLC scan drives them.
#pragma once
#include "core/types.h"

// CAN port set-up record handed to the network layer.
struct NetSetup {
  u32* counter;  // the free-running counter
  u16 hundred;   // 100
  u8 baud;
  u8 two;        // 2
  u8 third;      // 3 for port 1, 0 for port 2
  u16 protocol;
  u8 nodeId;
  u8 nodeCount;
  u8 option;
};

void Net_Init(const NetSetup* setup);
void Net2_Init(const NetSetup* setup);
void Net_RxHandler();
void Net2_RxHandler();
u32 Net_SendPackets(u32 n);  // packets sent
void Net_Restart();
void Net_ClearStats();
void CANOpen2Init(const NetSetup* setup);
void CANOpen2RxMsg();
void CANOpen2TxMsg();
void DeviceNet2Init(const NetSetup* setup);
void DeviceNet2RxMsg();
void DeviceNet2TxMsg();
void J1939_2Init(const NetSetup* setup);
void J1939_2Rx();
void J1939_2Tx();
int QuibScanner();
int QuibScanner2();
void Sr_ZelanIo();
void Sr2_ZelanIo();
void Vexio_ZelanIo();
int InitQuibScanner();
int InitQuibScanner2();
void Sr_ZelanInit();
void Sr2_ZelanInit();
void Vexio_ZelanInit(const u8* config);
// The remote I/O scanners of the CAN ports that run the own network, as the scan
// drives them: set up from the I/O configuration at a start, a step each pass.
void CanRemoteIo_Setup(const u8* ioConfig);
void CanRemoteIo_Pass();
