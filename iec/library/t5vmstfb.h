// Blocks built into the runtime, in enumeration order.
#pragma once
#include <span>

#include "core/types.h"
#include "iec/runtime/t5vmfbl.h"

std::span<const T5BlockEntry> T5stfb_BuiltIns();
