// The collection's inversion algebra: vectors, covariances, neighbour lists,
// roughness matrices and the constraint matrix B.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>

#include "Corvane/records/Dataclasses.h"
#include "Corvane/inversion/Norms.h"
#include "Corvane/inversion/ModelAnalysis.h"
#include "expect_helpers.h"
#include "root_log_capture.h"

using namespace Corvane;
using T = ParameterType;

namespace {

// One data set with a fixed transmitter and waveform. Gate g, from 0, opens at (g + 1) times 1e-5
// s and closes where the next one opens, so gate 0 spans 1e-05 to 2e-05 s. Both vectors must have
// the same length, as the loop runs over data and indexes std_rel with it.
json dataset(std::vector<double> data, std::vector<double> std_rel) {
    json d = {{"ResponseType", 2},
              {"GateShape", 0},
              {"LP_Filter", {{"N_Filt", 1}, {"CutOff", {300000.0}}}},
              {"Waveform", {{"Time", {-0.003, -0.001, 0.0, 0.002}}, {"Amplitude", {0, 1, 1, 0}}, {"PeriodTime", 0.01}}},
              {"RxTxGeo",
               {{"RxCoil_XYZPos", {-13.0, 0.0, 30.0}},
                {"TxLoop_Area", 340.0},
                {"TxLoop_XYZPos", {0.0, 0.0, 30.0}},
                {"TxLoop_CornersX", {-5.0, 5.0, 5.0, -5.0}},
                {"TxLoop_CornersY", {-5.0, -5.0, 5.0, 5.0}}}}};
    for (std::size_t g = 0; g < data.size(); ++g) {
        // push_back turns an absent key into an array, so with empty data these four keys are not
        // written at all.
        d["dBdt_Inp"].push_back(data[g]);
        d["Std_Inp"].push_back(std_rel[g]);
        d["Time_Open"].push_back(1e-5 * static_cast<double>(g + 1));
        d["Time_Close"].push_back(1e-5 * static_cast<double>(g + 2));
    }
    return d;
}

// A survey: model type and types in use, and per position the keys that
// differ from the defaults (position i at (100 i, 0, 0), resistivities
// 10, 20, ... scaled by i + 1, thicknesses 10, 20, ...).
struct Survey {
    int layers = 3;
    bool smooth = true;
    bool tx_height = false, rxtx_dist = false, ip = false;
    json settings = json::object();
    // The length of this list is the number of positions. An empty object means a position with
    // defaults throughout.
    std::vector<json> positions;
};

// Writes the survey as JSON text and reads it back with the collection's own reader, so the tests
// work on collections that have passed the reader's checks. Values the reader refuses have to be
// set afterwards on the result.
std::shared_ptr<ModelCollection> make(const Survey& s) {
    json doc = {{"N_Layer", s.layers},
                {"Smooth_model", s.smooth},
                {"TxHeight_inv", s.tx_height},
                {"RxTxDist_inv", s.rxtx_dist},
                {"IP_model", s.ip},
                {"Corvane_Settings", s.settings},
                {"Model_position", json::array()}};
    for (std::size_t i = 0; i < s.positions.size(); ++i) {
        json model = {{"Res", json::array()}, {"Thk", json::array()}};
        for (int k = 0; k < s.layers; ++k) model["Res"].push_back(10.0 * (k + 1) * static_cast<double>(i + 1));
        // One thickness fewer than layers, since the lowest layer has no bottom.
        for (int k = 0; k + 1 < s.layers; ++k) model["Thk"].push_back(10.0 * (k + 1));
        if (s.tx_height) model["TxHeight"] = 30.0 + static_cast<double>(i);
        if (s.rxtx_dist) model["RxTxDist"] = 13.0;
        if (s.ip) {
            model["IP_Cha"] = json::array();
            model["IP_Tau"] = json::array();
            model["IP_Pow"] = json::array();
            for (int k = 0; k < s.layers; ++k) {
                model["IP_Cha"].push_back(0.1 * (k + 1));
                model["IP_Tau"].push_back(1e-3 * (k + 1));
                model["IP_Pow"].push_back(0.3 + 0.1 * k);
            }
        }
        json pos = {{"XYZ", {100.0 * static_cast<double>(i), 0.0, 0.0}},
                    {"Model_start", model},
                    {"DataSet", json::array({dataset({1e-8, 1e-9}, {0.05, 0.05})})}};
        for (const auto& [key, value] : s.positions[i].items()) {
            // The start model is merged key by key, so a test may give just Res and keep the
            // default Thk. Other keys replace the default as a whole.
            if (key == "Model_start")
                pos[key].update(value);
            else
                pos[key] = value;
        }
        doc["Model_position"].push_back(pos);
    }
    return ModelCollection::from_json_text(doc.dump());
}

std::vector<json> plain(std::size_t n) { return std::vector<json>(n, json::object()); }

// Gives 0.0 for an entry that is not stored as well as for a stored zero. Tests of the sparsity
// pattern use row_of or nonZeros instead.
double at(const SparseMatrixCRS& m, Eigen::Index r, Eigen::Index c) { return m.coeff(r, c); }

// Stored entries of one row as (column, value), in column order.
std::vector<std::pair<Eigen::Index, double>> row_of(const SparseMatrixCRS& m, Eigen::Index r) {
    std::vector<std::pair<Eigen::Index, double>> out;
    for (SparseMatrixCRS::InnerIterator it(m, r); it; ++it) out.emplace_back(it.col(), it.value());
    return out;
}

// Finds zeros that take up a stored entry, which reading single coefficients cannot show.
bool has_stored_zero(const SparseMatrixCRS& m) {
    for (Eigen::Index r = 0; r < m.outerSize(); ++r)
        for (SparseMatrixCRS::InnerIterator it(m, r); it; ++it)
            if (it.value() == 0.0) return true;
    return false;
}

// Captures every record of WARNING and above that reaches the root logger.
class MatricesLog : public RootLogCapture {
protected:
    // Lines below WARNING are not captured, so a check that no lines were written says nothing
    // about lower levels.
    MatricesLog() : RootLogCapture(logging::WARNING) {}
    void clear() { capture_->clear(); }
};

const double LN13 = std::log(1.3);

}  // namespace

// ---------------------------------------------------------------- model, data and covariance vectors

TEST_F(MatricesLog, ModelVectorOfPriorAndStartModels) {
    Survey s;
    s.tx_height = true;
    s.positions = plain(2);
    auto c = make(s);
    // Per position the three resistivities come first, then the transmitter height, all as
    // logarithms. Position 1 has 20, 40 and 60 from the scaling by i + 1, and height 30 + 1.
    const std::vector<double> start = {std::log(10.0), std::log(20.0), std::log(30.0), std::log(30.0),
                                       std::log(20.0), std::log(40.0), std::log(60.0), std::log(31.0)};
    expect_near(c->GetModelParameterVector(0), start);

    // Iteration -1 stands for the prior model, which does not exist until it is copied from the
    // start model below.
    EXPECT_EQ(error_of<ValueError>([&] { c->GetModelParameterVector(-1); }), "No prior model set");
    EXPECT_EQ(lines(),
              std::vector<std::string>{"Error in routine GetModelParameterVector iteration -1: No prior model set"});

    c->CopyStartModelToPriorModel();
    // A deep copy is needed, because changing Res through the shared pointer would change
    // iteration 0 as well.
    auto later = c->Model_position[1]->Mod_ite->front()->deep_copy();
    later->Res = arr(1.0, 2.0, 3.0);
    c->Model_position[1]->Mod_ite->push_back(later);
    // The iteration added to position 1 must not show in the prior vector.
    expect_near(c->GetModelParameterVector(-1), start);
    // Iteration 1 holds the new resistivities 1, 2, 3, whose logarithms are 0, ln 2 and ln 3, and
    // the height 31 that came with the copy.
    expect_near(c->Model_position[1]->GetModelPar_OneModel(1, c->ParTypes_InUse),
                {0.0, std::log(2.0), std::log(3.0), std::log(31.0)});
}

TEST_F(MatricesLog, PriorWeightsOfTheConstraintFactors) {
    // Factor -> standard deviation -> weight 1/sd^2; 99 or more, or no array: none.
    Survey s;
    s.ip = true;
    s.layers = 2;
    s.positions = {{{"PCon_Res", {1.3, 98.99}}, {"PCon_IP_Cha", {1.2, 99.0}}, {"PCon_IP_Tau", {2.0, 150.0}}},
                   json::object()};
    auto c = make(s);
    // Two positions of four types with two layers give 16 entries. The chargeability factor is
    // taken on a linear scale, so 1.2 gives 0.1, while 1.3 for Res gives ln 1.3. The factors 99
    // and 150 and the types without an array become 999.
    const Eigen::VectorXd pcon = c->GetPriorConstraintsVector();
    // Per position: Res x2, IP_Cha x2, IP_Tau x2, IP_Pow x2.
    expect_near(pcon,
                {LN13, std::log(98.99), 0.1, 999, std::log(2.0), 999, 999, 999, 999, 999, 999, 999, 999, 999, 999, 999},
                1e-12);
    const SparseMatrix Cm_inv = c->MakeCm_inv(pcon, Eigen::VectorXd());
    ASSERT_EQ(Cm_inv.rows(), 16);
    const struct {
        // The weight is the inverse square of the entry: 1 / 0.262364^2 = 14.5275 for the first
        // one and 1 / 0.1^2 = 100 for the third. Entries at 999 read as 0.
        Eigen::Index k;
        double weight;
    } weights[] = {{0, 14.5275}, {1, 0.047362}, {2, 100.0}, {3, 0.0}, {4, 1.0 / std::pow(std::log(2.0), 2)},
                   {5, 0.0},     {9, 0.0}};
    for (const auto& w : weights) EXPECT_NEAR(Cm_inv.coeff(w.k, w.k), w.weight, 1e-4) << "entry " << w.k;
    // The four factors below 99 store an entry each, and the unconstrained parameters store none.
    EXPECT_EQ(Cm_inv.nonZeros(), 4);
    // The prior model takes no part.
    EXPECT_TRUE(Cm_inv.isApprox(c->MakeCm_inv(pcon, Eigen::VectorXd::Constant(16, 7.0))));

    // No entry below 99: all zero, whatever the length.
    const SparseMatrix none = c->MakeCm_inv(Eigen::VectorXd::Constant(3, 999.0), Eigen::VectorXd());
    EXPECT_EQ(none.rows(), 16);
    EXPECT_EQ(none.nonZeros(), 0);
    EXPECT_TRUE(lines().empty());

    Eigen::VectorXd short_con = Eigen::VectorXd::Constant(7, 999.0);
    // One value below 99 makes the length matter: the same seven entries at 999 throughout would
    // give a zero matrix, as the three above do.
    short_con[2] = 0.5;
    EXPECT_EQ(error_of<ValueError>([&] { c->MakeCm_inv(short_con, Eigen::VectorXd()); }),
              "Length of prior constraints(7), did not match TotalModelParamters(16)");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Error inroutine: MakeCm_inv, expected 16 but got 7",
                                        "Error in routine: MakeCm_inv: Length of prior constraints(7), did not match "
                                        "TotalModelParamters(16)"}));

    // A zero standard deviation would be an infinite weight.
    Eigen::VectorXd zero = pcon;
    // With 8 parameters per position, entry 10 is number 2 of position 1. The two resistivities
    // come before it, so it is the first IP_Cha value.
    zero[10] = 0.0;
    EXPECT_EQ(error_of<ValueError>([&] { c->MakeCm_inv(zero, Eigen::VectorXd()); }),
              "Prior constraint of position 1, IP_Cha value 0 is 0.0: a standard deviation must be above 0");
}

// Every gate without a logarithm in the whole collection is named in one
// error: position (place, LineNum, StaNum), data set, gate counted from 1 as
// the gate library counts it, its centre time and its value.
TEST_F(MatricesLog, EveryGateWithoutALogarithmIsNamedAtOnce) {
    Survey s;
    // This set alone has centre times, so its gates are reported by centre time and the gates of
    // the other sets by their opening and closing times.
    json with_centres = dataset({1e-8, -3e-9, 2e-9}, {0.05, 0.05, 0.05});
    with_centres["Time_Cen"] = {1.5e-5, 2.5e-5, 3.5e-5};
    s.positions = {{{"LineNum", 7}, {"StaNum", 70}},
                   {{"LineNum", 7}, {"StaNum", 71}, {"DataSet", json::array({dataset({1e-8}, {0.05}), with_centres})}},
                   {{"LineNum", 8}, {"StaNum", 80}, {"DataSet", json::array({dataset({1e-9, 1e-9}, {0.05, 0.05})})}}};
    auto c = make(s);
    // Zeros, which reading refuses, set afterwards (as a filter or a caller could leave them).
    (*c->Model_position[1]->DataSet)[1]->Std_Inp[2] = 0.0;
    (*c->Model_position[2]->DataSet)[0]->dBdt_Inp[0] = 0.0;
    const std::string counts = " (positions and data sets counted from 0, gates from 1)";
    // The three gates appear in the order of position, data set and gate. Index 2 of Std_Inp is
    // reported as gate 3, while the data set with index 1 stays 1.
    EXPECT_EQ(error_of<ValueError>([&] { c->MakeCd_dObs(true); }),
              "Can not take log of negative data: "
              "position 1 (LineNum 7, StaNum 71), data set 1, gate 2 (centre time 2.5e-05 s): dBdt_Inp -3e-09; "
              "position 1 (LineNum 7, StaNum 71), data set 1, gate 3 (centre time 3.5e-05 s): Std_Inp 0.0; "
              "position 2 (LineNum 8, StaNum 80), data set 0, gate 1 (1e-05 to 2e-05 s): dBdt_Inp 0.0" +
                  counts);

    // Forward responses: the same for the slot asked for, in the data vector and in the data fit.
    (*c->Model_position[1]->DataSet)[1]->dBdt_Inp = arr(1e-8, 3e-9, 2e-9);
    (*c->Model_position[1]->DataSet)[1]->Std_Inp = arr(0.05, 0.05, 0.05);
    (*c->Model_position[2]->DataSet)[0]->dBdt_Inp = arr(1e-9, 1e-9);
    // The forward arrays have to be reserved before a slot can be filled. Each slot 0 then starts
    // as a copy of the repaired positive data, so the two values changed below are the sole ones
    // without a logarithm.
    c->reserve_forward_slots(*c->Corvane_Settings);
    for (const auto& p : c->Model_position)
        for (const auto& d : *p->DataSet) d->dBdt_Fwr->slots[0] = d->dBdt_Inp;
    (*c->Model_position[0]->DataSet)[0]->dBdt_Fwr->slots[0] = arr(-1e-9, 1e-9);
    (*c->Model_position[2]->DataSet)[0]->dBdt_Fwr->slots[0] = arr(1e-9, -2e-10);
    // The odd closing time is 1e-5 times 3 in double precision, printed with all the digits it
    // takes to read the same number back.
    const std::string forward =
        "forward data is negative and LogData is set to true, Taking log of negative data not possible: "
        "position 0 (LineNum 7, StaNum 70), data set 0, gate 1 (1e-05 to 2e-05 s): dBdt_Fwr -1e-09; "
        "position 2 (LineNum 8, StaNum 80), data set 0, gate 2 (2e-05 to 3.0000000000000004e-05 s): dBdt_Fwr -2e-10" +
        counts;
    EXPECT_EQ(error_of<ValueError>([&] { c->GetForwardDataVector(0, true); }), forward);
    EXPECT_EQ(error_of<ValueError>([&] { c->CalculateDataFitPerModel(0, true); }), forward);
    // Without logarithms negative values are allowed, and all gates come back: 2 from position 0,
    // 1 + 3 from position 1 and 2 from position 2.
    EXPECT_EQ(c->GetForwardDataVector(0, false).size(), 8);
}

TEST_F(MatricesLog, DataVectorAndInverseDataCovariance) {
    Survey s;
    // Four gates over three data sets, the last one negative: usable as a linear value but not in
    // log space.
    s.positions = {{{"DataSet", json::array({dataset({1e-8, 2e-9}, {0.05, 0.1}), dataset({4e-10}, {0.2})})}},
                   {{"DataSet", json::array({dataset({-2e-9}, {0.05})})}}};
    auto c = make(s);
    // Linear: u = s d (signed), Cd = 1/u^2.
    {
        const auto [Cd_inv, d, u] = c->MakeCd_dObs(false);
        expect_near(d, {1e-8, 2e-9, 4e-10, -2e-9});
        // Relative error times datum: 0.05 x 1e-8 = 5e-10. The negative datum gives a negative
        // value, whose sign vanishes in the square below.
        expect_near(u, {5e-10, 2e-10, 8e-11, -1e-10});
        ASSERT_EQ(Cd_inv.rows(), 4);
        // 1 / (1e-10)^2 = 1e20. The tolerances follow the size of the numbers, as these weights
        // are far from 1.
        EXPECT_NEAR(Cd_inv.coeff(3, 3), 1e20, 1e8);
        EXPECT_NEAR(Cd_inv.coeff(0, 0), 4e18, 1e6);
        EXPECT_EQ(Cd_inv.nonZeros(), 4);
    }
    // Log space: a negative datum has no logarithm.
    EXPECT_EQ(error_of<ValueError>([&] { c->MakeCd_dObs(true); }),
              "Can not take log of negative data: position 1 (LineNum 0, StaNum 0), data set 0, gate 1 (1e-05 to 2e-05 "
              "s): dBdt_Inp -2e-09 (positions and data sets counted from 0, gates from 1)");
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines().back().rfind("Error in routine: MakeCd_dObs", 0), 0u);
    EXPECT_NE(lines().back().find("Can not take log of negative data"), std::string::npos);

    (*c->Model_position[1]->DataSet)[0]->dBdt_Inp = arr(2e-9);
    const auto [Cd_inv, d, u] = c->MakeCd_dObs(true);
    expect_near(d, {std::log(1e-8), std::log(2e-9), std::log(4e-10), std::log(2e-9)});
    // In log space the uncertainty is ln(1 + s), so 0.05 gives ln 1.05 = 0.04879 and a weight of
    // about 420, whatever the size of the datum.
    expect_near(u, {std::log(1.05), std::log(1.1), std::log(1.2), std::log(1.05)});
    EXPECT_NEAR(Cd_inv.coeff(0, 0), 420.08, 0.01);
}

TEST_F(MatricesLog, ForwardVectorFromOneSlotOfEveryPosition) {
    Survey s;
    s.positions = plain(2);
    auto c = make(s);
    // Until the slots are reserved there is no forward array at all, which is an error, not an
    // empty vector.
    EXPECT_EQ(error_of<ValueError>([&] { c->GetForwardDataVector(0, true); }), "dBdt_Fwr is None");
    EXPECT_EQ(lines(), std::vector<std::string>{"Error in routine ForwardDataVector: dBdt_Fwr is None"});
    c->reserve_forward_slots(*c->Corvane_Settings);
    (*c->Model_position[0]->DataSet)[0]->dBdt_Fwr->slots[1] = arr(1e-8, 2e-9);
    (*c->Model_position[1]->DataSet)[0]->dBdt_Fwr->slots[1] = arr(3e-9, 4e-10);
    // Slot 1 is filled and asked for, so the values must come from that slot and follow the order
    // of the positions.
    expect_near(c->GetForwardDataVector(1, false), {1e-8, 2e-9, 3e-9, 4e-10});
    expect_near(c->GetForwardDataVector(1, true), {std::log(1e-8), std::log(2e-9), std::log(3e-9), std::log(4e-10)});
}

// ---------------------------------------------------------------- constraint vectors

TEST(MatrixConstraintVectors, VerticalVectorsPairWithTheRoughnessRows) {
    {
        Survey s;
        s.tx_height = true;
        s.positions = {{{"VCon_Res", {1.5, 2.0}}}, {{"VCon_Res", {1.5, 150.0}}}};
        auto c = make(s);
        // The first vector has one entry per row of the vertical roughness, including the row that
        // TxHeight takes without tying anything. The slim one drops those rows, so its length is 2
        // per position instead of 3.
        const auto [Vcon_B, mPar_B, Vcon_slim] = c->GetVerticalConstraintsVector(0);
        const double a = std::log(1.5), b = std::log(2.0);
        expect_near(Vcon_B, {a, b, 999, a, 999, 999});
        expect_near(Vcon_slim, {a, b, a, 999});
        expect_near(mPar_B, {std::log(10.0), std::log(20.0), std::log(30.0), std::log(30.0), std::log(20.0),
                             std::log(40.0), std::log(60.0), std::log(31.0)});
    }
    {
        // RxTxDist before TxHeight; linear IP_Cha: (1.2 - 1)(1 - 0)/2; factor 99 is none;
        // a position without VCon arrays gives 999 per boundary.
        Survey s;
        s.tx_height = s.rxtx_dist = s.ip = true;
        s.positions = {{{"VCon_Res", {99.0, 2.0}}, {"VCon_IP_Cha", {1.2, 1.2}}}, json::object()};
        auto c = make(s);
        const auto [Vcon_B, mPar_B, Vcon_slim] = c->GetVerticalConstraintsVector(0);
        const double b = std::log(2.0);
        // Ten rows per position: two for Res, one each for RxTxDist and TxHeight, then two for
        // each of the three IP types.
        expect_near(Vcon_B, {999, b,   999, 999, 0.1, 0.1, 999, 999, 999, 999,  //
                             999, 999, 999, 999, 999, 999, 999, 999, 999, 999});
        expect_near(Vcon_slim, {999, b, 0.1, 0.1, 999, 999, 999, 999, 999, 999, 999, 999, 999, 999, 999, 999});
        // 14 parameters per position: 3 resistivities, 2 geometry values and 3 of each IP type.
        ASSERT_EQ(mPar_B.size(), 2 * 14);
        EXPECT_NEAR(mPar_B[3], std::log(13.0), 1e-12);  // RxTxDist
        EXPECT_NEAR(mPar_B[4], std::log(30.0), 1e-12);  // TxHeight
        EXPECT_NEAR(mPar_B[5], 0.1, 1e-12);             // IP_Cha as it is
        // Length and row count have to agree, because each entry belongs to the roughness row of
        // the same number.
        EXPECT_EQ(Vcon_B.size(), c->Make_Vertical_Roughness().rows());
    }
}

TEST_F(MatricesLog, LateralVectorOfAllPositionsButTheLast) {
    {
        Survey s;
        s.layers = 2;
        // A factor of 1 is refused where it is read, so its presence in the last position would
        // turn a wrong read into an error.
        s.positions = {{{"LCon_Res", {1.3, 1.3}}}, json::object(), {{"LCon_Res", {1.0, 1.0}}}};  // last: never read
        auto c = make(s);
        expect_near(c->GetLateralConstraintsVector(0), {0.262364, 0.262364, 999, 999}, 1e-5);
    }
    {
        Survey s;
        // In a layered model the thicknesses are parameters too. They follow the resistivities,
        // and 99 means no constraint for them as well.
        s.smooth = false;
        s.positions = {{{"LCon_Res", {1.3, 1.3, 150}}, {"LCon_Thk", {2.0, 99.0}}}, json::object()};
        auto c = make(s);
        expect_near(c->GetLateralConstraintsVector(0), {LN13, LN13, 999, std::log(2.0), 999});
    }
    Survey one;
    one.positions = plain(1);
    auto c = make(one);
    // With a single position there is no neighbour to be tied to, and the routine throws instead
    // of giving an empty vector.
    EXPECT_THROW(c->GetLateralConstraintsVector(0), ValueError);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("Error in routine GetLateralConstraintsVector: ", 0), 0u);
}

TEST_F(MatricesLog, AFactorOfOneIsRefusedNamingThePositionAndParameter) {
    // A factor of exactly 1 is a standard deviation of 0: an infinite weight.
    const struct {
        // The first letter of the key also decides, further down, which routine is called for the
        // row.
        const char* key;
        json factors;
        const char* routine;
        const char* text;
    } cases[] = {
        {"VCon_Res",
         {1.3, 1.0},
         "Error in routine MakeB: ",
         "Position 1: vertical constraint factor 1.0 of Res (entry 1)"},
        {"LCon_Res",
         {1.3, 1.0, 1.3},
         "Error in routine MakeB: ",
         "Position 1: lateral constraint factor 1.0 of Res (entry 1)"},
        {"VCon_IP_Pow", {1.0, 2.0}, "Error in routine MakeB: ", "Position 1: vertical constraint factor 1.0 of IP_Pow"},
        {"LCon_TxHeight", 1.0, "Error in routine MakeB: ", "Position 1: lateral constraint factor 1.0 of TxHeight"},
        {"PCon_Res",
         {1.0, 1.3, 1.3},
         "Error in routine GetPriorConstraintsVector: ",
         "Position 1: prior constraint factor 1.0 of Res (entry 0)"},
    };
    for (const auto& k : cases) {
        clear();
        Survey s;
        s.tx_height = s.ip = true;
        // The faulty factors go into the middle of three positions, because the lateral factors of
        // the last one are not read. The message must therefore say position 1.
        s.positions = {json::object(), {{k.key, k.factors}}, json::object()};
        auto c = make(s);
        std::string error = error_of<ValueError>([&] {
            if (k.key[0] == 'P')
                c->GetPriorConstraintsVector();
            else
                c->MakeB(0, c->Get_LCI_connections_idx());
        });
        EXPECT_EQ(error.rfind(k.text, 0), 0u) << error;
        ASSERT_FALSE(lines().empty());
        // The logged line is the thrown text behind the name of the routine, so both can be
        // checked from one expected string.
        EXPECT_EQ(lines().back(), std::string(k.routine) + error);
    }
}

// ---------------------------------------------------------------- neighbour lists

TEST(MatrixNeighbours, LciTiesEachPositionToTheNext) {
    const struct {
        std::size_t positions;
        // One list per position with the later positions it is tied to, so the last list is empty.
        // Even a collection without positions yields one empty list.
        LCConnections expected;
    } cases[] = {{0, {{}}}, {1, {{}}}, {2, {{1}, {}}}, {4, {{1}, {2}, {3}, {}}}};
    for (const auto& k : cases) {
        // Bare objects are enough here, since the chain depends on how many positions there are
        // and on nothing they hold.
        auto c = ModelCollection::construct_unchecked();
        for (std::size_t i = 0; i < k.positions; ++i)
            c->Model_position.push_back(ModelPosition_1D::construct_unchecked());
        EXPECT_EQ(c->Get_LCI_connections_idx(), k.expected) << k.positions;
    }
}

TEST(MatrixNeighbours, SciTiesTheDelaunayEdgesWithinTheMaximumDistance) {
    const struct {
        double max_distance;
        LCConnections expected;
    } cases[] = {{300.0, {{1, 2}, {2}, {}}},
                 {141.43, {{1, 2}, {2}, {}}},
                 {120.0, {{1}, {2}, {}}},
                 {100.0, {{1}, {2}, {}}},
                 {50.0, {{}, {}, {}}}};
    for (const auto& k : cases) {
        Survey s;
        s.settings = {{"SCI_MaxDistance", k.max_distance}};
        // A right triangle with two sides of 100 m and one of 141.42 m. A limit of 141.43 keeps
        // all three edges, 120 keeps the two short ones, exactly 100 still keeps them, and 50
        // keeps none.
        s.positions = {{{"XYZ", {0.0, 0.0, 0.0}}}, {{"XYZ", {100.0, 0.0, 0.0}}}, {{"XYZ", {0.0, 100.0, 0.0}}}};
        auto c = make(s);
        const std::vector<PositionPtr> before = c->Model_position;
        // The triangulation also reorders the collection's positions, and the links refer to the
        // new order. sort_idx[i] tells where the position now at i stood before.
        const auto [sort_idx, links] = c->Do_Delaunay_triangulation_xyPos();
        EXPECT_EQ(links, k.expected) << k.max_distance;
        ASSERT_EQ(sort_idx.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(c->Model_position[i], before[static_cast<std::size_t>(sort_idx[i])]);
        // The chain through (0, 0) puts it in the middle.
        if (k.expected == LCConnections{{1}, {2}, {}}) {
            // Both remaining edges meet at (0, 0), so in a chain 0-1-2 that corner has to be
            // number 1. It is the one point whose coordinates add up to 0.
            EXPECT_EQ(c->Model_position[1]->XYZ[0] + c->Model_position[1]->XYZ[1], 0.0);
        }
        // The index returned by the sort is all that is needed to bring back the original order,
        // compared here pointer by pointer.
        c->Undo_Sort_by_index(sort_idx);
        EXPECT_EQ(c->Model_position, before);
    }
    Survey two;
    two.positions = plain(2);
    auto c = make(two);
    const std::vector<PositionPtr> before = c->Model_position;
    // Two points span no triangle. The call must fail without leaving the positions reordered.
    EXPECT_THROW(c->Do_Delaunay_triangulation_xyPos(), ValueError);
    EXPECT_EQ(c->Model_position, before);
}

// ---------------------------------------------------------------- vertical roughness and weights

TEST_F(MatricesLog, VerticalRoughnessTiesAdjacentLayersOfEachLayerType) {
    const struct {
        int layers;
        bool tx_height, rxtx_dist, ip;
        // Rows per position, including the empty ones of the geometry types. In the first case
        // that is 2 for Res, 1 for TxHeight and 2 for each IP type: 9.
        int Ncon;
        std::vector<std::pair<int, int>> ties;  // per block: (row, column of +1); -1 at the next column
    } cases[] = {
        {3, true, false, true, 9, {{0, 0}, {1, 1}, {3, 4}, {4, 5}, {5, 7}, {6, 8}, {7, 10}, {8, 11}}},
        {4, false, false, false, 3, {{0, 0}, {1, 1}, {2, 2}}},
        {3, true, true, false, 4, {{0, 0}, {1, 1}}},
        {3, true, true, true, 10, {{0, 0}, {1, 1}, {4, 5}, {5, 6}, {6, 8}, {7, 9}, {8, 11}, {9, 12}}},
    };
    for (const auto& k : cases) {
        Survey s;
        s.layers = k.layers;
        s.tx_height = k.tx_height, s.rxtx_dist = k.rxtx_dist, s.ip = k.ip;
        s.positions = plain(2);
        auto c = make(s);
        const int P = c->N_ModelParameters();
        // In the first case the columns of a position are Res 0 to 2, TxHeight 3, then IP_Cha from
        // 4, IP_Tau from 7 and IP_Pow from 10. Row 2 belongs to TxHeight and stays empty, so row 3
        // starts with column 4 and no tie crosses from one type to the next.
        const SparseMatrixCRS Rv = c->Make_Vertical_Roughness();
        ASSERT_EQ(Rv.rows(), 2 * k.Ncon);
        ASSERT_EQ(Rv.cols(), 2 * P);
        // Two entries per tie in each of the two positions. A stored zero in an empty row would
        // raise the count.
        EXPECT_EQ(Rv.nonZeros(), static_cast<Eigen::Index>(4 * k.ties.size()));
        for (int m = 0; m < 2; ++m)
            for (const auto& [r, col] : k.ties) {
                const auto row = row_of(Rv, m * k.Ncon + r);
                ASSERT_EQ(row.size(), 2u);
                EXPECT_EQ(row[0], std::make_pair(Eigen::Index{m * P + col}, 1.0));
                EXPECT_EQ(row[1], std::make_pair(Eigen::Index{m * P + col + 1}, -1.0));
            }
    }
    // One layer: only the placeholder rows.
    auto c = ModelCollection::construct_unchecked();
    // Set directly on a bare object, since a one-layer model cannot be read from a file. Res has
    // no boundary then, and the single row is the one of TxHeight.
    c->N_Layer = 1;
    c->ParTypes_InUse = {T::Res, T::TxHeight};
    c->Model_position = {ModelPosition_1D::construct_unchecked()};
    EXPECT_EQ(c->Make_Vertical_Roughness().rows(), 1);
    EXPECT_EQ(c->Make_Vertical_Roughness().nonZeros(), 0);
    EXPECT_TRUE(lines().empty());

    // Thicknesses among the parameters mark a layered model, which has no vertical constraints.
    // Two lines are logged, one where the case is detected and one naming the routine.
    c->ParTypes_InUse = {T::Res, T::Thk};
    EXPECT_EQ(error_of<ValueError>([&] { c->Make_Vertical_Roughness(); }),
              "Vertical constaints not supported for Layred model type (smooth_model = false)");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Error: Vertical constaints not supported for Layred model type",
                           "Error in routine Make_Vertical_Roughness: Vertical constaints not supported for Layred "
                           "model type (smooth_model = false)"}));
}

TEST_F(MatricesLog, OlderVerticalRoughnessFitsResistivitiesAlone) {
    // Row r of a position ties column r (+1) to r + 1 (-1): 4 layers, 3 rows per position.
    Survey s;
    s.layers = 4;
    s.positions = plain(2);
    auto c = make(s);
    const SparseMatrixCRS Rv = c->OLD_Make_Vertical_Roughness();
    ASSERT_EQ(Rv.rows(), 6);
    ASSERT_EQ(Rv.cols(), 8);
    for (int m = 0; m < 2; ++m)
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(row_of(Rv, m * 3 + r),
                      (std::vector<std::pair<Eigen::Index, double>>{{m * 4 + r, 1.0}, {m * 4 + r + 1, -1.0}}));
    EXPECT_TRUE(lines().empty());

    // A further type would be tied to the last resistivity: refused.
    s.tx_height = true;
    // The expected text is left open here; the log line below shows which routine refused.
    EXPECT_NE(error_of<ValueError>([&] { make(s)->OLD_Make_Vertical_Roughness(); }), "");
    ASSERT_EQ(lines().size(), 1u);
    // The routine reports itself as Make_Rv, not by its own name.
    EXPECT_EQ(lines()[0].rfind("Error in routine Make_Rv: ", 0), 0u) << lines()[0];
    clear();

    s.tx_height = false;
    s.smooth = false;
    EXPECT_EQ(error_of<ValueError>([&] { make(s)->OLD_Make_Vertical_Roughness(); }),
              "Vertical constaints not supported for Layred model type (smooth_model = false)");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Error: Vertical constaints not supported for Layred model type",
                           "Error in routine Make_Rv: Vertical constaints not supported for Layred model type "
                           "(smooth_model = false)"}));
}

TEST(MatrixVerticalWeights, OlderWeightsOnLinearValuesAndLateralWeightsPerTie) {
    // Vertical: Res 0, 1, 2 and the TxHeight placeholder row; linear values.
    Survey s;
    s.tx_height = true;
    s.positions = plain(1);
    const SparseMatrixCRS Rv = make(s)->Make_Vertical_Roughness();
    // Linear values here: the routine takes the logarithms itself. Res is 10, 10, 20 and the last
    // value is the transmitter height.
    const Eigen::VectorXd m = (Eigen::VectorXd(4) << 10.0, 10.0, 20.0, 30.0).finished();
    const double ln2 = std::log(2.0);
    // The weight is 1 / sqrt(d^2 + e^2) with d the log difference and e = 0.001 by default. Equal
    // values give 1 / 0.001 = 1000, so e caps the weight. The row of TxHeight yields no weight,
    // and the result has 2 entries, not 3.
    expect_near(OLD_Vcon_norm_weights(Rv, m, 1), {1000.0, 1.0 / std::sqrt(ln2 * ln2 + 1e-6)});  // no placeholder weight
    expect_near(OLD_Vcon_norm_weights(Rv, m, 1, 0.1), {10.0, 1.0 / std::sqrt(ln2 * ln2 + 0.01)});
    // Norm type 2 gives ones without looking at the values, so an empty vector will do.
    expect_near(OLD_Vcon_norm_weights(Rv, Eigen::VectorXd(), 2), {1.0, 1.0});
    const Eigen::VectorXd zero = (Eigen::VectorXd(4) << 10.0, 0.0, 20.0, 30.0).finished();
    EXPECT_THROW(OLD_Vcon_norm_weights(Rv, zero, 1), ValueError);  // no logarithm
    EXPECT_THROW(OLD_Vcon_norm_weights(Rv, m, 3), ValueError);

    // Lateral: a row with three ties, an empty row, a row with one tie.
    std::vector<Eigen::Triplet<double>> entries = {{0, 0, 3.0},  {0, 3, -1.0}, {0, 1, -1.0},
                                                   {0, 2, -1.0}, {2, 2, 1.0},  {2, 3, -1.0}};
    SparseMatrixCRS L(3, 4);
    L.setFromTriplets(entries.begin(), entries.end());
    const Eigen::VectorXd p = (Eigen::VectorXd(4) << 0.0, 0.5, 0.0, 2.0).finished();
    // Row 0 ties value 0 to 0.5, 0 and 2, giving differences 0.5, 0 and 2, and row 2 ties 0 to 2.
    // The empty row gives no weight. Equal values reach 1 / sqrt(1e-12) = 1e6, a higher cap than
    // the vertical one.
    expect_near(OLD_Lcon_norm_weights(L, p, 1),
                {1.0 / std::sqrt(0.25 + 1e-12), 1e6, 1.0 / std::sqrt(4.0 + 1e-12), 1.0 / std::sqrt(4.0 + 1e-12)});
    expect_near(OLD_Lcon_norm_weights(L, p, 2), {1.0, 1.0, 1.0, 1.0});
    // The vector must cover all four columns, and one value short is refused.
    EXPECT_THROW(OLD_Lcon_norm_weights(L, p.head(3), 1), IndexError);
    EXPECT_THROW(OLD_Lcon_norm_weights(L, p, 0), ValueError);
}

TEST(MatrixVerticalWeights, L1WeightsFollowTheDifferenceOfTheTiedValues) {
    Survey s;
    s.tx_height = true;
    s.positions = plain(1);
    auto c = make(s);
    const SparseMatrixCRS Rv = c->Make_Vertical_Roughness();
    Eigen::VectorXd m(4);
    // These values count as logarithms already: their difference is taken as it is, unlike in the
    // older routine.
    m << 1.0, 1.0, 1.5, 3.0;  // equal pair, pair 0.5 apart, TxHeight
    const Eigen::VectorXd w = Vcon_norm_weights(Rv, m, 1);
    // One weight per roughness row here, with 1.0 for the row of TxHeight, so the result lines up
    // with the matrix.
    expect_near(w, {1000.0, 1.0 / std::sqrt(0.25 + 1e-6), 1.0});
    expect_near(Vcon_norm_weights(Rv, m, 1, 0.1), {10.0, 1.0 / std::sqrt(0.25 + 0.01), 1.0});
    expect_near(Vcon_norm_weights(Rv, Eigen::VectorXd(), 2), {1.0, 1.0, 1.0});
    EXPECT_THROW(Vcon_norm_weights(Rv, m, 3), ValueError);
    EXPECT_THROW(Vcon_norm_weights(Rv, m.head(2), 1), IndexError);
}

// ---------------------------------------------------------------- lateral roughness

TEST(MatrixLateralRoughness, DistanceScalingAndL1WeightOfTheWorkedPair) {
    // Two positions 100 m apart; reference 50 m, power 0.75: factor 2^0.75.
    const struct {
        int norm_type, iteration;
        double res1;  // the neighbour's top resistivity (the first is 10)
        double weight;
    } cases[] = {
        {2, 0, 20.0, 5.1362439638991955},          {1, 0, 5.0, 7.334102},  // ln(10/5) apart, Gamma 0.1
        {1, 0, 10.0, 10.0 * 5.1362439638991955},   {1, 1, 10.0, 100.0 * 5.1362439638991955},
        {1, 2, 10.0, 1000.0 * 5.1362439638991955}, {1, 5, 10.0, 1000.0 * 5.1362439638991955},
    };
    for (const auto& k : cases) {
        Survey s;
        s.layers = 2;
        s.settings = {{"LC_AutoScale", true},
                      {"LC_RefDistance", 50.0},
                      {"LC_AutoScalePower", 0.75},
                      {"NormType_LateralCon", k.norm_type}};
        s.positions = {{{"LCon_Res", {1.3, 99.0}}}, {{"Model_start", {{"Res", {k.res1, 40.0}}}}}};
        auto c = make(s);
        // Fills the list up to the iteration asked for. The same start model is reused, so the
        // values stay equal and a change in weight comes from the iteration number alone.
        for (int i = 1; i <= k.iteration; ++i)
            c->Model_position[0]->Mod_ite->push_back(c->Model_position[0]->Mod_ite->front());
        for (int i = 1; i <= k.iteration; ++i)
            c->Model_position[1]->Mod_ite->push_back(c->Model_position[1]->Mod_ite->front());
        const auto [Rl, L] = c->Make_Lateral_Roughness(c->Get_LCI_connections_idx(), k.iteration);
        // Rows exist for all positions but the last, here 1 x 2 parameters, while the columns
        // cover both positions.
        ASSERT_EQ(L.rows(), 2);
        ASSERT_EQ(L.cols(), 4);
        EXPECT_NEAR(at(L, 0, 0), k.weight, 1e-6 * k.weight) << k.norm_type << " " << k.iteration;
        EXPECT_EQ(at(L, 0, 2), -at(L, 0, 0));
        // Rl holds the bare pattern of +1 and -1, whereas L carries the weights in the same
        // places.
        EXPECT_EQ(row_of(Rl, 0), (std::vector<std::pair<Eigen::Index, double>>{{0, 1.0}, {2, -1.0}}));
        EXPECT_EQ(L.nonZeros(), 2);  // the second resistivity has no lateral constraint
    }
    // Within the reference distance, or without auto-scaling, the factor is 1.
    for (const json& settings :
         {json{{"LC_AutoScale", true}, {"LC_RefDistance", 100.0}}, json{{"LC_AutoScale", false}}}) {
        Survey s;
        s.layers = 2;
        s.settings = settings;
        s.positions = {{{"LCon_Res", {1.3, 1.3}}}, json::object()};
        auto c = make(s);
        // Row 1 is the second resistivity, and column 3 the same layer of position 1. At a
        // distance equal to the reference the scaling has not set in yet.
        EXPECT_NEAR(at(c->Make_Lateral_Roughness(c->Get_LCI_connections_idx(), 0).Roughnes_L, 1, 3),
                    -1.0 / (LN13 * LN13), 1e-12);
    }
}

TEST(MatrixLateralRoughness, GeometryIsTiedAlongALineOnlyAndAlwaysAsL2) {
    // Position 0 keeps line number 0, so with 0 the two positions share a line and with 7 they do
    // not.
    for (int line : {0, 7}) {
        Survey s;
        s.layers = 2;
        s.tx_height = s.rxtx_dist = true;
        // L1 is asked for, yet the geometry weights below are plain 1 / (ln f)^2, even though the
        // two heights differ (30 and 31).
        s.settings = {{"NormType_LateralCon", 1}};
        s.positions = {{{"LCon_Res", {1.3, 1.3}}, {"LCon_TxHeight", 2.0}, {"LCon_RxTxDist", 1.5}}, {{"LineNum", line}}};
        auto c = make(s);
        const auto [Rl, L] = c->Make_Lateral_Roughness(c->Get_LCI_connections_idx(), 0);
        // Res 0, 1; RxTxDist 2; TxHeight 3.
        EXPECT_EQ(row_of(L, 0).size(), 2u);
        if (line == 0) {
            EXPECT_NEAR(at(L, 2, 2), 1.0 / std::pow(std::log(1.5), 2), 1e-12);
            // Column 7 is the height of position 1: four parameters per position plus 3.
            EXPECT_NEAR(at(L, 3, 7), -1.0 / std::pow(std::log(2.0), 2), 1e-12);
        } else {
            // Between two lines the height and the coil distance are left free, while the
            // resistivities above stay tied.
            EXPECT_TRUE(row_of(L, 2).empty());
            EXPECT_TRUE(row_of(Rl, 3).empty());
        }
    }
}

TEST(MatrixLateralRoughness, SeveralAndRepeatedNeighboursAccumulateOnTheDiagonal) {
    Survey s;
    // A one-layer model cannot be read from a file: read two layers and cut them to one.
    s.layers = 2;
    s.settings = {{"LC_AutoScale", true}, {"LC_RefDistance", 100.0}, {"LC_AutoScalePower", 1.0}};
    // The neighbours lie 100, 200 and 400 m from position 0. With reference 100 m and power 1 the
    // factors are 1, 2 and 4, and since they enter squared, the weights are w, w / 4 and w / 16.
    s.positions = {{{"LCon_Res", {1.3, 1.3}}, {"XYZ", {0.0, 0.0, 0.0}}},
                   {{"XYZ", {100.0, 0.0, 0.0}}},
                   {{"XYZ", {0.0, 200.0, 0.0}}},
                   {{"XYZ", {0.0, -400.0, 0.0}}}};
    auto c = make(s);
    c->N_Layer = 1;
    // Res, Thk and the lateral factors are cut together, so their lengths go on matching the new
    // number of layers.
    for (auto& p : c->Model_position) {
        p->Mod_ite->front()->Res = arr((*p->Mod_ite->front()->Res)[0]);
        p->Mod_ite->front()->Thk = Array{};
        if (p->LCon_Res) p->LCon_Res = arr(1.3);
    }
    const double w = 1.0 / (LN13 * LN13);
    {
        const auto [Rl, L] = c->Make_Lateral_Roughness({{1, 2, 3}, {}, {}, {}}, 0);
        // Rl keeps +1 on the diagonal however many ties the row has, but the diagonal of L sums
        // the weights: w (1 + 1/4 + 1/16).
        EXPECT_EQ(row_of(Rl, 0), (std::vector<std::pair<Eigen::Index, double>>{{0, 1}, {1, -1}, {2, -1}, {3, -1}}));
        EXPECT_NEAR(at(L, 0, 1), -w, 1e-12);
        EXPECT_NEAR(at(L, 0, 2), -w / 4, 1e-12);
        EXPECT_NEAR(at(L, 0, 3), -w / 16, 1e-12);
        EXPECT_NEAR(at(L, 0, 0), w * (1 + 0.25 + 0.0625), 1e-12);

        // B is the sum over the three ties of w (e_0 - e_n)(e_0 - e_n)^T: a
        // star around position 0, no coupling between its neighbours.
        const ConstraintMatrices B = c->MakeB(0, {{1, 2, 3}, {}, {}, {}});
        // Builds the expected matrix tie by tie. The product of Rl transposed with L would not
        // give it: its entry (1, 2) would be (-1)(-w / 4), a coupling of two neighbours that have
        // no tie.
        Eigen::Matrix4d star = Eigen::Matrix4d::Zero();
        const double tie_w[] = {w, w / 4, w / 16};
        for (int n = 1; n <= 3; ++n) {
            star(0, 0) += tie_w[n - 1];
            star(n, n) = tie_w[n - 1];
            star(0, n) = star(n, 0) = -tie_w[n - 1];
        }
        EXPECT_TRUE(Eigen::MatrixXd(B.B).isApprox(Eigen::MatrixXd(star), 1e-14)) << Eigen::MatrixXd(B.B);
    }
    {
        // Listed twice: the diagonal adds both, the tie holds one weight.
        const auto [Rl, L] = c->Make_Lateral_Roughness({{1, 1}, {}, {}, {}}, 0);
        EXPECT_NEAR(at(L, 0, 0), 2 * w, 1e-12);
        EXPECT_NEAR(at(L, 0, 1), -w, 1e-12);
        EXPECT_EQ(row_of(Rl, 0), (std::vector<std::pair<Eigen::Index, double>>{{0, 1}, {1, -1}}));
    }
    // Ties run from a position to a later one inside the collection.
    for (const LCConnections& bad : {LCConnections{{0}, {}, {}, {}}, LCConnections{{}, {0}, {}, {}},
                                     LCConnections{{4}, {}, {}, {}}, LCConnections{{}, {}, {}, {}, {1}}})
        EXPECT_THROW(c->Make_Lateral_Roughness(bad, 0), IndexError);
}

TEST(MatrixLateralRoughness, OlderBuilderHasDistancePowerOneAndTiesNoIp) {
    // Two positions 100 m apart, reference 50 m: the factor is 2 whatever
    // LC_AutoScalePower says. Res 0, 1; RxTxDist 2; TxHeight 3; IP 4 .. 9.
    Survey s;
    s.layers = 2;
    s.tx_height = s.rxtx_dist = s.ip = true;
    s.settings = {{"LC_AutoScale", true}, {"LC_RefDistance", 50.0}, {"LC_AutoScalePower", 0.75}};
    s.positions = {{{"LCon_Res", {1.3, 99.0}},
                    {"LCon_RxTxDist", 1.5},
                    {"LCon_TxHeight", 2.0},
                    {"LCon_IP_Cha", {1.3, 1.3}},
                    {"LCon_IP_Tau", {1.3, 1.3}},
                    {"LCon_IP_Pow", {1.3, 1.3}}},
                   json::object()};
    auto c = make(s);
    // This builder takes the distance factor as 100 / 50 = 2 without a power, so each weight is 1
    // / (2 ln f)^2.
    const auto [Rl, L] = c->Old_Make_Lateral_Roughness(c->Get_LCI_connections_idx(), 0);
    ASSERT_EQ(L.rows(), 10);
    ASSERT_EQ(L.cols(), 20);
    const auto weight = [](double factor) { return 1.0 / std::pow(2.0 * std::log(factor), 2); };
    for (const auto& [r, factor] : {std::make_pair(0, 1.3), std::make_pair(2, 1.5), std::make_pair(3, 2.0)}) {
        const auto row = row_of(L, r);
        ASSERT_EQ(row.size(), 2u) << r;
        EXPECT_EQ(row[0].first, r);
        EXPECT_NEAR(row[0].second, weight(factor), 1e-12 * weight(factor)) << r;
        // The same parameter of the neighbour sits ten columns further on, with the opposite
        // weight.
        EXPECT_EQ(row[1], std::make_pair(Eigen::Index{r + 10}, -row[0].second)) << r;
        EXPECT_EQ(row_of(Rl, r), (std::vector<std::pair<Eigen::Index, double>>{{r, 1.0}, {r + 10, -1.0}})) << r;
    }
    EXPECT_TRUE(row_of(L, 1).empty());  // no constraint
    // The IP factors are given above, but this builder leaves their six rows empty.
    for (Eigen::Index r = 4; r < 10; ++r) EXPECT_TRUE(row_of(L, r).empty()) << r;
    EXPECT_EQ(L.nonZeros(), 6);

    // A layered collection ties its thicknesses (columns 3 and 4) as well.
    Survey layered;
    layered.layers = 3;
    layered.smooth = false;
    layered.positions = {{{"LCon_Res", {1.3, 1.3, 1.3}}, {"LCon_Thk", {1.5, 2.0}}}, json::object()};
    auto d = make(layered);
    // Five parameters per position: resistivities 0 to 2, then thicknesses 3 and 4. The second
    // thickness of the neighbour is therefore column 9.
    const SparseMatrixCRS Lt = d->Old_Make_Lateral_Roughness(d->Get_LCI_connections_idx(), 0).Roughnes_L;
    EXPECT_NEAR(at(Lt, 3, 3), 1.0 / std::pow(std::log(1.5), 2), 1e-12);
    EXPECT_NEAR(at(Lt, 4, 9), -1.0 / std::pow(std::log(2.0), 2), 1e-12);
}

TEST(MatrixLateralRoughness, OneLateralConstraintByType) {
    Survey s;
    s.tx_height = true;
    s.positions = {{{"LCon_Res", {1.3, 1.5, 2.0}}, {"LCon_TxHeight", 1.2}}, json::object()};
    auto c = make(s);
    const ModelPosition_1D& p = *c->Model_position[0];
    const struct {
        ParameterType type;
        int layer;
        double factor;
    } cases[] = {
        {T::Res, 1, 1.5}, {T::Res, 2, 2.0}, {T::TxHeight, 7, 1.2}, {T::Thk, 1, 999.0}, {T::IP_Pow, 2, 999.0},
    };
    // A single value such as TxHeight ignores the layer number, even 7. A type without factors
    // gives 999, the mark for no constraint.
    for (const auto& k : cases)
        EXPECT_EQ(XXX_Distace_lateral_constaints(p, k.layer, k.type), k.factor) << to_string(k.type) << k.layer;
    // The index is checked against the model and not against the factors present: a three-layer
    // model has two thicknesses, so layer 2 of Thk is refused although no factors for Thk are
    // given.
    for (const auto& [type, layer] : {std::make_pair(T::Res, 3), std::make_pair(T::Res, -1), std::make_pair(T::Thk, 2)})
        EXPECT_THROW(XXX_Distace_lateral_constaints(p, layer, type), IndexError) << to_string(type) << layer;
}

TEST(MatrixLateralRoughness, ElevationSplitTiesTheLayersThatOverlap) {
    // m: layers [0,10], [10,30], half-space [30,70] below its top. The neighbour
    // lies 10 m lower: its layers [10,20], [20,40], [40,80] below m's top.
    Survey s;
    s.settings = {{"LC_ElevationRef", true}};
    s.positions = {{{"LCon_Res", {1.3, 1.3, 1.3}}, {"XYZ", {0.0, 0.0, 0.0}}},
                   {{"XYZ", {30.0, 0.0, -10.0}}, {"Model_start", {{"Thk", {10.0, 20.0}}}}}};
    auto c = make(s);
    const double w = 1.0 / (LN13 * LN13);
    const auto [Rl, L] = c->Make_Lateral_Roughness(c->Get_LCI_connections_idx(), 0);
    EXPECT_TRUE(row_of(L, 0).empty());  // the top layer only touches the neighbour's first
    EXPECT_TRUE(row_of(Rl, 0).empty());
    // The numbers match the mean of the shares the overlap has in both layers. [10,30] and [10,20]
    // share 10 m, half of the one and all of the other: 0.75. With [20,40] it is half of each:
    // 0.5. The diagonal adds the two.
    const std::vector<std::pair<Eigen::Index, double>> row1 = {{1, 1.25 * w}, {3, -0.75 * w}, {4, -0.5 * w}};
    // The half-space [30,70] shares 10 m with [20,40], shares of 1/4 and 1/2 and so 0.375, and 30
    // m with [40,80], three quarters of each.
    const std::vector<std::pair<Eigen::Index, double>> row2 = {{2, 1.125 * w}, {4, -0.375 * w}, {5, -0.75 * w}};
    for (const auto& [r, expected] : {std::make_pair(1, row1), std::make_pair(2, row2)}) {
        const auto row = row_of(L, r);
        ASSERT_EQ(row.size(), expected.size());
        for (std::size_t k = 0; k < row.size(); ++k) {
            EXPECT_EQ(row[k].first, expected[k].first);
            EXPECT_NEAR(row[k].second, expected[k].second, 1e-12);
        }
    }
    // A model with the same value everywhere must cost nothing, also when one layer is tied to
    // several: each row of B has to add up to 0.
    EXPECT_NEAR((c->MakeB(0, c->Get_LCI_connections_idx()).B * Eigen::VectorXd::Ones(6)).norm(), 0.0, 1e-12);
}

// ---------------------------------------------------------------- constraint matrix B

TEST(MatrixB, PartsPresentByModelTypeAndPositionCount) {
    const struct {
        bool smooth;
        std::size_t positions;
        bool vertical, lateral;
    } cases[] = {{false, 1, false, false}, {false, 3, false, true}, {true, 1, true, false}, {true, 3, true, true}};
    for (const auto& k : cases) {
        Survey s;
        s.positions.assign(k.positions, {{"VCon_Res", {1.3, 2.0}}, {"LCon_Res", {1.5, 1.5, 1.5}}});
        s.smooth = k.smooth;
        // A layered model has no vertical constraints, so their factors are taken out before the
        // collection is read.
        if (!k.smooth)
            for (auto& p : s.positions) p.erase("VCon_Res");
        auto c = make(s);
        // B keeps its full size in all four cases. Without any part, as for one layered position,
        // it is simply empty of entries.
        const ConstraintMatrices B = c->MakeB(0, c->Get_LCI_connections_idx());
        const Eigen::Index total = c->TotalModelParameters();
        EXPECT_EQ(B.B.rows(), total);
        EXPECT_EQ(B.B.cols(), total);
        EXPECT_EQ(B.Roughness_VC.has_value(), k.vertical);
        EXPECT_EQ(B.con_vert.size() > 0, k.vertical);
        EXPECT_EQ(B.Roughness_LC.has_value(), k.lateral);
        // One entry per parameter of each position except the last.
        EXPECT_EQ(B.con_lateral.size(), k.lateral ? total - c->N_ModelParameters() : 0);
        EXPECT_EQ(B.B.nonZeros() > 0, k.vertical || k.lateral);
    }
}

TEST(MatrixB, VerticalWeightsOfBothNormTypes) {
    // Res 10, 10, 40: an equal pair (0.001 apart in L1 terms) and a pair ln 4 apart.
    for (int norm : {1, 2}) {
        Survey s;
        s.settings = {{"NormType_VerticalCon", norm}};
        s.positions = {{{"VCon_Res", {1.3, 2.0}}, {"Model_start", {{"Res", {10.0, 10.0, 40.0}}}}}};
        auto c = make(s);
        // Adds iteration 1 as a separate copy. With 10, 20, 40 both pairs are ln 2 apart there, so
        // its L1 weights differ from those of iteration 0.
        c->Model_position[0]->Mod_ite->push_back((*c->Model_position[0]->Mod_ite)[0]->deep_copy());
        (*c->Model_position[0]->Mod_ite)[1]->Res = arr(10.0, 20.0, 40.0);
        const ConstraintMatrices B0 = c->MakeB(0, c->Get_LCI_connections_idx());
        // The equal pair gets the L1 weight 1 / 0.001 = 1000 on top of 1 / (ln 1.3)^2. With L2
        // that extra factor is 1.
        const double d0 = norm == 1 ? 1000.0 / (LN13 * LN13) : 1.0 / (LN13 * LN13);
        const double w1 = norm == 1 ? 1.0 / std::sqrt(std::pow(std::log(4.0), 2) + 1e-6) : 1.0;
        const double d1 = w1 / std::pow(std::log(2.0), 2);
        EXPECT_NEAR(at(*B0.Roughness_VC, 0, 0), d0, 1e-9 * d0);
        EXPECT_NEAR(at(*B0.Roughness_VC, 0, 1), -d0, 1e-9 * d0);
        EXPECT_NEAR(at(*B0.Roughness_VC, 1, 2), -d1, 1e-12);
        // The middle layer takes part in both ties, so its diagonal entry is the sum of the two
        // weights.
        EXPECT_NEAR(at(B0.B, 1, 1), d0 + d1, 1e-9 * d0);
        EXPECT_NEAR(at(B0.B, 0, 1), -d0, 1e-9 * d0);
        // A later model changes B only through the L1 weights.
        const ConstraintMatrices B1 = c->MakeB(1, c->Get_LCI_connections_idx());
        EXPECT_EQ(B1.B.isApprox(B0.B), norm == 2);
    }
    // No vertical constraint at all: a zero vertical part, the vector still there.
    Survey s;
    s.tx_height = true;
    s.positions = plain(1);
    auto c = make(s);
    const ConstraintMatrices B = c->MakeB(0, c->Get_LCI_connections_idx());
    // The vector comes back without the row of TxHeight: two boundaries, both unconstrained.
    expect_near(B.con_vert, {999, 999});
    EXPECT_EQ(B.Roughness_VC->nonZeros(), 0);
    EXPECT_EQ(B.B.nonZeros(), 0);
}

TEST(MatrixB, QuadraticFormIsTheSumOfTheNormTermsAndConstantsAreFree) {
    // Several positions, every type, both norm types, LCI and SCI.
    for (int norm : {1, 2}) {
        for (bool sci : {false, true}) {
            Survey s;
            s.tx_height = s.rxtx_dist = s.ip = true;
            s.settings = {{"NormType_VerticalCon", norm}, {"NormType_LateralCon", norm}, {"LC_AutoScale", true}};
            // Factors for all the types in use, with 99 and 150 mixed in, so that unconstrained
            // entries occur within the blocks and must leave no stored zeros.
            const json cons = {{"VCon_Res", {1.3, 2.0}},      {"VCon_IP_Cha", {1.2, 1.5}},
                               {"VCon_IP_Tau", {1.5, 99}},    {"VCon_IP_Pow", {1.1, 1.4}},
                               {"LCon_Res", {1.3, 1.5, 2.0}}, {"LCon_IP_Cha", {1.2, 1.2, 1.2}},
                               {"LCon_IP_Tau", {2, 2, 2}},    {"LCon_IP_Pow", {1.3, 1.3, 150}},
                               {"LCon_TxHeight", 1.1},        {"LCon_RxTxDist", 1.2}};
            s.positions.assign(5, cons);
            const double xy[5][2] = {{0, 0}, {80, 10}, {30, 90}, {150, 70}, {60, 160}};
            for (std::size_t i = 0; i < 5; ++i) s.positions[i]["XYZ"] = {xy[i][0], xy[i][1], 0.0};
            auto c = make(s);
            // The triangulation reorders the positions, so it has to run before MakeB, which takes
            // the links by the new numbers.
            const LCConnections links =
                sci ? c->Do_Delaunay_triangulation_xyPos().second : c->Get_LCI_connections_idx();
            const ConstraintMatrices B = c->MakeB(0, links);
            EXPECT_FALSE(has_stored_zero(B.B));
            EXPECT_FALSE(has_stored_zero(*B.Roughness_VC));
            EXPECT_FALSE(has_stored_zero(*B.Roughness_LC));
            const Eigen::Index n = c->TotalModelParameters();
            // A laterally uniform model (each parameter the same at every
            // position, the parameters different) costs nothing laterally,
            // from either side of a symmetric B.
            const Eigen::MatrixXd dense(B.B);
            EXPECT_TRUE(dense.isApprox(dense.transpose(), 1e-15)) << (sci ? "SCI" : "LCI");
            // Rebuilds the vertical part from its two factors. Subtracting it from B leaves the
            // lateral part, which is tested on its own below.
            const SparseMatrixCRS vertical =
                SparseMatrixCRS(c->Make_Vertical_Roughness().transpose()) * *B.Roughness_VC;
            const Eigen::MatrixXd lateral = dense - Eigen::MatrixXd(vertical);
            const Eigen::VectorXd one_model = Eigen::VectorXd::LinSpaced(c->N_ModelParameters(), -2.0, 3.0);
            // Repeats one model for all positions: its parameters differ from each other, but
            // neighbours agree in each of them, so no lateral tie is stretched.
            const Eigen::VectorXd uniform = one_model.replicate(c->N_Model_position(), 1);
            EXPECT_NEAR((lateral * uniform).norm(), 0.0, 1e-9);
            EXPECT_NEAR((uniform.transpose() * lateral).norm(), 0.0, 1e-9);
            if (!sci) {
                // One tie per row: the sum over ties is the product Rl^T Roughnes_L
                // entry for entry, so LCI inversions are unchanged by it.
                const auto [Rl, L] = c->Make_Lateral_Roughness(links, 0);
                const SparseMatrixCRS product = SparseMatrixCRS(Rl.transpose()) * L;
                // Compared with ==, not within a tolerance: with one tie per row both ways of
                // summing must agree to the last bit.
                EXPECT_TRUE(dense == Eigen::MatrixXd(vertical + product));
            }

            // m'Bm is the sum of the norms' terms, with one tie per row (LCI)
            // and with several (SCI).
            std::mt19937 gen(17 + norm);
            std::normal_distribution<double> g;
            for (int trial = 0; trial < 3; ++trial) {
                Eigen::VectorXd m(n);
                for (Eigen::Index k = 0; k < n; ++k) m[k] = g(gen);
                // Each norm comes back as a root mean square with its number of terms, so value
                // squared times count restores the sum that m'Bm must equal.
                const auto v = Functions::CalcVertNorm(B.con_vert, m, &*B.Roughness_VC, norm);
                const auto l = Functions::CalcLatNorm(B.con_lateral, m, &*B.Roughness_LC, norm);
                const double terms =
                    v.value * v.value * static_cast<double>(v.count) + l.value * l.value * static_cast<double>(l.count);
                EXPECT_NEAR(m.dot(B.B * m), terms, 1e-9 * terms);
            }
        }
    }
}

TEST(MatrixB, ModelAnalysisOfAnSciCollectionAgreesWithADenseInverse) {
    // Five scattered positions with several Delaunay ties each, a random
    // Jacobian of 4 gates per position, unit data weights and a weak prior.
    Survey s;
    s.tx_height = true;
    s.settings = {{"LC_AutoScale", true}};
    s.positions.assign(5, {{"VCon_Res", {1.3, 2.0}}, {"LCon_Res", {1.3, 1.5, 2.0}}, {"LCon_TxHeight", 1.1}});
    const double xy[5][2] = {{0, 0}, {80, 10}, {30, 90}, {150, 70}, {60, 160}};
    for (std::size_t i = 0; i < 5; ++i) s.positions[i]["XYZ"] = {xy[i][0], xy[i][1], 0.0};
    auto c = make(s);
    // The links are made inside the call, and positions and links are in the sorted order from
    // here on. The Jacobian below is random, so it does not matter which position has which
    // number.
    const ConstraintMatrices B = c->MakeB(0, c->Do_Delaunay_triangulation_xyPos().second);
    const Eigen::Index n = c->TotalModelParameters(), P = c->N_ModelParameters(), rows = 4 * c->N_Model_position();
    std::mt19937 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd G = Eigen::MatrixXd::Zero(rows, n);
    for (Eigen::Index r = 0; r < rows; ++r)
        for (Eigen::Index j = 0; j < P; ++j) G(r, (r / 4) * P + j) = u(gen);
    // A small weight on each parameter, which also makes the summed matrix invertible whatever the
    // random Jacobian is.
    const Eigen::MatrixXd Cm = Eigen::MatrixXd::Identity(n, n) * 0.01;
    const ModelUncertainty r = Calc_Model_Uncertainty(
        SparseMatrixCRS(G.sparseView()), SparseMatrixCRS(Eigen::MatrixXd::Identity(rows, rows).sparseView()), B.B,
        SparseMatrix(Cm.sparseView()), c->ParTypes_InUse, c->N_Layer, c->N_Model_position(), Eigen::VectorXd());
    // The reference: data term, constraints and prior are added up and inverted as one dense
    // matrix.
    const Eigen::MatrixXd inv = (G.transpose() * G + Eigen::MatrixXd(B.B) + Cm).inverse();
    for (Eigen::Index i = 0; i < n; ++i)
        EXPECT_NEAR(r.std_PrimaryParameters[i], std::exp(std::min(std::sqrt(inv(i, i)), 10.0)), 1e-10) << i;
    // No thickness is among the parameters and the last argument is empty, so there are no depths
    // to give an uncertainty for.
    EXPECT_EQ(r.std_Depth.size(), 0);
}
