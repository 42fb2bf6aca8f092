// The serial engine of the per-data-set road: the positions' models by
// iteration, the forward-response slots, the skeleton every serial engine
// runs and Calc_Forward_G_AllModels_Serial on it.
#include "Corvane/forward/ForwardLibrary.h"

#include <exception>

#include "Corvane/forward/engine_support.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

// Runs a serial pass over the positions of a ModelCollection, writing forward responses into the
// slot of one iteration and, with Calc_G, building a sparse Jacobian from dense blocks.
// run_serial_engine owns the position loop, the column count and the error context; the core it is
// given loops over the data sets and advances the row count through the PositionPass.
// model_of_iteration and check_forward_slot turn a missing iteration into an exception before it
// is indexed. Slots must be reserved beforehand, since nothing here adds them.
const ModelIteration_1D& model_of_iteration(const ModelPosition_1D& position, int iteration) {
    if (!position.Mod_ite || iteration < 0 || static_cast<std::size_t>(iteration) >= position.Mod_ite->size())
        throw IndexError(cat("Model iteration ", iteration, " does not exist"));
    const ModelPtr& model = (*position.Mod_ite)[static_cast<std::size_t>(iteration)];
    if (!model) throw TypeError(cat("Model iteration ", iteration, " is None"));
    return *model;
}

// With three slots reserved, iterations 0 to 2 pass, while 3, a negative iteration or a null
// dBdt_Fwr throws IndexError. What the slot holds is not looked at.
void check_forward_slot(const TEMData& dataset, int iteration) {
    if (!dataset.dBdt_Fwr || iteration < 0 || static_cast<std::size_t>(iteration) >= dataset.dBdt_Fwr->slots.size())
        throw IndexError(cat("Forward-response slot ", iteration, " is not reserved"));
}

namespace engine {

// Returns nullopt without Calc_G. A throw part-way leaves the slots already written as they are;
// nothing is rolled back.
std::optional<SparseMatrixCRS> run_serial_engine(const char* routine, ModelCollection& Models, int iteration,
                                                 bool Calc_G, const PositionCore& core) {
    // Indices of the position and data set being worked on; -1 before the first.
    int p = -1, d = -1;
    try {
        const int n_par = Models.N_ModelParameters();
        Eigen::Index rows = 0, cols = 0;
        std::optional<JacobianAssembler> jacobian;
        // The totals are needed only to size the assembler, so without Calc_G they stay 0 and the
        // core receives a null jacobian.
        if (Calc_G) {
            rows = Models.TotalDataPoints();
            cols = Models.TotalModelParameters();
            jacobian.emplace(rows, cols);
        }
        Eigen::Index MCount = 0, DCount = 0;
        for (p = 0; p < Models.N_Model_position(); ++p) {
            // Reset so that a failure before the core reaches a data set is reported with -1, not
            // with an index left from the previous position.
            d = -1;
            const PositionPtr& position = Models.Model_position[static_cast<std::size_t>(p)];
            if (!position || !position->Mod_ite || !position->DataSet)
                throw TypeError("ModelPosition_1D without models or data sets");
            // MCount is the end of this position's columns. With 7 parameters per model, the third
            // position has MCount 21 and starts at column 14.
            MCount += n_par;
            const ModelIteration_1D& model = model_of_iteration(*position, iteration);
            PositionPass pass{p,
                              d,
                              *position,
                              model,
                              n_par,
                              MCount - n_par,
                              MCount,
                              DCount,
                              rows,
                              cols,
                              jacobian ? &*jacobian : nullptr};
            core(pass);
        }
        if (!jacobian) return std::nullopt;
        return jacobian->assemble();
    } catch (const std::exception&) {
        logging::rethrow_logged(forward_log(), logging::CRITICAL,
                                cat("Error in routine: ", routine, ", for model(", p, "), datset(", d, "), iteration(",
                                    iteration, "):\n"));
    }
}

}  // namespace engine

// Each data set gets its own forward call, and its response is stored before its Jacobian block is
// built, so a failure in the block leaves the new response in the slot.
std::optional<SparseMatrixCRS> Calc_Forward_G_AllModels_Serial(ModelCollection& Models, int iteration,
                                                               const InversionSettings& settings, bool Calc_G) {
    const std::vector<ParameterType>& ParTypes_InUse = Models.ParTypes_InUse;
    // One library road per data set: each slot is checked and written, and its
    // block placed, as the loop reaches the data set.
    auto per_dataset = [&](engine::PositionPass& pass) {
        const int n_datasets = static_cast<int>(pass.position.DataSet->size());
        // pass.d itself is the loop counter, which lets the skeleton name the failing data set.
        // DataSet was checked for null by the skeleton, its entries were not.
        for (pass.d = 0; pass.d < n_datasets; ++pass.d) {
            const DataSetPtr& dataset = (*pass.position.DataSet)[static_cast<std::size_t>(pass.d)];
            if (!dataset) throw TypeError("TEMData is None");
            const int N_gates = dataset->N_Gates();
            // Advanced before the forward call, so from here on DCount marks the end of this data
            // set's rows.
            pass.DCount += N_gates;
            check_forward_slot(*dataset, iteration);
            const DataSetLocation where{pass.p, pass.d};

            DataSetForward result =
                Forward_Deriv_OneDataset(pass.model, *dataset, ParTypes_InUse, settings, Calc_G, pass.n_par, &where);
            const int layers = pass.model.get_number_of_layers();
            // Checked before the assignment below, so a refused response does not reach the slot.
            Check_Forward_Finite(result.dBdt_Fwr, nullptr, ParTypes_InUse, layers, where);

            dataset->dBdt_Fwr->slots[static_cast<std::size_t>(iteration)] = result.dBdt_Fwr;
            // The raw curve and its times are kept once per data set, not per iteration: a later
            // call overwrites them.
            dataset->dBdt_FwrRaw = result.dBdt_FwrRaw;
            dataset->Time_CenRaw = result.Time_CenRaw;

            if (result.Deriv_gated && pass.jacobian) {
                Eigen::MatrixXd& block = *result.Deriv_gated;
                // The transform works on the block in place and needs the gated response. The
                // finite check is repeated after it because the first one saw no derivatives.
                DerivTransform(pass.model, *dataset, result.dBdt_Fwr, ParTypes_InUse, settings.LogData, block);
                Check_Forward_Finite(result.dBdt_Fwr, &block, ParTypes_InUse, layers, where);
                pass.check_counts();
                // DCount already includes this data set, so its gates are taken off again: after
                // data sets of 20 and 15 gates it is 35, and the second block starts at row 20.
                pass.jacobian->place(pass.DCount - N_gates, pass.col0, block);
            }
        }
    };
    return engine::run_serial_engine("Calc_Forward_G_AllModels", Models, iteration, Calc_G, per_dataset);
}

}  // namespace Corvane
