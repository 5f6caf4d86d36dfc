// The picture object's instance area grows with its picture count (one
// unpacked-picture entry each, at most 255 pictures).
#pragma once
#include "core/types.h"

constexpr u32 BMP_MAX_PICTURES = 255;
constexpr u32 BMP_INST_MAX = 160 + 16 * BMP_MAX_PICTURES;
