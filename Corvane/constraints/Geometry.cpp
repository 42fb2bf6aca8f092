#include "Corvane/constraints/Geometry.h"

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/cuthill_mckee_ordering.hpp>

namespace Corvane::Functions {

// --- Layer overlap and distance -------------------------------------------

namespace {

// 0.0, the layer-bottom depths, and a bottom for the half-space at twice the
// thickness of the layer above it.
std::vector<double> layer_boundaries(std::span<const double> depths) {
    std::vector<double> b;
    b.reserve(depths.size() + 2);
    b.push_back(0.0);
    b.insert(b.end(), depths.begin(), depths.end());
    if (b.size() < 2)
        throw IndexError("A model of one layer has no layer boundary to derive its half-space bottom from");
    const double last = b[b.size() - 1];
    const double second_to_last = b[b.size() - 2];
    b.push_back(last + (last - second_to_last) * 2.0);
    return b;
}

}  // namespace

OverlapResult Overlap_intervals_and_fractions(std::span<const double> A_depth, std::span<const double> B_depth,
                                              double A_elevation, double B_elevation) {
    const std::vector<double> a = layer_boundaries(A_depth);
    std::vector<double> b = layer_boundaries(B_depth);
    // Measure B's boundaries below A's surface: a lower B moves down.
    const double shift = A_elevation - B_elevation;
    for (double& z : b) z += shift;

    OverlapResult result;
    const std::size_t n_a = a.size() - 1, n_b = b.size() - 1;
    result.overlap_idx_all.resize(n_a);
    result.overlap_fractions_all.resize(n_a);
    for (std::size_t i = 0; i < n_a; ++i) {
        const double a_start = a[i], a_end = a[i + 1], a_length = a_end - a_start;
        for (std::size_t j = 0; j < n_b; ++j) {
            const double b_start = b[j], b_end = b[j + 1], b_length = b_end - b_start;
            // Strict: layers that only touch do not overlap.
            if (!(a_start < b_end && a_end > b_start)) continue;
            const double overlap = std::min(a_end, b_end) - std::max(a_start, b_start);
            result.overlap_idx_all[i].push_back(static_cast<int>(j));
            result.overlap_fractions_all[i].push_back((overlap / a_length + overlap / b_length) / 2.0);
        }
    }
    return result;
}

}  // namespace Corvane::Functions

// --- Delaunay neighbours --------------------------------------------------
// Qhull's reentrant header defines many short macros; it comes last so they
// reach nothing above.
extern "C" {
#include <libqhull_r/qhull_ra.h>
}

namespace Corvane::Functions {

namespace {

using Triangle = std::array<int, 3>;

// Captures what Qhull writes to its error stream, so a failure can name it
// and nothing reaches the console.
class MemoryStream {
public:
    MemoryStream() : file_(open_memstream(&buffer_, &size_)) {}
    ~MemoryStream() {
        if (file_) std::fclose(file_);
        std::free(buffer_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* file() const { return file_; }
    std::string text() {
        if (!file_) return {};
        std::fflush(file_);
        return std::string(buffer_ ? buffer_ : "", size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// True when every point lies on the line through the two points farthest
// apart, to a tolerance scaled by the spread of the points.
bool on_one_line(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    std::size_t p = 0, q = 0;
    double dmax = -1.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::hypot(x[i] - x[0], y[i] - y[0]);
        if (d > dmax) dmax = d, p = i;
    }
    dmax = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::hypot(x[i] - x[p], y[i] - y[p]);
        if (d > dmax) dmax = d, q = i;
    }
    if (dmax <= 0.0) return true;
    const double ux = (x[q] - x[p]) / dmax, uy = (y[q] - y[p]) / dmax;
    for (std::size_t i = 0; i < n; ++i) {
        const double off = std::abs((x[i] - x[p]) * uy - (y[i] - y[p]) * ux);
        if (off > 1e-10 * dmax) return false;
    }
    return true;
}

std::vector<Triangle> qhull_delaunay(std::span<const double> x, std::span<const double> y) {
    const int n = static_cast<int>(x.size());
    std::vector<coordT> points(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        points[2 * i] = x[i];
        points[2 * i + 1] = y[i];
    }
    // d: Delaunay; Qbb: scale the lifted coordinate; Qc: keep coplanar points;
    // Qz: add a point at infinity (helps cocircular input); Q12: allow wide
    // facets; Qt: triangulate merged facets, so regular grids whose points lie
    // on common circles still give triangles.
    char options[] = "qhull d Qbb Qc Qz Q12 Qt";
    MemoryStream err;
    qhT qh_storage;
    qhT* qh = &qh_storage;
    qh_zero(qh, err.file());
    // No output file: Qhull then prepares its structures and prints nothing.
    const int exitcode = qh_new_qhull(qh, 2, n, points.data(), False, options, nullptr, err.file());

    std::vector<Triangle> triangles;
    if (exitcode == 0) {
        facetT* facet;
        vertexT *vertex, **vertexp;
        FORALLfacets {
            if (facet->upperdelaunay) continue;
            Triangle t{};
            int k = 0;
            bool usable = true;
            FOREACHvertex_(facet->vertices) {
                const int id = qh_pointid(qh, vertex->point);
                if (k >= 3 || id < 0 || id >= n) {
                    usable = false;
                    break;
                }
                t[static_cast<std::size_t>(k++)] = id;
            }
            if (usable && k == 3) triangles.push_back(t);
        }
    }
    qh_freeqhull(qh, !qh_ALL);
    int curlong = 0, totlong = 0;
    qh_memfreeshort(qh, &curlong, &totlong);

    if (exitcode != 0) {
        const std::string reason = first_line(err.text());
        throw ValueError(cat("Delaunay triangulation of the positions failed (qhull exit code ", exitcode,
                             reason.empty() ? std::string() : ": " + reason, ")"));
    }
    return triangles;
}

}  // namespace

DelaunayResult Delaunay_triangulation(std::span<const double> Xpos, std::span<const double> Ypos, double MaxDist) {
    if (Xpos.size() != Ypos.size())
        throw ValueError(
            cat("Delaunay triangulation: Xpos and Ypos differ in length: ", Xpos.size(), " and ", Ypos.size()));
    const std::size_t n = Xpos.size();
    if (n < 3) throw ValueError(cat("Delaunay triangulation needs at least three positions, got ", n));
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(Xpos[i]) || !std::isfinite(Ypos[i]))
            throw ValueError(cat("Delaunay triangulation: position ", i, " has non-finite coordinates (", Xpos[i], ", ",
                                 Ypos[i], ")"));
    {
        // Two positions at one point would leave one of them without any link.
        std::map<std::pair<double, double>, std::size_t> seen;
        for (std::size_t i = 0; i < n; ++i) {
            auto [it, inserted] = seen.emplace(std::make_pair(Xpos[i], Ypos[i]), i);
            if (!inserted)
                throw ValueError(cat("Delaunay triangulation: positions ", it->second, " and ", i,
                                     " share the coordinates (", Xpos[i], ", ", Ypos[i], ")"));
        }
    }
    if (on_one_line(Xpos, Ypos)) throw ValueError("Delaunay triangulation: all positions lie on one straight line");

    const std::vector<Triangle> triangles = qhull_delaunay(Xpos, Ypos);

    // Kept sides as an undirected graph; a side shared by two triangles is one
    // edge, since only the structure matters to the ordering.
    using Graph = boost::adjacency_list<boost::setS, boost::vecS, boost::undirectedS>;
    Graph graph(n);
    for (const Triangle& t : triangles) {
        for (int s = 0; s < 3; ++s) {
            const int a = t[static_cast<std::size_t>(s)], b = t[static_cast<std::size_t>((s + 1) % 3)];
            const double length = std::hypot(Xpos[a] - Xpos[b], Ypos[a] - Ypos[b]);
            if (length <= MaxDist) boost::add_edge(static_cast<std::size_t>(a), static_cast<std::size_t>(b), graph);
        }
    }

    // Reverse Cuthill-McKee: Cuthill-McKee written from the back. The facility
    // picks a pseudo-peripheral start in every connected group, isolated
    // positions included.
    DelaunayResult result;
    result.reorder_idx.assign(n, -1);
    std::vector<std::size_t> order(n);
    boost::cuthill_mckee_ordering(graph, order.rbegin());
    std::vector<int> new_place(n);
    for (std::size_t k = 0; k < n; ++k) {
        result.reorder_idx[k] = static_cast<int>(order[k]);
        new_place[order[k]] = static_cast<int>(k);
    }

    result.connections_rcm.assign(n, {});
    boost::graph_traits<Graph>::edge_iterator e, e_end;
    for (std::tie(e, e_end) = boost::edges(graph); e != e_end; ++e) {
        int pi = new_place[boost::source(*e, graph)], pj = new_place[boost::target(*e, graph)];
        if (pi > pj) std::swap(pi, pj);
        result.connections_rcm[static_cast<std::size_t>(pi)].push_back(pj);
    }
    for (auto& links : result.connections_rcm) {
        std::sort(links.begin(), links.end());
        links.erase(std::unique(links.begin(), links.end()), links.end());
    }
    return result;
}

}  // namespace Corvane::Functions
