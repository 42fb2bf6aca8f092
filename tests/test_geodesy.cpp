#include "Corvane/geodesy/Geodesy.h"

#include "Corvane/support/Errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

using namespace Corvane;
using namespace Corvane::Geodesy;

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(Geodesy, WebMercatorAndWgs84Geodesic) {
    constexpr double a = 6378137.0;  // WGS84 semi-major axis, m
    constexpr double deg = std::numbers::pi / 180.0;
    const CoordinateTransformer to_3857 = Transformer_EPSG4326_to_EPSG3857();

    // Latitude goes first: 1 degree of longitude on the equator is a * pi / 180 of easting.
    const auto [x, y] = Convert_to_EPSG3857(0.0, 1.0, to_3857);
    EXPECT_NEAR(x, 111319.49, 0.005);
    EXPECT_NEAR(y, 0.0, 1e-6);
    // Spherical Mercator northing a * asinh(tan(lat)); swapping the arguments changes the result.
    const auto [x2, y2] = Convert_to_EPSG3857(1.0, 0.0, to_3857);
    EXPECT_NEAR(x2, 0.0, 1e-6);
    EXPECT_NEAR(y2, a * std::asinh(std::tan(1.0 * deg)), 1e-6);
    const auto [x3, y3] = Convert_to_EPSG3857(56.0, 9.0, to_3857);
    EXPECT_NEAR(x3, a * 9.0 * deg, 1e-6);
    EXPECT_NEAR(y3, a * std::asinh(std::tan(56.0 * deg)), 1e-6);
    EXPECT_THROW(Convert_to_EPSG3857(nan_, 0.0, to_3857), ValueError);

    // Equator: a * pi / 180 per degree; meridian: the shorter arc of the flattened ellipsoid.
    EXPECT_NEAR(TwoPoint_Distance(0, 0, 0, 1), a * deg, 1e-6);
    EXPECT_NEAR(TwoPoint_Distance(0, 0, 1, 0), 110574.39, 0.01);
    EXPECT_EQ(TwoPoint_Distance(56, 9, 56, 9), 0.0);
}

TEST(Geodesy, HaversineOnTheMeanSphere) {
    // One degree of a great circle: 6371000 * pi / 180.
    EXPECT_NEAR(Distance_from_LatLong(0, 0, 1, 0), 111194.93, 0.005);
    EXPECT_NEAR(Distance_from_LatLong(0, 0, 0, 1), 111194.93, 0.005);
    EXPECT_EQ(Distance_from_LatLong(56.1, 9.5, 56.1, 9.5), 0.0);
    // Along a parallel, the chord angle shrinks with cos(latitude).
    EXPECT_NEAR(Distance_from_LatLong(60, 0, 60, 0.001), 111194.93 * 0.001 * 0.5, 1e-3);
    EXPECT_DOUBLE_EQ(Distance_from_LatLong(56.1, 9.5, 55.7, 10.2), Distance_from_LatLong(55.7, 10.2, 56.1, 9.5));
}
