#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Corvane/constraints/Covariances.h"
#include "Corvane/inversion/Inversion.h"

using namespace Corvane;

namespace {

// A small smooth collection of `positions` soundings with `gates` gates each.
json linear_survey(int positions, int layers, int gates) {
    json doc = {{"N_Layer", layers},
                {"Smooth_model", true},
                {"Model_position", json::array()},
                {"Corvane_Settings", {{"IteMax", 1}, {"DOIcalc", false}}}};
    for (int p = 0; p < positions; ++p) {
        json set = {{"ResponseType", 2},
                    {"GateShape", 0},
                    {"LP_Filter", {{"N_Filt", 0}, {"CutOff", json::array()}}},
                    {"Waveform", {{"Time", {-0.001, 0.0, 1e-5}}, {"Amplitude", {0, 1, 0}}, {"PeriodTime", 0.01}}},
                    {"RxTxGeo", {{"RxCoil_XYZPos", {0, 0, 0}}, {"TxLoop_Area", 100.0}, {"TxLoop_XYZPos", {0, 0, 0}}}}};
        for (int g = 0; g < gates; ++g) {
            set["dBdt_Inp"].push_back(1.0);
            set["Std_Inp"].push_back(0.05 + 0.01 * g);
            set["Time_Open"].push_back(1e-5 * (g + 1));
            set["Time_Close"].push_back(1e-5 * (g + 2));
        }
        json model = {{"Res", json::array()}, {"Thk", json::array()}};
        for (int k = 0; k < layers; ++k) model["Res"].push_back(50.0);
        for (int k = 0; k + 1 < layers; ++k) model["Thk"].push_back(5.0 + k);
        doc["Model_position"].push_back({{"XYZ", {10.0 * p, 0.0, 0.0}},
                                         {"Model_start", model},
                                         {"VCon_Res", std::vector<double>(layers - 1, 2.0)},
                                         {"LCon_Res", std::vector<double>(layers, 1.5)},
                                         {"PCon_Res", std::vector<double>(layers, 3.0)},
                                         {"DataSet", json::array({set})}});
    }
    return doc;
}

// A forward model linear in inversion units: ln(response) = A m per position,
// with m the position's model vector (ln Res).
struct LinearForward {
    Eigen::MatrixXd A;  // gates x parameters, the same for every position
    std::optional<SparseMatrixCRS> operator()(ModelCollection& models, int iteration, const InversionSettings&,
                                              bool Calc_G) const {
        const int np = models.N_ModelParameters();
        std::vector<Eigen::Triplet<double>> entries;
        int row = 0;
        for (int p = 0; p < models.N_Model_position(); ++p) {
            auto& pos = *models.Model_position[static_cast<std::size_t>(p)];
            const Eigen::VectorXd m = pos.GetModelPar_OneModel(iteration, models.ParTypes_InUse);
            const Eigen::VectorXd logd = A * m;
            auto& data = *pos.DataSet->front();
            Array response(static_cast<std::size_t>(logd.size()));
            for (Eigen::Index g = 0; g < logd.size(); ++g) response[static_cast<std::size_t>(g)] = std::exp(logd[g]);
            data.dBdt_Fwr->slots.at(static_cast<std::size_t>(iteration)) = response;
            for (Eigen::Index g = 0; g < A.rows(); ++g)
                for (Eigen::Index k = 0; k < A.cols(); ++k)
                    entries.emplace_back(row + static_cast<int>(g), p * np + static_cast<int>(k), A(g, k));
            row += static_cast<int>(A.rows());
        }
        if (!Calc_G) return std::nullopt;
        SparseMatrixCRS G(models.TotalDataPoints(), models.TotalModelParameters());
        G.setFromTriplets(entries.begin(), entries.end());
        return G;
    }
};

// The inversion appends its norms beside the root logger's first handler's file.
class InversionTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::vector<std::shared_ptr<logging::Handler>> saved;
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("corvane_inversion_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        saved = logging::root_logger().handlers();
        logging::root_logger().set_handlers({std::make_shared<logging::FileHandler>(dir / "run.log")});
        std::ofstream(dir / "run_ite.log") << Functions::NormTitleLine() << "\n";
    }
    void TearDown() override {
        logging::root_logger().set_handlers(saved);
        std::filesystem::remove_all(dir);
    }
    int iteration_log_rows() {
        std::ifstream in(dir / "run_ite.log");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n - 1;
    }
    // Iteration number of the last row of run_ite.log.
    int last_logged_iteration() {
        std::ifstream in(dir / "run_ite.log");
        int last = -1;
        for (std::string line; std::getline(in, line);) {
            std::istringstream row(line);
            int n = 0;
            if (row >> n) last = n;
        }
        return last;
    }
};

}  // namespace

TEST_F(InversionTest, OneIterationOfALinearModelIsTheNormalEquationsSolve) {
    const int layers = 4, gates = 6;
    auto models = ModelCollection::from_json_text(linear_survey(3, layers, gates).dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    LinearForward forward{Eigen::MatrixXd::Random(gates, layers) * 0.5};
    // Observed data from a "true" model with resistivities 20 .. 200 ohm m.
    for (int p = 0; p < 3; ++p) {
        Eigen::VectorXd truth = Eigen::VectorXd::LinSpaced(layers, std::log(20.0), std::log(200.0));
        truth.array() += 0.1 * p;
        const Eigen::VectorXd logd = forward.A * truth;
        auto& data = *models->Model_position[static_cast<std::size_t>(p)]->DataSet->front();
        for (int g = 0; g < gates; ++g) data.dBdt_Inp[static_cast<std::size_t>(g)] = std::exp(logd[g]);
    }
    InversionSettings& s = *models->Corvane_Settings;
    // Negligible damping and no step limit: the update is the plain solve.
    s.Damp_MaxDiag_Scaling = Array(7, 1e14);
    s.Damp_MaxDiag_ScalingMax = Array(7, 1e14);
    s.StepMax = Array(7, 1e6);
    s.ParMin = Array(7, 1e-9);
    s.ParMax = Array(7, 1e9);

    // The independent solve of the normal equations of the start model.
    auto reference = models->deep_copy();
    reference->CopyStartModelToPriorModel();
    const auto lci = reference->Get_LCI_connections_idx();
    forward(*reference, 0, s, false);
    const SparseMatrix G = *forward(*reference, 0, s, true);
    const auto [Cd_inv, dObs, cObs] = reference->MakeCd_dObs(true);
    const Eigen::VectorXd m0 = reference->GetModelParameterVector(0);
    const Eigen::VectorXd prior = reference->GetModelParameterVector(-1);
    const SparseMatrix Cm = reference->MakeCm_inv(reference->GetPriorConstraintsVector(), prior);
    const Eigen::MatrixXd B = Eigen::MatrixXd(SparseMatrix(reference->MakeB(0, lci).B));
    const Eigen::MatrixXd Gd = Eigen::MatrixXd(G), Cd = Eigen::MatrixXd(SparseMatrix(Cd_inv));
    const Eigen::MatrixXd N = Gd.transpose() * Cd * Gd + B + Eigen::MatrixXd(Cm);
    const Eigen::VectorXd dMod = reference->GetForwardDataVector(0, true);
    const Eigen::VectorXd rhs = Gd.transpose() * Cd * (dObs - dMod) - B * m0 + Eigen::MatrixXd(Cm) * (prior - m0);
    const Eigen::VectorXd expected = m0 + N.ldlt().solve(rhs);

    auto& log = logging::get_logger("Corvane Inversion");
    const ForwardEngine engine = [&](ModelCollection& m, int it, const InversionSettings& st, bool g) {
        return forward(m, it, st, g);
    };
    auto capture = std::make_shared<logging::CaptureHandler>();
    logging::root_logger().add_handler(capture);
    logging::root_logger().set_level(logging::INFO);
    const InversionState state = RunInversionIterations(s, *models, log, engine);
    const auto lines = capture->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "End Inversion: Number of iterations reached max. number of ite: 1"),
              lines.end());
    const auto table = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("Damping GCG-matrix:\n", 0) == 0; });
    ASSERT_NE(table, lines.end());
    EXPECT_NE(table->find("OK - damping     -> Stop damping\n"), std::string::npos) << *table;
    ASSERT_EQ(state.allNorms.size(), 2u);
    ASSERT_EQ(state.ite_final, 1);
    const Eigen::VectorXd m1 = models->GetModelParameterVector(1);
    EXPECT_LT((m1 - expected).norm() / expected.norm(), 1e-9);
    EXPECT_LT(state.allNorms[1].Data, state.allNorms[0].Data);
    EXPECT_EQ(iteration_log_rows(), 2);  // iteration 0 and iteration 1
}

namespace {

// A data set of a central-loop sounding: a square loop of `area` m^2 at
// `height` m, the receiver at its centre, a 100 us ramp-up and 2 us turn-off,
// `gates` gates log-spaced from 10 us to `span` times 10 us, 3 % uncertainties.
json central_loop_dataset(double area, double height, int gates, double span) {
    json set = {
        {"ResponseType", 2},
        {"GateShape", 0},
        {"LP_Filter", {{"N_Filt", 0}, {"CutOff", json::array()}}},
        {"Waveform", {{"Time", {-1e-4, 0.0, 2e-6}}, {"Amplitude", {0, 1, 0}}, {"PeriodTime", 0.02}}},
        {"RxTxGeo",
         {{"RxCoil_XYZPos", {0.0, 0.0, height}}, {"TxLoop_Area", area}, {"TxLoop_XYZPos", {0.0, 0.0, height}}}}};
    for (int g = 0; g < gates; ++g) {
        const double t = 1e-5 * std::pow(span, g / (gates - 1.0));
        set["Time_Open"].push_back(t * 0.9);
        set["Time_Close"].push_back(t * 1.1);
        set["dBdt_Inp"].push_back(1.0);
        set["Std_Inp"].push_back(0.03);
    }
    return set;
}

// A ground survey: a 40 m x 40 m central loop, 20 gates from 10 us to 5 ms,
// `positions` soundings 25 m apart over a three-layer earth.
json ground_survey(int positions, const std::vector<double>& res, const std::vector<double>& thk) {
    json doc = {{"N_Layer", static_cast<int>(res.size())},
                {"Smooth_model", false},
                {"EPSG", 32632},
                {"Model_position", json::array()},
                {"Corvane_Settings",
                 {{"IteMax", 0}, {"DOIcalc", false}, {"Segmented_loop", false}, {"NormAbsMin", 0.01}}}};
    const json set = central_loop_dataset(1600.0, 0.0, 20, 500.0);
    for (int p = 0; p < positions; ++p) {
        doc["Model_position"].push_back({{"XYZ", {500000.0 + 25.0 * p, 6200000.0, 10.0}},
                                         {"Model_start", {{"Res", res}, {"Thk", thk}}},
                                         {"LCon_Res", std::vector<double>(res.size(), 1.5)},
                                         {"LCon_Thk", std::vector<double>(thk.size(), 1.5)},
                                         {"DataSet", json::array({set})}});
    }
    return doc;
}

// Observed data of the survey's start models, by the engine's own forward run.
void use_forward_response_as_data(ModelCollection& models) {
    auto settings = models.Corvane_Settings->deep_copy();
    settings->IteMax = 0;
    RunInversion(*settings, models);
    models.Copy_Ite0_FwrResponse_to_inputData();
}

// The ground survey over the earth (res, thk) with its forward response as
// data, times 3 % log-normal noise: the level of the stated uncertainty, in
// the log space the inversion measures.
json noisy_ground_survey(int positions, const std::vector<double>& res, const std::vector<double>& thk, unsigned seed) {
    json doc = ground_survey(positions, res, thk);
    auto truth = ModelCollection::from_json_text(doc.dump());
    truth->reserve_forward_slots(*truth->Corvane_Settings);
    use_forward_response_as_data(*truth);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t p = 0; p < static_cast<std::size_t>(positions); ++p) {
        Array data = truth->Model_position[p]->DataSet->front()->dBdt_Inp;
        for (double& d : data) d *= std::exp(std::log(1.03) * noise(rng));
        doc["Model_position"][p]["DataSet"][0]["dBdt_Inp"] = ArrayToSerializable(data);
    }
    return doc;
}

}  // namespace

namespace {
std::vector<std::string> lines_of(const logging::CaptureHandler& capture) { return capture.lines(); }
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}
}  // namespace

TEST_F(InversionTest, ForcedSettingsAndTheCoordinateSystemCheck) {
    const struct {
        const char* name;
        int positions;
        json settings;
        int epsg;
        bool layered;
        const char* error;  // the configuration error's text, or nullptr
        json expected;      // settings after the set-up
        const char* line;   // a line the set-up logs
    } cases[] = {
        {"one position keeps LCI",
         1,
         {{"IteMax", 1}, {"SCI_Contraints", true}},
         0,
         false,
         nullptr,
         {{"SCI_Contraints", false}},
         "Number of layers/model     : 4"},
        {"two positions switch SCI off",
         2,
         {{"IteMax", 1}, {"SCI_Contraints", true}},
         4326,
         false,
         nullptr,
         {{"SCI_Contraints", false}, {"LC_AutoScale", false}},
         "Laretal constaint mode     : LCI"},
        {"LCI scaling needs UTM",
         2,
         {{"IteMax", 1}, {"LC_AutoScale", true}},
         4326,
         false,
         "\nInput coordinate system EPSG (4326) is not a UTM-coordinate system. LCI-setup, with LC_AutoScale not "
         "possible - inversion terminated.",
         json::object(),
         nullptr},
        {"SCI needs UTM",
         3,
         {{"IteMax", 1}, {"SCI_Contraints", true}},
         0,
         false,
         "\nInput coordinate system EPSG (0) is not a UTM-coordinate system. SCI-setup not possible - inversion "
         "terminated.",
         json::object(),
         nullptr},
        {"forward only switches SCI and scaling off",
         3,
         {{"IteMax", 0}, {"SCI_Contraints", true}, {"LC_AutoScale", true}, {"N_Threads", 4}},
         0,
         false,
         nullptr,
         {{"SCI_Contraints", false}, {"LC_AutoScale", false}, {"N_Threads", 1}},
         "Number of Threads          : 1, (forward response only, multi threaded off)\n"},
        {"layered models lose elevation ties and the Jacobian reuse",
         2,
         {{"IteMax", 1}, {"LC_ElevationRef", true}, {"DOIcalc", true}, {"DOIreUseG", true}},
         32632,
         true,
         nullptr,
         {{"LC_ElevationRef", false}, {"DOIreUseG", false}},
         "\n'DOIreUseG = True' not supported for Layred model. 'DOIreUseG' set to False"},
    };
    for (const auto& c : cases) {
        json doc = linear_survey(c.positions, 4, 6);
        doc["EPSG"] = c.epsg;
        doc["Smooth_model"] = !c.layered;
        doc["Corvane_Settings"].update(c.settings);
        auto models = ModelCollection::from_json_text(doc.dump());
        models->reserve_forward_slots(*models->Corvane_Settings);
        auto capture = std::make_shared<logging::CaptureHandler>();
        logging::root_logger().add_handler(capture);
        logging::root_logger().set_level(logging::INFO);
        LinearForward forward{Eigen::MatrixXd::Random(6, models->N_ModelParameters()) * 0.1};
        const ForwardEngine engine = [&](ModelCollection& m, int it, const InversionSettings& st, bool g) {
            return forward(m, it, st, g);
        };
        auto& log = logging::get_logger("Corvane Inversion");
        InversionSettings& s = *models->Corvane_Settings;
        if (c.error) {
            try {
                RunInversionIterations(s, *models, log, engine);
                ADD_FAILURE() << c.name;
            } catch (const ConfigurationError& e) {
                EXPECT_EQ(e.what(), std::string(c.error)) << c.name;
                EXPECT_TRUE(has_line(lines_of(*capture), c.error)) << c.name;
            }
        } else {
            RunInversionIterations(s, *models, log, engine);
            const json after = s.to_map();
            for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
                EXPECT_EQ(after[it.key()], it.value()) << c.name << " " << it.key();
            EXPECT_TRUE(has_line(lines_of(*capture), c.line)) << c.name;
        }
        auto handlers = logging::root_logger().handlers();
        handlers.pop_back();
        logging::root_logger().set_handlers(handlers);
    }
}

TEST_F(InversionTest, ScatteredPositionsGiveTheSameResultsInAnyOrder) {
    // Six positions on a small scattered grid with SCI; the input order must not matter.
    const double xy[6][2] = {{0, 0}, {60, 5}, {120, -4}, {2, 70}, {63, 66}, {118, 75}};
    auto run = [&](const std::vector<int>& order) {
        json doc = linear_survey(6, 4, 6);
        doc["EPSG"] = 32632;
        doc["Corvane_Settings"].update({{"IteMax", 3}, {"SCI_Contraints", true}});
        json positions = json::array();
        for (int k : order) {
            json p = doc["Model_position"][static_cast<std::size_t>(k)];
            p["XYZ"] = {xy[k][0], xy[k][1], 0.0};
            // Data that differ by position, so that order mix-ups show.
            for (auto& d : p["DataSet"][0]["dBdt_Inp"]) d = 1.0 + 0.1 * k;
            positions.push_back(p);
        }
        doc["Model_position"] = positions;
        auto models = ModelCollection::from_json_text(doc.dump());
        models->reserve_forward_slots(*models->Corvane_Settings);
        Eigen::MatrixXd A(6, 4);
        A << 1, 0.5, 0.2, 0.1, 0.2, 1, 0.4, 0.1, 0.1, 0.3, 1, 0.3, 0.1, 0.1, 0.4, 1, 0.5, 0.5, 0.5, 0.5, 1, -1, 1, -1;
        LinearForward forward{A * 0.2};
        const ForwardEngine engine = [&](ModelCollection& m, int it, const InversionSettings& st, bool g) {
            return forward(m, it, st, g);
        };
        InversionState state = RunInversionIterations(*models->Corvane_Settings, *models,
                                                      logging::get_logger("Corvane Inversion"), engine);
        finish_inversion(*models->Corvane_Settings, *models, logging::get_logger("Corvane Inversion"), state, engine);
        std::map<std::pair<double, double>, Array> by_place;
        for (const auto& p : models->Model_position) by_place[{p->XYZ[0], p->XYZ[1]}] = *p->last_model_ite()->Res;
        std::vector<double> xs;
        for (const auto& p : models->Model_position) xs.push_back(p->XYZ[0]);
        return std::make_pair(by_place, xs);
    };
    const auto [in_order, xs_in_order] = run({0, 1, 2, 3, 4, 5});
    const auto [shuffled, xs_shuffled] = run({4, 0, 5, 2, 1, 3});
    EXPECT_EQ(xs_shuffled, (std::vector<double>{63, 0, 118, 120, 60, 2}));  // the input order is restored
    for (const auto& [place, res] : in_order) {
        ASSERT_EQ(shuffled.at(place).size(), res.size());
        for (std::size_t k = 0; k < res.size(); ++k) EXPECT_NEAR(shuffled.at(place)[k], res[k], 1e-9 * res[k]);
    }
}

TEST_F(InversionTest, RecoversAThreeLayerEarthFromItsOwnForwardResponse) {
    const std::vector<double> res = {100.0, 10.0, 300.0}, thk = {30.0, 40.0};
    json doc = ground_survey(5, res, thk);
    auto truth = ModelCollection::from_json_text(doc.dump());
    truth->reserve_forward_slots(*truth->Corvane_Settings);
    use_forward_response_as_data(*truth);

    // Start from a half-space with the same layer boundaries guessed wrong.
    for (std::size_t p = 0; p < 5; ++p) {
        doc["Model_position"][p]["DataSet"][0]["dBdt_Inp"] =
            ArrayToSerializable(truth->Model_position[p]->DataSet->front()->dBdt_Inp);
        doc["Model_position"][p]["Model_start"] = {{"Res", {50.0, 50.0, 50.0}}, {"Thk", {20.0, 30.0}}};
    }
    doc["Corvane_Settings"]["IteMax"] = 30;
    auto models = ModelCollection::from_json_text(doc.dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    RunInversion(*models->Corvane_Settings, *models);

    EXPECT_LT(models->Norm_Data, 0.1);
    for (const auto& p : models->Model_position) {
        const auto& m = *p->last_model_ite();
        EXPECT_NEAR((*m.Res)[0], 100.0, 2.0);                                     // the top layer
        EXPECT_NEAR((*m.Res)[1] / (*m.Thk)[1], 10.0 / 40.0, 0.02 * 10.0 / 40.0);  // the conductor's conductance
        EXPECT_NEAR((*m.Thk)[0], 30.0, 0.6);                                      // depth to the conductor
    }
    // Identical soundings with L2 lateral ties end identical (to the forward model's own noise).
    const auto& first = *models->Model_position.front()->last_model_ite();
    for (const auto& p : models->Model_position)
        for (std::size_t k = 0; k < 3; ++k)
            EXPECT_NEAR((*p->last_model_ite()->Res)[k], (*first.Res)[k], 1e-3 * (*first.Res)[k]);
    // One iteration-log row for the forward run of the data, then one per iteration of the inversion.
    EXPECT_GE(iteration_log_rows(), 3);
}

TEST_F(InversionTest, NoisyDataEndNearADataNormOfOne) {
    json doc = noisy_ground_survey(3, {100.0, 10.0, 300.0}, {30.0, 40.0}, 11);
    doc["Corvane_Settings"]["IteMax"] = 20;
    doc["Corvane_Settings"]["NormAbsMin"] = 0.2;
    auto models = ModelCollection::from_json_text(doc.dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    RunInversion(*models->Corvane_Settings, *models);
    EXPECT_GT(models->Norm_Data, 0.6);
    EXPECT_LT(models->Norm_Data, 1.3);
}

TEST(DOILayering, LogarithmicThicknessesDownToTheDepth) {
    EXPECT_EQ(Corvane::Log_Thk_Mod(1, 250.0), (Array{250.0}));
    const Array thk = Corvane::Log_Thk_Mod(23, 500.0);
    ASSERT_EQ(thk.size(), 23u);
    const double expected_thk[][2] = {{0, 5.494}, {1, 6.062}, {2, 6.731}, {20, 44.288}, {21, 49.174}, {22, 54.600}};
    for (const auto& [k, t] : expected_thk) EXPECT_NEAR(thk[static_cast<std::size_t>(k)], t, 5e-4) << k;
    std::vector<double> bottoms;
    double depth = 0.0;
    for (double t : thk) bottoms.push_back(depth += t);
    const double expected_bottoms[][2] = {{0, 5.494},    {1, 11.557},   {2, 18.288},
                                          {20, 396.226}, {21, 445.400}, {22, 500.0}};
    for (const auto& [k, d] : expected_bottoms) EXPECT_NEAR(bottoms[static_cast<std::size_t>(k)], d, 5e-4) << k;
    // From the third layer on each thickness is 10^(1/22) times the one above.
    for (std::size_t k = 2; k < thk.size(); ++k) EXPECT_NEAR(thk[k] / thk[k - 1], std::pow(10.0, 1.0 / 22.0), 1e-12);
    EXPECT_THROW(Corvane::Log_Thk_Mod(0, 500.0), ValueError);
}

TEST(RunTime, SecondsBelowThreeMinutesThenMinutes) {
    const std::pair<double, const char*> cases[] = {
        {12.34, "\nTotal run time          : 12.3 s\n"},      {4.0, "\nTotal run time          : 4.0 s\n"},
        {179.96, "\nTotal run time          : 180.0 s\n"},  // the unit is chosen before rounding
        {180.0, "\nTotal run time          : 3.0 minutes\n"}, {750.0, "\nTotal run time          : 12.5 minutes\n"},
    };
    for (const auto& [seconds, line] : cases) EXPECT_EQ(RunTimeLine(seconds), line) << seconds;
}

namespace {
// Records the collection's layout at each call and fills the slot with a
// response; the (empty) Jacobian has one column per parameter of the layout it sees.
struct LayoutProbe {
    struct Seen {
        int N_Layer;
        bool smooth;
        std::vector<ParameterType> types;
        std::size_t idx_res;
        Array slot_res;
    };
    std::vector<Seen> seen;
    bool fail = false;
    std::optional<SparseMatrixCRS> operator()(ModelCollection& m, int it, const InversionSettings&, bool) {
        const auto& model = *(*m.Model_position[0]->Mod_ite)[static_cast<std::size_t>(it)];
        seen.push_back({m.N_Layer, m.Smooth_model, m.ParTypes_InUse,
                        m.model_ParType_idx().at(ParameterType::Res).size(), *model.Res});
        if (fail) throw ValueError("forward run failed");
        for (const auto& p : m.Model_position)
            for (const auto& d : *p->DataSet) d->dBdt_Fwr->slots.at(static_cast<std::size_t>(it)) = d->dBdt_Inp;
        return SparseMatrixCRS(m.TotalDataPoints(), m.TotalModelParameters());
    }
};
}  // namespace

TEST(DOIModels, ResampledFromTheLastModelAndTheCollectionRestored) {
    json doc = linear_survey(2, 3, 4);
    doc["Smooth_model"] = false;
    doc["Corvane_Settings"].update({{"DOINlayer", 6}, {"DOIdepthMax", 100.0}});
    auto models = ModelCollection::from_json_text(doc.dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    // A last model of 100 ohm-m over 10 ohm-m from 40 m down.
    auto& last = *models->Model_position[0]->last_model_ite();
    last.Res = Array{100.0, 100.0, 10.0};
    last.Thk = Array{20.0, 20.0};

    const auto ReDisc = RediscretizeModels(*models, *models->Corvane_Settings);
    ASSERT_EQ(ReDisc.size(), 2u);
    const Array dep = ReDisc[0]->Dep();
    ASSERT_EQ(dep.size(), 5u);
    EXPECT_NEAR(dep.back(), 100.0, 1e-3);
    ASSERT_EQ(ReDisc[0]->Res->size(), 6u);
    EXPECT_EQ(ReDisc[0]->Res->front(), 100.0);                     // within the top source layer: no averaging
    EXPECT_EQ(ReDisc[0]->Res->back(), 10.0);                       // below the deepest source interface
    EXPECT_TRUE(ReDisc[0]->IP_Cha && ReDisc[0]->IP_Cha->empty());  // no IP: empty, not absent

    const int Org_N_Layer = models->N_Layer;
    const auto Org_types = models->ParTypes_InUse;
    const auto Org_idx = models->model_ParType_idx();
    const auto Org_ite = *models->Model_position[0]->Mod_ite;
    LayoutProbe probe;
    const ForwardEngine engine = [&](ModelCollection& m, int it, const InversionSettings& s, bool g) {
        return probe(m, it, s, g);
    };
    auto check_restored = [&] {
        EXPECT_EQ(models->N_Layer, Org_N_Layer);
        EXPECT_FALSE(models->Smooth_model);
        EXPECT_EQ(models->ParTypes_InUse, Org_types);
        EXPECT_EQ(models->model_ParType_idx(), Org_idx);
        EXPECT_EQ(*models->Model_position[0]->Mod_ite, Org_ite);  // the same entries, the same records
    };
    const auto [G, idx] = CalcG_ReDiscModels(*models, ReDisc, *models->Corvane_Settings, 1, engine);
    ASSERT_EQ(probe.seen.size(), 1u);
    EXPECT_EQ(probe.seen[0].N_Layer, 6);
    EXPECT_TRUE(probe.seen[0].smooth);
    EXPECT_EQ(std::count(probe.seen[0].types.begin(), probe.seen[0].types.end(), ParameterType::Thk), 0);
    EXPECT_EQ(probe.seen[0].idx_res, 12u);  // six resistivities per position
    EXPECT_EQ(probe.seen[0].slot_res, *ReDisc[0]->Res);
    ASSERT_TRUE(G);
    EXPECT_EQ(G->cols(), 12);
    EXPECT_EQ(idx.at(ParameterType::Res).size(), 12u);
    check_restored();

    probe.fail = true;
    EXPECT_THROW(CalcG_ReDiscModels(*models, ReDisc, *models->Corvane_Settings, 1, engine), ValueError);
    check_restored();
}

TEST_F(InversionTest, ModelAnalysisAndDOIOfAThreeLayerEarth) {
    // 100 ohm-m over a 60 m thick 3 ohm-m conductor (20 S) at 30 m over 300 ohm-m.
    json doc = noisy_ground_survey(3, {100.0, 3.0, 300.0}, {30.0, 60.0}, 5);
    for (auto& p : doc["Model_position"]) p["Model_start"] = {{"Res", {80.0, 8.0, 80.0}}, {"Thk", {25.0, 50.0}}};
    doc["Corvane_Settings"].update(
        {{"IteMax", 15}, {"ModelAnalysis", true}, {"DOIcalc", true}, {"DOINlayer", 20}, {"DOIdepthMax", 400.0}});
    auto models = ModelCollection::from_json_text(doc.dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    auto capture = std::make_shared<logging::CaptureHandler>();
    logging::root_logger().add_handler(capture);
    logging::root_logger().set_level(logging::INFO);
    RunInversion(*models->Corvane_Settings, *models);
    const auto lines = capture->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("\nDOI calculation based on: Re-discretize models, Discretization depth: 400.0, Nlayer: 20",
                       0) == 0;
    }));

    for (const auto& p : models->Model_position) {
        const auto& m = *p->last_model_ite();
        ASSERT_TRUE(m.std_Res && m.std_Thk && m.std_Dep);
        // The conductor and both its boundaries are well resolved; the top
        // layer, seen by the earliest gates only, a little less.
        EXPECT_LT((*m.std_Res)[0], 1.3);
        EXPECT_LT((*m.std_Res)[1], 1.2);
        for (double f : *m.std_Thk) EXPECT_LT(f, 1.2);
        for (double f : *m.std_Dep) EXPECT_LT(f, 1.2);
        // Below a good conductor the basement is seen poorly.
        EXPECT_GT((*m.std_Res)[2], 2.0);
        // The DOI lies below the conductor (bottom at 90 m) and well above the
        // bottom of the DOI layering, where nothing is constrained.
        ASSERT_TRUE(p->DOI);
        EXPECT_GT(*p->DOI, 90);
        EXPECT_LT(*p->DOI, 200);
        EXPECT_FALSE(p->DOIcha);  // no IP
        for (const auto& d : *p->DataSet) EXPECT_LE(d->dBdt_Fwr->slots.size(), 16u);
    }
}

TEST_F(InversionTest, ForwardRunWithLinearDataKeepsTheObservedData) {
    json doc = ground_survey(2, {100.0, 10.0, 300.0}, {30.0, 40.0});
    doc["Corvane_Settings"].update({{"IteMax", 0}, {"LogData", false}, {"ModelAnalysis", true}, {"DOIcalc", false}});
    auto models = ModelCollection::from_json_text(doc.dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    const Array observed = models->Model_position[0]->DataSet->front()->dBdt_Inp;
    RunInversion(*models->Corvane_Settings, *models);
    EXPECT_EQ(models->Model_position[0]->DataSet->front()->dBdt_Inp, observed);
    const auto& m = *models->Model_position[0]->last_model_ite();
    ASSERT_TRUE(m.std_Res);
    for (double f : *m.std_Res) EXPECT_TRUE(f >= 1.0 && f <= 99.0) << f;
}

namespace {

// Three airborne lines over the same earth: lines 201 and 203 (y = 0 and
// 200 m) hold the same stations, 25 m apart, and the same noise; line 202
// between them is shifted 5 m along line, so the Delaunay graph is unique and
// mirror-symmetric about it. A 20 m x 20 m loop at 30 m height, receiver at
// its centre, 12 gates from 10 us to 2 ms. The true earth is 100 ohm m over a
// 25 m thick 20 ohm m conductor over 300 ohm m, its top at 30 + 4 sin(2 pi x / 100 m).
json mirrored_airborne_survey(int stations) {
    const int gates = 12;
    const json set = central_loop_dataset(400.0, 30.0, gates, 200.0);
    json doc = {{"N_Layer", 3},
                {"Smooth_model", false},
                {"EPSG", 32632},
                {"Model_position", json::array()},
                {"Corvane_Settings",
                 {{"IteMax", 0},
                  {"DOIcalc", false},
                  {"Segmented_loop", false},
                  {"SCI_Contraints", true},
                  {"SCI_MaxDistance", 150.0},
                  {"LC_AutoScale", true},
                  {"LC_RefDistance", 25.0}}}};
    for (int line = 0; line < 3; ++line) {
        for (int k = 0; k < stations; ++k) {
            const double x = 25.0 * k + (line == 1 ? 5.0 : 0.0);
            const double top = 30.0 + 4.0 * std::sin(2.0 * M_PI * x / 100.0);
            doc["Model_position"].push_back({{"XYZ", {500000.0 + x, 6200000.0 + 100.0 * line, 10.0}},
                                             {"LineNum", 201 + line},
                                             {"StaNum", k},
                                             {"Model_start", {{"Res", {100.0, 20.0, 300.0}}, {"Thk", {top, 25.0}}}},
                                             {"DataSet", json::array({set})}});
        }
    }
    // The truth's forward response with 3 % log-normal noise, line 203 with the noise of line 201.
    auto truth = ModelCollection::from_json_text(doc.dump());
    truth->reserve_forward_slots(*truth->Corvane_Settings);
    use_forward_response_as_data(*truth);
    std::mt19937 rng(2026);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::vector<double>> line_noise[2];
    for (auto& per_line : line_noise)
        for (int k = 0; k < stations; ++k) {
            per_line.emplace_back();
            for (int g = 0; g < gates; ++g) per_line.back().push_back(noise(rng));
        }
    // A smooth start model: a 50 ohm m half-space over 8 layers down to 82 m.
    json start = {{"Res", std::vector<double>(8, 50.0)}, {"Thk", json::array()}};
    for (int k = 0; k < 7; ++k) start["Thk"].push_back(4.0 * std::pow(1.35, k));
    for (std::size_t p = 0; p < doc["Model_position"].size(); ++p) {
        const int line = static_cast<int>(p) / stations, k = static_cast<int>(p) % stations;
        Array data = truth->Model_position[p]->DataSet->front()->dBdt_Inp;
        for (int g = 0; g < gates; ++g)
            data[static_cast<std::size_t>(g)] *=
                std::exp(std::log(1.03) *
                         line_noise[line == 1 ? 1 : 0][static_cast<std::size_t>(k)][static_cast<std::size_t>(g)]);
        json& pos = doc["Model_position"][p];
        pos["DataSet"][0]["dBdt_Inp"] = ArrayToSerializable(data);
        pos["Model_start"] = start;
        pos["VCon_Res"] = std::vector<double>(7, 2.0);
        pos["LCon_Res"] = std::vector<double>(8, 1.3);
    }
    doc["N_Layer"] = 8;
    doc["Smooth_model"] = true;
    return doc;
}

}  // namespace

TEST_F(InversionTest, SciOfAMirrorSymmetricSurveyGivesMirrorSymmetricModels) {
    const int stations = 4;
    json doc = mirrored_airborne_survey(stations);
    // All 20 iterations: no relative change is small enough to stop on.
    doc["Corvane_Settings"].update({{"IteMax", 20}, {"NormRelChange", -1.0}});
    auto models = ModelCollection::from_json_text(doc.dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    RunInversion(*models->Corvane_Settings, *models);

    // Each station of line 201 against its mirror image on line 203, iteration by iteration.
    std::map<std::pair<int, int>, const ModelPosition_1D*> by_station;
    for (const auto& p : models->Model_position) by_station[{p->LineNum, p->StaNum}] = p.get();
    const std::size_t iterations = models->Model_position.front()->Mod_ite->size();
    double asymmetry = 0.0;
    for (std::size_t it = 1; it < iterations; ++it) {
        double largest = 0.0;
        for (int k = 0; k < stations; ++k) {
            const Array& a = *(*by_station.at({201, k})->Mod_ite)[it]->Res;
            const Array& b = *(*by_station.at({203, k})->Mod_ite)[it]->Res;
            for (std::size_t j = 0; j < a.size(); ++j) largest = std::max(largest, std::abs(std::log(a[j] / b[j])));
        }
        asymmetry = std::max(asymmetry, largest);
    }
    // All 20 iterations ran; the last one's model is dropped when it raised
    // the total norm, as rounding may do once the models have settled.
    EXPECT_EQ(last_logged_iteration(), 20) << "the inversion ended early";
    EXPECT_GE(iterations, 20u);
    // Mirror images start equal and part by rounding only. The forward
    // engine's Jacobian is reproducible to about 1e-6 between models one
    // rounding apart, so they stay within some 1e-4 of each other (a
    // constraint matrix that is not symmetric parts them by 0.1 and more).
    EXPECT_LT(asymmetry, 1e-3) << "largest |ln(rho_201 / rho_203)| over " << iterations - 1 << " iterations";
    EXPECT_LT(models->Norm_Data, 1.5);
}

TEST_F(InversionTest, DepthFactorsMatchTheSpreadOverNoiseRealisations) {
    // One layered sounding, 100 / 10 / 500 ohm m with a 20 m thick conductor at
    // 40 m, inverted for several realisations of 3 % noise: the spread of
    // ln(depth) of both boundaries against the depth factors reported with each
    // result. Linear theory holds at this noise level, so spread and factor
    // agree to the sampling error of the spread (some 25 % with 10 realisations).
    const int realisations = 10;
    std::vector<std::vector<double>> log_depth(2), log_factor(2);
    for (int r = 0; r < realisations; ++r) {
        json doc = noisy_ground_survey(1, {100.0, 10.0, 500.0}, {40.0, 20.0}, 100u + static_cast<unsigned>(r));
        doc["Model_position"][0]["Model_start"] = {{"Res", {80.0, 15.0, 400.0}}, {"Thk", {35.0, 25.0}}};
        doc["Corvane_Settings"].update({{"IteMax", 15}, {"ModelAnalysis", true}});
        auto models = ModelCollection::from_json_text(doc.dump());
        models->reserve_forward_slots(*models->Corvane_Settings);
        RunInversion(*models->Corvane_Settings, *models);
        const auto& m = *models->Model_position[0]->last_model_ite();
        ASSERT_TRUE(m.std_Dep);
        const Array dep = m.Dep();
        for (std::size_t k = 0; k < 2; ++k) {
            log_depth[k].push_back(std::log(dep[k]));
            log_factor[k].push_back(std::log((*m.std_Dep)[k]));
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        const double n = realisations;
        double mean = 0.0, reported = 0.0;
        for (int r = 0; r < realisations; ++r) {
            mean += log_depth[k][static_cast<std::size_t>(r)] / n;
            reported += log_factor[k][static_cast<std::size_t>(r)] / n;
        }
        double var = 0.0;
        for (double d : log_depth[k]) var += (d - mean) * (d - mean) / (n - 1.0);
        const double ratio = std::sqrt(var) / reported;
        EXPECT_GT(ratio, 0.5) << "boundary " << k << ": spread " << std::sqrt(var) << ", reported " << reported;
        EXPECT_LT(ratio, 1.6) << "boundary " << k << ": spread " << std::sqrt(var) << ", reported " << reported;
    }
}

// A collection without a single gate is refused where the data vector is
// built, before any matrix is made or any forward response computed.
namespace {

// The text of the ValueError a run of `models` stops with before its first
// forward response; "ran" when it does not stop so.
std::string refusal_before_any_forward_call(ModelCollection& models) {
    bool forward_called = false;
    const ForwardEngine forward = [&](ModelCollection&, int, const InversionSettings&, bool) {
        forward_called = true;
        return std::optional<SparseMatrixCRS>();
    };
    try {
        RunInversionIterations(*models.Corvane_Settings, models, logging::get_logger("Inversion"), forward);
    } catch (const ValueError& e) {
        return forward_called ? "after a forward call: " + std::string(e.what()) : std::string(e.what());
    }
    return "ran";
}

}  // namespace

TEST_F(InversionTest, ACollectionWithoutDataIsRefusedBeforeAnyMatrix) {
    const auto no_positions = [](json& doc) { doc["Model_position"] = json::array(); };
    const auto no_datasets = [](json& doc) {
        for (auto& p : doc["Model_position"]) p["DataSet"] = json::array();
    };
    const struct {
        const char* name;
        std::function<void(json&)> edit;
        bool filter_every_gate;
        const char* message;
    } cases[] = {
        {"no positions", no_positions, false,
         "No data to invert: the collection has 0 position(s) with 0 data set(s) and no gate; at least one gate is "
         "needed"},
        {"positions without data sets", no_datasets, false,
         "No data to invert: the collection has 2 position(s) with 0 data set(s) and no gate; at least one gate is "
         "needed"},
        {"every gate filtered away", [](json&) {}, true,
         "No data to invert: the collection has 2 position(s) with 2 data set(s) and no gate; at least one gate is "
         "needed"},
    };
    for (const auto& k : cases) {
        json doc = linear_survey(2, 3, 4);
        k.edit(doc);
        auto models = ModelCollection::from_json_text(doc.dump());
        if (k.filter_every_gate)
            for (const auto& p : models->Model_position)
                for (const auto& d : *p->DataSet) d->mask(std::vector<bool>(d->dBdt_Inp.size(), false));
        models->reserve_forward_slots(*models->Corvane_Settings);
        EXPECT_EQ(refusal_before_any_forward_call(*models), k.message) << k.name;
    }
    // The covariance of no data is an empty matrix, not a read past the end.
    EXPECT_EQ(Functions::MakeCd_inv(Eigen::VectorXd()).rows(), 0);
}

// A damping schedule without a single trial level is refused before the first
// forward response: the damping loop would have no step to try.
TEST_F(InversionTest, DampingWithoutTrialLevelsIsRefusedBeforeAnyForwardCall) {
    for (const int ntry : {0, -3}) {
        auto models = ModelCollection::from_json_text(linear_survey(2, 3, 4).dump());
        models->Corvane_Settings->Damp_NtryMax = ntry;
        models->reserve_forward_slots(*models->Corvane_Settings);
        EXPECT_EQ(refusal_before_any_forward_call(*models),
                  "Damp_NtryMax must be at least 1, was " + std::to_string(ntry));
    }
}

// A run reserves forward-response slots for the iterations it runs, not for
// the largest number of iterations allowed.
TEST_F(InversionTest, ForwardSlotsFollowTheIterationsRunNotIteMax) {
    const int layers = 3, gates = 6;
    json doc = linear_survey(2, layers, gates);
    doc["Corvane_Settings"]["IteMax"] = 1000000;  // reserved up front: 24 MB of empty slots per data set
    auto models = ModelCollection::from_json_text(doc.dump());
    models->reserve_forward_slots(*models->Corvane_Settings);
    LinearForward linear{Eigen::MatrixXd::Random(gates, layers) * 0.5};
    for (int p = 0; p < 2; ++p) {
        const Eigen::VectorXd logd = linear.A * Eigen::VectorXd::Constant(layers, std::log(80.0));
        auto& data = *models->Model_position[static_cast<std::size_t>(p)]->DataSet->front();
        for (int g = 0; g < gates; ++g) data.dBdt_Inp[static_cast<std::size_t>(g)] = std::exp(logd[g]);
    }
    std::size_t most_slots = 0;
    int last_iteration = 0;
    const ForwardEngine engine = [&](ModelCollection& m, int it, const InversionSettings& st, bool g) {
        if (it > 40) throw std::runtime_error("the run did not stop");
        last_iteration = std::max(last_iteration, it);
        for (const auto& p : m.Model_position)
            for (const auto& d : *p->DataSet) most_slots = std::max(most_slots, d->dBdt_Fwr->slots.size());
        return linear(m, it, st, g);
    };
    auto& log = logging::get_logger("Corvane Inversion");
    InversionState state = RunInversionIterations(*models->Corvane_Settings, *models, log, engine);
    finish_inversion(*models->Corvane_Settings, *models, log, state, engine);
    ASSERT_GE(last_iteration, 2);
    EXPECT_LE(most_slots, static_cast<std::size_t>(last_iteration) + 2);
    for (const auto& p : models->Model_position)
        EXPECT_EQ(p->DataSet->front()->dBdt_Fwr->slots.size(), static_cast<std::size_t>(state.ite_final) + 1);
}
