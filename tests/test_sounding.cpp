/*
 * Builds small JSON documents, parses them into a ModelCollection and checks how its positions
 * turn layered models into flat vectors and back. A parameter vector is a run of equally long
 * per-position blocks, with one sub-block per type in the order of ParTypes_InUse, and the tests
 * on priors, index maps, AddNewModel and AddModelStd rest on that layout. Forward responses sit in
 * numbered slots beside the data, slot i going with model i of Mod_ite, so slots must exist and be
 * filled before a forward vector or fit is asked for. Many tests provoke an error late in the
 * collection and then look at an earlier position, to prove that nothing was changed before the
 * check failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "Corvane/records/Dataclasses.h"
#include "expect_helpers.h"
#include "root_log_capture.h"

using namespace Corvane;
using T = ParameterType;

namespace {

// The order matters: it is the block order of the parameter vector, with RxTxDist ahead of
// TxHeight. ParMin and ParMax lists use another order, in which entry 3 belongs to RxTxDist.
const std::vector<T> ALL_IN_USE = {T::Res, T::Thk, T::RxTxDist, T::TxHeight, T::IP_Cha, T::IP_Tau, T::IP_Pow};

// A data set of `gates` gates; receiver and loop heights and the loop's corner x values as given.
json dataset(int gates, double z_rx = 30.0, double z_tx = 30.0) {
    // By default receiver and loop share one height. A lower z_rx, such as 28 against 30, puts the
    // receiver 2 m under the loop, which is what brings the above-ground limit into play.
    json d = {{"ResponseType", 2},
              {"GateShape", 0},
              {"LP_Filter", {{"N_Filt", 1}, {"CutOff", {300000.0}}}},
              {"Waveform", {{"Time", {-0.003, -0.001, 0.0, 0.002}}, {"Amplitude", {0, 1, 1, 0}}, {"PeriodTime", 0.01}}},
              {"RxTxGeo",
               {{"RxCoil_XYZPos", {-13.0, 0.0, z_rx}},
                {"TxLoop_Area", 340.0},
                {"TxLoop_XYZPos", {0.0, 0.0, z_tx}},
                {"TxLoop_CornersX", {-5.0, 5.0, 5.0, -5.0}},
                {"TxLoop_CornersY", {-5.0, -5.0, 5.0, 5.0}}}}};
    // Gate values follow from the index, so expected numbers can be worked out by hand: dataset(2)
    // has data 1e-8 and 5e-9, deviations 0.05 and 0.06, and gates 1e-5 to 2e-5 and 2e-5 to 3e-5 s.
    // Each gate opens when the one before it closes. Pushing onto a missing key creates the array.
    for (int g = 0; g < gates; ++g) {
        d["dBdt_Inp"].push_back(1e-8 / (g + 1));
        d["Std_Inp"].push_back(0.05 + 0.01 * g);
        d["Time_Open"].push_back(1e-5 * (g + 1));
        d["Time_Close"].push_back(1e-5 * (g + 2));
    }
    return d;
}

// Layered, three layers, every optional type in use; gates 3 + 2 | 4.
json mixed_doc() {
    // The scale s makes the two positions differ in a few entries only. With s = 2 they are the
    // first resistivity (200), the second thickness (30), RxTxDist (26) and the second IP_Tau
    // (4e-3), so a mix-up of positions shows up in the expected vectors.
    auto model = [](double s) {
        return json{{"Res", {100.0 * s, 20.0, 500.0}},
                    {"Thk", {5.0, 15.0 * s}},
                    {"TxHeight", 30.0},
                    {"RxTxDist", 13.0 * s},
                    {"IP_Cha", {0.1, 0.2, 0.3}},
                    {"IP_Tau", {1e-3, 2e-3 * s, 3e-3}},
                    {"IP_Pow", {0.4, 0.5, 0.6}}};
    };
    // Each flag brings its types into ParTypes_InUse, and Smooth_model false brings in the
    // thicknesses. With three layers a position then has 3 + 2 + 1 + 1 + 3 + 3 + 3 = 16
    // parameters, and the two positions have 32.
    json doc = {{"N_Layer", 3},         {"Smooth_model", false}, {"TxHeight_inv", true},
                {"RxTxDist_inv", true}, {"IP_model", true},      {"Corvane_Settings", json::object()}};
    // The positions differ in number of data sets and gates, so code that assumes equal counts
    // fails. json::array is spelled out because a brace list around one json value may be read as
    // that value instead of a list of one.
    doc["Model_position"] = {
        {{"XYZ", {0.0, 0.0, 10.0}}, {"Model_start", model(1.0)}, {"DataSet", json::array({dataset(3), dataset(2)})}},
        {{"XYZ", {50.0, 0.0, 10.0}}, {"Model_start", model(2.0)}, {"DataSet", json::array({dataset(4)})}}};
    return doc;
}
// Going through text exercises the real parser, and each call yields a new collection that a test
// may alter freely.
std::shared_ptr<ModelCollection> mixed() { return ModelCollection::from_json_text(mixed_doc().dump()); }

// A smooth collection of `positions` positions with `layers` layers and the given data sets.
std::shared_ptr<ModelCollection> smooth(int layers, int positions, json datasets, bool tx_height = false) {
    // Both arrays are created up front so that a one-layer model still has a Thk key, holding an
    // empty list. There is one thickness fewer than there are layers: three layers give Res 10,
    // 20, 30 and Thk 4, 5.
    json model = {{"Res", json::array()}, {"Thk", json::array()}};
    for (int i = 0; i < layers; ++i) model["Res"].push_back(10.0 * (i + 1));
    for (int i = 0; i + 1 < layers; ++i) model["Thk"].push_back(4.0 + i);
    if (tx_height) model["TxHeight"] = 30.0;
    json doc = {{"N_Layer", layers},
                {"Smooth_model", true},
                {"TxHeight_inv", tx_height},
                {"Corvane_Settings", json::object()},
                {"Model_position", json::array()}};
    // The positions get equal models and data sets, parsed separately for each one; only the x
    // coordinate tells them apart. Tests that need a difference set it afterwards.
    for (int p = 0; p < positions; ++p)
        doc["Model_position"].push_back({{"XYZ", {10.0 * p, 0.0, 0.0}}, {"Model_start", model}, {"DataSet", datasets}});
    return ModelCollection::from_json_text(doc.dump());
}

// As a std::vector the result can be compared exactly, and a wrong length counts as a mismatch,
// whereas Eigen expects equal sizes when comparing.
std::vector<double> values(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// The Map only views the storage of the parameter v. Converting it to the returned VectorXd copies
// the numbers before v is destroyed; returning the Map itself would leave a dangling view.
Eigen::VectorXd vec(std::vector<double> v) {
    return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The whole model vector of an iteration, joined position by position.
Eigen::VectorXd model_vector(const ModelCollection& c, int iteration) {
    // Entry k of position i ends up at i * N_ModelParameters() + k, the same row numbering the
    // index maps use. For mixed() the second position starts at row 16.
    std::vector<double> all;
    for (const auto& p : c.Model_position) {
        const Eigen::VectorXd b = p->GetModelPar_OneModel(iteration, c.ParTypes_InUse);
        all.insert(all.end(), b.data(), b.data() + b.size());
    }
    return vec(all);
}

// Captures every record of WARNING and above that reaches the root logger.
class SoundingLog : public RootLogCapture {
protected:
    SoundingLog() : RootLogCapture(logging::WARNING) {}
};

}  // namespace

// ---------------------------------------------------------------- per-position vectors

TEST(SoundingVectors, ModelAndPriorBlocksOfAMixedLayeredCollection) {
    // Position 1 is used because its scaled values differ from those of position 0, so reading the
    // wrong position would be noticed.
    auto c = mixed();
    // A fatal assertion, since the expected vector below is laid out in this order and would be
    // meaningless with another one.
    ASSERT_EQ(c->ParTypes_InUse, ALL_IN_USE);
    const auto& p1 = *c->Model_position[1];
    // ln Res, ln Thk, ln RxTxDist, ln TxHeight (distance first), IP_Cha plain, ln IP_Tau, IP_Pow plain.
    const std::vector<double> expected = {std::log(200.0),
                                          std::log(20.0),
                                          std::log(500.0),
                                          std::log(5.0),
                                          std::log(30.0),
                                          std::log(26.0),
                                          std::log(30.0),
                                          0.1,
                                          0.2,
                                          0.3,
                                          std::log(1e-3),
                                          std::log(4e-3),
                                          std::log(3e-3),
                                          0.4,
                                          0.5,
                                          0.6};
    expect_near(p1.GetModelPar_OneModel(0, c->ParTypes_InUse), expected);
    // The list passed in decides both which blocks appear and their order, so here TxHeight comes
    // first although the collection's own order puts it after RxTxDist.
    EXPECT_EQ(values(p1.GetModelPar_OneModel(0, {T::TxHeight, T::RxTxDist})),
              (std::vector<double>{std::log(30.0), std::log(26.0)}));

    // Iteration -1 stands for the prior model, which a freshly parsed collection does not have.
    // Iteration 1 fails differently, with an IndexError, because only the start model at index 0
    // exists.
    EXPECT_EQ(error_of<ValueError>([&] { p1.GetModelPar_OneModel(-1, c->ParTypes_InUse); }), "No prior model set");
    EXPECT_NE(error_of<IndexError>([&] { p1.GetModelPar_OneModel(1, c->ParTypes_InUse); }), "");
    c->Model_position[1]->SetPriorModel(
        R"({"Res": [1, 2, 3], "Thk": [4, 5], "TxHeight": 6, "RxTxDist": 7, "IP_Cha": [0.5, 0.5, 0.5],
            "IP_Tau": [1, 1, 1], "IP_Pow": [0.25, 0.25, 0.25]})");
    // The prior model goes through the same transforms as an iteration: Res 1, 2, 3 becomes 0, ln
    // 2, ln 3, while the IP_Pow values stay as they are.
    expect_near(p1.GetModelPar_OneModel(-1, {T::Res, T::RxTxDist, T::IP_Pow}),
                {0.0, std::log(2.0), std::log(3.0), std::log(7.0), 0.25, 0.25, 0.25});
    // A text that is no model leaves the prior model as it was.
    EXPECT_THROW(c->Model_position[1]->SetPriorModel(R"({"Res": [1, 2, 3]})"), ValidationError);
    EXPECT_EQ((*p1.Model_prior->Res)[0], 1.0);

    // Prior constraints: 999 where none is given or a factor is 99 or more;
    // ln f for log-space types, (f - 1)(ParMax - ParMin)/2 for linear ones.
    auto& p0 = *c->Model_position[0];
    // The values straddle the limit: 1.3 is used as ln 1.3, while 99.0 and 150.0 both become 999.
    // The 98.0 given to IP_Pow below is still under the limit and is therefore computed.
    p0.PCon_Res = arr(1.3, 99.0, 150.0);
    p0.PCon_RxTxDist = arr(1.2);
    p0.PCon_IP_Cha = arr(1.3, 1.3, 100.0);
    p0.PCon_IP_Pow = arr(3.0, 1.5, 98.0);
    // Raising the last ParMax entry to 5.0 gives IP_Pow a half range of 2.5 with its lower bound
    // of 0. Its factors 3.0, 1.5 and 98.0 then yield 2 * 2.5 = 5.0, 0.5 * 2.5 = 1.25 and 97 * 2.5.
    // IP_Cha keeps the range 0 to 1, so 1.3 gives 0.3 * 0.5 = 0.15.
    auto settings = InversionSettings::from_json_text(R"({"ParMax": [10000, 1000, 100, 100, 1, 10, 5.0]})");
    expect_near(p0.GetPriorCon_OneModel(c->ParTypes_InUse, *settings),
                {std::log(1.3), 999, 999, 999, 999, std::log(1.2), 999, 0.15, 0.15, 999, 999, 999, 999, 5.0, 1.25,
                 97.0 * 2.5});
}

TEST(SoundingVectors, SmoothModelCarriesOnlyItsResistivities) {
    // The start model does contain thicknesses, but in a smooth model they are fixed and take no
    // part in the vector, so three layers give exactly three parameters.
    auto c = smooth(3, 1, json::array({dataset(2)}));
    ASSERT_EQ(c->ParTypes_InUse, std::vector<T>{T::Res});
    const auto& p = *c->Model_position[0];
    EXPECT_EQ(values(p.GetModelPar_OneModel(0, c->ParTypes_InUse)),
              (std::vector<double>{std::log(10.0), std::log(20.0), std::log(30.0)}));
    // No constraint field was set, so each parameter gets 999.
    EXPECT_EQ(values(p.GetPriorCon_OneModel(c->ParTypes_InUse, *c->Corvane_Settings)),
              (std::vector<double>{999, 999, 999}));
    EXPECT_EQ(c->N_ModelParameters(), 3);
}

TEST(SoundingVectors, PriorFactorsWithoutAPositiveDeviationAreRefused) {
    // A factor of 1.0 gives a zero deviation in both spaces, as ln 1 and as (1 - 1) times the
    // range, and 0.5 gives a negative logarithm. In the IP_Pow row the factor is fine, but raising
    // the lower bound to 1.0 closes the range, so 0.5 * 0 / 2 is 0. One factor for three layers is
    // refused by count. The last two rows are accepted: large factors become 999, and ln 1.0001 is
    // small but positive.
    const struct {
        T type;
        Array factors;
        const char* settings;
        const char* error;  // "" when the factors are accepted
    } cases[] = {
        {T::Res, arr(1.0, 1.3, 1.3), "{}", "Prior constraint factor 1.0 of Res gives the standard deviation 0.0"},
        {T::IP_Cha, arr(1.3, 1.0, 1.3), "{}", "Prior constraint factor 1.0 of IP_Cha gives the standard deviation 0.0"},
        {T::TxHeight, arr(0.5), "{}", "Prior constraint factor 0.5 of TxHeight gives the standard deviation"},
        {T::IP_Pow, arr(1.5, 1.5, 1.5), R"({"ParMin": [0.1, 0.1, 0.1, 0.1, 0, 1e-6, 1.0]})",
         "Prior constraint factor 1.5 of IP_Pow gives the standard deviation 0.0"},
        {T::Res, arr(1.3), "{}", "number of prior constraints for Res should be equal to 3 but was 1"},
        {T::Res, arr(99.0, 99.0, 1000.0), "{}", ""},
        {T::IP_Tau, arr(1.0001, 2.0, 3.0), "{}", ""},
    };
    for (const auto& c : cases) {
        // A new collection per row keeps the factors of one case from leaking into the next.
        auto col = mixed();
        auto& p = *col->Model_position[0];
        *p.constraint_field('P', c.type) = c.factors;
        auto settings = InversionSettings::from_json_text(c.settings);
        const std::string error = error_of<ValueError>([&] { p.GetPriorCon_OneModel(col->ParTypes_InUse, *settings); });
        if (*c.error) {
            // rfind with start 0 tests for a prefix, so a row may leave out the end of the
            // message, such as the long decimals of ln 0.5.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        } else {
            EXPECT_EQ(error, "") << to_string(c.type);
        }
    }
}

TEST(SoundingVectors, DataAndUncertaintyInLogAndLinearSpace) {
    auto c = mixed();
    auto& p = *c->Model_position[0];
    // The gates of the position's data sets follow one another: three from the first, then two
    // from the second, whose values start again at 1e-8. Index 3 is therefore gate 1 of data set
    // 1.
    const std::vector<double> d = {1e-8, 5e-9, 1e-8 / 3, 1e-8, 5e-9};
    const std::vector<double> s = {0.05, 0.06, 0.07, 0.05, 0.06};
    std::vector<double> ld, ls, lin_u;
    for (std::size_t k = 0; k < d.size(); ++k) {
        ld.push_back(std::log(d[k]));
        // Std_Inp is relative. Log space turns it into ln(1 + s), independent of the datum, while
        // linear space scales it by the datum: 0.05 at 1e-8 gives 5e-10.
        ls.push_back(std::log(1.0 + s[k]));
        lin_u.push_back(s[k] * d[k]);
    }
    const auto [log_d, log_u] = p.GetDataAndUncertainty(true);
    expect_near(log_d, ld);
    expect_near(log_u, ls);
    const auto [lin_d, lin_unc] = p.GetDataAndUncertainty(false);
    expect_near(lin_d, d);
    expect_near(lin_unc, lin_u);

    // Linear space takes a negative datum with a signed uncertainty; log space refuses it, and zeros too.
    (*p.DataSet)[1]->dBdt_Inp[0] = -2e-9;
    // 0.05 * -2e-9 is -1e-10: the sign of the datum carries over into the uncertainty.
    EXPECT_NEAR(p.GetDataAndUncertainty(false).second[3], -1e-10, 1e-24);
    // The gate is named (from 1) with its times and value; the position by its line and station.
    const std::string counts = " (positions and data sets counted from 0, gates from 1)";
    EXPECT_EQ(error_of<ValueError>([&] { p.GetDataAndUncertainty(true); }),
              "Can not take log of negative data: the position (LineNum 0, StaNum 0), data set 1, gate 1 "
              "(1e-05 to 2e-05 s): dBdt_Inp -2e-09" +
                  counts);
    (*p.DataSet)[1]->dBdt_Inp[0] = 0.0;
    EXPECT_EQ(error_of<ValueError>([&] { p.GetDataAndUncertainty(true); }),
              "Can not take log of negative data: the position (LineNum 0, StaNum 0), data set 1, gate 1 "
              "(1e-05 to 2e-05 s): dBdt_Inp 0.0" +
                  counts);
    // Zero weight denominator.
    EXPECT_EQ(error_of<ValueError>([&] { p.GetDataAndUncertainty(false); }),
              "Uncertainty is 0, its data weight would be infinite: the position (LineNum 0, StaNum 0), data set 1, "
              "gate 1 (1e-05 to 2e-05 s): dBdt_Inp 0.0, Std_Inp 0.05" +
                  counts);
    (*p.DataSet)[1]->dBdt_Inp[0] = 1e-8;
    (*p.DataSet)[0]->Std_Inp[2] = 0.0;
    (*p.DataSet)[0]->Time_Cen = arr(1e-5, 2e-5, 3.5e-5);
    // A zero deviation is refused in log space too, where ln(1 + 0) would be 0. Since this data
    // set has centre times, the message names the gate by its centre time instead of its opening
    // and closing times.
    EXPECT_EQ(error_of<ValueError>([&] { p.GetDataAndUncertainty(true); }),
              "Can not take log of negative data: the position (LineNum 0, StaNum 0), data set 0, gate 3 "
              "(centre time 3.5e-05 s): Std_Inp 0.0" +
                  counts);
}

TEST_F(SoundingLog, ForwardVectorFromOneSlot) {
    auto c = mixed();
    auto& p = *c->Model_position[0];
    // Parsing alone creates no slots here, so asking for a forward vector before reserving them is
    // an error, not an empty result.
    EXPECT_EQ(error_of<ValueError>([&] { p.GetForwardVector(0, false); }), "dBdt_Fwr is None");
    c->reserve_forward_slots(*c->Corvane_Settings);
    (*p.DataSet)[0]->dBdt_Fwr->slots[1] = arr(1e-8, 2e-9, 3e-10);
    (*p.DataSet)[1]->dBdt_Fwr->slots[1] = arr(4e-9, 5e-10);
    // The slots of the data sets are joined in the same order as the data, so entry k of this
    // vector belongs to entry k of GetDataAndUncertainty.
    expect_near(p.GetForwardVector(1, false), {1e-8, 2e-9, 3e-10, 4e-9, 5e-10});
    expect_near(p.GetForwardVector(1, true),
                {std::log(1e-8), std::log(2e-9), std::log(3e-10), std::log(4e-9), std::log(5e-10)});
    // An emptied slot adds nothing: the vector is then shorter than the data.
    p.RemoveForward(1);
    (*p.DataSet)[1]->dBdt_Fwr->slots[1] = arr(4e-9, 5e-10);
    // Slot 1 was emptied in both data sets and refilled in the second alone, so two values come
    // back instead of five. Anyone pairing this vector with the data must check the length first.
    EXPECT_EQ(values(p.GetForwardVector(1, false)), (std::vector<double>{4e-9, 5e-10}));
    EXPECT_NE(error_of<IndexError>([&] { p.GetForwardVector(32, false); }), "");
    // The errors so far, missing slots and a slot number out of range, were thrown without a log
    // record. Only the refused logarithm below writes one.
    EXPECT_TRUE(lines().empty());

    (*p.DataSet)[1]->dBdt_Fwr->slots[1] = arr(4e-9, 0.0);
    // Zero is a valid response in linear space; it is the logarithm that cannot take it.
    EXPECT_EQ(values(p.GetForwardVector(1, false)), (std::vector<double>{4e-9, 0.0}));
    // The closing time is 1e-5 * 3 in double arithmetic, printed with all the digits needed to
    // restore it, hence 3.0000000000000004e-05.
    EXPECT_EQ(error_of<ValueError>([&] { p.GetForwardVector(1, true); }),
              "forward data is negative and LogData is set to true, Taking log of negative data not possible: the "
              "position (LineNum 0, StaNum 0), data set 1, gate 2 (2e-05 to 3.0000000000000004e-05 s): dBdt_Fwr 0.0 "
              "(positions and data sets counted from 0, gates from 1)");
    EXPECT_EQ(lines(),
              std::vector<std::string>{
                  "Error in routine GetForwardVector, taking log of forward data not possible due to negative data"});
}

// ---------------------------------------------------------------- slots, data fit, prior model

TEST(SoundingSlots, ReservedSlotsHoldTheStartModelAndTheSlotAfterItWhateverIteMax) {
    // The slot count must not depend on IteMax. If it did, the two largest values would ask for a
    // huge amount of memory or overflow an int, and the negative ones would give a senseless size.
    const struct {
        int IteMax;
        std::size_t slots;
    } cases[] = {{30, 2}, {1, 2}, {0, 2}, {-1, 2}, {-7, 2}, {100000000, 2}, {std::numeric_limits<int>::max(), 2}};
    for (const auto& k : cases) {
        json doc = mixed_doc();
        doc["Model_position"][0]["DataSet"][0]["dBdt_Fwr"] = {{1, 2, 3}};  // a response read from the file goes
        auto c = ModelCollection::from_json_text(doc.dump());
        c->Corvane_Settings->IteMax = k.IteMax;
        c->reserve_forward_slots(*c->Corvane_Settings);
        for (const auto& p : c->Model_position) {
            for (const auto& d : *p->DataSet) {
                ASSERT_EQ(d->dBdt_Fwr->slots.size(), k.slots) << k.IteMax;
                for (const auto& slot : d->dBdt_Fwr->slots) EXPECT_TRUE(slot.empty());
            }
        }
    }
}

TEST(SoundingSlots, IterationSlotsGrowAndKeepTheirResponses) {
    auto c = mixed();
    c->reserve_forward_slots(*c->Corvane_Settings);
    auto& first = *(*c->Model_position[0]->DataSet)[0];
    // A recognisable response in slot 1 shows whether growing the list keeps what is stored.
    first.dBdt_Fwr->slots[1] = first.dBdt_Inp;
    // Iteration n needs slots 0 to n and the one after it, so 4 gives 4 + 2 = 6 slots. Asking for
    // 2 afterwards would need only 4, and the list stays at 6.
    c->reserve_iteration_slots(4);
    c->reserve_iteration_slots(2);  // never shrinks
    for (const auto& p : c->Model_position)
        for (const auto& d : *p->DataSet) ASSERT_EQ(d->dBdt_Fwr->slots.size(), 6u);
    EXPECT_EQ(first.dBdt_Fwr->slots[1], first.dBdt_Inp);
    EXPECT_THROW(c->reserve_iteration_slots(-1), IndexError);
}

TEST(SoundingSlots, RemoveForwardEmptiesOneSlotOrNothing) {
    auto c = mixed();
    // Here the argument is the slot count itself, giving slots 0 to 3, unlike
    // reserve_iteration_slots, which takes an iteration number.
    c->initialzie_dBdtFwr(4);
    for (const auto& p : c->Model_position)
        for (const auto& d : *p->DataSet)
            for (auto& slot : d->dBdt_Fwr->slots) slot = d->dBdt_Inp;
    // The second call finds the slot already empty and must accept that.
    c->RemoveForward(2);
    c->RemoveForward(2);
    for (const auto& p : c->Model_position) {
        for (const auto& d : *p->DataSet) {
            // The slot is emptied and not erased, so the slots of later iterations keep their
            // numbers.
            ASSERT_EQ(d->dBdt_Fwr->slots.size(), 4u);
            EXPECT_TRUE(d->dBdt_Fwr->slots[2].empty());
            EXPECT_EQ(d->dBdt_Fwr->slots[1], d->dBdt_Inp);
        }
    }
    // A slot that one data set lacks, or a data set without slots, empties nothing anywhere.
    EXPECT_THROW(c->RemoveForward(4), IndexError);
    (*c->Model_position[1]->DataSet)[0]->dBdt_Fwr.reset();
    // The data set without slots is in the second position, yet slot 1 of the first position is
    // still filled afterwards. The whole collection has to be checked before anything is emptied.
    EXPECT_EQ(error_of<ValueError>([&] { c->RemoveForward(1); }), "dBdt_Fwr is None");
    const auto& first = *(*c->Model_position[0]->DataSet)[0];
    EXPECT_EQ(first.dBdt_Fwr->slots[1], first.dBdt_Inp);
}

TEST(SoundingFit, ResidualsOfOneUncertaintyGiveAFitOfOne) {
    // Data and deviations vary from gate to gate, so a fit of exactly 1 arises only when each
    // residual is weighted with its own uncertainty.
    const Array d = arr(1e-8, 3e-9, 5e-10, 2e-11);
    const Array s = arr(0.05, 0.1, 0.2, 0.03);
    Array f_log, f_lin, f_half;
    for (std::size_t k = 0; k < d.size(); ++k) {
        f_log.push_back(d[k] / (1.0 + s[k]));  // ln d - ln f = ln(1 + s)
        f_lin.push_back(d[k] * (1.0 - s[k]));  // d - f = s d
        // Even gates are off by two uncertainties and odd gates match exactly, which gives squared
        // residuals 4, 0, 4, 0.
        f_half.push_back(d[k] * (k % 2 ? 1.0 : 1.0 + 2.0 * s[k]));
    }
    // The fit is the root mean square of (data - forward) / uncertainty. In the two-gate row the
    // residuals are -1e-10 and 2e-10 and the uncertainties 1e-10 and 2e-10, so the ratios are -1
    // and 1 and the fit is sqrt((1 + 1) / 2) = 1.
    const struct {
        Array data, std, forward;
        bool log;
        double fit;
    } cases[] = {
        {d, s, f_log, true, 1.0},
        {d, s, f_lin, false, 1.0},
        {d, s, d, true, 0.0},
        {arr(1e-9, 2e-9), arr(0.1, 0.1), arr(1.1e-9, 1.8e-9), false, 1.0},
        // residuals of 2 uncertainties in half the gates: sqrt((4 + 0 + 4 + 0) / 4)
        {d, s, f_half, false, std::sqrt(2.0)},
    };
    for (const auto& k : cases) {
        // The data set is first built with the right number of gates so that its times match, and
        // then its data and deviations are replaced.
        json ds = dataset(static_cast<int>(k.data.size()));
        ds["dBdt_Inp"] = ArrayToSerializable(k.data);
        ds["Std_Inp"] = ArrayToSerializable(k.std);
        auto c = smooth(2, 1, json::array({ds}));
        c->initialzie_dBdtFwr(2);
        (*c->Model_position[0]->DataSet)[0]->dBdt_Fwr->slots[1] = k.forward;
        c->CalculateDataFitPerModel(1, k.log);
        EXPECT_NEAR(*c->Model_position[0]->DataFit, k.fit, 1e-12) << k.log;
    }
}

TEST(SoundingFit, DataFitCutsTheModelsAfterTheFinalOneAndOnlyOnSuccess) {
    auto c = mixed();
    // Seven slots against five models (the start model and four copies) lets an iteration number
    // be valid for the slots while lying beyond the stored models.
    c->initialzie_dBdtFwr(7);
    for (const auto& p : c->Model_position) {
        for (int i = 0; i < 4; ++i) p->Mod_ite->push_back(p->Mod_ite->front()->deep_copy());
        for (const auto& d : *p->DataSet)
            for (auto& slot : d->dBdt_Fwr->slots) slot = d->dBdt_Inp;
    }
    auto& p0 = *c->Model_position[0];
    // Held so that the end of the test can prove the surviving last model is this very object and
    // not merely one with equal values.
    const ModelPtr second = (*p0.Mod_ite)[2];

    // A forward value of 0 has no logarithm: no position is cut, no fit set.
    (*c->Model_position[1]->DataSet)[0]->dBdt_Fwr->slots[2][1] = 0.0;
    // The zero sits in position 1, while position 0 could be evaluated without trouble. That
    // position 0 still has five models shows that the fits are worked out before any position is
    // cut.
    EXPECT_THROW(c->CalculateDataFitPerModel(2, true), ValueError);
    EXPECT_EQ(p0.Mod_ite->size(), 5u);
    EXPECT_EQ(*p0.DataFit, 0.0);
    // A slot that does not fit its gates (here an emptied one) is refused as well.
    p0.RemoveForward(3);
    // The emptied slot yields fewer values than there are gates. GetForwardVector tolerates that,
    // but a fit needs one value per gate.
    EXPECT_THROW(p0.CalculateDataFit(3, false), ValueError);
    EXPECT_EQ(p0.Mod_ite->size(), 5u);
    p0.CalculateDataFit(6, true);  // fewer models than that: all stay
    EXPECT_EQ(p0.Mod_ite->size(), 5u);

    (*c->Model_position[1]->DataSet)[0]->dBdt_Fwr->slots[2][1] = 1e-9;
    c->CalculateDataFitPerModel(2, true);
    // Iteration 2 is final, so models 0, 1 and 2 stay and the two later ones go.
    EXPECT_EQ(p0.Mod_ite->size(), 3u);
    EXPECT_EQ(p0.last_model_ite(), second);
    EXPECT_EQ(*p0.DataFit, 0.0);
    // Only position 1 has a response that differs from its data, 1e-9 against 5e-9 at the second
    // gate, so its fit is above zero while that of position 0 stays 0.
    EXPECT_GT(*c->Model_position[1]->DataFit, 0.0);
}

TEST_F(SoundingLog, PriorFromStartModelAndDataFromIterationZero) {
    auto c = mixed();
    c->CopyStartModelToPriorModel();
    for (const auto& p : c->Model_position) {
        // The prior is the start model itself, not a copy: the pointers are equal. Changing the
        // start model later therefore changes the prior as well.
        EXPECT_EQ(p->Model_prior, p->Mod_ite->front());
        EXPECT_EQ(p->GetModelPar_OneModel(-1, c->ParTypes_InUse), p->GetModelPar_OneModel(0, c->ParTypes_InUse));
    }

    c->initialzie_dBdtFwr(2);
    for (const auto& p : c->Model_position)
        for (const auto& d : *p->DataSet) {
            d->dBdt_Fwr->slots[0] = d->dBdt_Inp;
            // The factor -0.5 makes the responses differ from the data in size and sign, so a copy
            // that did not happen, or that dropped the sign, would show.
            for (double& v : d->dBdt_Fwr->slots[0]) v *= -0.5;
        }
    // A slot 0 that does not fit its gates copies nothing anywhere.
    (*c->Model_position[1]->DataSet)[0]->dBdt_Fwr->slots[0].pop_back();
    const Array before = (*c->Model_position[0]->DataSet)[0]->dBdt_Inp;
    // The short slot is in the second position, yet the first keeps its data, so the lengths have
    // to be checked across the collection before the first copy.
    EXPECT_THROW(c->Copy_Ite0_FwrResponse_to_inputData(), ValueError);
    EXPECT_EQ((*c->Model_position[0]->DataSet)[0]->dBdt_Inp, before);
    // With the mismatched position gone the same call goes through.
    c->Model_position.pop_back();
    c->Copy_Ite0_FwrResponse_to_inputData();
    const auto& d0 = *(*c->Model_position[0]->DataSet)[0];
    EXPECT_EQ(d0.dBdt_Inp[0], -0.5 * before[0]);
    EXPECT_EQ(d0.Std_Inp.size(), d0.dBdt_Inp.size());
    // Data and slot 0 are now equal, hence a fit of 0. It is taken in linear space because the
    // copied data are negative and have no logarithm.
    c->CalculateDataFitPerModel(0, false);
    EXPECT_EQ(*c->Model_position[0]->DataFit, 0.0);
    EXPECT_TRUE(lines().empty());

    // A position built unchecked has no start model. The failure is both thrown and logged, unlike
    // the size mismatch above, which left the log empty.
    c->Model_position.push_back(ModelPosition_1D::construct_unchecked());
    EXPECT_EQ(error_of<ValueError>([&] { c->CopyStartModelToPriorModel(); }), "No start model specified");
    EXPECT_EQ(lines(), std::vector<std::string>{"Failed to set prior model to start model: No start model specified"});
}

TEST_F(SoundingLog, AddNewIterationClipsInPlaceAndChecksTheModel) {
    auto c = ModelCollection::from_json_text(
        R"({"N_Layer": 3, "Smooth_model": false, "Corvane_Settings": {},
            "Model_position": [{"XYZ": [0, 0, 0], "Model_start": {"Res": [1, 2, 3], "Thk": [4, 5]}, "DataSet": []}]})");
    auto& p = *c->Model_position[0];
    const InversionSettings& s = *c->Corvane_Settings;
    // AddNewIteration takes plain values, not logarithms as AddNewModel does. Three resistivities
    // come first and then two thicknesses; 0.05 lies below the Res minimum, 20000 above its
    // maximum and 5000 above the Thk maximum.
    Eigen::VectorXd m = vec({0.05, 50, 20000, 10, 5000});
    p.AddNewIteration(m, 1, s.ParMin, s.ParMax, MODEL_TYPE_LAYERED);
    ASSERT_EQ(p.Mod_ite->size(), 2u);
    EXPECT_EQ(*(*p.Mod_ite)[1]->Res, arr(0.1, 50, 10000));
    EXPECT_EQ(*(*p.Mod_ite)[1]->Thk, arr(10, 1000));
    EXPECT_EQ(values(m),
              (std::vector<double>{0.1, 50, 10000, 10, 1000}));  // the caller's vector holds the clipped values
    // There is one record per type and bound that was crossed, minimum before maximum, and nothing
    // for values inside the range.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Res parameter(s) in model, truncated to min res-value of 0.1",
                                                 "Res parameter(s) in model, truncated to max res-value of 10000.0",
                                                 "Thk parameter(s) in model, truncated to max thk-value of 1000.0"}));

    // A smooth vector holds resistivities only. The thicknesses 4 and 5 come from the start model,
    // not from the layered iteration added just before.
    Eigen::VectorXd smooth_m = vec({7, 8, 9});
    p.AddNewIteration(smooth_m, 1, s.ParMin, s.ParMax, MODEL_TYPE_SMOOTH);  // inserted before the last one
    EXPECT_EQ(*(*p.Mod_ite)[1]->Thk, arr(4, 5));
    EXPECT_EQ(*(*p.Mod_ite)[2]->Res, arr(0.1, 50, 10000));
    EXPECT_THROW(p.AddNewIteration(smooth_m, 3, s.ParMin, s.ParMax, 2), ValidationError);
    // A layered model of three layers needs five values and gets three. Like the unknown model
    // type above, the failure leaves the list at three models.
    EXPECT_THROW(p.AddNewIteration(smooth_m, 3, s.ParMin, s.ParMax, MODEL_TYPE_LAYERED), IndexError);
    EXPECT_EQ(p.Mod_ite->size(), 3u);
}

// ---------------------------------------------------------------- counts, offsets, index maps

TEST(SoundingCounts, ParametersPerModelAndCollection) {
    // Res and the three IP types count once per layer, Thk once per layer boundary, TxHeight and
    // RxTxDist once per model. Thirty layers with all types give 30 + 29 + 1 + 1 + 90 = 151, and a
    // single layer has no thickness, leaving 1.
    const struct {
        int layers;
        std::vector<T> types;
        int per_model;
    } cases[] = {
        {30, {T::Res}, 30},
        {30, ALL_IN_USE, 30 + 29 + 1 + 1 + 3 * 30},
        {5, {T::Res, T::Thk, T::TxHeight}, 10},
        {1, {T::Res, T::Thk}, 1},
    };
    for (const auto& k : cases) {
        // The counts need only N_Layer, ParTypes_InUse and the number of positions, so an
        // unchecked collection with empty positions is enough.
        auto c = ModelCollection::construct_unchecked();
        c->N_Layer = k.layers;
        c->ParTypes_InUse = k.types;
        EXPECT_EQ(c->N_ModelParameters(), k.per_model) << k.layers;
        for (int i = 0; i < 12; ++i) c->Model_position.push_back(ModelPosition_1D::construct_unchecked());
        EXPECT_EQ(c->TotalModelParameters(), 12 * k.per_model);
    }
}

TEST(SoundingCounts, DataRowOffsetsAreKeptFromTheirFirstRead) {
    auto c = smooth(2, 2, json::array({dataset(20), dataset(15)}));
    (*c->Model_position[1]->DataSet) = {TEMData::from_json_text(dataset(18).dump())};
    c->Model_position.push_back(ModelPosition_1D::construct_unchecked());  // no data sets
    // 20 + 15 from the first position and 18 from the second; the position without data sets adds
    // nothing.
    EXPECT_EQ(c->TotalDataPoints(), 53);
    // The first list holds running end rows, exclusive and continued across positions, and the
    // second holds gate counts. A position without data sets keeps an empty entry so that both
    // lists can still be indexed by position.
    const DataRowOffsets expected{{{20, 35}, {53}, {}}, {{20, 15}, {18}, {}}};
    EXPECT_EQ(c->DatId_Fill_G(), expected);
    const auto& [ends, counts] = c->DatId_Fill_G();
    EXPECT_EQ(ends[1][0] - counts[1][0], 35);  // the second position's rows 35 .. 52

    // Reordering positions or removing gates changes the counts, never the kept offsets.
    std::vector<bool> keep(20, true);
    // Masking out one gate lowers the live count from 53 to 52. The offsets were stored at the
    // first read and still describe the layout of that time, so they change only when assigned.
    keep[3] = false;
    (*c->Model_position[0]->DataSet)[0]->mask(keep);
    c->Sort_by_index({2, 1, 0});
    EXPECT_EQ(c->TotalDataPoints(), 52);
    EXPECT_EQ(c->DatId_Fill_G(), expected);
    auto copy = c->deep_copy();
    EXPECT_EQ(copy->DatId_Fill_G(), expected);
    const std::vector<std::vector<std::int64_t>> one(1, std::vector<std::int64_t>(1, 1));
    // Assigning offsets to the copy leaves the original's untouched, so the copy owns its kept
    // values.
    copy->set_DatId_Fill_G(DataRowOffsets{one, one});
    EXPECT_EQ(copy->DatId_Fill_G().Ndata_Mpos_Dpos, one);
    EXPECT_EQ(c->DatId_Fill_G(), expected);
}

TEST(SoundingIndexMaps, ModelAndLateralMapsOfTheWorkedLayouts) {
    using Idx = std::vector<std::int64_t>;
    // The model map lists a type's rows over all positions. In the first case a position has 3 + 1
    // = 4 parameters, so position 1 holds Res at 4, 5, 6 and TxHeight at 7. The lateral map leaves
    // out the last position, one entry per pair of neighbours: with three positions of 7
    // parameters it stops at row 13. One position has no neighbour and gives a map without keys,
    // while a single layer keeps the Thk key with an empty list.
    const struct {
        int layers, positions;
        std::vector<T> types;
        std::vector<Idx> model;  // per type, in the order of `types`
        std::vector<Idx> lateral;
    } cases[] = {
        {3, 2, {T::Res, T::TxHeight}, {{0, 1, 2, 4, 5, 6}, {3, 7}}, {{0, 1, 2}, {3}}},
        {3,
         2,
         ALL_IN_USE,
         {{0, 1, 2, 16, 17, 18},
          {3, 4, 19, 20},
          {5, 21},
          {6, 22},
          {7, 8, 9, 23, 24, 25},
          {10, 11, 12, 26, 27, 28},
          {13, 14, 15, 29, 30, 31}},
         {{0, 1, 2}, {3, 4}, {5}, {6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}}},
        {4,
         3,
         {T::Res, T::Thk},
         {{0, 1, 2, 3, 7, 8, 9, 10, 14, 15, 16, 17}, {4, 5, 6, 11, 12, 13, 18, 19, 20}},
         {{0, 1, 2, 3, 7, 8, 9, 10}, {4, 5, 6, 11, 12, 13}}},
        {1, 2, {T::Res, T::Thk, T::TxHeight}, {{0, 2}, {}, {1, 3}}, {{0}, {}, {1}}},
        {3, 1, {T::Res, T::RxTxDist}, {{0, 1, 2}, {3}}, {}},
    };
    for (const auto& k : cases) {
        auto c = ModelCollection::construct_unchecked();
        c->N_Layer = k.layers;
        c->ParTypes_InUse = k.types;
        for (int i = 0; i < k.positions; ++i) c->Model_position.push_back(ModelPosition_1D::construct_unchecked());
        const ParameterIndecies& model = c->model_ParType_idx();
        const ParameterIndecies& lateral = c->Lcon_ModType_idx();
        ASSERT_EQ(model.size(), k.types.size());
        ASSERT_EQ(lateral.size(), k.lateral.size());
        for (std::size_t t = 0; t < k.types.size(); ++t) {
            EXPECT_EQ(model.at(k.types[t]), k.model[t]) << to_string(k.types[t]);
            // For a single position there are no expected lists to index; the size check above has
            // already covered that case.
            if (!k.lateral.empty()) {
                EXPECT_EQ(lateral.at(k.types[t]), k.lateral[t]) << to_string(k.types[t]);
            }
        }
        EXPECT_EQ(c->DOI_model_ParType_idx(), model);
    }
}

TEST_F(SoundingLog, ModelMapIsKeptAssignableAndTheDoiMapIsFresh) {
    auto c = mixed();
    // Copied by value on purpose: the kept map is replaced further down, and a reference would
    // follow the change.
    const ParameterIndecies first = c->model_ParType_idx();
    // Equal addresses show that the second call returns the stored map instead of building
    // another.
    EXPECT_EQ(&c->model_ParType_idx(), &c->model_ParType_idx());
    // The DOI step: smooth models of more layers; the kept map stays until it is assigned.
    c->N_Layer = 5;
    c->ParTypes_InUse = {T::Res, T::RxTxDist, T::TxHeight};
    EXPECT_EQ(c->model_ParType_idx(), first);
    const ParameterIndecies doi = c->DOI_model_ParType_idx();
    // Five layers plus one distance and one height make 7 parameters, so the second position
    // starts at row 7 and its TxHeight is at 7 + 6 = 13.
    EXPECT_EQ(doi.at(T::Res), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 7, 8, 9, 10, 11}));
    EXPECT_EQ(doi.at(T::TxHeight), (std::vector<std::int64_t>{6, 13}));
    // Switching to the new layout takes this explicit assignment, and restoring the saved map
    // switches back.
    c->set_model_ParType_idx(doi);
    EXPECT_EQ(c->model_ParType_idx(), doi);
    EXPECT_EQ(c->deep_copy()->model_ParType_idx(), doi);
    c->set_model_ParType_idx(first);
    EXPECT_EQ(c->model_ParType_idx(), first);
    EXPECT_TRUE(lines().empty());

    auto empty = ModelCollection::construct_unchecked();
    // Without positions the model map is an error and is logged, whereas the lateral map of the
    // same collection is simply empty.
    EXPECT_THROW(empty->model_ParType_idx(), ValueError);
    EXPECT_TRUE(empty->Lcon_ModType_idx().empty());
    // The vertical map is an empty array, kept, whatever the collection holds.
    EXPECT_EQ(empty->Vcon_ModType_idx().size(), 0);
    EXPECT_EQ(&empty->Vcon_ModType_idx(), &empty->Vcon_ModType_idx());
    EXPECT_EQ(c->Vcon_ModType_idx().size(), 0);
    EXPECT_EQ(lines(), std::vector<std::string>{"Error in model_ParType_idx: The collection has no model positions"});
}

// ---------------------------------------------------------------- ordering, waveform numbering

TEST(SoundingOrder, SortAndUndoRestoreTheOrderAndRefuseNonPermutations) {
    auto c = smooth(2, 3, json::array({dataset(2)}));
    // Holding the pointers lets the order be compared by identity, which is needed because the
    // positions have equal models and data.
    const std::vector<PositionPtr> original = c->Model_position;
    // Entry i of the index names the old place of the position that moves to place i, so {2, 0, 1}
    // puts the last position first.
    c->Sort_by_index({2, 0, 1});
    EXPECT_EQ(c->Model_position, (std::vector<PositionPtr>{original[2], original[0], original[1]}));
    // Undo takes the same index list as the sort, not its inverse. Neither list used here is its
    // own inverse: sorting twice by {2, 0, 1} would give the order 1, 2, 0, so an undo that merely
    // sorted again would fail.
    c->Undo_Sort_by_index({2, 0, 1});
    EXPECT_EQ(c->Model_position, original);
    c->Sort_by_index({1, 2, 0});
    c->Undo_Sort_by_index({1, 2, 0});
    EXPECT_EQ(c->Model_position, original);

    // In turn: too short, a repeated index, one past the end, a negative one, and too long. Each
    // would lose, repeat or misread a position, so the order must be left as it was.
    const std::vector<std::vector<std::int64_t>> bad = {{0, 1}, {0, 0, 1}, {0, 1, 3}, {-1, 0, 1}, {0, 1, 2, 0}};
    for (const auto& s : bad) {
        EXPECT_ANY_THROW(c->Sort_by_index(s));
        EXPECT_ANY_THROW(c->Undo_Sort_by_index(s));
        EXPECT_EQ(c->Model_position, original);
    }
}

TEST(SoundingOrder, WaveformsAreNumberedByTheirValuesInOrderOfAppearance) {
    auto c = smooth(2, 2, json::array({dataset(2), dataset(2), dataset(2)}));
    // Returns a reference into the collection, so the assignments below change the stored
    // waveforms.
    auto wave = [&](int p, int d) -> TxWaveform& { return *(*c->Model_position[p]->DataSet)[d]->Waveform; };
    // Position 0: A, B (one amplitude differs), A with another period; position 1: A with -0,
    // A's amplitudes in another order, B.
    wave(0, 1).Amplitude = arr(0, 1, 0.5, 0);
    wave(0, 2).PeriodTime = 0.02;
    wave(1, 0).Amplitude = arr(-0.0, 1, 1, 0);
    wave(1, 1).Amplitude = arr(1, 0, 1, 0);
    wave(1, 2).Amplitude = arr(0, 1, 0.5, 0);
    const auto unique = c->add_waveformId_to_all_datasets();
    std::vector<int> ids;
    for (const auto& p : c->Model_position)
        for (const auto& d : *p->DataSet) ids.push_back(*d->WaveFormId);
    // The period is not part of the comparison, so the third data set shares number 0, and -0
    // equals 0, so the fourth does too. The same amplitudes in another order are a new waveform,
    // number 2, and the last one matches B again.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 0, 0, 2, 1}));
    ASSERT_EQ(unique.size(), 3u);
    // The returned list is indexed by waveform number, and each entry holds the times followed by
    // the amplitudes.
    EXPECT_EQ(unique[1], (std::vector<Array>{wave(0, 1).Time, arr(0, 1, 0.5, 0)}));
    EXPECT_EQ(unique[2][1], arr(1, 0, 1, 0));
}

// ---------------------------------------------------------------- storing an inversion step

TEST_F(SoundingLog, AddNewModelStoresTheVectorItWasGiven) {
    auto c = mixed();
    const Eigen::VectorXd start = model_vector(*c, 0);
    ASSERT_EQ(start.size(), c->TotalModelParameters());
    // The index map and the per-position blocks describe one layout.
    for (T t : c->ParTypes_InUse) {
        // The map of a type strings the positions together, so value k of position i is entry i *
        // n + k. For Thk, n is 2, and the first thickness of position 1 is entry 2, which points
        // at row 19.
        const auto& idx = c->model_ParType_idx().at(t);
        const int n = PARAMETER_INFO(t).GetN_Par_ParType(c->N_Layer);
        for (int i = 0; i < c->N_Model_position(); ++i) {
            const Array& values = *c->Model_position[static_cast<std::size_t>(i)]->Mod_ite->front()->get_par_by_type(t);
            for (int k = 0; k < n; ++k) {
                const double v = values[static_cast<std::size_t>(k)];
                EXPECT_EQ(start[idx[static_cast<std::size_t>(i * n + k)]],
                          PARAMETER_INFO(t).Log_space ? std::log(v) : v);
            }
        }
    }

    for (const auto& p : c->Model_position)
        for (int i = 0; i < 2; ++i) p->Mod_ite->push_back(p->Mod_ite->front()->deep_copy());
    // Three models are stored, so index 3 is one past the end and appends. The same index then
    // names the last model and replaces it, which is how a rejected trial step can be overwritten.
    // Index 1 lies inside and inserts.
    c->AddNewModel(*c->Corvane_Settings, start, 3);  // appends
    const ModelPtr trial = c->Model_position[0]->Mod_ite->back();
    c->AddNewModel(*c->Corvane_Settings, start, 3);  // replaces
    EXPECT_EQ(c->Model_position[0]->Mod_ite->size(), 4u);
    EXPECT_NE(c->Model_position[0]->Mod_ite->back(), trial);
    // Compared with a tolerance because the values went through exp when stored and through log
    // when read back.
    expect_near(model_vector(*c, 3), std::vector<double>(start.data(), start.data() + start.size()));
    c->AddNewModel(*c->Corvane_Settings, start, 1);  // inside: the later ones move up
    EXPECT_EQ(c->Model_position[0]->Mod_ite->size(), 5u);
    // The last model has moved from index 3 to 4 and still has the values of the trial step.
    EXPECT_EQ(c->Model_position[0]->Mod_ite->back()->Res, trial->Res);
    const auto& stored = *(*c->Model_position[1]->Mod_ite)[1];
    // A model stored from a vector has no standard deviations until AddModelStd supplies them.
    // IP_Cha is not logarithmic and so comes back exactly.
    EXPECT_FALSE(stored.std_Res);
    EXPECT_EQ(stored.IP_Cha, arr(0.1, 0.2, 0.3));
    EXPECT_TRUE(lines().empty());

    // A vector of another length or with NaN changes nothing.
    EXPECT_THROW(c->AddNewModel(*c->Corvane_Settings, start.head(31), 5), IndexError);
    Eigen::VectorXd nan = start;
    // Row 20 is a thickness of the second position. The vector has to be checked as a whole before
    // models are added, or the positions would end up with different numbers of models.
    nan[20] = std::nan("");
    EXPECT_THROW(c->AddNewModel(*c->Corvane_Settings, nan, 5), ValueError);
    EXPECT_EQ(c->Model_position[1]->Mod_ite->size(), 5u);
}

TEST_F(SoundingLog, AddNewModelClipsToTheBoundsOncePerPositionAndType) {
    auto c = smooth(3, 2, json::array({dataset(2)}));
    // Thicknesses that differ from those of position 1 show that each new model takes them from
    // its own position.
    c->Model_position[0]->Mod_ite->front()->Thk = arr(7.5, 8.5);
    // AddNewModel takes logarithms for log-space types. Position 0 gets 0.05, 0.02 and 100, and
    // position 1 gets 1, 20000 and 0.2.
    const Eigen::VectorXd m = vec({std::log(0.05), std::log(0.02), std::log(100.0), 0.0, std::log(2e4), std::log(0.2)});
    c->AddNewModel(*c->Corvane_Settings, m, 1);
    const auto& p0 = *c->Model_position[0]->Mod_ite->back();
    // The bounds are stored exactly, while an unclipped value is whatever exp returns for its
    // logarithm, which need not be exactly 100.
    EXPECT_EQ(*p0.Res, arr(0.1, 0.1, std::exp(std::log(100.0))));
    EXPECT_EQ(*p0.Thk, arr(7.5, 8.5));  // a smooth model keeps its start thicknesses
    EXPECT_FALSE(p0.TxHeight);
    EXPECT_EQ(*c->Model_position[1]->Mod_ite->back()->Res, arr(1.0, 10000.0, std::exp(std::log(0.2))));
    // Position 0 has two values under the minimum but gives a single record.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Res parameter(s) in model 0, truncated to min Res-value of 0.1",
                                        "Res parameter(s) in model 1, truncated to max Res-value of 10000.0"}));
}

TEST_F(SoundingLog, AddNewModelKeepsTheReceiverAboveGround) {
    // The case at 2.0 sits right on the limit; a rounding error in the round trip would move it to
    // one side and test something else.
    ASSERT_EQ(std::exp(std::log(2.0)), 2.0);  // the cases' heights survive the log round trip
    ASSERT_EQ(std::exp(std::log(1.5)), 1.5);
    // With the receiver 2 m below the loop, a height of 2 puts it on the ground. Heights of 2 or
    // less are raised to 2 + 0.05, but 2.01 is kept although it is below 2.05: the margin applies
    // only when a correction is made. With several data sets the lowest-hanging receiver counts,
    // so an offset of 3 gives 3.05.
    const struct {
        double height;
        double second_rx;  // receiver z of a second data set whose loop is at 30 m; <0: none
        double stored;
        const char* message;
    } cases[] = {
        {1.5, -1, 2.05,
         "TxHeight parameter in model 0, set to min. possible Hight ([2.05]), to insure Rx coil above surface"},
        {2.0, -1, 2.05,
         "TxHeight parameter in model 0, set to min. possible Hight ([2.05]), to insure Rx coil above surface"},
        {2.01, -1, 2.01, nullptr},
        {1.5, 27.0, 3.05,
         "TxHeight parameter in model 0, set to min. possible Hight ([3.05]), to insure Rx coil above surface"},
        {40.0, 29.0, 40.0, nullptr},
    };
    for (const auto& k : cases) {
        json sets = json::array({dataset(2, 28.0, 30.0)});
        if (k.second_rx >= 0) sets.push_back(dataset(2, k.second_rx, 30.0));
        // The last argument puts TxHeight into the model and the inversion, making it the third
        // and last entry of the vector, after two resistivities.
        auto c = smooth(2, 1, sets, true);
        // Discards what building the collection may have logged, so that the comparison sees only
        // the records of AddNewModel.
        capture_->clear();
        c->AddNewModel(*c->Corvane_Settings, vec({std::log(10.0), std::log(20.0), std::log(k.height)}), 1);
        EXPECT_NEAR((*c->Model_position[0]->Mod_ite->back()->TxHeight)[0], k.stored, 1e-12) << k.height;
        EXPECT_EQ(lines(), k.message ? std::vector<std::string>{k.message} : std::vector<std::string>{}) << k.height;
    }
}

TEST_F(SoundingLog, AddNewModelKeepsTheReceiverOutsideASegmentedLoop) {
    // The smallest distance is the reach of the loop corners in x plus 0.6, here 2.5 + 0.6. A
    // distance equal to it is accepted, so the second case depends on both sides being the same
    // double.
    ASSERT_EQ(std::exp(std::log(3.1)), 0.6 + 2.5);  // exactly on the limit
    const char* raised = "RxTxDist RxCoil is to close to/inside segmented Tx-loop. RxTxDist set to: ";
    // Data sets are handled one after another, each starting from the distance left by the one
    // before. With the larger second loop, 3.0 is raised to 3.1 and then to 4.0 + 0.6 = 4.6,
    // giving two records. A loop that is not segmented has no such limit, so 3.0 stays.
    const struct {
        double dist;
        bool second_loop;  // a second data set whose corners reach 4.0 m
        bool segmented;
        const char* settings;
        double stored;
        std::vector<std::string> messages;
    } cases[] = {
        {3.0, false, true, "{}", 3.1, {std::string(raised) + "3.1 (Model:0) for next iteration"}},
        {3.1, false, true, "{}", 3.1, {}},
        {3.0,
         true,
         true,
         "{}",
         4.6,
         {std::string(raised) + "3.1 (Model:0) for next iteration",
          std::string(raised) + "4.6 (Model:0) for next iteration"}},
        {3.0, true, false, "{}", 3.0, {}},
        // The guard acts after the clipping, so the stored distance may exceed ParMax.
        {3.0,
         false,
         true,
         R"({"ParMax": [10000, 1000, 100, 2.0, 1, 10, 1]})",
         3.1,
         {"RxTxDist parameter(s) in model 0, truncated to max RxTxDist-value of 2.0",
          std::string(raised) + "3.1 (Model:0) for next iteration"}},
    };
    for (const auto& k : cases) {
        json doc = mixed_doc();
        // One position is enough, and position 0 is kept because it has two data sets.
        doc["Model_position"].erase(1);
        json& sets = doc["Model_position"][0]["DataSet"];
        sets[0]["RxTxGeo"]["TxLoop_CornersX"] = {-2.5, 2.5, 2.5, -2.5};
        // Without the larger loop the second data set reaches only 1.0. Its limit of 1.6 is
        // already met, so it adds no record.
        sets[1]["RxTxGeo"]["TxLoop_CornersX"] = k.second_loop ? json{-4.0, 4.0, 4.0, -1.0} : json{-1.0, 1.0, 1.0, -1.0};
        auto c = ModelCollection::from_json_text(doc.dump());
        auto settings = InversionSettings::from_json_text(k.settings);
        settings->Segmented_loop = k.segmented;
        Eigen::VectorXd m = model_vector(*c, 0);
        // Only the distance is replaced; the other entries are the start model and cause no
        // clipping records that would disturb the comparison.
        m[c->model_ParType_idx().at(T::RxTxDist)[0]] = std::log(k.dist);
        capture_->clear();
        c->AddNewModel(*settings, m, 1);
        EXPECT_NEAR((*c->Model_position[0]->Mod_ite->back()->RxTxDist)[0], k.stored, 1e-12) << k.dist;
        EXPECT_EQ(lines(), k.messages) << k.dist;
    }
}

TEST(SoundingStep, AddModelStdCapsRoundsAndSlicesPerPosition) {
    auto c = mixed();
    // A second model makes the last iteration distinct from the start model, so it can be seen
    // which of them receives the deviations.
    for (const auto& p : c->Model_position) p->Mod_ite->push_back(p->Mod_ite->front()->deep_copy());
    const int P = c->N_ModelParameters();
    Eigen::VectorXd primary(c->TotalModelParameters());
    // The ramp ties each value to its row: row k holds 1 + 0.01 k. An expected value such as 1.05
    // for RxTxDist therefore proves that row 5 was read.
    for (Eigen::Index k = 0; k < primary.size(); ++k) primary[k] = 1.0 + 0.01 * static_cast<double>(k);
    const auto& idx = c->model_ParType_idx();
    // A value above 99 is stored as 99. The row is 17, the second resistivity of position 1.
    primary[idx.at(T::Res)[4]] = 150.0;  // position 1, layer 2
    primary[idx.at(T::TxHeight)[0]] = 1.23456;
    // The second vector has one depth factor per layer boundary, two per position, so position 0
    // takes 1.5 and 2.00049 and position 1 takes 3.0 and 120. Rounding to three decimals turns
    // 2.00049 into 2.0, and 120 is capped at 99.
    c->AddModelStd(primary, vec({1.5, 2.00049, 3.0, 120.0}));
    const auto& m0 = *c->Model_position[0]->Mod_ite->back();
    const auto& m1 = *c->Model_position[1]->Mod_ite->back();
    EXPECT_EQ(*m1.std_Res, arr(round_to(1.0 + 0.01 * P, 3), 99.0, round_to(1.0 + 0.01 * (P + 2), 3)));
    EXPECT_EQ(*m0.std_TxHeight, arr(1.235));
    EXPECT_EQ(*m0.std_RxTxDist, arr(1.05));
    EXPECT_EQ(*m0.std_Thk, arr(1.03, 1.04));
    EXPECT_EQ(*m0.std_Dep, arr(1.5, 2.0));
    EXPECT_EQ(*m1.std_Dep, arr(3.0, 99.0));
    // With P = 16 these are rows 29 to 31, the last of the vector, so the stored values are 1.29,
    // 1.30 and 1.31.
    EXPECT_EQ(*m1.std_IP_Pow, arr(round_to(1.0 + 0.01 * (2 * P - 3), 3), round_to(1.0 + 0.01 * (2 * P - 2), 3),
                                  round_to(1.0 + 0.01 * (2 * P - 1), 3)));
    EXPECT_FALSE(c->Model_position[0]->Mod_ite->front()->std_Res);  // only the last iteration

    // A smooth model: no depth factors read, no std_Thk or std_Dep written.
    auto s = smooth(3, 1, json::array({dataset(2)}));
    // The third argument names the iteration to write to; left out, as in the call above, it is
    // the last one. The lone depth factor would be too few for three layers, but a smooth model
    // ignores it.
    s->AddModelStd(vec({1.0, 2.0, 3.0}), vec({7.0}), 0);
    const auto& ms = *s->Model_position[0]->Mod_ite->front();
    EXPECT_EQ(*ms.std_Res, arr(1.0, 2.0, 3.0));
    EXPECT_FALSE(ms.std_Thk);
    EXPECT_FALSE(ms.std_Dep);
    // A primary vector shorter than the parameter count is refused, and so is iteration 1 when
    // only the start model exists.
    EXPECT_THROW(s->AddModelStd(vec({1.0, 2.0}), {}, 0), IndexError);
    EXPECT_THROW(s->AddModelStd(vec({1.0, 2.0, 3.0}), {}, 1), IndexError);
}
