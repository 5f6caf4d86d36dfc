// Standard functions, called by number through the table _STFS.
#pragma once
#include <array>

#include "core/types.h"

// Handler: (database, operand list: result index first, then the inputs, function
// number) -> nonzero done, 0 failed.
using T5StfHandler = u32 (*)(u8* db, const u16* operands, u32 number);

constexpr u32 T5STF_SLOTS = 222;
extern const std::array<T5StfHandler, T5STF_SLOTS> _STFS;

// `fn` points at the instruction's function number: u16 number, u16 operand count,
// then the operands. 0 (after logging error 17 with the number) stops the VM.
u32 T5VMStf_Execute(u8* db, const u16* fn);
