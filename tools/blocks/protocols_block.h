// The Protocols block (item 20: protocol drivers, their ports, devices and scan
// lists; layout in comm/serial/drv_kit.h) as readable text and back.
//
//   driver file=drv_rtu_master.so port=1 baud=6 [version=1.0] [interval=0] [retries=3]
//          [recovery=100] [timeout=500] [trigger=%M1] [station=%R10] [stats=%R20]
//          [release=%M2] [slave] [broadcast]
//   device [status=%R800] [disable=%M3] [flags=0] [peer=127.0.0.1:5020]
//   scan read|rmw|write reg=%R100 count=10 station=1 type=3 address=0 [device=0]
//        [trigger=%M5] [sub] [dword] [page=N]
//
// Devices and scans belong to the driver line above them. `file` is the driver's
// shared object (read when the block is made; relative to the text's folder); `port`
// 0..3 a serial port, 0x20 + k (0x40 + k) the virtual serial ports of eth0 (eth1),
// whose devices name their `peer`;
// interval, recovery are 10 ms ticks, timeout the driver's own (ms). `read` blocks
// are read every pass, `rmw` read and their changes written back (`sub`: only the
// changed run), `write` blocks written when their trigger bit turns on; `page=N` puts
// the block in the dynamic list of screen page N (after the static blocks, pages in
// rising order; the page's scan-list info names its offset and count, and the block
// runs only while that page is open). Back to
// text each image reads `file=drvN.so` (ProtocolsToText hands the images out); the
// dynamic blocks are not listed (the block alone does not say where they are).
// A program with a Protocols block sets `.protocols` in its ladder text.
#pragma once
#include <string>

#include "tools/blocks/audio_block.h"

namespace blocks {

bool ProtocolsFromText(const std::string& text, const std::string& folder, Bytes* item, std::string* error);
bool ProtocolsToText(const Bytes& item, std::string* text, std::string* error, std::vector<Bytes>* images = nullptr);

}  // namespace blocks
