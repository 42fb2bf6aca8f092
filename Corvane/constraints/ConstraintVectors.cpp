// The vertical and lateral constraint vectors: the factors of every position
// as standard deviations in the model vector's layout.
#include "Corvane/constraints/ConstraintAssembly.h"

namespace Corvane {

using namespace constraint_assembly;

// Builds three vectors in one pass over positions and types. Vcon_B has a row for every boundary
// plus one placeholder per geometry type, while Vcon_slim leaves the placeholders out. With 3
// layers, two positions and the types Res and TxHeight, Vcon_B has 2 x (2 + 1) = 6 entries and
// Vcon_slim has 4. MakeB throws if Vcon_B and the rows of the vertical roughness matrix differ in
// number.
VerticalConstraints ModelCollection::GetVerticalConstraintsVector(int iteration) const {
    return logged("Error in routine GetVerticalConstraintsVector: ", [&] {
        const InversionSettings& settings = settings_of(*this);
        // A single layer has no boundary, so its layer types add no rows.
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
                    // MakeB skips the vertical part when Thk is in use, so this error meets
                    // callers that ask for the vector directly.
                    throw ValueError("Vertical constraints are not defined for layer thicknesses (layered model)");
                } else {
                    const std::optional<Array>& factors = *p.constraint_field('V', t);
                    if (!factors) {
                        // Absent factors still fill their rows, as later types and positions would
                        // otherwise slide onto the wrong boundaries.
                        sd.assign(static_cast<std::size_t>(boundaries), NO_CONSTRAINT);
                    } else {
                        if (static_cast<int>(factors->size()) != boundaries)
                            throw ValueError(cat("Position ", i, ": VCon_", to_string(t), " has ", factors->size(),
                                                 " factor(s), expected one per layer boundary (", boundaries, ")"));
                        // For a log-space type a factor of 2 becomes ln 2, about 0.693, which
                        // MakeB turns into a weight of about 2.08 before any norm weight.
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

// Covers every position but the last, with one entry per parameter: three positions of 4
// parameters give 8 entries. MakeB calls it only when there is more than one position.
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
                    // The 999 entries hold the places of a type without factors, so the offsets of
                    // the following types stay right.
                    Lcon.insert(Lcon.end(), static_cast<std::size_t>(n), NO_CONSTRAINT);
                    continue;
                }
                // A list of the wrong length would shift every entry after it, hence the check
                // before anything is appended.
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

}  // namespace Corvane
