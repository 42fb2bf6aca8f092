// The lateral roughness: the pattern Rl and the weighted Roughnes_L of the
// ties between neighbouring positions. Each neighbour pair is tied in three
// steps: its distance scale, the layers of the one tied to each layer of the
// other, then the ties per parameter type (geometry along a line, layer
// values layer by layer).
#include "Corvane/constraints/ConstraintAssembly.h"

#include <algorithm>

#include "Corvane/constraints/Geometry.h"

namespace Corvane {

using namespace constraint_assembly;

namespace {

// The settings of the lateral ties of one model state.
struct LateralSettings {
    bool LC_AutoScale;
    double LC_AutoScalePower;
    double LC_RefDistance;
    bool split_by_elevation;
    int NormType;
    double Gamma;
};

// Distant neighbours are tied more loosely: beyond LC_RefDistance the
// standard deviation grows with (distance / LC_RefDistance)^LC_AutoScalePower,
// so the weight divides by its square.
double distance_scaling(const ModelPosition_1D& A, const ModelPosition_1D& B, std::size_t m, std::size_t n,
                        const LateralSettings& s) {
    const double ModDist = std::hypot(A.XYZ[0] - B.XYZ[0], A.XYZ[1] - B.XYZ[1]);
    double DistScaling_Factor_LC = 1.0;
    if (s.LC_AutoScale && ModDist > s.LC_RefDistance)
        DistScaling_Factor_LC = std::pow(ModDist / s.LC_RefDistance, s.LC_AutoScalePower);
    if (!(DistScaling_Factor_LC > 0.0) || !std::isfinite(DistScaling_Factor_LC))
        throw ValueError(cat("Distance scaling of positions ", m, " and ", n, " (", ModDist,
                             " m apart) gives the factor ", DistScaling_Factor_LC, ": LC_RefDistance must be above 0"));
    return DistScaling_Factor_LC;
}

// Per layer of A, the layers of B it is tied to and the share of each tie:
// layer to layer, or by the overlap of the layers' elevation ranges (from the
// start models, whose depths the elevation reference is set for).
Functions::OverlapResult layer_ties(const ModelPosition_1D& A, const ModelPosition_1D& B, int N_Layer,
                                    bool split_by_elevation) {
    if (split_by_elevation) {
        const Array depth_m = model_at(A, 0).Dep(), depth_n = model_at(B, 0).Dep();
        return Functions::Overlap_intervals_and_fractions(depth_m, depth_n, A.XYZ[2], B.XYZ[2]);
    }
    Functions::OverlapResult one_to_one;
    for (int i = 0; i < N_Layer; ++i) {
        one_to_one.overlap_idx_all.push_back({i});
        one_to_one.overlap_fractions_all.push_back({1.0});
    }
    return one_to_one;
}

// Row-wise assembly of Rl and Roughnes_L over the model vector p of one state
// and its lateral constraints Lcon (standard deviations, one row per
// parameter of every position but the last).
class LateralTies {
public:
    LateralTies(Eigen::Index rows, int Npar, int N_Layer, const std::vector<ParameterType>& types,
                const Eigen::VectorXd& p, const Eigen::VectorXd& Lcon, const LateralSettings& s)
        : Rl_(rows), Roughnes_L_(rows), Npar_(Npar), N_Layer_(N_Layer), types_(types), p_(p), Lcon_(Lcon), s_(s) {}

    // Every tie of positions m and n (n later than m) over all parameter types.
    void tie_pair(std::size_t m, std::size_t n, bool same_line, double distance_scale,
                  const Functions::OverlapResult& layers) {
        Eigen::Index step = 0;
        for (ParameterType t : types_) {
            const int Npar_type = value_count(t, N_Layer_);
            if (is_geometry(t)) {
                if (same_line) tie_geometry(row(m, step), row(n, step), distance_scale);
            } else {
                tie_layer_values(t, Npar_type, m, n, step, distance_scale, layers);
            }
            step += Npar_type;
        }
    }

    LateralRoughness matrices(Eigen::Index cols) const {
        // Made in place: the sparse matrices have no move constructor.
        return LateralRoughness{Rl_.to_crs(cols), Roughnes_L_.to_crs(cols)};
    }

private:
    Eigen::Index row(std::size_t position, Eigen::Index offset) const {
        return static_cast<Eigen::Index>(position) * Npar_ + offset;
    }

    void tie(Eigen::Index r, Eigen::Index c, double w) {
        Roughnes_L_.add(r, r, w);  // the row's diagonal sums its ties ...
        Rl_.assign(r, r, 1.0);
        Roughnes_L_.assign(r, c, -w);  // ... each tie is set once, a repeat overwrites it
        Rl_.assign(r, c, -1.0);
    }

    // System geometry is tied along a line only, always as L2, never split.
    void tie_geometry(Eigen::Index r, Eigen::Index c, double distance_scale) {
        if (!(Lcon_[r] < NO_CONSTRAINT_FACTOR)) return;
        const double sd = distance_scale * Lcon_[r];
        tie(r, c, 1.0 / (sd * sd));
    }

    // Layer j of m to each layer of n it overlaps, weighted by the overlap's
    // share; as L1 the weight is re-scaled by 1 / sqrt((p_r - p_c)^2 + Gamma^2).
    void tie_layer_values(ParameterType t, int Npar_type, std::size_t m, std::size_t n, Eigen::Index step,
                          double distance_scale, const Functions::OverlapResult& layers) {
        for (int j = 0; j < Npar_type; ++j) {
            const Eigen::Index r = row(m, j + step);
            if (!(Lcon_[r] < NO_CONSTRAINT_FACTOR)) continue;  // no lateral constraint: no entries
            if (static_cast<std::size_t>(j) >= layers.overlap_idx_all.size())
                throw IndexError(
                    cat("Position ", m, " has no layer ", j + 1, " in its start model for the lateral split"));
            const double sd = Lcon_[r] * distance_scale;
            const auto& tied = layers.overlap_idx_all[static_cast<std::size_t>(j)];
            const auto& fractions = layers.overlap_fractions_all[static_cast<std::size_t>(j)];
            for (std::size_t k = 0; k < tied.size(); ++k) {
                const int layer = tied[k];
                if (layer < 0 || layer >= Npar_type)
                    throw IndexError(cat("Layer ", layer + 1, " of position ", n, " lies outside the ", to_string(t),
                                         " values (", Npar_type, ")"));
                const Eigen::Index c = row(n, layer + step);
                double W_norm = 1.0;
                if (s_.NormType == 1) {
                    const double d = p_[r] - p_[c];
                    W_norm = 1.0 / std::sqrt(d * d + s_.Gamma * s_.Gamma);
                }
                const double val_tmp = fractions[k] * (W_norm / (sd * sd));
                if (val_tmp != 0.0) tie(r, c, val_tmp);
            }
        }
    }

    RowLists Rl_, Roughnes_L_;
    int Npar_, N_Layer_;
    const std::vector<ParameterType>& types_;
    const Eigen::VectorXd& p_;
    const Eigen::VectorXd& Lcon_;
    const LateralSettings& s_;
};

}  // namespace

namespace {

// Both builders: the ties of every listed neighbour pair over the parameter
// blocks `types` (in that order, each at its running offset), with the
// distance power `power`.
LateralRoughness lateral_roughness(const ModelCollection& c, const LCConnections& LC_connections, int iteration,
                                   const std::vector<ParameterType>& types, double power) {
    // Settings and Gamma first, outside the handler.
    const InversionSettings& settings = settings_of(c);
    const int NormType = settings.NormType_LateralCon;
    const LateralSettings s{settings.LC_AutoScale, power, settings.LC_RefDistance,
                            settings.LC_ElevationRef && c.Smooth_model, NormType,
                            // The L1 weights start wide and sharpen over the first iterations.
                            NormType == 1 ? std::max(0.1 * std::pow(10.0, -iteration), 0.001) : 1.0};

    return logged("Error in routine Make_Lateral_Roughness: ", [&] {
        const int Npar = c.N_ModelParameters();
        const std::size_t M = c.Model_position.size();
        const Eigen::Index rows = static_cast<Eigen::Index>(c.TotalModelParameters()) - Npar;
        const Eigen::Index cols = c.TotalModelParameters();
        if (rows < 0) throw ValueError("Lateral roughness needs at least one position");
        const Eigen::VectorXd p = c.GetModelParameterVector(iteration);
        const Eigen::VectorXd Lcon = c.GetLateralConstraintsVector(iteration);
        if (p.size() != cols)
            throw ValueError(cat("Model vector of iteration ", iteration, " has ", static_cast<long long>(p.size()),
                                 " values, expected ", static_cast<long long>(cols)));
        if (Lcon.size() != rows)
            throw ValueError(cat("Lateral-constraint vector has ", static_cast<long long>(Lcon.size()),
                                 " values, expected ", static_cast<long long>(rows)));

        LateralTies ties(rows, Npar, c.N_Layer, types, p, Lcon, s);
        for (std::size_t m = 0; m < LC_connections.size(); ++m) {
            for (const std::int64_t n_raw : LC_connections[m]) {
                if (n_raw <= static_cast<std::int64_t>(m) || n_raw >= static_cast<std::int64_t>(M))
                    throw IndexError(cat("Neighbour ", static_cast<long long>(n_raw), " of position ", m,
                                         " must be a later position of the collection (", M, " positions)"));
                const auto n = static_cast<std::size_t>(n_raw);
                const ModelPosition_1D& A = *c.Model_position[m];
                const ModelPosition_1D& B = *c.Model_position[n];
                if (A.XYZ.size() < 3 || B.XYZ.size() < 3)
                    throw ValueError(cat("Positions ", m, " and ", n, " need x, y and z in XYZ"));
                const double scale = distance_scaling(A, B, m, n, s);
                ties.tie_pair(m, n, A.LineNum == B.LineNum, scale, layer_ties(A, B, c.N_Layer, s.split_by_elevation));
            }
        }
        return ties.matrices(cols);
    });
}

bool in_use(const ModelCollection& c, ParameterType t) {
    return std::find(c.ParTypes_InUse.begin(), c.ParTypes_InUse.end(), t) != c.ParTypes_InUse.end();
}

}  // namespace

LateralRoughness ModelCollection::Make_Lateral_Roughness(const LCConnections& LC_connections, int iteration) const {
    return lateral_roughness(*this, LC_connections, iteration, ParTypes_InUse, settings_of(*this).LC_AutoScalePower);
}

LateralRoughness ModelCollection::Old_Make_Lateral_Roughness(const LCConnections& LC_connections, int iteration) const {
    // Its fixed blocks, each at its own running offset. The model vector holds
    // RxTxDist before TxHeight; both blocks tie a value to the same value of
    // the neighbour with its own constraint, so the exchanged order ties the
    // same pairs. The lateral-constraint vector already holds ln f for each of
    // these log-space types.
    std::vector<ParameterType> blocks = {T::Res};
    for (ParameterType t : {T::Thk, T::TxHeight, T::RxTxDist})
        if (in_use(*this, t)) blocks.push_back(t);
    return lateral_roughness(*this, LC_connections, iteration, blocks, 1.0);
}

double XXX_Distace_lateral_constaints(const ModelPosition_1D& Model, int Layer_id, ParameterType ParType) {
    const std::optional<Array>* field = Model.constraint_field('L', ParType);
    if (field == nullptr)
        throw ValueError(cat("No lateral constraint is defined for parameter type ", to_string(ParType)));
    const bool single = is_geometry(ParType);
    const std::size_t index = single ? 0 : static_cast<std::size_t>(Layer_id);
    const std::size_t count = field->has_value() ? (*field)->size()
                              : single           ? 1
                                       : static_cast<std::size_t>(value_count(ParType, Model.get_number_of_layers()));
    if ((!single && Layer_id < 0) || index >= count)
        throw IndexError(cat("LCon_", to_string(ParType), " has no entry ", Layer_id, " (", count, " value(s))"));
    return field->has_value() ? (**field)[index] : NO_CONSTRAINT;
}

}  // namespace Corvane
