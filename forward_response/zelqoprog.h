// Geometry helpers of ZELQOPROG's set-up: the distance of a receiver from a
// polygon side and the side's geometry about the receiver, and the
// zero-coupling radius of a circular loop with the complete elliptic
// integrals it needs.
#pragma once

namespace murvik {

struct CallState;

// Distance from the point (x0, y0) to the segment from (x1, y1) to (x2, y2)
// (to the first end point when the two coincide).
double SEGDIST(const double& x1, const double& y1, const double& x2, const double& y2,
               const double& x0, const double& y0);

// Side k of the call state's polygon, from corner k to corner k+1, about
// the receiver (X0RX, Y0RX): its length, unit vector (0 for a side of zero
// length), the receiver's along-side coordinate p and signed perpendicular
// distance q, and its 3-D distance from the segment with dzmin. The element
// tables (build_polygon_tables) and their quadrature (POLYQUADRATURE) read
// the sides by it.
struct PolygonSide {
  double len = 0.0, ux = 0.0, uy = 0.0, p = 0.0, q = 0.0, dist3 = 0.0;
};
PolygonSide polygon_side(const CallState& st, int k);

// Complete elliptic integrals of the first and second kind, K(m) and E(m),
// in the parameter m = k^2 (0 <= m <= 1), by the polynomial approximations
// in m1 = 1 - m of Abramowitz and Stegun 17.3.34 and 17.3.36 (absolute
// error at most 2e-8). K(1) is infinite, E(1) = 1.
double ELLIPK(const double& m);
double ELLIPE(const double& m);

// Zero-coupling radius (m) of a circular loop of the given area (m2) for a
// receiver a vertical distance dz (m) above or below the loop's plane: the
// horizontal distance from the loop's centre, outside the loop, at which
// the loop's vertical field changes sign. Sampled at r_k = a + 0.001 k |dz|,
// k = 0 .. 1000 (a = sqrt(area / pi)), the field of the loop by its complete
// elliptic integrals, and read between the first two samples of opposite
// sign by linear interpolation. In the loop's plane (dz = 0) the sign
// changes at the wire: a. NaN when the area is not positive or no sign
// change lies within a .. a + |dz| (a receiver high above a small loop).
double ZEROCOUPLE(const double& area, const double& dz);

}  // namespace murvik
