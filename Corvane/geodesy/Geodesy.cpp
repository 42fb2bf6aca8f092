/*
 * Turns latitude and longitude into projected coordinates through PROJ, and measures the distance
 * between two points on the WGS 84 ellipsoid or on a sphere. The factory builds one transformer,
 * which the caller keeps and passes to the projection helper for each point, so the costly setup
 * need not be repeated. The transformer hides PROJ's handles in a private state object that frees
 * them. The two distance functions use no transformer and keep no state between calls.
 */
#include "Corvane/geodesy/Geodesy.h"

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

#include <cmath>
#include <numbers>
#include <string>

#include <geodesic.h>
#include <proj.h>

namespace Corvane::Geodesy {

// Owns both handles. The transformation goes before the context it was made in, and the null
// checks cover a constructor that threw half-way.
struct CoordinateTransformer::State {
    PJ_CONTEXT* context = nullptr;
    PJ* transformation = nullptr;
    ~State() {
        if (transformation) proj_destroy(transformation);
        if (context) proj_context_destroy(context);
    }
};

CoordinateTransformer::CoordinateTransformer(const char* source_crs, const char* target_crs)
    : state_(std::make_unique<State>()) {
    state_->context = proj_context_create();
    if (!state_->context) throw ValueError("Cannot create a coordinate transformation context");
    proj_log_level(state_->context, PJ_LOG_NONE);  // failures are reported by our errors, not on stderr
    proj_context_set_enable_network(state_->context, 0);
    state_->transformation = proj_create_crs_to_crs(state_->context, source_crs, target_crs, nullptr);
    if (!state_->transformation) {
        const int err = proj_context_errno(state_->context);
        throw ValueError(cat("Cannot create the coordinate transformation from ", source_crs, " to ", target_crs, ": ",
                             proj_context_errno_string(state_->context, err)));
    }
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
CoordinateTransformer::~CoordinateTransformer() = default;
CoordinateTransformer::CoordinateTransformer(CoordinateTransformer&&) noexcept = default;
CoordinateTransformer& CoordinateTransformer::operator=(CoordinateTransformer&&) noexcept = default;

std::pair<double, double> CoordinateTransformer::transform(double first, double second) const {
    if (!state_) throw ValueError("The coordinate transformer was moved from");
    // Clears an error left by an earlier point, which could otherwise make a later good point look
    // refused.
    proj_errno_reset(state_->transformation);
    const PJ_COORD out = proj_trans(state_->transformation, PJ_FWD, proj_coord(first, second, 0.0, 0.0));
    const int err = proj_errno(state_->transformation);
    // PROJ marks a point it cannot take with HUGE_VAL, so the output is tested as well as the
    // error code.
    if (err != 0 || !std::isfinite(out.v[0]) || !std::isfinite(out.v[1]) || out.v[0] == HUGE_VAL)
        throw ValueError(cat("Cannot transform the coordinates (", first, ", ", second, ")",
                             err != 0 ? cat(": ", proj_context_errno_string(state_->context, err)) : std::string()));
    return {out.v[0], out.v[1]};
}

CoordinateTransformer Transformer_EPSG4326_to_EPSG3857() { return CoordinateTransformer("EPSG:4326", "EPSG:3857"); }

std::pair<double, double> Convert_to_EPSG3857(double lat, double long_,
                                              const CoordinateTransformer& EPSG4326_to_EPSG3857_transformer) {
    // EPSG axis order: latitude first in, easting first out.
    return EPSG4326_to_EPSG3857_transformer.transform(lat, long_);
}

double TwoPoint_Distance(double lat1, double long1, double lat2, double long2) {
    geod_geodesic wgs84;
    geod_init(&wgs84, 6378137.0, 1.0 / 298.257223563);
    double distance = 0.0, azi1 = 0.0, azi2 = 0.0;
    geod_inverse(&wgs84, lat1, long1, lat2, long2, &distance, &azi1, &azi2);
    return distance;
}

double Distance_from_LatLong(double lat1, double long1, double lat2, double long2) {
    constexpr double EARTH_RADIUS = 6371000.0;  // m, mean sphere
    constexpr double deg = std::numbers::pi / 180.0;
    const double phi1 = lat1 * deg, phi2 = lat2 * deg;
    const double dlat = phi2 - phi1;
    const double dlon = (long2 - long1) * deg;
    // Squaring the half-angle sines takes care of the date line: from 179 to -179 degrees dlon is
    // -358, and the squared sine of -179 degrees equals that of 1 degree, as for a step of 2
    // degrees.
    const double s_lat = std::sin(dlat / 2.0), s_lon = std::sin(dlon / 2.0);
    const double a = s_lat * s_lat + std::cos(phi1) * std::cos(phi2) * s_lon * s_lon;
    return EARTH_RADIUS * 2.0 * std::asin(std::sqrt(a));
}

}  // namespace Corvane::Geodesy
