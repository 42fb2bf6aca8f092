#pragma once
// Geographic helpers: the Web Mercator projection of WGS 84 coordinates and
// the distance between two points given by latitude and longitude, on the
// WGS 84 ellipsoid (geodesic) and on the mean sphere (haversine).
#include <memory>
#include <utility>

namespace Corvane::Geodesy {

// Coordinate transformation from EPSG:4326 (WGS 84, latitude before longitude,
// degrees) to EPSG:3857 (Web Mercator, easting before northing, m). Owns its
// own coordinate library context; move-only.
class CoordinateTransformer {
public:
    CoordinateTransformer(const char* source_crs, const char* target_crs);
    ~CoordinateTransformer();
    CoordinateTransformer(CoordinateTransformer&&) noexcept;
    CoordinateTransformer& operator=(CoordinateTransformer&&) noexcept;
    CoordinateTransformer(const CoordinateTransformer&) = delete;
    CoordinateTransformer& operator=(const CoordinateTransformer&) = delete;

    // The two coordinates in the axis order of the source system, out in the
    // axis order of the target; a point the transformation cannot take is a
    // ValueError.
    std::pair<double, double> transform(double first, double second) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

CoordinateTransformer Transformer_EPSG4326_to_EPSG3857();

// (UtmX, UtmY): easting and northing (m) in EPSG:3857 of a latitude and
// longitude in degrees.
std::pair<double, double> Convert_to_EPSG3857(double lat, double long_,
                                              const CoordinateTransformer& EPSG4326_to_EPSG3857_transformer);

// Geodesic distance (m) between two points on the WGS84 ellipsoid; degrees in.
double TwoPoint_Distance(double lat1, double long1, double lat2, double long2);

// Haversine distance (m) on a sphere of radius 6371000 m; degrees in.
double Distance_from_LatLong(double lat1, double long1, double lat2, double long2);

}  // namespace Corvane::Geodesy
