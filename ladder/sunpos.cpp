// Sun position by the PSA algorithm (2001) in double precision.
#include "ladder/sunpos.h"

#include <cmath>

void sunpos(const i32 date[6], const double coord[2], double out[2]) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kRad = kPi / 180.0;
  constexpr double kEarthOverAu = 4.2587565907513806e-05;  // mean Earth radius / astronomical unit
  const i32 year = date[0], month = date[1], day = date[2];
  const double hours = date[3] + (date[4] + date[5] / 60.0) / 60.0;
  // Julian day, integer arithmetic with truncating divisions.
  const i64 a = (month - 14) / 12;
  // a is -1 for January and February and 0 otherwise, because the division truncates toward zero.
  // That counts these months with the previous year and puts the leap day at its end.
  const i64 j = (1461 * (year + 4800 + a)) / 4 + (367 * (month - 2 - 12 * a)) / 12 -
                (3 * ((year + 4900 + a) / 100)) / 4 + day - 32075;
  // Julian days begin at noon, hence the half day. Noon on 1 January 2000 gives j = 2451545 and n
  // = 0.
  const double jd = static_cast<double>(j) - 0.5 + hours / 24.0;
  const double n = jd - 2451545.0;
  // Ecliptic coordinates.
  const double omega = 2.1429 - 0.0010394594 * n;
  const double mean_long = 4.8950630 + 0.017202791698 * n;
  const double anomaly = 6.2400600 + 0.0172019699 * n;
  const double lambda = mean_long + 0.03341607 * std::sin(anomaly) + 0.00034894 * std::sin(2 * anomaly) - 0.0001134 -
                        0.0000203 * std::sin(omega);
  const double obliquity = 0.4090928 - 6.2140e-9 * n + 0.0000396 * std::cos(omega);
  // Celestial coordinates.
  double ra = std::atan2(std::cos(obliquity) * std::sin(lambda), std::cos(lambda));
  if (ra < 0) ra += 2 * kPi;
  const double decl = std::asin(std::sin(obliquity) * std::sin(lambda));
  // Local coordinates.
  const double gmst = 6.6974243242 + 0.0657098283 * n + hours;
  // 15 degrees per sidereal hour plus the longitude. The angle is not reduced to one turn, as only
  // its sine and cosine are used.
  const double lmst = (gmst * 15.0 + coord[0]) * kRad;
  const double w = lmst - ra;
  const double lat = coord[1] * kRad;
  double zenith = std::acos(std::cos(lat) * std::cos(w) * std::cos(decl) + std::sin(decl) * std::sin(lat));
  // atan2 keeps the quadrant, which separates east from west.
  double azimuth = std::atan2(-std::sin(w), std::tan(decl) * std::cos(lat) - std::sin(lat) * std::cos(w));
  if (azimuth < 0) azimuth += 2 * kPi;
  // Shifts the angle from the Earth's centre to its surface, at most about 0.0024 degrees, at the
  // horizon.
  zenith += kEarthOverAu * std::sin(zenith);  // parallax
  out[0] = zenith / kRad;
  out[1] = azimuth / kRad;
}
