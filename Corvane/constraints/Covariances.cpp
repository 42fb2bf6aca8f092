// The model, prior, data and forward vectors of the collection, with the
// inverse prior covariance Cm^-1 and the inverse data covariance Cd^-1.
#include "Corvane/constraints/ConstraintAssembly.h"

#include "Corvane/constraints/Covariances.h"

namespace Corvane {

using namespace constraint_assembly;

// Joins the positions' blocks in the current order of Model_position, so reordering positions
// changes which parameter an index means. parameter_at reads the same layout back: with 4
// parameters per position, index 6 is offset 2 of position 1.
Eigen::VectorXd ModelCollection::GetModelParameterVector(int iteration) const {
    return logged(cat("Error in routine GetModelParameterVector iteration ", iteration, ": "), [&] {
        std::vector<Eigen::VectorXd> blocks;
        blocks.reserve(Model_position.size());
        for (const auto& p : Model_position) blocks.push_back(p->GetModelPar_OneModel(iteration, ParTypes_InUse));
        return join(blocks);
    });
}

// The deviations computed in the inner loop are discarded; that call serves for its exception
// alone, and the values returned come from GetPriorCon_OneModel. Types without prior factors are
// passed over by the check.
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
        // Starts with no stored entries, so the early return below hands back a zero matrix of
        // full size, which adds nothing when summed into a normal matrix.
        SparseMatrix Cm_inv(total, total);
        // No entry below 99: no prior constraint at all, whatever the length.
        if (Pcon.size() == 0 || Pcon.minCoeff() >= NO_CONSTRAINT_FACTOR) return Cm_inv;
        if (Pcon.size() != total) {
            logger().error(
                cat("Error inroutine: MakeCm_inv, expected ", total, " but got ", static_cast<long long>(Pcon.size())));
            throw ValueError(cat("Length of prior constraints(", static_cast<long long>(Pcon.size()),
                                 "), did not match TotalModelParamters(", total, ")"));
        }
        std::vector<Eigen::Triplet<double>> diag;
        for (Eigen::Index k = 0; k < total; ++k) {
            const double s = Pcon[k];
            if (s >= NO_CONSTRAINT_FACTOR) continue;  // 999 and every deviation of 99 or more: weight 0
            // A NaN fails the comparison above and is refused here together with zero and negative
            // values, whereas plus infinity has already been skipped as unconstrained.
            if (!(s > 0.0) || !std::isfinite(s))
                throw ValueError(cat("Prior constraint of ", parameter_at(*this, k), " is ", s,
                                     ": a standard deviation must be above 0"));
            // A deviation of 0.5 gives the weight 4. Skipped parameters get no stored entry, so
            // the diagonal may have gaps.
            diag.emplace_back(k, k, 1.0 / (s * s));
        }
        Cm_inv.setFromTriplets(diag.begin(), diag.end());
        return Cm_inv;
    });
}

// Returns the inverse covariance, the data and the uncertainties, in that order. Data and
// uncertainty of a position are appended side by side, so row i means the same datum in all three.
// Errors are logged with their description and then raised again unchanged.
std::tuple<SparseMatrixCRS, Eigen::VectorXd, Eigen::VectorXd> ModelCollection::MakeCd_dObs(bool log_space_data) const {
    try {
        // The log check runs before any position's data is read; it gets -1 here, where
        // GetForwardDataVector passes its iteration.
        if (log_space_data) check_log_data(-1);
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
            // This count serves the message: data sets may exist and still hold no gate.
            for (const auto& p : Model_position) datasets += static_cast<std::size_t>(p->N_DataSet());
            throw ValueError(cat("No data to invert: the collection has ", Model_position.size(), " position(s) with ",
                                 datasets, " data set(s) and no gate; at least one gate is needed"));
        }
        // Must run before u_obs is moved into the returned tuple.
        SparseMatrixCRS Cd_inv = Functions::MakeCd_inv(u_obs);
        return {std::move(Cd_inv), std::move(d_obs), std::move(u_obs)};
    } catch (const std::exception& e) {
        logger().log_with_error(logging::ERROR, "Error in routine: MakeCd_dObs", error_description(e));
        throw;
    }
}

// Walks the positions in the same order as MakeCd_dObs, which a row-by-row comparison of forward
// and observed data depends on. Changing the order in one of them means changing it in the other.
Eigen::VectorXd ModelCollection::GetForwardDataVector(int iteration, bool log_data) const {
    return logged("Error in routine ForwardDataVector: ", [&] {
        if (log_data) check_log_data(iteration);
        std::vector<Eigen::VectorXd> pieces;
        pieces.reserve(Model_position.size());
        for (const auto& p : Model_position) pieces.push_back(p->GetForwardVector(iteration, log_data));
        return join(pieces);
    });
}

}  // namespace Corvane

namespace Corvane::Functions {

// Builds a diagonal matrix of 1/u^2, so the data errors are treated as independent of each other:
// an uncertainty of 0.05 gives the weight 400.
SparseMatrixCRS MakeCd_inv(VectorRef u_obs) {
    const Eigen::Index n = u_obs.size();
    SparseMatrixCRS cd_inv(n, n);
    if (n == 0) return cd_inv;  // the sparse matrix's per-row reservation needs a row
    // One reserved slot per row lets each insert below go in without reallocating the storage.
    cd_inv.reserve(Eigen::VectorXi::Constant(n, 1));
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = u_obs[i];
        // The sign is not tested, since squaring removes it: -0.05 also gives 400. MakeCm_inv
        // differs here and refuses negative deviations.
        if (u == 0.0 || !std::isfinite(u))
            throw ValueError(cat("Data uncertainty ", static_cast<long long>(i), " is ", u,
                                 ": every uncertainty must be finite and non-zero"));
        cd_inv.insert(i, i) = 1.0 / (u * u);
    }
    cd_inv.makeCompressed();
    return cd_inv;
}

}  // namespace Corvane::Functions
