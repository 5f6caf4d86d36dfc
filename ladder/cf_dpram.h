// Register files on the card for the ladder and IEC file functions: a request is
// posted into the file slot of the dual-port mailbox, the card manager serves it,
// and the caller polls the slot. Nothing waits: every call returns at once.
#pragma once
#include "core/types.h"

// A read or write request as the file functions describe it.
struct CfFileRequest {
  u32 mode = 0;          // 0 binary, 1 CSV text
  const char* name = nullptr;
  u8* data = nullptr;    // registers (read: destination, write: source)
  u32 elementType = 0;   // index of CF_TypeWidth
  u32 count = 0;
  u32* answer = nullptr; // elements moved, when done
  u32 position1 = 0;     // read: start element (or the selector); write: elements per line
  u32 position2 = 0;     // write: format code (file mode)
  u32 flag = 0;          // write: bit 4 ends the last row
  u16 marker = 0;        // 76 structured read, 77 structured write
  u16 bytes = 0;         // byte count of a structured transfer
  // Structured records: the record instruction's image (the list layout of
  // core/cf_datafile.h), which travels behind the record's bytes; `count` counts
  // records and the read's `position1` is the values to skip. Without an image
  // the request goes out with none and the card manager refuses it.
  const u8* layout = nullptr;
  u32 layoutBytes = 0;
  u16 param = 0;         // write: passed on with the record (non-zero: a header line)
  u32 identity = 0;      // write: the instruction's identity
};

// Results: -2 posted / in progress, -3 slot busy (post only), 86 name refused,
// otherwise the card manager's final status. Bit 7 of `drive` set: poll.
i16 CF_DpramReadFile(u8 drive, const CfFileRequest* r);
i16 CF_DpramWriteFile(u8 drive, const CfFileRequest* r);
i16 CF_DpramRenameFile(u8 drive, const char* oldName, const char* newName);
i16 CF_DpramCopyFile(u8 drive, const char* source, const char* dest);
i16 CF_DpramDeleteFile(u8 drive, const char* name);
i16 CF_DpramFormatCard(u8 drive);
