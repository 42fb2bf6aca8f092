// The lateral neighbour lists: each position tied to the next (LCI), or the
// Delaunay neighbours of the positions' x, y (SCI).
#include "Corvane/constraints/ConstraintAssembly.h"

#include <algorithm>
#include <numeric>

#include "Corvane/constraints/Geometry.h"

namespace Corvane {

using namespace constraint_assembly;

LCConnections ModelCollection::Get_LCI_connections_idx() const {
    LCConnections connections;
    for (int i = 0; i + 1 < N_Model_position(); ++i) connections.push_back({static_cast<std::int64_t>(i) + 1});
    connections.emplace_back();
    return connections;
}

std::pair<std::vector<std::int64_t>, LCConnections> ModelCollection::Do_Delaunay_triangulation_xyPos() {
    const double MaxDist = settings_of(*this).SCI_MaxDistance;
    for (std::size_t i = 0; i < Model_position.size(); ++i)
        if (Model_position[i]->XYZ.size() < 2) throw ValueError(cat("Position ", i, ": XYZ holds no x and y"));
    // The positions enter the triangulation and its ordering sorted by x, then
    // y, so the neighbour ordering (and with it B, whose rows belong to the
    // lower end of each tie) depends on the geometry alone, not on the order
    // of the positions in the input.
    std::vector<std::int64_t> canonical(Model_position.size());
    std::iota(canonical.begin(), canonical.end(), 0);
    std::stable_sort(canonical.begin(), canonical.end(), [&](std::int64_t a, std::int64_t b) {
        const Array& pa = Model_position[static_cast<std::size_t>(a)]->XYZ;
        const Array& pb = Model_position[static_cast<std::size_t>(b)]->XYZ;
        return pa[0] != pb[0] ? pa[0] < pb[0] : pa[1] < pb[1];
    });
    std::vector<double> Xpos, Ypos;
    for (std::int64_t i : canonical) {
        Xpos.push_back(Model_position[static_cast<std::size_t>(i)]->XYZ[0]);
        Ypos.push_back(Model_position[static_cast<std::size_t>(i)]->XYZ[1]);
    }
    const Functions::DelaunayResult tri = Functions::Delaunay_triangulation(Xpos, Ypos, MaxDist);
    std::vector<std::int64_t> SCI_model_sort_idx;
    SCI_model_sort_idx.reserve(tri.reorder_idx.size());
    for (auto k : tri.reorder_idx) SCI_model_sort_idx.push_back(canonical[static_cast<std::size_t>(k)]);
    LCConnections SCI_connections_idx;
    SCI_connections_idx.reserve(tri.connections_rcm.size());
    for (const auto& links : tri.connections_rcm) SCI_connections_idx.emplace_back(links.begin(), links.end());
    Sort_by_index(SCI_model_sort_idx);
    return {std::move(SCI_model_sort_idx), std::move(SCI_connections_idx)};
}

}  // namespace Corvane
