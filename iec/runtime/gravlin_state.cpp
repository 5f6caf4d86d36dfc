/*
 * Holds the storage of OLPMode, which starts at 0.
 */
#include "iec/runtime/gravlin.h"

u8 OLPMode = 0;
