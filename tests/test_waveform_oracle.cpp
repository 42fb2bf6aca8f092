// Both waveform roads (the library's convolution, Waveform_Convolve 1, and the
// engine's, Waveform_Convolve 2) against a closed form: the off-time response
// of a homogeneous half-space to a linear turn-off ramp, seen at the centre of
// a circular loop on the ground.
//
// Step-off field at the centre of a loop of radius a carrying 1 A, on a
// half-space of resistivity rho (Ward & Hohmann 1988, eqs. 4.97 and 4.98, in B),
// with x = theta a and theta = sqrt(mu0 / (4 t rho)):
//   b(t)     = mu0 / (2 a) [3 exp(-x^2) / (sqrt(pi) x) + (1 - 3 / (2 x^2)) erf(x)]
//   db/dt(t) = -(rho / a^3) [3 erf(x) - (2 / sqrt(pi)) x (3 + 2 x^2) exp(-x^2)].
// Murvik's step response is b per unit moment (b / area, T per A m2), positive,
// and a waveform response is -dB/dt per unit moment. A linear ramp of length T
// from full current to zero, ending at time 0, gives for t > 0 the mean of
// -db/dt over [t, t + T]: r(t) = (b(t) - b(t + T)) / T. A box gate averages r
// over [Time_Open, Time_Close].
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/forward/Waveform_convolution.h"

using namespace Corvane;

namespace {

constexpr double kMu0 = 1.256637061435917e-6;  // H/m, as the library has it
constexpr double kPi = 3.141592653589793;
constexpr double kRho = 100.0;    // ohm m
constexpr double kArea = 1600.0;  // m2: a 40 m x 40 m loop as the circle of its area
const double kRadius = std::sqrt(kArea / kPi);

// ---------------------------------------------------------------- closed forms

double step_off_b(double t) {
    const double x = kRadius * std::sqrt(kMu0 / (4.0 * t * kRho));
    return kMu0 / (2.0 * kRadius) *
           (3.0 * std::exp(-x * x) / (std::sqrt(kPi) * x) + (1.0 - 3.0 / (2.0 * x * x)) * std::erf(x));
}

double step_off_dbdt(double t) {
    const double x = kRadius * std::sqrt(kMu0 / (4.0 * t * kRho));
    return -(kRho / (kRadius * kRadius * kRadius)) *
           (3.0 * std::erf(x) - 2.0 / std::sqrt(kPi) * x * (3.0 + 2.0 * x * x) * std::exp(-x * x));
}

// The turn-off ramp of length `ramp`, ending at `ramp_end` (0, or `ramp` for
// a ramp that starts at 0): -dB/dt per unit moment at time t after 0.
double ramp_response(double t, double ramp, double ramp_end) {
    const double since_end = t - ramp_end;
    return (step_off_b(since_end) - step_off_b(since_end + ramp)) / (ramp * kArea);
}

// Box-gate mean of the ramp response: Simpson's rule in ln t, which the
// response's power-law decay makes smooth.
double gated_ramp_response(double open, double close, double ramp, double ramp_end) {
    const int n = 400;
    const double lo = std::log(open), h = (std::log(close) - lo) / n;
    double sum = 0.0;
    for (int i = 0; i <= n; ++i) {
        const double t = std::exp(lo + i * h);
        const double w = (i == 0 || i == n) ? 1.0 : (i % 2 ? 4.0 : 2.0);
        sum += w * ramp_response(t, ramp, ramp_end) * t;
    }
    return sum * h / 3.0 / (close - open);
}

// ---------------------------------------------------------------- records

// Full current since long before, then the linear ramp to zero.
json ramp_waveform(double period, double ramp, double ramp_end) {
    return {{"Time", {ramp_end - ramp - 1e-3, ramp_end - ramp, ramp_end}},
            {"Amplitude", {1.0, 1.0, 0.0}},
            {"PeriodTime", period}};
}

json filters(std::vector<double> cut_offs) { return {{"N_Filt", cut_offs.size()}, {"CutOff", cut_offs}}; }

// Box gates eight per decade from `first_open` to about 9 ms; loop and coil
// on the ground, the coil at the loop's centre.
json central_loop_dataset(double first_open, json waveform, json lp_filter) {
    std::vector<double> open, close;
    for (double t = first_open; t * std::pow(10.0, 0.125) < 9.1e-3; t *= std::pow(10.0, 0.125)) {
        open.push_back(t);
        close.push_back(t * std::pow(10.0, 0.125));
    }
    return {{"dBdt_Inp", std::vector<double>(open.size(), 1e-9)},
            {"Std_Inp", std::vector<double>(open.size(), 0.05)},
            {"Time_Open", open},
            {"Time_Close", close},
            {"ResponseType", 2},
            {"GateShape", 0},
            {"LP_Filter", std::move(lp_filter)},
            {"Waveform", std::move(waveform)},
            {"RxTxGeo",
             {{"RxCoil_XYZPos", {0.0, 0.0, 0.0}}, {"TxLoop_XYZPos", {0.0, 0.0, 0.0}}, {"TxLoop_Area", kArea}}}};
}

// One position on the half-space (three layers of one resistivity).
std::shared_ptr<ModelCollection> half_space_collection(std::vector<json> datasets, bool rep) {
    json position = {{"XYZ", {0.0, 0.0, 0.0}},
                     {"Model_start", {{"Res", {kRho, kRho, kRho}}, {"Thk", {20.0, 15.0}}}},
                     {"DataSet", std::move(datasets)}};
    json doc = {{"Model_position", {position}},
                {"N_Layer", 3},
                {"Smooth_model", false},
                {"Corvane_Settings", {{"Waveform_Convolve", 1}, {"Waveform_Rep", rep}, {"Segmented_loop", false}}}};
    auto c = ModelCollection::from_json_text(doc.dump());
    c->initialzie_dBdtFwr(1);
    c->waveforms_time_deriv2 = get_waveforms_deriv2_unique(c->add_waveformId_to_all_datasets());
    return c;
}

// The gated responses of every data set through road 1 or road 2.
std::vector<Array> gated_by_road(const ModelCollection& base, int road) {
    auto c = base.deep_copy();
    auto settings = c->Corvane_Settings->deep_copy();
    settings->Waveform_Convolve = road;
    if (road == 1) {
        Calc_Forward_G_AllModels_Serial(*c, 0, *settings, false);
    } else {
        Calc_Forward_G_AllModels_Serial_WavConv(*c, 0, *settings, false);
    }
    std::vector<Array> out;
    for (const auto& data : *c->Model_position[0]->DataSet) out.push_back(data->dBdt_Fwr->slots[0]);
    return out;
}

void bind_real_libraries() {
    Initialize_Forward_lib();
    Initialize_GateIntegration_lib();
}

// A position of one chargeable earth (Cole-Cole IP in every layer) with the
// data set given, for both roads.
std::shared_ptr<ModelCollection> chargeable_collection(json model, json dataset) {
    json position = {{"XYZ", {0.0, 0.0, 0.0}}, {"Model_start", std::move(model)}, {"DataSet", {std::move(dataset)}}};
    json doc = {{"Model_position", {position}},
                {"N_Layer", 3},
                {"Smooth_model", false},
                {"IP_model", true},
                {"Corvane_Settings", {{"Waveform_Convolve", 1}, {"Waveform_Rep", false}, {"Segmented_loop", false}}}};
    auto c = ModelCollection::from_json_text(doc.dump());
    c->initialzie_dBdtFwr(1);
    c->waveforms_time_deriv2 = get_waveforms_deriv2_unique(c->add_waveformId_to_all_datasets());
    return c;
}

}  // namespace

// The two closed forms are one field: the derivative of b by central
// differences is the closed-form dB/dt, and b tends to mu0 / (2a) before the
// earth responds. Guards the oracle itself.
TEST(WaveformOracle, ClosedFormsAreOneField) {
    for (double t : {1e-7, 1e-6, 1e-5, 1e-4, 1e-3}) {
        const double h = 1e-3 * t;
        const double numeric = (step_off_b(t + h) - step_off_b(t - h)) / (2.0 * h);
        EXPECT_NEAR(numeric / step_off_dbdt(t), 1.0, 1e-5) << "t = " << t;
    }
    EXPECT_NEAR(step_off_b(1e-12) / (kMu0 / (2.0 * kRadius)), 1.0, 1e-3);
}

// Both roads against the closed form, gate by gate, for short and long
// ramps, ramps that end at time 0 and ramps that start there (ending at
// +3, +4, +10 or +50 us, with gates from 2 us after their end on), with and
// without the four-period repetition (whose earlier pulses add the closed
// form's alternating sum): within 1 % (0.22 % seen), and within 0.3 % of
// each other. Before the step response was read in ln t on high-order slopes
// and the waveform's end moved to 0, gates came out up to 1.7 % off, and the
// first gate after a ramp ending at +50 us 257 % off.
TEST(WaveformOracle, BothRoadsMatchTheHalfSpaceRampResponse) {
    bind_real_libraries();
    struct Case {
        double ramp, first_open;
        bool ramp_starts_at_zero, rep;
    };
    const Case cases[] = {
        {3e-6, 5e-6, false, false},  {10e-6, 5e-6, false, false}, {3e-6, 5e-6, true, false},
        {10e-6, 15e-6, true, false}, {3e-6, 5e-6, false, true},   {10e-6, 5e-6, false, true},
        {4e-6, 6e-6, true, false},   {50e-6, 60e-6, true, false}, {50e-6, 60e-6, true, true},
    };
    const double period = 0.01;
    for (const Case& c : cases) {
        const double ramp_end = c.ramp_starts_at_zero ? c.ramp : 0.0;
        const std::string name = std::to_string(static_cast<int>(std::lround(c.ramp * 1e6))) + " us ramp ending at " +
                                 std::to_string(static_cast<int>(std::lround(ramp_end * 1e6))) + " us" +
                                 (c.rep ? ", repeated" : "");
        SCOPED_TRACE(name);
        auto models = half_space_collection(
            {central_loop_dataset(c.first_open, ramp_waveform(period, c.ramp, ramp_end), filters({}))}, c.rep);
        const TEMData& data = *(*models->Model_position[0]->DataSet)[0];
        const Array road1 = gated_by_road(*models, 1)[0];
        const Array road2 = gated_by_road(*models, 2)[0];
        ASSERT_EQ(road1.size(), data.Time_Open.size());
        ASSERT_EQ(road2.size(), data.Time_Open.size());
        double worst = 0.0;
        for (std::size_t g = 0; g < road1.size(); ++g) {
            const double o = data.Time_Open[g], cl = data.Time_Close[g];
            // Earlier pulses of the bipolar repetition, each of opposite sign.
            double oracle = gated_ramp_response(o, cl, c.ramp, ramp_end);
            if (c.rep) {
                for (int k = 1; k <= 3; ++k)
                    oracle +=
                        (k % 2 ? -1.0 : 1.0) * gated_ramp_response(o + k * period, cl + k * period, c.ramp, ramp_end);
            }
            EXPECT_NEAR(road2[g] / road1[g], 1.0, 3e-3) << "gate " << g;
            for (const Array* road : {&road1, &road2}) {
                const double deviation = (*road)[g] / oracle - 1.0;
                EXPECT_LT(std::abs(deviation), 0.01)
                    << "road " << (road == &road1 ? 1 : 2) << ", gate " << g << " [" << o << ", " << cl
                    << "] s: " << (*road)[g] << " against " << oracle;
                worst = std::max(worst, std::abs(deviation));
            }
        }
        RecordProperty("worst deviation, " + name, std::to_string(worst));

        // The library ran from the ramp's end; the raw times are stored on
        // the data set's own axis.
        auto library_road = models->deep_copy();
        Calc_Forward_G_AllModels_Serial(*library_road, 0, *library_road->Corvane_Settings, false);
        const TEMData& raw = *(*library_road->Model_position[0]->DataSet)[0];
        ASSERT_TRUE(raw.Time_CenRaw);
        EXPECT_NEAR((*raw.Time_CenRaw)[0], ramp_end + 1e-8, 1e-15);
    }
}

// The raw responses of both roads long after the ramp, where the half-space's
// field decays as t^-1.5: within 0.2 % of the closed form at every grid time.
// Read in linear time with secant slopes on the library's grid they were
// (q^1.5 - q^-1.5) / (1.5 (q - 1/q)) = 1.011 times the closed form, q = 10^0.1.
TEST(WaveformOracle, LateTimeRawResponsesFollowTheClosedForm) {
    bind_real_libraries();
    const double ramp = 3e-6;
    auto models =
        half_space_collection({central_loop_dataset(5e-6, ramp_waveform(0.01, ramp, 0.0), filters({}))}, false);
    const TEMData& data = *(*models->Model_position[0]->DataSet)[0];
    const ModelIteration_1D& model = *(*models->Model_position[0]->Mod_ite)[0];
    const std::vector<ParameterType> types = models->ParTypes_InUse;
    auto settings = models->Corvane_Settings->deep_copy();

    settings->Waveform_Convolve = 1;
    const ForwardCallResult library = Call_Forward_dll_Serial(model, data, types, *settings, false);
    settings->Waveform_Convolve = 2;
    const ForwardCallResult step = Call_Forward_dll_Serial(model, data, types, *settings, false);
    const Eigen::VectorXd times = to_VectorXd(Array(step.TIMESOUT.begin(), step.TIMESOUT.begin() + step.NTOUT));
    const Eigen::VectorXd values = to_VectorXd(Array(step.RESPOUT.begin(), step.RESPOUT.begin() + step.NTOUT));
    const WaveformWeights& weights = *models->waveforms_time_deriv2;
    const auto [engine_times, engine] =
        convolve_waveform_Scipy_interp(times, values, to_VectorXd(weights[0][0]), to_VectorXd(weights[0][1]));

    int checked = 0;
    for (int i = 0; i < library.NTOUT; ++i) {
        const double t = library.TIMESOUT[i];
        ASSERT_EQ(engine_times[i], t);
        // The step response itself is exact to the transform's accuracy.
        EXPECT_NEAR(values[i] * kArea / step_off_b(t), 1.0, 2e-3) << "t = " << t;
        if (t < 3e-4 || t > 2e-3) continue;
        const double oracle = ramp_response(t, ramp, 0.0);
        EXPECT_NEAR(library.RESPOUT[i] / oracle, 1.0, 2e-3) << "road 1, t = " << t;
        EXPECT_NEAR(engine[i] / oracle, 1.0, 2e-3) << "road 2, t = " << t;
        ++checked;
    }
    EXPECT_GT(checked, 5);
}

// A position whose low moment (short ramp, no filter) and high moment (long
// period, a 100 kHz receiver filter) differ in their filter chains. The engine
// road serves each data set from a step response taken with its own filters,
// so the low moment still matches the closed form; served from the high
// moment's filtered step response it was 2.4 times the closed form at its
// first gate and 5 % high at 0.1 ms. The high moment, whose filter the closed
// form lacks, agrees with road 1; so do the Jacobians of both engine-side
// engines, the library-derivative one as closely as the responses, the
// one-sided differences within their truncation error.
TEST(WaveformOracle, EngineRoadKeepsEachDataSetsFilters) {
    bind_real_libraries();
    const double ramp = 3e-6;
    auto models = half_space_collection({central_loop_dataset(5e-6, ramp_waveform(0.01, ramp, 0.0), filters({})),
                                         central_loop_dataset(5e-5, ramp_waveform(0.04, 10e-6, 0.0), filters({1e5}))},
                                        false);
    const std::vector<Array> road1 = gated_by_road(*models, 1);
    const std::vector<Array> road2 = gated_by_road(*models, 2);
    const TEMData& low = *(*models->Model_position[0]->DataSet)[0];
    for (std::size_t g = 0; g < road2[0].size(); ++g) {
        const double oracle = gated_ramp_response(low.Time_Open[g], low.Time_Close[g], ramp, 0.0);
        EXPECT_NEAR(road2[0][g] / oracle, 1.0, 0.01) << "low moment, gate " << g;
        EXPECT_NEAR(road2[0][g] / road1[0][g], 1.0, 1e-3) << "low moment, gate " << g;
    }
    for (std::size_t g = 0; g < road2[1].size(); ++g)
        EXPECT_NEAR(road2[1][g] / road1[1][g], 1.0, 1e-3) << "high moment, gate " << g;

    auto settings = models->Corvane_Settings->deep_copy();
    const Eigen::MatrixXd J1(*Calc_Forward_G_AllModels_Serial(*models->deep_copy(), 0, *settings, true));
    settings->Waveform_Convolve = 2;
    const Eigen::MatrixXd J2(*Calc_Forward_G_AllModels_Serial_WavConv(*models->deep_copy(), 0, *settings, true));
    settings->Numerical_Derivatives = true;
    const Eigen::MatrixXd J3(*Calc_Forward_G_AllModels_Serial_NumDeriv(*models->deep_copy(), 0, *settings, true));
    ASSERT_EQ(J1.rows(), static_cast<Eigen::Index>(road1[0].size() + road1[1].size()));
    ASSERT_EQ(J1.cols(), 5);  // three resistivities, two thicknesses
    for (Eigen::Index c = 0; c < 3; ++c) {
        const double scale = J1.col(c).norm();
        ASSERT_GT(scale, 0.0);
        EXPECT_LT((J2.col(c) - J1.col(c)).norm(), 1e-3 * scale) << "column " << c;
        EXPECT_LT((J3.col(c) - J1.col(c)).norm(), 0.02 * scale) << "column " << c;
    }
    // Moving a boundary between layers of one resistivity changes nothing.
    for (const Eigen::MatrixXd* J : {&J1, &J2, &J3}) EXPECT_LT(J->rightCols(2).norm(), 1e-6 * J1.norm());
}

// Chargeable earths, whose IP reverses the response's sign, on the engine
// road (which IP with numerical derivatives takes) and the library's, gated
// from 2 us after a 4 us ramp that ends at 0 or at +4 us: the library road
// takes the step response from its spectrum at every shifted time, the
// engine road reads the step table on its exact node slopes (the impulse
// table); they agree within 2e-4 of the local signal level (the largest
// |value| of a gate and the next two), next to the reversals too (1.1e-4
// at 0.27 ms, where the 4 us ramp magnifies the reading's 2e-6 seventy-fold;
// with estimated slopes the engine road was 6.6e-3 off). The library road
// itself is held to independent oracles in Murvik's tests.
TEST(WaveformOracle, ChargeableEarthsAgreeOnBothRoads) {
    bind_real_libraries();
    const json top_layer = {{"Res", {50.0, 200.0, 20.0}},
                            {"Thk", {20.0, 40.0}},
                            {"IP_Cha", {0.3, 1e-6, 1e-6}},
                            {"IP_Tau", {1e-4, 1e-3, 1e-3}},
                            {"IP_Pow", {0.6, 0.5, 0.5}}};
    const json half_space = {{"Res", {100.0, 100.0, 100.0}},
                             {"Thk", {20.0, 15.0}},
                             {"IP_Cha", {0.2, 0.2, 0.2}},
                             {"IP_Tau", {1e-3, 1e-3, 1e-3}},
                             {"IP_Pow", {0.5, 0.5, 0.5}}};
    for (const json* model : {&top_layer, &half_space}) {
        for (double ramp_end : {0.0, 4e-6}) {
            const std::string name =
                (model == &top_layer ? std::string("chargeable top layer") : std::string("chargeable half-space")) +
                ", ramp ending at " + std::to_string(static_cast<int>(std::lround(ramp_end * 1e6))) + " us";
            SCOPED_TRACE(name);
            auto models = chargeable_collection(
                *model, central_loop_dataset(ramp_end + 2e-6, ramp_waveform(0.01, 4e-6, ramp_end), filters({3e5})));
            const Array road1 = gated_by_road(*models, 1)[0];
            const Array road2 = gated_by_road(*models, 2)[0];
            ASSERT_EQ(road1.size(), road2.size());
            double worst = 0.0;
            for (std::size_t g = 0; g + 2 < road1.size(); ++g) {
                const double level = std::max({std::abs(road1[g]), std::abs(road1[g + 1]), std::abs(road1[g + 2])});
                const double deviation = std::abs(road2[g] - road1[g]) / level;
                EXPECT_LT(deviation, 2e-4) << "gate " << g << ": " << road2[g] << " against " << road1[g];
                worst = std::max(worst, deviation);
            }
            RecordProperty("worst deviation, " + name, std::to_string(worst));
        }
    }
}
