// The controller's side of an IEC on-line change: the new code goes into the
// ladder block and its files once the programming tool confirms the change.
#pragma once
#include "core/types.h"

// Payload bytes of the binding slots at the head of the on-line block, and the
// word after them that marks the block as installed.
constexpr unsigned OLP_SLOT_BYTES = 6464 * 4;

// Reads "/mnt/cfg/t5.upd" into the code area of the ladder block, writes it as
// "/mnt/cfg/t5.cod", appends the on-line block's slots and ladder program,
// updates both blocks' headers, mirrors length and CRC and saves the ladder file.
// False (nothing changed) when a block is not an IEC block, the update is missing
// or the result would not fit the ladder block.
bool OlpInstallIecChange();

// Keeps item 0 in step with an application the IEC link loaded and started: CODE
// becomes the code image of the ladder block, SLOTS (6464 words; null: none bound)
// its binding slots, whatever follows the slots stays. Mirrors length and CRC and
// saves the ladder file, so that a restart runs the same application. Returns the
// slots' place in the ladder block; null (nothing changed) when the block carries
// no IEC application or the result would not fit.
// False when item 0 carries an IEC application and cannot hold one of CODELEN code
// bytes in its place.
bool IecItemHolds(u32 codeLen);
// Writes item 0's code image as "/mnt/cfg/t5.cod" when that file holds anything else:
// the runtime starts only what item 0 holds. False when item 0 carries no IEC
// application (the file is left alone) or the file cannot be written.
bool IecCodeFileFromItem();
const u8* IecStoreLoaded(const u8* code, u32 codeLen, const u8* slots);
