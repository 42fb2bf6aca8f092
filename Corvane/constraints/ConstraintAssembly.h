#pragma once
// What the builders of the collection's inversion algebra share: the
// model-vector layout, the constraint-factor transform, the logged error road
// and row-wise sparse assembly. Internal to the constraints folder.
//
// Every vector and matrix runs over the model vector: position after position
// in the current order of Model_position, inside a position one block per type
// of ParTypes_InUse in that order (RxTxDist before TxHeight), each in layer
// order. Constraint factors f >= 99 mean "no constraint" and become the
// standard deviation 999, whose weight is 0. Sparse results store no entry
// that is exactly zero: the constraint norms count stored entries.
#include <cmath>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Corvane/records/Dataclasses.h"
#include "Corvane/support/NumberText.h"
#include "Corvane/records/VectorLayout.h"

namespace Corvane::constraint_assembly {

using T = ParameterType;

inline constexpr double NO_CONSTRAINT = NO_PRIOR_CONSTRAINT;  // the 999 sentinel of every constraint kind
inline constexpr double VERTICAL_GAMMA = 0.001;               // fixed for the vertical L1 weights

using vector_layout::to_vector;
using vector_layout::value_count;
using vector_layout::view;

inline Eigen::VectorXd join(const std::vector<Eigen::VectorXd>& pieces) {
    Eigen::Index n = 0;
    for (const auto& p : pieces) n += p.size();
    Eigen::VectorXd out(n);
    Eigen::Index at = 0;
    for (const auto& p : pieces) {
        out.segment(at, p.size()) = p;
        at += p.size();
    }
    return out;
}

inline bool is_geometry(ParameterType t) { return t == T::TxHeight || t == T::RxTxDist; }

// Runs `body`; an error is logged on the collection's logger as prefix + its
// text and raised again unchanged.
template <class F>
inline auto logged(const std::string& prefix, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception&) {
        logging::rethrow_logged(ModelCollection::logger(), logging::ERROR, prefix);
    }
}

inline const ModelIteration_1D& model_at(const ModelPosition_1D& p, int iteration) {
    const std::size_t n = p.Mod_ite ? p.Mod_ite->size() : 0;
    if (iteration < 0 || static_cast<std::size_t>(iteration) >= n || !(*p.Mod_ite)[static_cast<std::size_t>(iteration)])
        throw IndexError(cat("Mod_ite has no model ", iteration, " (", n, " model(s))"));
    return *(*p.Mod_ite)[static_cast<std::size_t>(iteration)];
}

// Standard deviations of constraint factors of type t in the space the type
// is carried in: ln f for a log-space type, (f - 1)(ParMax - ParMin)/2 for a
// linear one; 999 for f >= 99 (the test is on the factor, before the
// transform). A deviation that is not above 0 (a factor of exactly 1, or
// ParMax not above ParMin) would be an infinite or meaningless weight.
inline std::vector<double> constraint_deviations(const Array& factors, ParameterType t,
                                                 const InversionSettings& settings, const char* kind,
                                                 std::size_t position) {
    const bool log_space = PARAMETER_INFO(t).Log_space;
    double half_range = 0.0;
    if (!log_space)
        half_range =
            (per_type_value(settings.ParMax, t, "ParMax") - per_type_value(settings.ParMin, t, "ParMin")) / 2.0;
    std::vector<double> sd;
    sd.reserve(factors.size());
    for (std::size_t k = 0; k < factors.size(); ++k) {
        const double f = factors[k];
        if (f >= NO_CONSTRAINT_FACTOR) {
            sd.push_back(NO_CONSTRAINT);
            continue;
        }
        const double s = log_space ? std::log(f) : (f - 1.0) * half_range;
        if (!(s > 0.0) || !std::isfinite(s))
            throw ValueError(cat("Position ", position, ": ", kind, " constraint factor ", f, " of ", to_string(t),
                                 " (entry ", k, ") gives the standard deviation ", s,
                                 "; a constraint needs a factor above 1", log_space ? "" : " and ParMax above ParMin"));
        sd.push_back(s);
    }
    return sd;
}

inline const InversionSettings& settings_of(const ModelCollection& c) {
    if (!c.Corvane_Settings) throw ValueError("The collection has no Corvane_Settings");
    return *c.Corvane_Settings;
}

// "position 1, Res value 2": the parameter at index k of the model vector.
inline std::string parameter_at(const ModelCollection& c, Eigen::Index k) {
    const int P = c.N_ModelParameters();
    if (P <= 0) return cat("entry ", static_cast<long long>(k));
    long long offset = k % P;
    for (ParameterType t : c.ParTypes_InUse) {
        const int n = value_count(t, c.N_Layer);
        if (offset < n) return cat("position ", static_cast<long long>(k / P), ", ", to_string(t), " value ", offset);
        offset -= n;
    }
    return cat("entry ", static_cast<long long>(k));
}

// Text of a sparse matrix for DEBUG lines: its shape, then "(row, col) value" per entry.
inline std::string matrix_text(const SparseMatrixCRS& m) {
    std::ostringstream out;
    out << m.rows() << " x " << m.cols() << ", " << m.nonZeros() << " stored";
    for (Eigen::Index r = 0; r < m.outerSize(); ++r)
        for (SparseMatrixCRS::InnerIterator it(m, r); it; ++it)
            out << "\n  (" << it.row() << ", " << it.col() << ")\t" << num_text(it.value());
    return out.str();
}

inline void drop_zeros(SparseMatrixCRS& m) {
    m.prune([](const Eigen::Index&, const Eigen::Index&, const double& v) { return v != 0.0; });
    m.makeCompressed();
}

// Row-wise assembly in list-of-lists form: entries can be assigned or added.
class RowLists {
public:
    explicit RowLists(Eigen::Index rows) : rows_(static_cast<std::size_t>(rows)) {}
    void assign(Eigen::Index r, Eigen::Index c, double v) { entry(r, c) = v; }
    void add(Eigen::Index r, Eigen::Index c, double v) { entry(r, c) += v; }
    SparseMatrixCRS to_crs(Eigen::Index cols) const {
        std::vector<Eigen::Triplet<double>> triplets;
        for (std::size_t r = 0; r < rows_.size(); ++r)
            for (const auto& [c, v] : rows_[r]) triplets.emplace_back(static_cast<Eigen::Index>(r), c, v);
        SparseMatrixCRS m(static_cast<Eigen::Index>(rows_.size()), cols);
        m.setFromTriplets(triplets.begin(), triplets.end());
        drop_zeros(m);
        return m;
    }

private:
    double& entry(Eigen::Index r, Eigen::Index c) {
        auto& row = rows_[static_cast<std::size_t>(r)];
        for (auto& [col, v] : row)
            if (col == c) return v;
        row.emplace_back(c, 0.0);
        return row.back().second;
    }
    std::vector<std::vector<std::pair<Eigen::Index, double>>> rows_;
};

}  // namespace Corvane::constraint_assembly
