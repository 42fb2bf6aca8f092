// The derivatives of the forward road: the library's rows in model-vector
// order, the one-sided RxTxDist difference the library does not form, and
// the transform of library derivatives into inversion units.
#include "Corvane/forward/ForwardLibrary.h"

#include <algorithm>
#include <functional>

#include "Corvane/forward/engine_support.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using engine::forward_log;

using engine::count_of;
using engine::located;
using engine::parameter_count;
using engine::required_array;
using engine::single_value;

}  // namespace

// Copies the library's rows as they stand and rearranges them only when RxTxDist is in use.
// rxtxdist_row is called only in that case, and must return at least nt values.
DerivRows library_rows_in_model_order(const ForwardCallResult& call, int n_model_parameter, int nt,
                                      const std::vector<ParameterType>& ParTypes_InUse, int layers,
                                      const std::function<Array()>& rxtxdist_row) {
    DerivRows deriv = DerivRows::Zero(n_model_parameter, nt);
    // The library may give more or fewer rows than the model has parameters. Surplus rows are
    // dropped, and rows it does not supply stay zero.
    const int kept = std::min<int>(n_model_parameter, static_cast<int>(call.DRESPOUT.rows()));
    deriv.topRows(kept) = call.DRESPOUT.topRows(kept);
    // The library has no RxTxDist row, and its height row stands where the
    // model vector puts RxTxDist: the distance takes that place and the
    // height row moves one on.
    if (!in_use(ParTypes_InUse, ParameterType::RxTxDist)) return deriv;
    // Index of the library's height row, which follows the resistivity and thickness rows that are
    // in use. With 3 layers and both types in use, h = 3 + 2 = 5; with Res alone, h = 3.
    const int h = (in_use(ParTypes_InUse, ParameterType::Res) ? count_of(ParameterType::Res, layers) : 0) +
                  (in_use(ParTypes_InUse, ParameterType::Thk) ? count_of(ParameterType::Thk, layers) : 0);
    // Taken from call.DRESPOUT and not from deriv, as an own copy, so writing the distance row
    // over the same index cannot destroy it. If the library gave no such row, zeros stand in.
    const Eigen::RowVectorXd height_row =
        h < call.DRESPOUT.rows() ? Eigen::RowVectorXd(call.DRESPOUT.row(h)) : Eigen::RowVectorXd::Zero(nt);
    // pp is the first row of the current type. For Res, Thk, RxTxDist, TxHeight and 3 layers it
    // takes the values 0, 3, 5, 6, so the distance lands in row 5 and the height in row 6.
    int pp = 0;
    for (ParameterType t : ParTypes_InUse) {
        if (t == ParameterType::TxHeight) deriv.row(pp) = height_row;
        if (t == ParameterType::RxTxDist) {
            const Array row = rxtxdist_row();
            deriv.row(pp) = Eigen::Map<const Eigen::RowVectorXd>(row.data(), nt);
        }
        pp += count_of(t, layers);
    }
    return deriv;
}

// Forms (perturbed - base) / Par_diff sample by sample, so Par_diff must be the nonzero, signed
// change that separates Model_Pertu from the model behind resp_base. A base of 2.0, a perturbed
// value of 2.1 and a step of 0.5 give 0.2. The call asks for no derivatives, and nothing is gated
// here.
Array SS_Deriv_One_Par(const Array& resp_base, const ModelIteration_1D& Model_Pertu, double Par_diff,
                       const TEMData& dataset, const std::vector<ParameterType>& ParTypes_InUse,
                       const InversionSettings& settings, ZELQOPROG_Function forward_func,
                       const DataSetLocation* where) {
    const ForwardRequest request{Model_Pertu, ParTypes_InUse, settings, false, 0, {forward_func, nullptr}};
    const ForwardCallResult call = engine::call_library(request, Model_Pertu, dataset, false, where);
    const std::size_t n = resp_base.size();
    // Samples are paired by index, so the perturbed call must cover the whole base response. Extra
    // samples at its end are ignored.
    if (static_cast<std::size_t>(call.NTOUT) < n) {
        throw ValueError(located(where, cat("the perturbed forward call returned ", call.NTOUT,
                                            " times, fewer than the base response's ", static_cast<long long>(n))));
    }
    Array deriv(n);
    for (std::size_t i = 0; i < n; ++i) deriv[i] = (call.RESPOUT[i] - resp_base[i]) / Par_diff;
    return deriv;
}

// Rescales Deriv in place, column by column, so it must run exactly once on a given block. The
// columns must follow the order of ParTypes_InUse.
void DerivTransform(const ModelIteration_1D& model_iteration, const TEMData& dataset, const Array& dBdt_Fwr,
                    const std::vector<ParameterType>& ParTypes_InUse, bool logData, Eigen::MatrixXd& Deriv) {
    using T = ParameterType;
    // Only the presence of the data set's stored response is required; the divisor used below is
    // the dBdt_Fwr argument.
    if (!dataset.dBdt_Fwr) throw ValueError("dataset.dBdt_Fwr is None");
    const Array& Res = required_array(model_iteration.Res, "Res");
    const int N = static_cast<int>(Res.size());
    const int columns = parameter_count(ParTypes_InUse, N);
    // The shape is settled before any column is touched, since the loop below advances through the
    // columns by layer counts alone.
    if (Deriv.rows() != static_cast<Eigen::Index>(dBdt_Fwr.size()) || Deriv.cols() != columns) {
        throw ValueError(cat("Derivative block of ", static_cast<long long>(Deriv.rows()), " x ",
                             static_cast<long long>(Deriv.cols()), " does not fit ",
                             static_cast<long long>(dBdt_Fwr.size()), " gates and ", columns, " parameters"));
    }
    const Eigen::Map<const Eigen::VectorXd> response(dBdt_Fwr.data(), static_cast<Eigen::Index>(dBdt_Fwr.size()));

    // d ln d = dd / d; d / d ln p = p d / dp.
    auto finish = [&](int column, ParameterType type, double value) {
        // Divides each gate's entry by that gate's response, so a zero response yields a
        // non-finite entry.
        if (logData) Deriv.col(column).array() /= response.array();
        if (PARAMETER_INFO(type).Log_space) Deriv.col(column) *= value;
    };
    int c = 0;
    for (ParameterType t : ParTypes_InUse) {
        switch (t) {
            case T::Res:
                // d/drho = -1/rho^2 d/dsigma.
                for (int j = 0; j < N; ++j) {
                    // The chain rule to resistivity comes before the log scaling in finish. With
                    // rho = 50 and a library derivative of 10, this gives -0.004; log data with a
                    // response of 2 makes it -0.002, and a log-space parameter then makes it -0.1.
                    Deriv.col(c + j) *= -1.0 / (Res[j] * Res[j]);
                    finish(c + j, t, Res[j]);
                }
                c += N;
                break;
            case T::Thk: {
                const Array& Thk = required_array(model_iteration.Thk, "Thk");
                // N layers have N - 1 thicknesses, so a single layer takes no column here. Values
                // beyond N - 1 are ignored.
                if (static_cast<int>(Thk.size()) < N - 1)
                    throw TypeError(cat("ModelIteration_1D.Thk holds fewer than ", N - 1, " values"));
                for (int j = 0; j < N - 1; ++j) finish(c + j, t, Thk[j]);
                c += N - 1;
                break;
            }
            case T::TxHeight:
                finish(c, t, single_value(model_iteration.TxHeight, "TxHeight"));
                c += 1;
                break;
            case T::RxTxDist:
                finish(c, t, single_value(model_iteration.RxTxDist, "RxTxDist"));
                c += 1;
                break;
            // These types stop the transform with an error. Columns of types listed earlier have
            // already been rescaled by then, so the block is not usable after the throw.
            case T::IP_Cha:
            case T::IP_Tau:
            case T::IP_Pow:
                forward_log().error("IP parameters not supported");
                throw ValueError("IP parameters not supported");
        }
    }
}

}  // namespace Corvane
