// Resampling onto the DOI layering, the depth of investigation, the model
// analysis and the padding below the DOI.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Corvane/inversion/Inversion_DOI.h"
#include "Corvane/inversion/ModelAnalysis.h"
#include "Corvane/inversion/PadBelowDOI.h"
#include "Corvane/support/Logging.h"

#include "root_log_capture.h"

using namespace Corvane;

namespace {

// ---------------------------------------------------------------- MeanRes

TEST(MeanRes, ResamplesByHandComputedExamples) {
    struct Case {
        const char* what;
        Array resA, depA, depB;
        bool IPpar;
        Array expected;
    };
    const Case cases[] = {
        // 5 m of 10 ohm m and 5 m of 1000 ohm m: 10 / (5/10 + 5/1000) = 19.80 (conductances add).
        {"half of each, resistivity", {10, 1000}, {5}, {10}, false, {10.0 / 0.505, 1000}},
        {"half of each, IP value", {10, 1000}, {5}, {10}, true, {505, 1000}},
        // Half-space band 500 .. 750 m: 100 m of 100 ohm m, 150 m of 10 ohm m.
        {"half-space band", {100, 10}, {600}, {500}, false, {100, 250.0 / (100.0 / 100 + 150.0 / 10)}},
        {"inside one source layer", {37.3, 5}, {100}, {20, 40}, false, {37.3, 37.3, 37.3}},
        {"source without interfaces", {42}, {}, {5, 10, 30}, false, {42, 42, 42, 42}},
        {"source without interfaces, IP", {0.3}, {}, {5}, true, {0.3, 0.3}},
        // Source interfaces at 5 and 20 m, target bottoms 5 and 10 m (band 10 .. 15 m).
        {"interface on target interface", {10, 1000, 50}, {5, 20}, {5, 10}, false, {10, 1000, 1000}},
        // Target 0 .. 20 m ends on the source interface at 20 m: only 5 m of 10 and 15 m of 1000.
        {"interface on target bottom",
         {10, 1000, 50},
         {5, 20},
         {20, 30},
         false,
         {20.0 / (5.0 / 10 + 15.0 / 1000), 50, 50}},
        // Target 0 .. 30 m over three source layers: 5 m, 15 m full, 10 m partial.
        {"three source layers", {1, 2, 4}, {5, 20}, {30}, true, {(5 * 1 + 15 * 2 + 10 * 4) / 30.0, 4}},
    };
    for (const auto& c : cases) {
        const Array got = MeanRes(c.resA, c.depA, c.depB, c.IPpar);
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], c.expected[k], 1e-12 * c.expected[k]) << c.what;
    }
    EXPECT_NEAR(MeanRes({10, 1000}, {5}, {10})[0], 19.80, 0.005);
    EXPECT_NEAR(MeanRes({100, 10}, {600}, {500})[1], 15.625, 1e-12);
    // A target layer inside one source layer takes its value unchanged, not an average of one.
    EXPECT_EQ(MeanRes({0.1 + 0.2, 5}, {100}, {20})[0], 0.1 + 0.2);
}

TEST(MeanRes, InputsOutsideItsRangeAreValueErrors) {
    EXPECT_THROW(MeanRes({10, 20}, {5}, {}), ValueError);            // no target interface
    EXPECT_THROW(MeanRes({10, 20, 30}, {5}, {10}), ValueError);      // one value too many
    EXPECT_THROW(MeanRes({10, 20}, {5}, {1e9}), ValueError);         // band below 1e9 m
    EXPECT_THROW(MeanRes({10, 20}, {5}, {10, 8}), ValueError);       // target not increasing
    EXPECT_THROW(MeanRes({10, 20, 30}, {15, 5}, {10}), ValueError);  // source not increasing
    EXPECT_THROW(MeanRes({10, 0}, {5}, {10}), ValueError);           // zero resistivity
    EXPECT_THROW(MeanRes({10, 20}, {5}, {std::nan("")}), ValueError);
    EXPECT_NO_THROW(MeanRes({10, 0}, {5}, {10}, true));  // an IP value may be 0
}

// ---------------------------------------------------------------- DOICalc

// A Jacobian of one datum per row whose absolute column sums, with unit
// weights, are the given sensitivities; every position owns Nlayer
// consecutive columns per type, the types one after another per position.
struct DOIFixture {
    int Nlayer;
    std::vector<ParameterType> types;
    std::vector<std::vector<std::vector<double>>> sens;  // [type][position][layer]

    int positions() const { return static_cast<int>(sens[0].size()); }
    int per_position() const { return Nlayer * static_cast<int>(types.size()); }

    ParameterIndecies index_map() const {
        ParameterIndecies idx;
        for (std::size_t t = 0; t < types.size(); ++t)
            for (int i = 0; i < positions(); ++i)
                for (int k = 0; k < Nlayer; ++k)
                    idx[types[t]].push_back(static_cast<std::int64_t>(i) * per_position() +
                                            static_cast<std::int64_t>(t) * Nlayer + k);
        return idx;
    }
    // Two rows: the sensitivity split 3:1, the second row's share negative.
    SparseMatrixCRS G() const {
        SparseMatrixCRS g(2, positions() * per_position());
        const auto idx = index_map();
        for (std::size_t t = 0; t < types.size(); ++t)
            for (int i = 0; i < positions(); ++i)
                for (int k = 0; k < Nlayer; ++k) {
                    const double s = sens[t][static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
                    const auto col = idx.at(types[t])[static_cast<std::size_t>(i * Nlayer + k)];
                    if (s == 0.0) continue;
                    g.insert(0, col) = 0.75 * s;
                    g.insert(1, col) = -0.25 * s;
                }
        g.makeCompressed();
        return g;
    }
};

std::shared_ptr<InversionSettings> doi_settings(double threshold, double threshold_ip = 0.05, bool log_data = true) {
    auto s = InversionSettings::from_json_text("{}");
    s->DOIthreshold = threshold;
    s->DOIthreshold_IP = threshold_ip;
    s->LogData = log_data;
    return s;
}

const Eigen::VectorXd unit_cObs = Eigen::VectorXd::Ones(2);

// Records at INFO and above are captured.
class DOILog : public RootLogCapture {
protected:
    DOILog() : RootLogCapture(logging::INFO) {}
};

// Thicknesses 10 and 20 m give the depth grid 5, 20, 50, 70 m. Sensitivities
// 15, 6, 10 accumulate from the bottom to 31, 16, 10, 0.
const Array thk_10_20 = {10, 20};
const DOIFixture one_position{3, {ParameterType::Res}, {{{15, 6, 10}}}};

TEST_F(DOILog, ResistivityDOIFollowsTheCumulativeSensitivityCurve) {
    struct Case {
        double threshold;
        int doi;
        bool inaccurate;  // reached below the centre of the deepest finite layer
    };
    const Case cases[] = {
        {16, 20, false},    // grid point 1
        {10, 50, true},     // grid point 2: the half-space point
        {0, 70, true},      // the end point
        {5, 60, true},      // half-way between the half-space point and the end point
        {23.5, 12, false},  // between the first two grid points: 12.5 m, half to even
        {22.5, 14, false},  // 13.5 m
        {30, 6, false},     // 6.0 m just below the top centre
        {31, 5, false},     // Scum[0] == threshold: fallback, the top centre
        {62, 2, false},     // half the threshold: 2.5 m, half to even
        {124, 1, false},    // a quarter: 1.25 m
    };
    const auto G = one_position.G();
    const auto idx = one_position.index_map();
    for (const auto& c : cases) {
        capture_->clear();
        const DOIResults r = DOICalc(G, 1, thk_10_20, idx, *doi_settings(c.threshold), unit_cObs);
        ASSERT_EQ(r.DOIres_all.size(), 1u);
        EXPECT_EQ(r.DOIres_all[0], c.doi) << "threshold " << c.threshold;
        EXPECT_FALSE(r.DOIip_all.has_value());
        EXPECT_EQ(capture_->entries().size(), c.inaccurate ? 1u : 0u) << "threshold " << c.threshold;
    }
}

TEST_F(DOILog, InaccurateEstimateIsNotedForThatPositionOnly) {
    // Position 1 accumulates 41, 40, 10, 0: threshold 20 is reached between
    // the half-space point (50 m) and the second grid point (20 m).
    const DOIFixture two{3, {ParameterType::Res}, {{{15, 6, 10}, {1, 30, 10}}}};
    const DOIResults r = DOICalc(two.G(), 2, thk_10_20, two.index_map(), *doi_settings(20), unit_cObs);
    EXPECT_EQ(r.DOIres_all, (std::vector<int>{16, 40}));
    ASSERT_EQ(capture_->entries().size(), 1u);
    EXPECT_EQ(capture_->entries()[0].levelno, logging::INFO);
    EXPECT_EQ(capture_->entries()[0].name, "root");
    EXPECT_EQ(capture_->entries()[0].line,
              "DOI-estimate inaccurate for model: 1, involing sesitivity from last model layer with infinity depth");
}

TEST_F(DOILog, IPDOIAtARelativeThresholdAndZeroWithoutSensitivity) {
    // Res as before; IP_Cha accumulates 20, 10, 5, 0 (relative 1, .5, .25, 0);
    // IP_Tau 4, 3, 2, 0 (1, .75, .5, 0); IP_Pow has no sensitivity at position 1.
    const DOIFixture ip{
        3,
        {ParameterType::Res, ParameterType::IP_Cha, ParameterType::IP_Tau, ParameterType::IP_Pow},
        {{{15, 6, 10}, {15, 6, 10}}, {{10, 5, 5}, {10, 5, 5}}, {{1, 1, 2}, {1, 1, 2}}, {{2, 2, 4}, {0, 0, 0}}}};
    const DOIResults r = DOICalc(ip.G(), 2, thk_10_20, ip.index_map(), *doi_settings(16, 0.05), unit_cObs);
    EXPECT_EQ(r.DOIres_all, (std::vector<int>{20, 20}));
    ASSERT_TRUE(r.DOIip_all.has_value());
    // 5 % lies between the half-space point (50 m) and the end point (70 m):
    // IP_Cha 50 + 20 (0.25 - 0.05) / 0.25 = 66, IP_Tau 50 + 20 (0.5 - 0.05) / 0.5 = 68.
    EXPECT_EQ((*r.DOIip_all)[0], (std::vector<int>{66, 66}));
    EXPECT_EQ((*r.DOIip_all)[1], (std::vector<int>{68, 68}));
    EXPECT_EQ((*r.DOIip_all)[2], (std::vector<int>{68, 0}));
    ASSERT_EQ(capture_->entries().size(), 1u);
    const std::string& note = capture_->entries()[0].line;
    EXPECT_NE(note.find("IP_Pow"), std::string::npos) << note;
    EXPECT_NE(note.find("model: 1"), std::string::npos) << note;

    // Half of the total lies above the half-space point of IP_Tau.
    const DOIResults half = DOICalc(ip.G(), 2, thk_10_20, ip.index_map(), *doi_settings(16, 0.5), unit_cObs);
    EXPECT_EQ((*half.DOIip_all)[1], (std::vector<int>{50, 50}));
}

TEST_F(DOILog, ZeroSensitivityWithZeroThresholdGivesZero) {
    const DOIFixture dead{3, {ParameterType::Res}, {{{0, 0, 0}, {15, 6, 10}}}};
    const DOIResults r = DOICalc(dead.G(), 2, thk_10_20, dead.index_map(), *doi_settings(0), unit_cObs);
    EXPECT_EQ(r.DOIres_all, (std::vector<int>{0, 70}));
}

TEST(DOICalc, NoIPChaMeansNoIPResultWhateverTheIPThreshold) {
    const DOIFixture tau_only{3, {ParameterType::Res, ParameterType::IP_Tau}, {{{15, 6, 10}}, {{1, 1, 1}}}};
    const DOIResults r = DOICalc(tau_only.G(), 1, thk_10_20, tau_only.index_map(), *doi_settings(16, 7.0), unit_cObs);
    EXPECT_EQ(r.DOIres_all, (std::vector<int>{20}));
    EXPECT_FALSE(r.DOIip_all.has_value());
}

TEST(DOICalc, LinearDataAreWeightedAsLogDataUncertainties) {
    // Weight 1 / (ln(c/d + 1) f): row 0 has c/d = e - 1 and f = 0.5 (weight 2),
    // row 1 c/d = e^2 - 1 and f = -0.25 (weight -2, taken absolute).
    SparseMatrixCRS G(2, 3);
    G.insert(0, 0) = 7.5;
    G.insert(0, 1) = 1.5;
    G.insert(0, 2) = 5.0;
    G.insert(1, 1) = -1.5;
    G.makeCompressed();
    const ParameterIndecies idx{{ParameterType::Res, {0, 1, 2}}};
    Eigen::VectorXd dObs(2), cObs(2), dfwr(2);
    dObs << 2.0, 4.0;
    cObs << 2.0 * (std::exp(1.0) - 1.0), 4.0 * (std::exp(2.0) - 1.0);
    dfwr << 0.5, -0.25;
    // Sensitivities 15, 6, 10 as for the log-data cases.
    for (const auto& [threshold, doi] : {std::pair{16.0, 20}, std::pair{22.0, 14}, std::pair{10.0, 50}}) {
        const DOIResults r = DOICalc(G, 1, thk_10_20, idx, *doi_settings(threshold, 0.05, false), cObs, &dObs, &dfwr);
        EXPECT_EQ(r.DOIres_all, (std::vector<int>{doi})) << threshold;
    }

    auto linear = doi_settings(16, 0.05, false);
    for (const Eigen::VectorXd* d : std::vector<const Eigen::VectorXd*>{nullptr, &dObs}) {
        try {
            DOICalc(G, 1, thk_10_20, idx, *linear, cObs, d, nullptr);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Need dObs and dFwr");
        }
    }
    // With log data neither is needed.
    EXPECT_NO_THROW(DOICalc(G, 1, thk_10_20, idx, *doi_settings(16), cObs));
}

TEST(DOICalc, BadInputIsAValueError) {
    const auto G = one_position.G();
    const auto idx = one_position.index_map();
    auto message = [&](auto call) -> std::string {
        try {
            call();
        } catch (const ValueError& e) {
            return e.what();
        }
        return "no error";
    };
    // A threshold outside the curve's range names itself and the range.
    const std::string negative = message([&] { DOICalc(G, 1, thk_10_20, idx, *doi_settings(-1), unit_cObs); });
    EXPECT_NE(negative.find("-1.0"), std::string::npos) << negative;
    EXPECT_NE(negative.find("[0.0, 31.0]"), std::string::npos) << negative;

    const DOIFixture ip{3,
                        {ParameterType::Res, ParameterType::IP_Cha, ParameterType::IP_Tau, ParameterType::IP_Pow},
                        {{{15, 6, 10}}, {{1, 1, 1}}, {{1, 1, 1}}, {{1, 1, 1}}}};
    const std::string ip_range =
        message([&] { DOICalc(ip.G(), 1, thk_10_20, ip.index_map(), *doi_settings(16, 1.5), unit_cObs); });
    EXPECT_NE(ip_range.find("1.5"), std::string::npos) << ip_range;

    // Shapes that do not fit.
    EXPECT_NE(message([&] { DOICalc(G, 2, thk_10_20, idx, *doi_settings(16), unit_cObs); }), "no error");
    EXPECT_NE(message([&] { DOICalc(G, 1, thk_10_20, idx, *doi_settings(16), Eigen::VectorXd::Ones(3)); }), "no error");
    EXPECT_NE(message([&] { DOICalc(G, 1, Array{10, 20, 30}, idx, *doi_settings(16), unit_cObs); }), "no error");
    EXPECT_NE(message([&] { DOICalc(G, 1, Array{}, idx, *doi_settings(16), unit_cObs); }), "no error");
    ParameterIndecies outside = idx;
    outside[ParameterType::Res][2] = 3;
    EXPECT_NE(message([&] { DOICalc(G, 1, thk_10_20, outside, *doi_settings(16), unit_cObs); }), "no error");
    EXPECT_NE(message([&] { DOICalc(G, 1, thk_10_20, ParameterIndecies{}, *doi_settings(16), unit_cObs); }),
              "no error");
    EXPECT_NE(message([&] { DOICalc(G, 1, thk_10_20, idx, *doi_settings(16), Eigen::VectorXd::Zero(2)); }), "no error");
}

// ---------------------------------------------------------------- model analysis

struct Collection {
    SparseMatrixCRS G, Cd_inv, B;
    SparseMatrix Cm_inv;
    Eigen::MatrixXd GCG_dense;
};

// M positions of P parameters: a random sparse Jacobian, positive data
// weights, lateral ties between neighbouring positions (B = R^T R) and a
// positive diagonal prior, so the normal matrix is symmetric positive definite.
Collection random_collection(int M, int P, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0), pos(0.5, 2.0);
    const int n = M * P, rows = 5 * M;
    Collection c;
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(rows, n);
    for (int r = 0; r < rows; ++r) {
        const int m = r / 5;
        for (int j = 0; j < P; ++j)
            if (u(rng) > -0.4) G(r, m * P + j) = u(rng);
    }
    Eigen::MatrixXd R = Eigen::MatrixXd::Zero(std::max(n - P, 1), n);
    for (int j = 0; j + P < n; ++j) {
        R(j, j) = 1.0;
        R(j, j + P) = -1.0;
    }
    const Eigen::MatrixXd B = 0.3 * R.transpose() * R;
    Eigen::VectorXd cd(rows), cm(n);
    for (auto& v : cd) v = pos(rng);
    for (auto& v : cm) v = 0.05 * pos(rng);
    c.G = G.sparseView();
    c.Cd_inv = Eigen::MatrixXd(cd.asDiagonal()).sparseView();
    c.B = B.sparseView();
    c.Cm_inv = Eigen::MatrixXd(cm.asDiagonal()).sparseView();
    c.GCG_dense = G.transpose() * cd.asDiagonal() * G + B + Eigen::MatrixXd(cm.asDiagonal());
    return c;
}

double factor(double variance) { return std::exp(std::min(std::sqrt(std::max(variance, 0.0)), 10.0)); }

TEST(ModelAnalysis, LayeredFactorsAgreeWithADenseInverse) {
    // 3 layers and TxHeight: P = 3 Res + 2 Thk + 1, thicknesses at m P + 3 .. m P + 4.
    // 15 positions give 90 parameters, more than one block of unit vectors.
    const std::vector<ParameterType> types{ParameterType::Res, ParameterType::Thk, ParameterType::TxHeight};
    const int N = 3, P = 6;
    for (const int M : {3, 15}) {
        const Collection c = random_collection(M, P, 7u + static_cast<unsigned>(M));
        const Eigen::MatrixXd inv = c.GCG_dense.inverse();
        // ln of thicknesses between 2 and 60 m (and of the other parameters).
        const Eigen::VectorXd model_vec = (Eigen::VectorXd::Random(M * P).array() * 1.7 + 2.4).matrix();
        const ModelUncertainty r = Calc_Model_Uncertainty(c.G, c.Cd_inv, c.B, c.Cm_inv, types, N, M, model_vec);
        ASSERT_EQ(r.std_PrimaryParameters.size(), M * P);
        for (int i = 0; i < M * P; ++i)
            EXPECT_NEAR(r.std_PrimaryParameters[i], factor(inv(i, i)), 1e-10) << "parameter " << i;

        ASSERT_EQ(r.std_Depth.size(), M * (N - 1));
        const SparseMatrix GCG = c.GCG_dense.sparseView();
        const Eigen::MatrixXd depth_var = Calc_Model_Variances_Depth(GCG, N, M, model_vec);
        ASSERT_EQ(depth_var.rows(), M);
        ASSERT_EQ(depth_var.cols(), N - 1);
        for (int m = 0; m < M; ++m) {
            // Row k of A: d ln(t_0 + ... + t_k) / d ln t_i = t_i / D_k for i <= k.
            const double t0 = std::exp(model_vec[m * P + 3]), t1 = std::exp(model_vec[m * P + 4]);
            Eigen::Matrix2d A;
            A << 1, 0, t0 / (t0 + t1), t1 / (t0 + t1);
            const Eigen::Matrix2d C_d = A * inv.block(m * P + 3, m * P + 3, 2, 2) * A.transpose();
            for (int k = 0; k < N - 1; ++k) {
                EXPECT_NEAR(depth_var(m, k), C_d(k, k), 1e-10) << "position " << m << " boundary " << k;
                EXPECT_NEAR(r.std_Depth[m * (N - 1) + k], factor(C_d(k, k)), 1e-10)
                    << "position " << m << " boundary " << k;
            }
            // The top boundary's depth is the top thickness.
            EXPECT_NEAR(r.std_Depth[m * (N - 1)], r.std_PrimaryParameters[m * P + 3], 1e-12);
        }
    }
}

TEST(ModelAnalysis, OlderDepthRuleSumsTheThicknessBlockOfADenseInverse) {
    // Resistivities and thicknesses only: P = 2N - 1, thicknesses at m P + N ..
    // m P + 2N - 2; boundary k sums the block's entries over thicknesses 0 .. k.
    for (const int N : {2, 4}) {
        const int P = 2 * N - 1, M = 3;
        const Collection c = random_collection(M, P, 11u + static_cast<unsigned>(N));
        const Eigen::MatrixXd inv = c.GCG_dense.inverse();
        const Eigen::MatrixXd v = OLD_Calc_Model_Variances_Depth(SparseMatrix(c.GCG_dense.sparseView()), N, M);
        ASSERT_EQ(v.rows(), M);
        ASSERT_EQ(v.cols(), N - 1);
        for (int m = 0; m < M; ++m)
            for (int k = 0; k < N - 1; ++k)
                EXPECT_NEAR(v(m, k), inv.block(m * P + N, m * P + N, k + 1, k + 1).sum(), 1e-10)
                    << "N " << N << " position " << m << " boundary " << k;
    }
    // One layer: no boundary.
    const Collection one = random_collection(2, 1, 5u);
    EXPECT_EQ(OLD_Calc_Model_Variances_Depth(SparseMatrix(one.GCG_dense.sparseView()), 1, 2).cols(), 0);
    // With TxHeight inverted as well (P = 6 for 3 layers) its rule would read
    // other columns as thicknesses: refused.
    const Collection with_height = random_collection(3, 6, 3u);
    EXPECT_THROW(OLD_Calc_Model_Variances_Depth(SparseMatrix(with_height.GCG_dense.sparseView()), 3, 3), ValueError);
}

TEST(ModelAnalysis, FactorsAreCappedAndDepthVariancesClampedAtZero) {
    // No data: the normal matrix is Cm_inv, its inverse the reciprocal diagonal.
    auto diagonal = [](std::initializer_list<double> d) {
        Eigen::VectorXd v(static_cast<Eigen::Index>(d.size()));
        Eigen::Index k = 0;
        for (double x : d) v[k++] = x;
        return SparseMatrix(Eigen::MatrixXd(v.asDiagonal()).sparseView());
    };
    // Smooth, 4 layers, one position: variances -0.5, 4, 100, 400.
    {
        const SparseMatrix Cm = diagonal({-2.0, 0.25, 0.01, 1.0 / 400});
        const ModelUncertainty r =
            Calc_Model_Uncertainty(SparseMatrixCRS(0, 4), SparseMatrixCRS(0, 0), SparseMatrixCRS(4, 4), Cm,
                                   {ParameterType::Res}, 4, 1, Eigen::VectorXd());
        EXPECT_EQ(r.std_PrimaryParameters[0], 1.0);
        EXPECT_NEAR(r.std_PrimaryParameters[1], std::exp(2.0), 1e-12);
        EXPECT_NEAR(r.std_PrimaryParameters[2], std::exp(10.0), 1e-8);
        EXPECT_EQ(r.std_PrimaryParameters[3], std::exp(10.0));
        EXPECT_EQ(r.std_Depth.size(), 0);
    }
    // Layered, 2 layers: a negative thickness variance gives a depth factor 1, not NaN.
    {
        const SparseMatrix Cm = diagonal({1.0, 1.0, -4.0});
        const ModelUncertainty r =
            Calc_Model_Uncertainty(SparseMatrixCRS(0, 3), SparseMatrixCRS(0, 0), SparseMatrixCRS(3, 3), Cm,
                                   {ParameterType::Res, ParameterType::Thk}, 2, 1, Eigen::VectorXd::Zero(3));
        ASSERT_EQ(r.std_Depth.size(), 1);
        EXPECT_EQ(r.std_Depth[0], 1.0);
        EXPECT_EQ(r.std_PrimaryParameters[2], 1.0);
        EXPECT_EQ(Calc_Model_Variances_Depth(Cm, 2, 1, Eigen::VectorXd::Zero(3))(0, 0), 0.0);
    }
    // Layered collection of one layer: no thicknesses, no depths.
    {
        const SparseMatrix Cm = diagonal({1.0, 4.0});
        const ModelUncertainty r =
            Calc_Model_Uncertainty(SparseMatrixCRS(0, 2), SparseMatrixCRS(0, 0), SparseMatrixCRS(2, 2), Cm,
                                   {ParameterType::Res, ParameterType::Thk}, 1, 2, Eigen::VectorXd::Zero(2));
        EXPECT_EQ(r.std_PrimaryParameters.size(), 2);
        EXPECT_EQ(r.std_Depth.size(), 0);
    }
}

TEST(ModelAnalysis, ShapesThatDoNotFitAreValueErrorsAndSingularIsLinAlgError) {
    const std::vector<ParameterType> layered{ParameterType::Res, ParameterType::Thk, ParameterType::TxHeight};
    const Collection c = random_collection(3, 6, 3u);
    const Eigen::VectorXd m = Eigen::VectorXd::Constant(18, 2.0);
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, c.Cd_inv, SparseMatrixCRS(17, 17), c.Cm_inv, layered, 3, 3, m),
                 ValueError);
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, c.Cd_inv, c.B, SparseMatrix(18, 17), layered, 3, 3, m), ValueError);
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, SparseMatrixCRS(14, 14), c.B, c.Cm_inv, layered, 3, 3, m), ValueError);
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, c.Cd_inv, c.B, c.Cm_inv, layered, 3, 4, m), ValueError);  // 18 / 4
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, c.Cd_inv, c.B, c.Cm_inv, layered, 4, 3, m), ValueError);  // P 6 < 7
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, c.Cd_inv, c.B, c.Cm_inv, layered, 3, 0, m), ValueError);
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, c.Cd_inv, c.B, c.Cm_inv, layered, 3, 3, m.head(17)), ValueError);
    Eigen::VectorXd not_finite = m;
    not_finite[4] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(Calc_Model_Uncertainty(c.G, c.Cd_inv, c.B, c.Cm_inv, layered, 3, 3, not_finite), ValueError);
    const SparseMatrix GCG = c.GCG_dense.sparseView();
    EXPECT_THROW(Calc_Model_Variances_Depth(GCG, 4, 3, m), ValueError);
    EXPECT_THROW(Calc_Model_Variances_Depth(SparseMatrix(18, 17), 3, 3, m), ValueError);
    EXPECT_THROW(Calc_Model_Variances_Depth(GCG, 3, 3, m.head(17)), ValueError);

    // A parameter nothing constrains: an empty column of the normal matrix.
    SparseMatrix Cm = c.Cm_inv;
    Cm.coeffRef(5, 5) = 0.0;
    Cm.prune(0.0);
    const Collection none_for_5 = [&] {
        Collection d = c;
        Eigen::MatrixXd G = Eigen::MatrixXd(c.G);
        G.col(5).setZero();
        d.G = G.sparseView();
        Eigen::MatrixXd B = Eigen::MatrixXd(c.B);
        B.row(5).setZero();
        B.col(5).setZero();
        d.B = B.sparseView();
        return d;
    }();
    EXPECT_THROW(Calc_Model_Uncertainty(none_for_5.G, c.Cd_inv, none_for_5.B, Cm, layered, 3, 3, m), LinAlgError);
}

// ---------------------------------------------------------------- padding below the DOI

ModelPtr layered_model(const Array& bottoms, const Array& res) {
    Array thk;
    double above = 0.0;
    for (double b : bottoms) {
        thk.push_back(b - above);
        above = b;
    }
    return ModelIteration_1D::construct_unchecked(
        {{"Res", std::vector<double>(res.begin(), res.end())}, {"Thk", std::vector<double>(thk.begin(), thk.end())}});
}

TEST(PadModelBelowDOI, PadsBelowTheDepthFromTheDOIResistivity) {
    struct Case {
        const char* what;
        Array bottoms, res;
        double doi;
        Array expected;
    };
    const Case cases[] = {
        // Padding depth 120 (1.1 d = 110 is less than d + 20); r = 200 gives 20.
        // The bottoms at 115 and at exactly 120 m keep their values.
        {"d 100, r 200", {60, 110, 115, 120, 130}, {5, 200, 250, 300, 400, 500}, 100, {5, 200, 250, 300, 20, 20}},
        // Padding depth 330 (1.1 d); r = 50 gives 10 (0.1 r = 5 raised to the minimum).
        {"d 300, r 50", {200, 320, 325, 335}, {1000, 50, 60, 70, 80}, 300, {1000, 50, 60, 10, 10}},
        // Padding depth 540 (d + 40, less than 1.1 d = 550); r = 1000 gives 30.
        {"d 500, r 1000", {400, 545, 600}, {5, 1000, 7, 2}, 500, {5, 30, 30, 30}},
        {"r 9 stays", {50, 150}, {100, 9, 100}, 100, {100, 9, 100}},
        {"r 10 is padded", {50, 150}, {100, 10, 100}, 100, {100, 10, 10}},
        // Below 10 x the deepest interface (200 m): layer 0 is the DOI layer,
        // and no bottom lies below the padding depth.
        {"DOI below the half-space bottom", {10, 20}, {500, 400, 300}, 250, {500, 400, 300}},
    };
    std::vector<ModelPtr> models;
    std::vector<double> dois;
    for (const auto& c : cases) {
        models.push_back(layered_model(c.bottoms, c.res));
        dois.push_back(c.doi);
    }
    Pad_Model_belowDOI(models, dois);
    for (std::size_t i = 0; i < models.size(); ++i) EXPECT_EQ(*models[i]->Res, cases[i].expected) << cases[i].what;
}

TEST(PadModelBelowDOI, BadModelOrMissingDOIChangesNothing) {
    auto message = [](std::vector<ModelPtr>& models, const std::vector<double>& dois) -> std::string {
        try {
            Pad_Model_belowDOI(models, dois);
        } catch (const ValueError& e) {
            return e.what();
        }
        return "no error";
    };
    const Array res{5, 200, 300};
    std::vector<ModelPtr> models{layered_model({60, 200}, res),
                                 ModelIteration_1D::construct_unchecked({{"Res", {100.0}}, {"Thk", json::array()}})};
    const std::string one_layer = message(models, {100, 100});
    EXPECT_NE(one_layer.find("model 1"), std::string::npos) << one_layer;
    EXPECT_EQ(*models[0]->Res, res);

    models.pop_back();
    models.push_back(layered_model({60, 200}, res));
    const std::string missing = message(models, {100});
    EXPECT_NE(missing.find("model 1"), std::string::npos) << missing;
    EXPECT_EQ(*models[0]->Res, res);

    // Resistivities that do not match the layering.
    models[1] = layered_model({60, 200}, {5, 200});
    EXPECT_NE(message(models, {100, 100}), "no error");
    EXPECT_EQ(*models[0]->Res, res);
}

}  // namespace
