// Services of other kernel modules that the interpreter calls.
#pragma once
#include "core/types.h"
#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmfbl.h"

#include "iec/runtime/t5vmbsmp.h"
#include "iec/runtime/t5vmmap.h"
