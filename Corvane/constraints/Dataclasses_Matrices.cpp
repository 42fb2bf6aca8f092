// The algebra of the collection's inversion: the model, prior, data and
// forward vectors with the inverse prior and data covariances, the vertical
// and lateral constraint vectors, the neighbour lists (LCI and SCI), the
// vertical and lateral roughness matrices and the constraint matrix B.
//
// Every vector and matrix runs over the model vector: position after position
// in the current order of Model_position, inside a position one block per type
// of ParTypes_InUse in that order (RxTxDist before TxHeight), each in layer
// order. Constraint factors f >= 99 mean "no constraint" and become the
// standard deviation 999, whose weight is 0. Sparse results store no entry
// that is exactly zero: the constraint norms count stored entries.
#include "Corvane/records/Dataclasses.h"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <sstream>

#include "Corvane/inversion/Functions.h"
#include "Corvane/records/NumberText.h"

namespace Corvane {

namespace {

using T = ParameterType;

constexpr double NO_CONSTRAINT = NO_PRIOR_CONSTRAINT;  // the 999 sentinel of every constraint kind
constexpr double VERTICAL_GAMMA = 0.001;               // fixed for the vertical L1 weights

std::span<const double> view(const Eigen::VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

Eigen::VectorXd to_vector(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

Eigen::VectorXd join(const std::vector<Eigen::VectorXd>& pieces) {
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

bool is_geometry(ParameterType t) { return t == T::TxHeight || t == T::RxTxDist; }

// Values of type t in a model of `layers` layers.
int value_count(ParameterType t, int layers) {
    if (layers < 0) throw ValueError(cat("Number of layers must not be negative, was ", layers));
    return PARAMETER_INFO(t).GetN_Par_ParType(layers);
}

// Runs `body`; an error is logged on the collection's logger as prefix + its
// text and raised again unchanged.
template <class F>
auto logged(const std::string& prefix, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception&) {
        logging::rethrow_logged(ModelCollection::logger(), logging::ERROR, prefix);
    }
}

const ModelIteration_1D& model_at(const ModelPosition_1D& p, int iteration) {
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
std::vector<double> constraint_deviations(const Array& factors, ParameterType t, const InversionSettings& settings,
                                          const char* kind, std::size_t position) {
    const bool log_space = PARAMETER_INFO(t).Log_space;
    double half_range = 0.0;
    if (!log_space)
        half_range = (per_type_value(settings.ParMax, t, "ParMax") - per_type_value(settings.ParMin, t, "ParMin")) / 2.0;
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

const InversionSettings& settings_of(const ModelCollection& c) {
    if (!c.Corvane_Settings) throw ValueError("The collection has no Corvane_Settings");
    return *c.Corvane_Settings;
}

// "position 1, Res value 2": the parameter at index k of the model vector.
std::string parameter_at(const ModelCollection& c, Eigen::Index k) {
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
std::string matrix_text(const SparseMatrixCRS& m) {
    std::ostringstream out;
    out << m.rows() << " x " << m.cols() << ", " << m.nonZeros() << " stored";
    for (Eigen::Index r = 0; r < m.outerSize(); ++r)
        for (SparseMatrixCRS::InnerIterator it(m, r); it; ++it)
            out << "\n  (" << it.row() << ", " << it.col() << ")\t" << num_text(it.value());
    return out.str();
}

void drop_zeros(SparseMatrixCRS& m) {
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

}  // namespace

// ================================================================ model, data and covariance vectors

Eigen::VectorXd ModelCollection::GetModelParameterVector(int iteration) const {
    return logged(cat("Error in routine GetModelParameterVector iteration ", iteration, ": "), [&] {
        std::vector<Eigen::VectorXd> blocks;
        blocks.reserve(Model_position.size());
        for (const auto& p : Model_position) blocks.push_back(p->GetModelPar_OneModel(iteration, ParTypes_InUse));
        return join(blocks);
    });
}

Eigen::VectorXd ModelCollection::GetPriorConstraintsVector() const {
    return logged("Error in routine GetPriorConstraintsVector: ", [&] {
        const InversionSettings& settings = settings_of(*this);
        std::vector<Eigen::VectorXd> blocks;
        blocks.reserve(Model_position.size());
        for (std::size_t i = 0; i < Model_position.size(); ++i) {
            const ModelPosition_1D& p = *Model_position[i];
            // A zero deviation is refused here first, so the message names the position.
            for (ParameterType t : ParTypes_InUse)
                if (const auto* factors = p.constraint_field('P', t); factors && *factors)
                    constraint_deviations(**factors, t, settings, "prior", i);
            blocks.push_back(p.GetPriorCon_OneModel(ParTypes_InUse, settings));
        }
        return join(blocks);
    });
}

SparseMatrix ModelCollection::MakeCm_inv(const Eigen::VectorXd& Pcon, const Eigen::VectorXd& /*Modprior*/) const {
    return logged("Error in routine: MakeCm_inv: ", [&] {
        const int total = TotalModelParameters();
        SparseMatrix Cm_inv(total, total);
        // No entry below 99: no prior constraint at all, whatever the length.
        if (Pcon.size() == 0 || Pcon.minCoeff() >= NO_CONSTRAINT_FACTOR) return Cm_inv;
        if (Pcon.size() != total) {
            logger().error(cat("Error inroutine: MakeCm_inv, expected ", total, " but got ",
                               static_cast<long long>(Pcon.size())));
            throw ValueError(cat("Length of prior constraints(", static_cast<long long>(Pcon.size()),
                                 "), did not match TotalModelParamters(", total, ")"));
        }
        std::vector<Eigen::Triplet<double>> diag;
        for (Eigen::Index k = 0; k < total; ++k) {
            const double s = Pcon[k];
            if (s >= NO_CONSTRAINT_FACTOR) continue;  // 999 and every deviation of 99 or more: weight 0
            if (!(s > 0.0) || !std::isfinite(s))
                throw ValueError(cat("Prior constraint of ", parameter_at(*this, k), " is ", s,
                                     ": a standard deviation must be above 0"));
            diag.emplace_back(k, k, 1.0 / (s * s));
        }
        Cm_inv.setFromTriplets(diag.begin(), diag.end());
        return Cm_inv;
    });
}

std::tuple<SparseMatrixCRS, Eigen::VectorXd, Eigen::VectorXd> ModelCollection::MakeCd_dObs(
    bool log_space_data) const {
    try {
        std::vector<Eigen::VectorXd> d, u;
        for (const auto& p : Model_position) {
            auto [data, uncertainty] = p->GetDataAndUncertainty(log_space_data);
            d.push_back(std::move(data));
            u.push_back(std::move(uncertainty));
        }
        Eigen::VectorXd d_obs = join(d), u_obs = join(u);
        if (d_obs.size() == 0) {
            // Nothing to fit: every matrix of the inversion would have no rows.
            std::size_t datasets = 0;
            for (const auto& p : Model_position) datasets += static_cast<std::size_t>(p->N_DataSet());
            throw ValueError(cat("No data to invert: the collection has ", Model_position.size(), " position(s) with ",
                                 datasets, " data set(s) and no gate; at least one gate is needed"));
        }
        SparseMatrixCRS Cd_inv = Functions::MakeCd_inv(u_obs);
        return {std::move(Cd_inv), std::move(d_obs), std::move(u_obs)};
    } catch (const std::exception& e) {
        logger().log_with_error(logging::ERROR, "Error in routine: MakeCd_dObs", error_description(e));
        throw;
    }
}

Eigen::VectorXd ModelCollection::GetForwardDataVector(int iteration, bool log_data) const {
    return logged("Error in routine ForwardDataVector: ", [&] {
        std::vector<Eigen::VectorXd> pieces;
        pieces.reserve(Model_position.size());
        for (const auto& p : Model_position) pieces.push_back(p->GetForwardVector(iteration, log_data));
        return join(pieces);
    });
}

// ================================================================ constraint vectors

VerticalConstraints ModelCollection::GetVerticalConstraintsVector(int iteration) const {
    return logged("Error in routine GetVerticalConstraintsVector: ", [&] {
        const InversionSettings& settings = settings_of(*this);
        const int boundaries = std::max(N_Layer - 1, 0);
        std::vector<double> Vcon_B, Vcon_slim;
        std::vector<Eigen::VectorXd> mPar;
        for (std::size_t i = 0; i < Model_position.size(); ++i) {
            const ModelPosition_1D& p = *Model_position[i];
            model_at(p, iteration);  // the model must exist: -1 is no prior model here
            for (ParameterType t : ParTypes_InUse) {
                std::vector<double> sd;
                if (is_geometry(t)) {
                    sd.assign(1, NO_CONSTRAINT);  // placeholder row: never tied vertically
                } else if (t == T::Thk) {
                    throw ValueError("Vertical constraints are not defined for layer thicknesses (layered model)");
                } else {
                    const std::optional<Array>& factors = *p.constraint_field('V', t);
                    if (!factors) {
                        sd.assign(static_cast<std::size_t>(boundaries), NO_CONSTRAINT);
                    } else {
                        if (static_cast<int>(factors->size()) != boundaries)
                            throw ValueError(cat("Position ", i, ": VCon_", to_string(t), " has ", factors->size(),
                                                 " factor(s), expected one per layer boundary (", boundaries, ")"));
                        sd = constraint_deviations(*factors, t, settings, "vertical", i);
                    }
                    Vcon_slim.insert(Vcon_slim.end(), sd.begin(), sd.end());
                }
                Vcon_B.insert(Vcon_B.end(), sd.begin(), sd.end());
            }
            mPar.push_back(p.GetModelPar_OneModel(iteration, ParTypes_InUse));
        }
        return VerticalConstraints{to_vector(Vcon_B), join(mPar), to_vector(Vcon_slim)};
    });
}

Eigen::VectorXd ModelCollection::GetLateralConstraintsVector(int iteration) const {
    return logged("Error in routine GetLateralConstraintsVector: ", [&] {
        if (Model_position.size() < 2)
            throw ValueError("Lateral constraints need at least two positions (the last position has none)");
        const InversionSettings& settings = settings_of(*this);
        std::vector<double> Lcon;
        for (std::size_t i = 0; i + 1 < Model_position.size(); ++i) {
            const ModelPosition_1D& p = *Model_position[i];
            model_at(p, iteration);
            for (ParameterType t : ParTypes_InUse) {
                const int n = value_count(t, N_Layer);
                const std::optional<Array>& factors = *p.constraint_field('L', t);
                if (!factors) {
                    Lcon.insert(Lcon.end(), static_cast<std::size_t>(n), NO_CONSTRAINT);
                    continue;
                }
                if (static_cast<int>(factors->size()) != n)
                    throw ValueError(cat("Position ", i, ": LCon_", to_string(t), " has ", factors->size(),
                                         " factor(s), expected ", n));
                const std::vector<double> sd = constraint_deviations(*factors, t, settings, "lateral", i);
                Lcon.insert(Lcon.end(), sd.begin(), sd.end());
            }
        }
        return to_vector(Lcon);
    });
}

// ================================================================ neighbour lists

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

// ================================================================ vertical roughness

SparseMatrixCRS ModelCollection::Make_Vertical_Roughness() const {
    return logged("Error in routine Make_Vertical_Roughness: ", [&] {
        if (std::find(ParTypes_InUse.begin(), ParTypes_InUse.end(), T::Thk) != ParTypes_InUse.end()) {
            logger().error("Error: Vertical constaints not supported for Layred model type");
            throw ValueError("Vertical constaints not supported for Layred model type (smooth_model = false)");
        }
        if (N_Layer < 1) throw ValueError(cat("N_Layer must be at least 1 for vertical constraints, was ", N_Layer));
        const int P = N_ModelParameters();
        // One position's block: its (row, column) pairs of +1 and -1.
        std::vector<std::pair<int, int>> ties;
        int row = 0, col = 0;
        for (ParameterType t : ParTypes_InUse) {
            if (is_geometry(t)) {
                row += 1;  // placeholder row, left empty
                col += 1;
                continue;
            }
            const int a = N_Layer - 1;
            for (int i = 0; i < a; ++i) ties.emplace_back(row + i, col + i);
            row += a;
            col += a + 1;
        }
        const int Ncon = row;
        const Eigen::Index M = N_Model_position();
        std::vector<Eigen::Triplet<double>> triplets;
        triplets.reserve(static_cast<std::size_t>(M) * ties.size() * 2);
        for (Eigen::Index m = 0; m < M; ++m) {
            for (const auto& [r, c] : ties) {
                triplets.emplace_back(m * Ncon + r, m * P + c, 1.0);
                triplets.emplace_back(m * Ncon + r, m * P + c + 1, -1.0);
            }
        }
        SparseMatrixCRS Rv(M * Ncon, M * P);
        Rv.setFromTriplets(triplets.begin(), triplets.end());
        Rv.makeCompressed();
        return Rv;
    });
}

Eigen::VectorXd Vcon_norm_weights(const SparseMatrixCRS& Roughness_Vcon, const Eigen::VectorXd& mod_par, int NormType,
                                  double Gamma) {
    if (NormType == 2) return Eigen::VectorXd::Ones(Roughness_Vcon.rows());
    if (NormType != 1) throw ValueError(cat("NormType must be 1 or 2, was ", NormType));
    std::vector<double> weights;
    weights.reserve(static_cast<std::size_t>(Roughness_Vcon.rows()));
    std::vector<Eigen::Index> cols;
    for (Eigen::Index r = 0; r < Roughness_Vcon.outerSize(); ++r) {
        cols.clear();
        for (SparseMatrixCRS::InnerIterator it(Roughness_Vcon, r); it; ++it) cols.push_back(it.col());
        if (cols.empty()) {
            weights.push_back(1.0);
            continue;
        }
        std::sort(cols.begin(), cols.end());
        if (cols.back() >= mod_par.size())
            throw IndexError(cat("Column ", static_cast<long long>(cols.back()), " of Roughness_Vcon lies outside mod_par (",
                                 static_cast<long long>(mod_par.size()), " values)"));
        for (std::size_t j = 1; j < cols.size(); ++j) {
            const double d = mod_par[cols.front()] - mod_par[cols[j]];
            weights.push_back(1.0 / std::sqrt(d * d + Gamma * Gamma));
        }
    }
    return to_vector(weights);
}

// ================================================================ lateral roughness

LateralRoughness ModelCollection::Make_Lateral_Roughness(const LCConnections& LC_connections, int iteration) const {
    // Settings and Gamma first, outside the handler.
    const InversionSettings& s = settings_of(*this);
    const bool LC_AutoScale = s.LC_AutoScale;
    const double LC_AutoScalePower = s.LC_AutoScalePower;
    const double LC_RefDistance = s.LC_RefDistance;
    const bool split_by_elevation = s.LC_ElevationRef && Smooth_model;
    const int NormType = s.NormType_LateralCon;
    // The L1 weights start wide and sharpen over the first iterations.
    const double Gamma = NormType == 1 ? std::max(0.1 * std::pow(10.0, -iteration), 0.001) : 1.0;

    return logged("Error in routine Make_Lateral_Roughness: ", [&] {
        const int Npar = N_ModelParameters();
        const std::size_t M = Model_position.size();
        const Eigen::Index rows = static_cast<Eigen::Index>(TotalModelParameters()) - Npar;
        const Eigen::Index cols = TotalModelParameters();
        if (rows < 0) throw ValueError("Lateral roughness needs at least one position");
        const Eigen::VectorXd p = GetModelParameterVector(iteration);
        const Eigen::VectorXd Lcon = GetLateralConstraintsVector(iteration);
        if (p.size() != cols)
            throw ValueError(cat("Model vector of iteration ", iteration, " has ", static_cast<long long>(p.size()),
                                 " values, expected ", static_cast<long long>(cols)));
        if (Lcon.size() != rows)
            throw ValueError(cat("Lateral-constraint vector has ", static_cast<long long>(Lcon.size()),
                                 " values, expected ", static_cast<long long>(rows)));

        RowLists Rl(rows), Roughnes_L(rows);
        auto tie = [&](Eigen::Index r, Eigen::Index c, double w) {
            Roughnes_L.add(r, r, w);  // the row's diagonal sums its ties ...
            Rl.assign(r, r, 1.0);
            Roughnes_L.assign(r, c, -w);  // ... each tie is set once, a repeat overwrites it
            Rl.assign(r, c, -1.0);
        };

        for (std::size_t m = 0; m < LC_connections.size(); ++m) {
            for (const std::int64_t n_raw : LC_connections[m]) {
                if (n_raw <= static_cast<std::int64_t>(m) || n_raw >= static_cast<std::int64_t>(M))
                    throw IndexError(cat("Neighbour ", static_cast<long long>(n_raw), " of position ", m,
                                         " must be a later position of the collection (", M, " positions)"));
                const auto n = static_cast<std::size_t>(n_raw);
                const ModelPosition_1D& A = *Model_position[m];
                const ModelPosition_1D& B = *Model_position[n];
                if (A.XYZ.size() < 3 || B.XYZ.size() < 3)
                    throw ValueError(cat("Positions ", m, " and ", n, " need x, y and z in XYZ"));
                const bool same_line = A.LineNum == B.LineNum;
                const double ModDist = std::hypot(A.XYZ[0] - B.XYZ[0], A.XYZ[1] - B.XYZ[1]);
                // Distant neighbours are tied more loosely: the weight divides by its square.
                double DistScaling_Factor_LC = 1.0;
                if (LC_AutoScale && ModDist > LC_RefDistance)
                    DistScaling_Factor_LC = std::pow(ModDist / LC_RefDistance, LC_AutoScalePower);
                if (!(DistScaling_Factor_LC > 0.0) || !std::isfinite(DistScaling_Factor_LC))
                    throw ValueError(cat("Distance scaling of positions ", m, " and ", n, " (", ModDist,
                                         " m apart) gives the factor ", DistScaling_Factor_LC,
                                         ": LC_RefDistance must be above 0"));

                // Per layer of m, the layers of n it is tied to and the share of each tie.
                std::vector<std::vector<int>> Layer_split_idx;
                std::vector<std::vector<double>> Connect_fraction;
                if (split_by_elevation) {
                    const Array depth_m = model_at(A, 0).Dep(), depth_n = model_at(B, 0).Dep();
                    Functions::OverlapResult o =
                        Functions::Overlap_intervals_and_fractions(depth_m, depth_n, A.XYZ[2], B.XYZ[2]);
                    Layer_split_idx = std::move(o.overlap_idx_all);
                    Connect_fraction = std::move(o.overlap_fractions_all);
                } else {
                    for (int i = 0; i < N_Layer; ++i) {
                        Layer_split_idx.push_back({i});
                        Connect_fraction.push_back({1.0});
                    }
                }

                Eigen::Index step = 0;
                for (ParameterType t : ParTypes_InUse) {
                    const int Npar_type = value_count(t, N_Layer);
                    if (is_geometry(t)) {
                        // System geometry is tied along a line only, always as L2, never split.
                        const Eigen::Index r = static_cast<Eigen::Index>(m) * Npar + step;
                        if (same_line && Lcon[r] < NO_CONSTRAINT_FACTOR) {
                            const double sd = DistScaling_Factor_LC * Lcon[r];
                            tie(r, static_cast<Eigen::Index>(n) * Npar + step, 1.0 / (sd * sd));
                        }
                    } else {
                        for (int j = 0; j < Npar_type; ++j) {
                            const Eigen::Index r = static_cast<Eigen::Index>(m) * Npar + j + step;
                            if (!(Lcon[r] < NO_CONSTRAINT_FACTOR)) continue;  // no lateral constraint: no entries
                            if (static_cast<std::size_t>(j) >= Layer_split_idx.size())
                                throw IndexError(cat("Position ", m, " has no layer ", j + 1,
                                                     " in its start model for the lateral split"));
                            const double sd = Lcon[r] * DistScaling_Factor_LC;
                            for (std::size_t k = 0; k < Layer_split_idx[static_cast<std::size_t>(j)].size(); ++k) {
                                const int layer = Layer_split_idx[static_cast<std::size_t>(j)][k];
                                if (layer < 0 || layer >= Npar_type)
                                    throw IndexError(cat("Layer ", layer + 1, " of position ", n,
                                                         " lies outside the ", to_string(t), " values (", Npar_type,
                                                         ")"));
                                const Eigen::Index c = static_cast<Eigen::Index>(n) * Npar + layer + step;
                                double W_norm = 1.0;
                                if (NormType == 1) {
                                    const double d = p[r] - p[c];
                                    W_norm = 1.0 / std::sqrt(d * d + Gamma * Gamma);
                                }
                                const double val_tmp =
                                    Connect_fraction[static_cast<std::size_t>(j)][k] * (W_norm / (sd * sd));
                                if (val_tmp != 0.0) tie(r, c, val_tmp);
                            }
                        }
                    }
                    step += Npar_type;
                }
            }
        }
        SparseMatrixCRS weighted = Roughnes_L.to_crs(cols);
        SparseMatrixCRS pattern = Rl.to_crs(cols);
        return LateralRoughness{std::move(pattern), std::move(weighted)};
    });
}

// ================================================================ constraint matrix B

namespace {

// The lateral part of B, summed over the ties: a tie of weight w from r to c,
// the entry -w at (r, c) of Roughnes_L, adds w (e_r - e_c)(e_r - e_c)^T. Then
// m^T B m is the sum of w (m_r - m_c)^2 that the lateral norm reads, B is
// symmetric and a laterally uniform model costs nothing. Rl^T Roughnes_L is
// the same only for rows with a single tie: a row with k ties would couple
// the neighbours with each other and charge a uniform model through 1 - k.
SparseMatrixCRS lateral_tie_sum(const SparseMatrixCRS& Roughnes_L) {
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(static_cast<std::size_t>(Roughnes_L.nonZeros()) * 4);
    for (Eigen::Index r = 0; r < Roughnes_L.outerSize(); ++r) {
        for (SparseMatrixCRS::InnerIterator it(Roughnes_L, r); it; ++it) {
            const Eigen::Index c = it.col();
            if (c == r) continue;  // the row's diagonal is the sum of its ties, added tie by tie here
            const double w = -it.value();
            entries.emplace_back(r, r, w);
            entries.emplace_back(c, c, w);
            entries.emplace_back(r, c, -w);
            entries.emplace_back(c, r, -w);
        }
    }
    SparseMatrixCRS B(Roughnes_L.cols(), Roughnes_L.cols());
    B.setFromTriplets(entries.begin(), entries.end());
    return B;
}

}  // namespace

ConstraintMatrices ModelCollection::MakeB(int iteration, const LCConnections& LC_connections) const {
    const bool Smooth_model_TF = std::find(ParTypes_InUse.begin(), ParTypes_InUse.end(), T::Thk) == ParTypes_InUse.end();
    return logged("Error in routine MakeB: ", [&] {
        auto& log = logger();
        const int NormType_VerticalCon = settings_of(*this).NormType_VerticalCon;
        const Eigen::Index total = TotalModelParameters();
        ConstraintMatrices out;
        out.B = SparseMatrixCRS(total, total);

        if (Smooth_model_TF) {
            VerticalConstraints v = GetVerticalConstraintsVector(iteration);
            CORVANE_LOG(log, logging::DEBUG, "Vcon: ", view(v.Vcon_B), "\nmPar: ", view(v.mPar_B));
            const SparseMatrixCRS Rv_csr = Make_Vertical_Roughness();
            CORVANE_LOG(log, logging::DEBUG, "Rv: ", matrix_text(Rv_csr));
            const Eigen::VectorXd w_norm =
                NormType_VerticalCon == 1 ? Vcon_norm_weights(Rv_csr, v.mPar_B, NormType_VerticalCon, VERTICAL_GAMMA)
                                          : Eigen::VectorXd::Ones(Rv_csr.rows());
            if (v.Vcon_B.size() != Rv_csr.rows() || w_norm.size() != Rv_csr.rows() || v.mPar_B.size() != total)
                throw ValueError(cat("Vertical constraints (", static_cast<long long>(v.Vcon_B.size()), "), weights (",
                                     static_cast<long long>(w_norm.size()), ") and roughness rows (",
                                     static_cast<long long>(Rv_csr.rows()), ") do not match"));
            // Cv^-1: w / sigma^2 per row, 0 without a constraint and on the geometry placeholders.
            Eigen::VectorXd diag(v.Vcon_B.size());
            for (Eigen::Index i = 0; i < diag.size(); ++i)
                diag[i] = v.Vcon_B[i] >= NO_CONSTRAINT_FACTOR ? 0.0 : w_norm[i] / (v.Vcon_B[i] * v.Vcon_B[i]);
            SparseMatrixCRS Roughnes_Rv = diag.asDiagonal() * Rv_csr;
            drop_zeros(Roughnes_Rv);
            out.B = SparseMatrixCRS(Rv_csr.transpose()) * Roughnes_Rv;
            drop_zeros(out.B);
            CORVANE_LOG(log, logging::DEBUG, "B: ", matrix_text(out.B));
            out.con_vert = std::move(v.Vcon_slim);
            out.Roughness_VC = std::move(Roughnes_Rv);
        }

        if (N_Model_position() > 1) {
            out.con_lateral = GetLateralConstraintsVector(iteration);
            CORVANE_LOG(log, logging::DEBUG, "Lcon: ", view(out.con_lateral));
            LateralRoughness l = Make_Lateral_Roughness(LC_connections, iteration);
            CORVANE_LOG(log, logging::DEBUG, "Rl: ", matrix_text(l.Rl));
            out.B = out.B + lateral_tie_sum(l.Roughnes_L);
            drop_zeros(out.B);
            CORVANE_LOG(log, logging::DEBUG, "B: ", matrix_text(out.B));
            out.Roughness_LC = std::move(l.Roughnes_L);
        }
        return out;
    });
}

}  // namespace Corvane
