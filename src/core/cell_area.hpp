// The area of a longitude/latitude box on the WGS84 ellipsoid, in square
// metres, in closed form.
//
// On an ellipsoid of revolution (semi-axes a and b, eccentricity e) the
// area between two meridians dL apart (radians) and two parallels at
// latitudes p1 < p2 is
//
//   dL * b^2 * (F(sin p2) - F(sin p1)),   F(s) = s / (2 (1 - e^2 s^2)) + atanh(e s) / (2 e)
//
// (F' = 1 / (1 - e^2 s^2)^2, the area element over d(sin p)). For cells a
// fraction of a second high, the two values of F agree to many digits, so
// the difference is taken in a form without cancellation, with s1 and s2
// the sines and D = 1 - e^2 s^2:
//
//   F(s2) - F(s1) = (s2 - s1)(1 + e^2 s1 s2) / (2 D1 D2)
//                 + atanh(e (s2 - s1) / (1 - e^2 s1 s2)) / (2 e)
//   s2 - s1       = 2 cos((p1 + p2) / 2) sin((p2 - p1) / 2)
//
// Latitudes are clipped to +-90 degrees: the part of a box beyond a pole
// has no area (boxes of codes may reach 256 degrees).
#pragma once

#include <algorithm>
#include <cmath>

namespace quadrel {

inline constexpr double WGS84_A = 6378137.0;
inline constexpr double WGS84_F = 1.0 / 298.257223563;

inline double box_area(double min_lng, double min_lat, double max_lng, double max_lat) noexcept {
    constexpr double e2 = WGS84_F * (2.0 - WGS84_F);
    constexpr double b = WGS84_A * (1.0 - WGS84_F);
    const double e = std::sqrt(e2);
    constexpr double radians = 3.14159265358979323846 / 180.0;
    const double lat1 = std::max(min_lat, -90.0), lat2 = std::min(max_lat, 90.0);
    if (!(lat2 > lat1)) return 0.0;
    const double s1 = std::sin(lat1 * radians), s2 = std::sin(lat2 * radians);
    const double ds = 2.0 * std::cos((lat1 + lat2) * (radians / 2)) * std::sin((lat2 - lat1) * (radians / 2));
    const double d1 = 1.0 - e2 * s1 * s1, d2 = 1.0 - e2 * s2 * s2;
    const double e2s = e2 * s1 * s2;
    const double f = ds * (1.0 + e2s) / (2.0 * d1 * d2) + std::atanh(e * ds / (1.0 - e2s)) / (2.0 * e);
    return (max_lng - min_lng) * radians * b * b * f;
}

}  // namespace quadrel
