#pragma once
// Delaunay neighbours of positions; layer overlap by elevation.
#include <span>
#include <vector>

namespace Corvane::Functions {

// --- Delaunay neighbours --------------------------------------------------

struct DelaunayResult {
    // Place k of the new order holds the position of input index reorder_idx[k].
    std::vector<int> reorder_idx;
    // Per place k, the later places (> k) linked to it, ascending, each once.
    std::vector<std::vector<int>> connections_rcm;
};

// Triangulates the positions (easting, northing in m), keeps the triangle
// sides not longer than MaxDist, re-orders the positions by reverse
// Cuthill-McKee and links each kept side forward, from its end with the
// smaller new place to the other. Fewer than three positions, positions on one
// straight line, two positions at the same point, non-finite coordinates or
// arrays of different lengths are a ValueError naming the cause.
DelaunayResult Delaunay_triangulation(std::span<const double> Xpos, std::span<const double> Ypos,
                                      double MaxDist = 1000000.0);

// --- Layer overlap -------------------------------------------------------

struct OverlapResult {
    // Per layer of A, the indices of B's layers that share a depth range with it.
    std::vector<std::vector<int>> overlap_idx_all;
    // Per layer of A, the fractions of those pairs: mean of the overlap's
    // shares of the two layers' thicknesses.
    std::vector<std::vector<double>> overlap_fractions_all;
};

// Layers of A against those of B once B is shifted by the difference of the
// surface elevations (m, upwards positive). Depths are layer-bottom depths
// (m) below each position's own surface; the half-space gets twice the
// thickness of the layer above it. A one-layer model (empty depth list) is an
// IndexError.
OverlapResult Overlap_intervals_and_fractions(std::span<const double> A_depth, std::span<const double> B_depth,
                                              double A_elevation, double B_elevation);

}  // namespace Corvane::Functions
