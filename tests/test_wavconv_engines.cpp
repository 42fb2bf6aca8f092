// The forward road with engine-side waveform convolution: the per-position
// kernels and the serial engines with library and with numerical derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "Corvane/support/Errors.h"
#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/support/Logging.h"
#include "Corvane/forward/Waveform_convolution.h"
#include "forward_test_records.h"

using namespace Corvane;
using T = ParameterType;

namespace {

// ---------------------------------------------------------------- records

using test::waveform_json;

// The coil 20 m behind a 30 m2 loop.
json dataset_json(double first_open, int n_gates, double step, json waveform) {
    return test::gated_dataset_json(first_open, n_gates, step, std::move(waveform), 20.0, 30.0);
}

// A low-moment and a high-moment data set of one system (same loop, coil and
// filter): short period and ramp, then long period and ramp.
json low_moment_json() {
    return dataset_json(1e-5, 8, std::pow(10.0, 0.25),
                        waveform_json(0.005, {-0.0008, -0.00079, -0.0004, 0.0, 2.5e-6}, {0.0, 0.7, 0.95, 1.0, 0.0}));
}
json high_moment_json() {
    return dataset_json(1e-4, 8, std::pow(10.0, 0.16),
                        waveform_json(0.02, {-0.004, -0.0039, -0.002, 0.0, 4e-6}, {0.0, 0.8, 0.95, 1.0, 0.0}));
}

json position_json(json model, std::vector<json> datasets) {
    return {{"XYZ", {0.0, 0.0, 0.0}}, {"Model_start", std::move(model)}, {"DataSet", std::move(datasets)}};
}

// A collection ready for the engine-side road: the distinct waveforms
// numbered on the data sets and their slope changes on the collection, and a
// forward slot per iteration (three iterations, all of the start model).
std::shared_ptr<ModelCollection> collection_from(std::vector<json> positions, json settings, const json& kind) {
    json doc = {{"Model_position", std::move(positions)}, {"N_Layer", 3}, {"Corvane_Settings", std::move(settings)}};
    doc.update(kind);
    auto c = ModelCollection::from_json_text(doc.dump());
    for (const auto& position : c->Model_position)
        for (int k = 0; k < 2; ++k) position->Mod_ite->push_back(position->Mod_ite->front()->deep_copy());
    c->initialzie_dBdtFwr(3);
    c->waveforms_time_deriv2 = get_waveforms_deriv2_unique(c->add_waveformId_to_all_datasets());
    return c;
}

const json kLayered = {{"Smooth_model", false}, {"TxHeight_inv", true}, {"RxTxDist_inv", true}};

ModelIteration_1D& start_model(ModelCollection& c, int position) { return *(*c.Model_position[position]->Mod_ite)[0]; }

std::shared_ptr<InversionSettings> with_convolve(const ModelCollection& c, int Waveform_Convolve) {
    auto s = c.Corvane_Settings->deep_copy();
    s->Waveform_Convolve = Waveform_Convolve;
    return s;
}

using test::Engine;
using test::forward_data;

// ln|d| of the engine's response with one parameter of one position set to `value`.
Eigen::ArrayXd ln_forward_with(const ModelCollection& base, const Engine& engine, const InversionSettings& settings,
                               int position, ParameterType type, int j, double value) {
    auto c = base.deep_copy();
    (*start_model(*c, position).get_par_by_type(type))[j] = value;
    return forward_data(*c, engine, settings).array().abs().log();
}

// Column-wise relative difference ||a_c - b_c|| / ||b_c||, worst over the columns.
double worst_column_difference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b, int* worst = nullptr) {
    double w = 0.0;
    for (Eigen::Index c = 0; c < b.cols(); ++c) {
        const double r = (a.col(c) - b.col(c)).norm() / b.col(c).norm();
        if (r > w) {
            w = r;
            if (worst) *worst = static_cast<int>(c);
        }
    }
    return w;
}

void bind_real_libraries() {
    Initialize_Forward_lib();
    Initialize_GateIntegration_lib();
}

std::shared_ptr<ModelCollection> dual_moment_collection(bool rep) {
    return collection_from(
        {position_json(
             {{"Res", {100.0, 20.0, 300.0}}, {"Thk", {20.0, 15.0}}, {"TxHeight", {30.0}}, {"RxTxDist", {20.0}}},
             {low_moment_json(), high_moment_json()}),
         position_json(
             {{"Res", {40.0, 150.0, 10.0}}, {"Thk", {15.0, 25.0}}, {"TxHeight", {32.0}}, {"RxTxDist", {18.0}}},
             {high_moment_json(), low_moment_json()})},
        {{"Waveform_Convolve", 1}, {"Waveform_Rep", rep}, {"Segmented_loop", false}}, kLayered);
}

}  // namespace

// ---------------------------------------------------------------- real libraries

// The same collection through the library's convolution (Waveform_Convolve 1,
// library derivatives, one call per data set) and through the engine's
// (Waveform_Convolve 2, one call per position): their interpolants differ
// slightly by design, the physics not at all. The three engines' Jacobians
// estimate the same derivatives: library rows convolved in the library or in
// the engine agree as closely as the responses; one-sided differences over 3 %
// within their truncation error.
TEST(WavConvEngines, EngineConvolutionAgreesWithLibraryConvolution) {
    bind_real_libraries();
    for (bool rep : {true, false}) {
        SCOPED_TRACE(rep ? "with repetition" : "without repetition");
        auto lib = dual_moment_collection(rep);
        auto eng = lib->deep_copy();
        auto num = lib->deep_copy();
        const auto s1 = with_convolve(*lib, 1), s2 = with_convolve(*lib, 2);

        const auto G1 = Calc_Forward_G_AllModels_Serial(*lib, 0, *s1, true);
        const auto G2 = Calc_Forward_G_AllModels_Serial_WavConv(*eng, 0, *s2, true);
        s2->Numerical_Derivatives = true;
        const auto G3 = Calc_Forward_G_AllModels_Serial_NumDeriv(*num, 0, *s2, true);
        ASSERT_TRUE(G1 && G2 && G3);
        ASSERT_EQ(G2->rows(), 32);  // 2 positions x 2 data sets x 8 gates
        ASSERT_EQ(G2->cols(), 14);  // 2 positions x (3 Res + 2 Thk + RxTxDist + TxHeight)

        double worst_response = 0.0;
        for (int q = 0; q < 2; ++q)
            for (int s = 0; s < 2; ++s) {
                const Array& a = (*lib->Model_position[q]->DataSet)[s]->dBdt_Fwr->slots[0];
                const Array& b = (*eng->Model_position[q]->DataSet)[s]->dBdt_Fwr->slots[0];
                const Array& n = (*num->Model_position[q]->DataSet)[s]->dBdt_Fwr->slots[0];
                ASSERT_EQ(a.size(), 8u);
                ASSERT_EQ(b.size(), 8u);
                for (std::size_t g = 0; g < a.size(); ++g) {
                    ASSERT_GT(std::abs(a[g]), 0.0);
                    worst_response = std::max(worst_response, std::abs(b[g] / a[g] - 1.0));
                    EXPECT_EQ(n[g], b[g]);  // the same road for the response
                }
            }
        EXPECT_LT(worst_response, 1e-3);

        const Eigen::MatrixXd J1(*G1), J2(*G2), J3(*G3);
        int c12 = -1, c32 = -1;  // the worst columns
        const double d12 = worst_column_difference(J2, J1, &c12);
        const double d32 = worst_column_difference(J3, J2, &c32);
        EXPECT_LT(d12, 1e-3) << "column " << c12;
        EXPECT_LT(d32, 0.02) << "column " << c32;
        // The distance columns of both engine-side engines difference the same
        // two step responses over one linear road: with x = 0.03 times the
        // library-road entry (d'/d - 1), the numerical entry is ln(1 + x) / ln 1.03.
        for (int q = 0; q < 2; ++q) {
            const Eigen::VectorXd x = 0.03 * J2.col(q * 7 + 5);
            const Eigen::VectorXd expected = x.array().log1p() / std::log(1.03);
            EXPECT_LT((J3.col(q * 7 + 5) - expected).norm(), 1e-3 * expected.norm()) << "position " << q;
        }
        // The blocks of one position never reach the other's columns.
        for (int q = 0; q < 2; ++q) EXPECT_EQ(J3.block(q * 16, (1 - q) * 7, 16, 7).cwiseAbs().maxCoeff(), 0.0);
    }
}

// Cole-Cole IP in every layer: the numerical Jacobian's IP columns are
// one-sided differences (0.01 in IP_Cha and IP_Pow, 3 % in IP_Tau), so their
// oracle is the central difference of the engine's own response at the middle
// of that step, in inversion units (ln d by m, or by ln m for IP_Tau).
TEST(WavConvEngines, IPColumnsAgreeWithCentralDifferences) {
    bind_real_libraries();
    // Conductive layers with time constants inside the gate window, so that
    // every layer's IP moves the gates well above the response's numerical
    // noise (about 1e-4 in ln d, from the Hankel transform's truncation).
    json ip_model = {{"Res", {20.0, 10.0, 15.0}},
                     {"Thk", {15.0, 20.0}},
                     {"IP_Cha", {0.3, 0.3, 0.3}},
                     {"IP_Tau", {3e-4, 1e-3, 2e-3}},
                     {"IP_Pow", {0.5, 0.5, 0.5}}};
    auto models = collection_from(
        {position_json(ip_model, {low_moment_json(), high_moment_json()})},
        {{"Waveform_Convolve", 2}, {"Waveform_Rep", true}, {"Numerical_Derivatives", true}, {"Segmented_loop", false}},
        {{"Smooth_model", false}, {"IP_model", true}});
    ASSERT_EQ(models->ParTypes_InUse, (std::vector<ParameterType>{T::Res, T::Thk, T::IP_Cha, T::IP_Tau, T::IP_Pow}));
    const InversionSettings& settings = *models->Corvane_Settings;
    const auto G = Calc_Forward_G_AllModels_Serial_NumDeriv(*models, 0, settings, true);
    ASSERT_TRUE(G);
    ASSERT_EQ(G->rows(), 16);
    ASSERT_EQ(G->cols(), 14);
    const Eigen::MatrixXd J(*G);
    const Engine engine = Calc_Forward_G_AllModels_Serial_NumDeriv;

    for (ParameterType type : {T::IP_Cha, T::IP_Tau, T::IP_Pow}) {
        const bool log_space = PARAMETER_INFO(type).Log_space;
        for (int j = 0; j < 3; ++j) {
            const double m = (*start_model(*models, 0).get_par_by_type(type))[j];
            // Middle of the step and a small central step around it, in inversion units.
            const double mid = log_space ? std::log(m) + 0.5 * std::log(1.03) : m + 0.005;
            const double h = log_space ? 0.008 : 0.004;
            auto value = [&](double x) { return log_space ? std::exp(x) : x; };
            const Eigen::ArrayXd up = ln_forward_with(*models, engine, settings, 0, type, j, value(mid + h));
            const Eigen::ArrayXd down = ln_forward_with(*models, engine, settings, 0, type, j, value(mid - h));
            const Eigen::VectorXd oracle = ((up - down) / (2.0 * h)).matrix();
            const int column = 5 + 3 * (index(type) - index(T::IP_Cha)) + j;
            ASSERT_GT(oracle.norm(), 0.0);
            EXPECT_LT((J.col(column) - oracle).norm(), 0.02 * oracle.norm())
                << to_string(type) << " " << j << "\nJacobian " << J.col(column).transpose() << "\noracle   "
                << oracle.transpose();
        }
    }
}

// ---------------------------------------------------------------- stand-in library

namespace {

// What one stand-in ZELQOPROG call was given.
struct SeenCall {
    double TXAREA, REPFREQ;
    int32_t IDERIV, IRESPTYPE, IREP, IWCONV;
};
std::vector<SeenCall> seen;

// The stand-in's step response is C t on the times 1e-8 * 10^(i/10) s, so
// that a waveform ramping from 0 to 1 and staying on convolves it to exactly
// C wherever every delayed time lies on the raw axis. C depends on every
// input a parameter moves, in proportion to the loop area:
double stand_in_C(double area, double RTXRX, const std::vector<double>& RHON, const std::vector<double>& DEPN,
                  double HTX1, const std::vector<double>& CHA, const std::vector<double>& TAU,
                  const std::vector<double>& POW) {
    double c = 1.0 + 1e-3 * RTXRX + 1e-2 * HTX1;
    for (std::size_t j = 0; j < RHON.size(); ++j) {
        c += 1e-3 * (j + 1.0) * RHON[j] + 1e-3 * DEPN[j];
        c += (j + 1.0) * (0.1 * CHA[j] + 10.0 * TAU[j] + 0.01 * POW[j]);
    }
    return area * c;
}

// With derivatives every library row p holds (p + 1) t, which convolves to p + 1.
// (The stand-in reads only the arguments its response depends on.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
void stand_in_zelqoprog(MURVIK_ZELQOPROG_ARGS) {
    seen.push_back({*TXAREA, *REPFREQ, *IDERIV, *IRESPTYPE, *IREP, *IWCONV});
    const int n = *NLAY;
    auto v = [n](const double* p) { return std::vector<double>(p, p + n); };
    const double C = stand_in_C(*TXAREA, *RTXRX, v(RHON), v(DEPN), *HTX1, v(CHAIP), v(TAUIP), v(POWIP));
    *NTOUT = 60;
    for (int i = 0; i < 60; ++i) {
        TIMESOUT[i] = 1e-8 * std::pow(10.0, i / 10.0);
        // The step response C t, or its rate -C (IRESPTYPE 1); polarity 0: no response at all.
        RESPOUT[i] = *ISHRX1 == 0 ? 0.0 : *IRESPTYPE == 1 ? -C : C * TIMESOUT[i];
    }
    if (*IDERIV == 1) {
        const int npar = *IMLM == 0 ? 2 * n : n + 1;
        for (int p = 0; p < npar; ++p)
            for (int i = 0; i < 60; ++i) DRESPOUT[p * 512 + i] = (p + 1.0) * TIMESOUT[i];
    }
    std::memset(ERR, ' ', 256);
}
#pragma GCC diagnostic pop

// C of a model iteration as the stand-in sees it (layer tops 0, then the running sums of Thk).
double C_of(const ModelIteration_1D& m, double area) {
    const int n = m.get_number_of_layers();
    std::vector<double> tops(1, 0.0);
    for (int j = 0; j + 1 < n; ++j) tops.push_back(tops.back() + (*m.Thk)[j]);
    auto ip = [&](const std::optional<Array>& a) { return a ? std::vector<double>(*a) : std::vector<double>(n, 0.0); };
    return stand_in_C(area, (*m.RxTxDist)[0], *m.Res, tops, (*m.TxHeight)[0], ip(m.IP_Cha), ip(m.IP_Tau), ip(m.IP_Pow));
}

// Ramps from 0 to 1 and stays on: slope changes [s, 0, -s] with a_n - a_0 = 1.
json ramp_on_waveform(double period, double length) {
    return waveform_json(period, {-length, -0.5 * length, 0.0}, {0.0, 0.5, 1.0});
}

// Gates inside the part of the stand-in's axis where the convolution is exactly C.
json stand_in_dataset(int n_gates, double period, double length, double area) {
    json d = dataset_json(1e-3, n_gates, 1.5, ramp_on_waveform(period, length));
    d["RxTxGeo"]["TxLoop_Area"] = area;
    return d;
}

// Two positions: the first's reference is its second data set (longer
// period, twice the loop area), the second's two periods are equal, so its
// first data set is the reference. Two distinct waveforms.
std::shared_ptr<ModelCollection> stand_in_collection(bool ip) {
    json m0 = {{"Res", {100.0, 20.0, 300.0}}, {"Thk", {20.0, 15.0}}, {"TxHeight", {30.0}}, {"RxTxDist", {12.0}}};
    json m1 = {{"Res", {50.0, 5.0, 500.0}}, {"Thk", {10.0, 30.0}}, {"TxHeight", {40.0}}, {"RxTxDist", {20.0}}};
    json kind = kLayered;
    if (ip) {
        for (json* m : {&m0, &m1}) {
            (*m)["IP_Cha"] = {0.1, 0.2, 0.3};
            (*m)["IP_Tau"] = {1e-3, 2e-3, 3e-3};
            (*m)["IP_Pow"] = {0.5, 0.4, 0.3};
        }
        kind["IP_model"] = true;
    }
    return collection_from(
        {position_json(m0, {stand_in_dataset(3, 0.01, 1e-4, 30.0), stand_in_dataset(2, 0.02, 2e-4, 60.0)}),
         position_json(m1, {stand_in_dataset(2, 0.02, 2e-4, 80.0), stand_in_dataset(3, 0.02, 1e-4, 40.0)})},
        {{"Waveform_Convolve", 2}, {"Waveform_Rep", false}, {"Segmented_loop", false}}, kind);
}

// What reading the stand-in's step response C t in ln t (cubic Hermite on
// high-order slopes, ten nodes per decade) leaves of the exact convolution.
constexpr double kReading = 5e-4;
constexpr double kReferenceArea[2] = {60.0, 80.0};
constexpr int kFirstRow[2][2] = {{0, 3}, {5, 7}};  // first Jacobian row of each data set

class StandInEngines : public ::testing::Test {
protected:
    void SetUp() override {
        saved_handlers_ = logging::root_logger().handlers();
        capture_ = std::make_shared<logging::CaptureHandler>();
        logging::root_logger().set_handlers({capture_});
        Forward_Library().use_routine(stand_in_zelqoprog);
        Initialize_GateIntegration_lib();
        seen.clear();
    }
    void TearDown() override {
        logging::root_logger().set_handlers(saved_handlers_);
        Initialize_Forward_lib();  // the real library for the next test
    }
    std::vector<std::string> lines() const { return capture_->lines(); }
    std::shared_ptr<logging::CaptureHandler> capture_;

private:
    std::vector<std::shared_ptr<logging::Handler>> saved_handlers_;
};

void expect_reference_calls(std::size_t from, std::size_t to, int position) {
    for (std::size_t k = from; k < to; ++k) {
        EXPECT_EQ(seen[k].TXAREA, kReferenceArea[position]) << "call " << k;
        EXPECT_DOUBLE_EQ(seen[k].REPFREQ, 1.0 / (2.0 * 0.02)) << "call " << k;
        // The step response, or its rate (without derivatives) for the exact node slopes.
        EXPECT_TRUE(seen[k].IRESPTYPE == 2 || (seen[k].IRESPTYPE == 1 && seen[k].IDERIV == 0)) << "call " << k;
        EXPECT_EQ(seen[k].IREP, 0);
        EXPECT_EQ(seen[k].IWCONV, 0);
    }
}

}  // namespace

// Every data set's response and block come from its position's reference
// data set's step response; with the stand-in each Jacobian entry is known
// by hand: row arrangement, convolution, gating, transform and placement.
TEST_F(StandInEngines, LibraryDerivativeBlocksByHand) {
    auto models = stand_in_collection(false);
    const InversionSettings& settings = *models->Corvane_Settings;
    const auto G = Calc_Forward_G_AllModels_Serial_WavConv(*models, 0, settings, true);
    ASSERT_TRUE(G);
    ASSERT_EQ(G->rows(), 10);
    ASSERT_EQ(G->cols(), 14);
    // One call for the step response with derivatives, one for its rate, one
    // for the distance difference.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].IDERIV, 1);
    EXPECT_EQ(seen[1].IRESPTYPE, 1);
    EXPECT_EQ(seen[2].IDERIV, 0);
    expect_reference_calls(0, 3, 0);
    expect_reference_calls(3, 6, 1);

    const Eigen::MatrixXd J(*G);
    for (int q = 0; q < 2; ++q) {
        const ModelIteration_1D& m = start_model(*models, q);
        const double d = C_of(m, kReferenceArea[q]);
        // In ln d by ln p: Res_j -(j+1)/(rho_j d), Thk_j (4+j) thk_j / d, the
        // distance 1e-3 area r / d, the library's height row (6) times h / d.
        const double expected[7] = {-1.0 / ((*m.Res)[0] * d),  -2.0 / ((*m.Res)[1] * d),
                                    -3.0 / ((*m.Res)[2] * d),  4.0 * (*m.Thk)[0] / d,
                                    5.0 * (*m.Thk)[1] / d,     1e-3 * kReferenceArea[q] * (*m.RxTxDist)[0] / d,
                                    6.0 * (*m.TxHeight)[0] / d};
        for (int s = 0; s < 2; ++s) {
            const TEMData& data = *(*models->Model_position[q]->DataSet)[s];
            for (int g = 0; g < data.N_Gates(); ++g) {
                // The engine reads the step response in ln t, where the
                // stand-in's C t is no polynomial: C to some 1e-4.
                EXPECT_NEAR(data.dBdt_Fwr->slots[0][g], d, kReading * d);
                for (int k = 0; k < 7; ++k)
                    EXPECT_NEAR(J(kFirstRow[q][s] + g, q * 7 + k), expected[k], kReading * std::abs(expected[k]))
                        << q << s << g << k;
            }
            // This engine writes only the gated response.
            EXPECT_FALSE(data.dBdt_FwrRaw);
            EXPECT_FALSE(data.Time_CenRaw);
        }
    }
    EXPECT_EQ(G->nonZeros(), 10 * 7);

    // Without the Jacobian: one call per position and its rate, no derivatives.
    seen.clear();
    EXPECT_FALSE(Calc_Forward_G_AllModels_Serial_WavConv(*models, 1, settings, false));
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].IDERIV, 0);
    EXPECT_EQ((*models->Model_position[1]->DataSet)[1]->dBdt_Fwr->slots[1].size(), 3u);

    // The worker's form: the same numbers through the routines handed in.
    seen.clear();
    const ModelPosition_1D& first = *models->Model_position[0];
    const PositionForward kernel = Forward_Deriv_WavConv_ThreadSafe({start_model(*models, 0),
                                                                     models->ParTypes_InUse,
                                                                     settings,
                                                                     false,
                                                                     7,
                                                                     {stand_in_zelqoprog, Gate_Library().routine()}},
                                                                    *first.DataSet, models->waveforms_time_deriv2, 0);
    EXPECT_EQ(seen.size(), 2u);
    ASSERT_EQ(kernel.dBdt_Fwr_List.size(), 2u);
    EXPECT_EQ(kernel.dBdt_Fwr_List[0], (*first.DataSet)[0]->dBdt_Fwr->slots[0]);
    EXPECT_EQ(kernel.Deriv_gated_List, (std::vector<std::optional<Eigen::MatrixXd>>(2)));
    ASSERT_EQ(kernel.Time_CenRaw.size(), 60u);
    EXPECT_DOUBLE_EQ(kernel.dBdt_FwrRaw[59], C_of(start_model(*models, 0), 60.0) * kernel.Time_CenRaw[59]);
    EXPECT_TRUE(lines().empty());
}

// Numerical columns against the stand-in's closed form: with LogData
// ln(C'/C) / ln(1 + p) (log-space types) or / p (IP_Cha, IP_Pow), else
// (C' - C) / the same divisor. Every perturbed response comes from the
// reference data set, as the unperturbed one: the first position's first data
// set has half the reference's loop area, and its columns still hold the
// parameter's effect alone, with no ln(1/2) / ln 1.03 of set-up difference.
TEST_F(StandInEngines, NumericalColumnsByHand) {
    for (bool log_data : {true, false}) {
        SCOPED_TRACE(log_data ? "LogData" : "linear data");
        seen.clear();
        auto models = stand_in_collection(true);
        auto settings = models->Corvane_Settings->deep_copy();
        settings->LogData = log_data;
        settings->Numerical_Derivatives = true;
        const std::vector<ParameterType>& types = models->ParTypes_InUse;
        ASSERT_EQ(types, (std::vector<ParameterType>{T::Res, T::Thk, T::RxTxDist, T::TxHeight, T::IP_Cha, T::IP_Tau,
                                                     T::IP_Pow}));
        const int n_par = 16;
        const auto G = Calc_Forward_G_AllModels_Serial_NumDeriv(*models, 0, *settings, true);
        ASSERT_TRUE(G);
        ASSERT_EQ(G->cols(), 2 * n_par);
        // Every step response (the base and one per parameter) and its rate.
        ASSERT_EQ(seen.size(), 2u * 2u * (1 + n_par));
        expect_reference_calls(0, seen.size() / 2, 0);
        expect_reference_calls(seen.size() / 2, seen.size(), 1);
        for (const SeenCall& call : seen) EXPECT_EQ(call.IDERIV, 0);

        const Eigen::MatrixXd J(*G);
        for (int q = 0; q < 2; ++q) {
            const ModelIteration_1D& m = start_model(*models, q);
            const double C = C_of(m, kReferenceArea[q]);
            int c = 0;
            for (ParameterType type : types) {
                const ParameterInfo& info = PARAMETER_INFO(type);
                for (int j = 0; j < info.GetN_Par_ParType(3); ++j, ++c) {
                    auto moved = m.deep_copy();
                    double& v = (*moved->get_par_by_type(type))[j];
                    v = info.Log_space ? v * (1.0 + info.perturbation_deriv) : v + info.perturbation_deriv;
                    const double C1 = C_of(*moved, kReferenceArea[q]);
                    const double delta =
                        info.Log_space ? std::log(1.0 + info.perturbation_deriv) : info.perturbation_deriv;
                    const double expected = (log_data ? std::log(C1 / C) : C1 - C) / delta;
                    ASSERT_NE(expected, 0.0);
                    for (int s = 0; s < 2; ++s) {
                        const int gates = (*models->Model_position[q]->DataSet)[s]->N_Gates();
                        for (int g = 0; g < gates; ++g)
                            EXPECT_NEAR(J(kFirstRow[q][s] + g, q * n_par + c), expected, kReading * std::abs(expected))
                                << "position " << q << ", data set " << s << ", gate " << g << ", column " << c;
                    }
                }
            }
        }
        EXPECT_EQ(G->nonZeros(), 10 * n_par);
    }

    // The worker's form without derivatives: one call, no blocks at all.
    seen.clear();
    auto models = stand_in_collection(true);
    const PositionForward kernel =
        Forward_Numerical_Deriv_ThreadSafe({start_model(*models, 1),
                                            models->ParTypes_InUse,
                                            *models->Corvane_Settings,
                                            false,
                                            16,
                                            {stand_in_zelqoprog, Gate_Library().routine()}},
                                           *models->Model_position[1]->DataSet, models->waveforms_time_deriv2, 1);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(kernel.dBdt_Fwr_List.size(), 2u);
    EXPECT_TRUE(kernel.Deriv_gated_List.empty());
    EXPECT_EQ(kernel.Time_CenRaw.size(), 60u);
    EXPECT_TRUE(lines().empty());
}

// Each failure is logged once, naming the engine, position, data set (during
// the per-position steps the position's last one) and iteration, and raised again.
TEST_F(StandInEngines, FailuresNameModelDataSetAndIteration) {
    struct Case {
        const char* name;
        bool numerical, Calc_G;
        std::function<void(ModelCollection&)> change;
        std::string line;  // after "Error in routine: <engine>, for model("
        std::string text;  // the error's own text
    };
    const Case cases[] = {
        {"a WaveFormId beyond the table", false, false,
         [](ModelCollection& c) { (*c.Model_position[1]->DataSet)[0]->WaveFormId = 7; },
         "1), datset(0), iteration(0):\n", "WaveFormId 7 does not index waveforms_time_deriv2 (2 waveforms)"},
        {"no waveform table", true, false, [](ModelCollection& c) { c.waveforms_time_deriv2.reset(); },
         "0), datset(0), iteration(0):\n", "waveforms_time_deriv2 is None: the distinct waveforms were never numbered"},
        {"a position without data sets", false, true, [](ModelCollection& c) { c.Model_position[1]->DataSet->clear(); },
         "1), datset(-1), iteration(0):\n",
         "Position 1: no data sets, so no reference data set (longest PeriodTime) exists"},
        {"a zero gated base response in log space", true, true,
         [](ModelCollection& c) { (*c.Model_position[0]->DataSet)[1]->RxTxGeo->RxCoil_Polarity = 0; },
         "0), datset(0), iteration(0):\n",
         "Position 0, data set 0, gate 1: the gated base response is 0, so ln|perturbed / base| with respect to "
         "Res 0 (and every other parameter) is not finite"},
        {"a step that moves nothing", true, true, [](ModelCollection& c) { (*start_model(c, 1).Thk)[1] = 0.0; },
         "1), datset(1), iteration(0):\n",
         "Position 1, data set 0: parameter Thk 1: its value 0.0 stepped to 0.0 does not change (or is not finite), so "
         "its derivative cannot be formed"},
        {"a zero distance step", false, true, [](ModelCollection& c) { (*start_model(c, 1).RxTxDist)[0] = 0.0; },
         "1), datset(1), iteration(0):\n",
         "Position 1, data set 0: parameter RxTxDist 0: a distance of 0.0 m gives a step of 0.0 m, so its one-sided "
         "derivative cannot be formed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        auto models = stand_in_collection(false);
        c.change(*models);
        const auto engine =
            c.numerical ? Calc_Forward_G_AllModels_Serial_NumDeriv : Calc_Forward_G_AllModels_Serial_WavConv;
        std::string text;
        try {
            engine(*models, 0, *models->Corvane_Settings, c.Calc_G);
            ADD_FAILURE() << "no error";
        } catch (const CorvaneError& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.text);
        const std::string name =
            c.numerical ? "Calc_Forward_G_AllModels_Serial_NumDeriv" : "Calc_Forward_G_AllModels_Serial_WavConv";
        EXPECT_EQ(lines(), std::vector<std::string>{"Error in routine: " + name + ", for model(" + c.line + text});
        EXPECT_EQ(capture_->entries().at(0).levelno, logging::CRITICAL);
    }

    // Slots of the data sets before the failing one are written, the others not.
    auto models = stand_in_collection(false);
    (*models->Model_position[1]->DataSet)[1]->WaveFormId = 9;
    EXPECT_THROW(Calc_Forward_G_AllModels_Serial_NumDeriv(*models, 2, *models->Corvane_Settings, false), IndexError);
    EXPECT_EQ((*models->Model_position[1]->DataSet)[0]->dBdt_Fwr->slots[2].size(), 2u);
    EXPECT_TRUE((*models->Model_position[1]->DataSet)[1]->dBdt_Fwr->slots[2].empty());

    // The numerical kernel logs its own line; the convolution kernel logs nothing.
    capture_->clear();
    auto run = [&](auto kernel) {
        kernel({start_model(*models, 1),
                models->ParTypes_InUse,
                *models->Corvane_Settings,
                false,
                7,
                {stand_in_zelqoprog, Gate_Library().routine()}},
               *models->Model_position[1]->DataSet, models->waveforms_time_deriv2, 1);
    };
    EXPECT_THROW(run(Forward_Deriv_WavConv_ThreadSafe), IndexError);
    EXPECT_TRUE(lines().empty());
    EXPECT_THROW(run(Forward_Numerical_Deriv_ThreadSafe), IndexError);
    EXPECT_EQ(lines(), std::vector<std::string>{"Error in routine: Forward_Numerical_Deriv_ThreadSafe:\nWaveFormId 9 "
                                                "does not index waveforms_time_deriv2 (2 waveforms)"});
}
