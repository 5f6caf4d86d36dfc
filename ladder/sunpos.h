// Sun position (zenith angle and azimuth, degrees) for a universal time and a place.
#pragma once
#include "core/types.h"

// date: year, month, day, hour, minute, second; coord: longitude, latitude (degrees,
// east and north positive); out: zenith angle, azimuth (0..360 from north through east).
void sunpos(const i32 date[6], const double coord[2], double out[2]);
