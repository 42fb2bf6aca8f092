/*
 * Checks how JSON text becomes survey records and goes back to text, including the exact wording
 * of the errors. Builder helpers make a valid data set, position and collection. The table-driven
 * tests then patch a fresh one per case, read it through read_messages and compare the joined
 * error lines, where an empty string means that the read succeeded. Further tests cover the output
 * modes, the generated format reference, the norm history and the UTM code ranges. The last part
 * runs the stand-alone loader on files in a scratch folder named after the process and reads its
 * errors from the captured log, so these tests do touch the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

#include "Corvane/records/Dataclasses.h"
#include "CorvaneInversion/FormatsReference.h"
#include "root_log_capture.h"

using namespace Corvane;

namespace {

// The fuzz dictionary is looked up beside this folder through parent_path(), so the path must not
// end in a slash: parent_path() of a path with a trailing slash is the same folder, and fuzz would
// be sought inside it.
const std::filesystem::path EXAMPLES = CORVANE_EXAMPLES_DIR;

// A valid data set; cases patch it.
json base_dataset() {
    // Three gates, with matching lengths in the four gate arrays. The waveform spans -0.003 to
    // 0.002, that is 0.005, which stays within the PeriodTime of 0.01. A change here shifts the
    // expected texts of the patched cases, which quote gate times and array lengths.
    return json::parse(R"({
        "dBdt_Inp": [1e-9, 5e-10, 2e-10], "Std_Inp": [0.05, 0.05, 0.05],
        "Time_Open": [1e-5, 2e-5, 4e-5], "Time_Close": [2e-5, 4e-5, 8e-5],
        "ResponseType": 2, "GateShape": 0,
        "LP_Filter": {"N_Filt": 1, "CutOff": [300000.0]},
        "Waveform": {"Time": [-0.003, -0.001, 0.0, 0.002], "Amplitude": [0, 1, 1, 0], "PeriodTime": 0.01},
        "RxTxGeo": {"RxCoil_XYZPos": [-13.0, 0.0, 2.0], "TxLoop_Area": 340.0, "TxLoop_XYZPos": [0.0, 0.0, 0.0]}
    })");
}

// The messages of every entry of a reading, or "" when it reads.
template <class R>
std::string read_messages(const json& doc, const json* context = nullptr) {
    // Only ValidationError is turned into text. Any other exception leaves the helper and fails
    // the calling test, so a wrong exception type cannot pass as a wrong message.
    try {
        // The document goes through dump() so that the text reader itself is exercised. The record
        // is dropped, as only success or failure counts here.
        R::from_json_text(doc.dump(), context);
        return "";
    } catch (const ValidationError& e) {
        std::string out;
        // The entries are joined in the order the reader lists them, so an expected text with
        // several errors also fixes their order.
        for (const auto& entry : e.entries()) out += (out.empty() ? "" : " | ") + entry.line();
        return out;
    }
}

// Builds a model with one thickness fewer than resistivities, since the deepest layer has no lower
// boundary: position(3) gets three values of 100.0 and two of 10.0. With one layer Thk stays
// empty, which the reader rejects.
json position(int layers) {
    json model = {{"Res", json::array()}, {"Thk", json::array()}};
    for (int i = 0; i < layers; ++i) model["Res"].push_back(100.0);
    for (int i = 0; i + 1 < layers; ++i) model["Thk"].push_back(10.0);
    // json::array makes the one-element list explicit. Plain braces around a single json value may
    // be taken as a copy of that value instead of a list.
    return {{"XYZ", {0.0, 0.0, 10.0}}, {"Model_start", model}, {"DataSet", json::array({base_dataset()})}};
}

// The default document is a smooth model with an empty settings object. That object has to be
// present, because a read without a context reports an absent one as a required field.
json collection(int layers, int positions = 1) {
    json doc = {{"N_Layer", layers},
                {"Smooth_model", true},
                {"Corvane_Settings", json::object()},
                {"Model_position", json::array()}};
    for (int i = 0; i < positions; ++i) {
        json p = position(layers);
        // Spreads the positions along x at 0, 100, 200 and so on, so that no two share a location.
        p["XYZ"] = {100.0 * i, 0.0, 10.0};
        doc["Model_position"].push_back(p);
    }
    return doc;
}

// Lists the keys in iteration order. The order checks rely on json keeping keys as they stand in
// the text; a sorting object type would put DOIcalc before Version and break them.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

// An empty object must read, so each setting needs a default. Comparing the whole key list catches
// a setting that is added, dropped or moved, and a new one has to be entered here at its place in
// the table.
TEST(Settings, EmptyObjectGivesDefaultsInTableOrder) {
    auto s = InversionSettings::from_json_text("{}");
    const json out = json::parse(s->to_json(MODE_RESULT));
    const std::vector<std::string> expected = {"Version",
                                               "PriorModel",
                                               "ParTypes",
                                               "ParMin",
                                               "ParMax",
                                               "LC_RefDistance",
                                               "LC_AutoScale",
                                               "LC_AutoScalePower",
                                               "LC_ElevationRef",
                                               "SCI_Contraints",
                                               "SCI_MaxDistance",
                                               "NormType_VerticalCon",
                                               "NormType_LateralCon",
                                               "Segmented_loop",
                                               "Zero_Coupled",
                                               "Numerical_Derivatives",
                                               "Waveform_Convolve",
                                               "Waveform_Rep",
                                               "IteMax",
                                               "LogData",
                                               "StepMax",
                                               "StepMaxUp",
                                               "StepMaxDown",
                                               "StepMaxNfixed",
                                               "StepMin",
                                               "NormRelChange",
                                               "NormAbsMin",
                                               "Damp_MaxDiag_Scaling",
                                               "Damp_MaxDiag_ScalingMax",
                                               "Damp_MaxDiag_ScalingUp",
                                               "Damp_FactorUp",
                                               "Damp_NtryMax",
                                               "DOIcalc",
                                               "DOIreUseG",
                                               "DOINlayer",
                                               "DOIdepthMax",
                                               "DOIthreshold",
                                               "DOIthreshold_IP",
                                               "ModelAnalysis",
                                               "FwrKeepAll",
                                               "N_Threads",
                                               "IPC_RequestTimeout",
                                               "IPC_MaxRequestBytes"};
    EXPECT_EQ(keys_of(out), expected);
    EXPECT_EQ(out["Version"], 10);
    // ParMin holds one entry per parameter type, indexed by the type's number. Seven entries cover
    // the types 0 to 6 that the collection tests use.
    EXPECT_EQ(out["ParMin"], json::parse("[0.1, 0.1, 0.1, 0.1, 0.0, 1e-6, 0.0]"));
    EXPECT_EQ(out["IteMax"], 30);
    EXPECT_EQ(out["LC_RefDistance"], 50.0);

    // No two records share a default array.
    auto a = InversionSettings::from_json_text("{}");
    a->StepMax[0] = 9.0;
    EXPECT_EQ(s->StepMax[0], 3.0);
}

// The survey reader's fuzz dictionary holds every settings key, so that the
// fuzzing mutates each one (README: how to add a setting).
TEST(Settings, FuzzDictionaryNamesEverySetting) {
    std::ifstream dict(EXAMPLES.parent_path() / "fuzz" / "survey_reader.dict");
    // Stops at once when the dictionary cannot be opened; otherwise the loop below would report
    // every key as absent and hide the cause.
    ASSERT_TRUE(dict);
    std::set<std::string> entries;
    for (std::string line; std::getline(dict, line);) entries.insert(line);
    const json fields = InversionSettings{}.to_map();
    // Looks for a whole dictionary line made of the key in escaped quotes within plain quotes, so
    // IteMax needs the line "\"IteMax\"". The match is exact: a trailing space or a name put
    // before the entry would make it fail.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        EXPECT_TRUE(entries.contains("\"\\\"" + it.key() + "\\\"\"")) << it.key();
}

// The user's reference of the formats states each array type's checks as the
// type table has them (by hand: bound, whether it is included, length rule).
TEST(FormatsReference, ArrayChecksInWords) {
    // The words tell an open bound from a closed one, as in "> 0" against ">= 0". Where no length
    // is stated, an empty list is accepted: this is why a filter with N_Filt 0 and an empty CutOff
    // reads in the data set cases.
    const std::pair<const ArrayValidator*, std::string> cases[] = {
        {&NDArray, "at least 1 value"},
        {&NDArrayPositive, "at least 1 value; each > 0"},
        {&PositiveFloat1D, "exactly 1 value; each >= 0"},
        {&NDArrayConstraints, "each >= 1"},
        {&NDArrayData, "at least 1 value; no value 0"},
        {&NDArrayLength3, "exactly 3 values"},
        {&NDArrayMinLength4, "at least 4 values"},
        {&NDArrayAmplitudes, "at least 3 values; each >= 0 and <= 1"},
        {&NDArrayTimes, "each >= -1 and <= 1; each at most the next"},
        {&NDArrayCutOff, "each >= 1000"},
    };
    for (const auto& [type, words] : cases) EXPECT_EQ(formats::describe_array(*type), words);
}

// A row's type, default, required flag and checks come from the record's own
// table; the unit and meaning from its note.
TEST(FormatsReference, RowsFollowTheFieldTables) {
    const auto& notes = formats::field_notes();
    // The template line names a record between @ signs, and the returned text holds its table. The
    // columns are key, type, unit, required, default and checks, with a dash where there is
    // nothing to state.
    const std::string filter = formats::compose_reference("@fields LPFilter@\n", notes);
    EXPECT_NE(filter.find("| `N_Filt` | integer | — | yes | — | one of 0, 1, 2, 3, 4, 5, 6, 7, 8 |"), std::string::npos)
        << filter;
    EXPECT_NE(filter.find("| `CutOff` | list of numbers | Hz | yes | — | each >= 1000 |"), std::string::npos) << filter;
    // Settings are selected by group rather than by record, so this text must hold the doi rows
    // and no row of another group.
    const std::string doi = formats::compose_reference("@settings doi@\n", notes);
    EXPECT_NE(doi.find("| `DOINlayer` | integer | — | no | `24` | >= 2; <= 510 |"), std::string::npos) << doi;
    EXPECT_EQ(doi.find("IteMax"), std::string::npos);  // another group's
    const std::string position = formats::compose_reference("@fields ModelPosition_1D@\n", notes);
    // The key in the file differs from the field that receives it, so the row has to show both
    // names. A reader of error messages needs this, because an absent Model_start is reported
    // under Mod_ite.
    EXPECT_NE(position.find("| `Model_start` (read into `Mod_ite`) | object: ModelIteration_1D | — | yes |"),
              std::string::npos)
        << position;
    EXPECT_NE(position.find(
                  "| `LCon_TxHeight` | number (or a one-value list) | — | no | absent | exactly 1 value; each >= 0 |"),
              std::string::npos)
        << position;
    EXPECT_NE(position.find("Key `LocationXYZ` in the compact result."), std::string::npos);
}

// A field without a note, a note without a field and a setting outside the
// groups each stop the reference, naming what is wrong.
TEST(FormatsReference, EveryFieldHasItsNote) {
    const auto& notes = formats::field_notes();
    // Returns true only when a ValueError carries the given text. No exception and a different
    // message both give false, so a failure for another reason does not count.
    auto fails_with = [](const std::vector<formats::FieldNote>& n, const std::string& text) {
        try {
            // The template is empty, which shows that the notes are checked against the fields
            // even when no table is asked for.
            formats::compose_reference("", n);
        } catch (const ValueError& e) {
            return std::string(e.what()).find(text) != std::string::npos;
        }
        return false;
    };
    // The unchanged notes have to pass first; then each failure below can only come from the
    // single change made to the list.
    EXPECT_NO_THROW(formats::compose_reference("", notes));
    std::vector<formats::FieldNote> without;
    for (const auto& n : notes)
        if (std::string(n.field) != "N_Threads") without.push_back(n);
    EXPECT_TRUE(fails_with(without, "InversionSettings.N_Threads has no note"));
    // The changes are made on copies, because the list of notes is a shared constant that the
    // other cases still need intact.
    std::vector<formats::FieldNote> stale = notes;
    stale.push_back({"TEMData", "Std_Input", "", "misspelt"});
    EXPECT_TRUE(fails_with(stale, "TEMData.Std_Input, which is no field"));
    std::vector<formats::FieldNote> ungrouped = notes;
    for (auto& n : ungrouped)
        if (std::string(n.field) == "IteMax") n.group = "misc";
    EXPECT_TRUE(fails_with(ungrouped, "setting IteMax has no known group"));
}

TEST(Settings, VersionCheckAndValueSets) {
    // Version 9 reads without an error, since the reader does not judge the version. The separate
    // check returns a message for it and nothing for 10 or 11, so only older files are turned
    // down.
    auto old = InversionSettings::from_json_text(R"({"Version": 9})");
    EXPECT_EQ(
        settings_version_error(*old, "/x/Corvane_settings.json").value(),
        "Version of the Corvane settings file need to be 10.\nCurrent version: 9, in file: /x/Corvane_settings.json");
    EXPECT_FALSE(settings_version_error(*InversionSettings::from_json_text(R"({"Version": 11})"), "f"));
    EXPECT_FALSE(settings_version_error(*InversionSettings::from_json_text("{}"), "f"));

    // An empty error text means that the document reads. A ParMin of one value passes here
    // although there are seven types, because its length can only be judged against the types in
    // use, which the collection does. The string "30" is not converted to a number.
    const struct {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"NormType_LateralCon": 3})", "NormType_LateralCon: Input should be 1 or 2"},
        {R"({"Waveform_Convolve": 3})", "Waveform_Convolve: Input should be 0, 1 or 2"},
        {R"({"Waveform_Convolve": 2})", ""},
        {R"({"ParMin": []})", "ParMin: Value error, Array is not atleast 1 long, was 0"},
        {R"({"ParMin": [0.5]})", ""},
        {R"({"ParTypes": ["a", "b", "c", "d", "e", "f", "g"]})", ""},
        {R"({"IteMax": "30"})", "IteMax: Input should be a valid integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_messages<InversionSettings>(json::parse(c.doc)), c.error) << c.doc;

    // An undeclared key is kept in extra and has to survive copy_with, which changes just the
    // named fields of the new record. IteMax stays 4 in the copy, and LogData stays true in the
    // source.
    auto s = InversionSettings::from_json_text(R"({"Extra": {"k": 1}, "IteMax": 4})");
    auto copy = s->copy_with({{"LogData", false}, {"Waveform_Rep", false}});
    EXPECT_FALSE(copy->LogData);
    EXPECT_EQ(copy->IteMax, 4);
    EXPECT_EQ(copy->extra["Extra"]["k"], 1);
    EXPECT_TRUE(s->LogData);
}

TEST(DataSet, RecordChecksWithTheirTexts) {
    // Errors of single fields come with the path of the field, while rules that compare fields
    // come with the path of the record. The latter run only once the fields pass: the case with
    // the time -1.5 has three times against the four amplitudes kept from the base, yet only its
    // two field errors are listed. Limits are probed from both sides where it matters: a period of
    // 0.002 over times from 0.0 to 0.002 reads, and 0.001 does not.
    const struct {
        const char* patch;
        const char* error;
    } cases[] = {
        {R"({})", ""},
        {R"({"LP_Filter": {"N_Filt": 0, "CutOff": []}})", ""},
        {R"({"LP_Filter": {"N_Filt": 0, "CutOff": null}})", "LP_Filter.CutOff: Field required"},
        {R"({"LP_Filter": {"N_Filt": 2, "CutOff": [1000]}})",
         "LP_Filter: Value error, CutOff must be length of N_Filt"},
        {R"({"LP_Filter": {"N_Filt": 1, "CutOff": [999.5]}})",
         "LP_Filter.CutOff: Value error, Array contains value(s) less than 1000"},
        {R"({"LP_Filter": {"N_Filt": 9, "CutOff": []}})",
         "LP_Filter.N_Filt: Input should be 0, 1, 2, 3, 4, 5, 6, 7 or 8"},
        {R"({"Waveform": {"Time": [0, 0.001, 0.001, 0.002, 0.003], "Amplitude": [0, 1, 1, 0]}})",
         "Waveform: Value error, Not same number of elements in time and amplitude"},
        {R"({"Waveform": {"Time": [0.0, 0.001, 0.002], "Amplitude": [0, 1, 0], "PeriodTime": 0.002}})", ""},
        {R"({"Waveform": {"Time": [0.0, 0.001, 0.002], "Amplitude": [0, 1, 0], "PeriodTime": 0.001}})",
         "Waveform: Value error, PeriodTime(0.001) must be larger than the time interval(0.002)"},
        {R"({"Waveform": {"Time": [-1, 0.001], "Amplitude": [0, 1], "PeriodTime": 3}})",
         "Waveform.Amplitude: Value error, Array is not atleast 3 long, was 2"},
        {R"({"Waveform": {"Time": [-1.5, 0, 1], "PeriodTime": 0}})",
         "Waveform.Time: Value error, Array contains value(s) less than -1.0 | Waveform.PeriodTime: Input should be "
         "greater than 0"},
        {R"({"RxTxGeo": {"RxCoil_XYZPos": [0, 0, 0], "TxLoop_XYZPos": [0, 0, 0]}})", ""},
        {R"({"RxTxGeo": {"RxCoil_XYZPos": [0, 0, -0.01], "TxLoop_XYZPos": [0, 0, -1]}})",
         "RxTxGeo: Value error, z-value (RxCoil height above ground) must be >= 0 m"},
        {R"({"RxTxGeo": {"TxLoop_XYZPos": [0, 0, -1]}})",
         "RxTxGeo: Value error, z-value (TxLoop height above ground) must be >= 0 m"},
        {R"({"RxTxGeo": {"TxLoop_Area": 0, "RxCoil2_ZPos": -1, "TxLoop_CornersX": [1, 2, 3]}})",
         "RxTxGeo.TxLoop_Area: Input should be greater than 0 | RxTxGeo.TxLoop_CornersX: Value error, Array is not "
         "atleast 4 long, was 3 | RxTxGeo.RxCoil2_ZPos: Input should be greater than or equal to 0"},
        {R"({"RxTxGeo": {"TxLoop_CornersX": [1, 2, 3, 4], "TxLoop_CornersY": [1, 2, 3, 4, 5]}})",
         "RxTxGeo: Value error, TxLoop_CornersX and TxLoop_CornersY must have the same number of values (4 and 5)"},
        {R"({"dBdt_Inp": [1e-9, 5e-10]})",
         "Value error, Not same number of elements in: dBdt_Inp, Std_Inp, Time_Open, Time_Close"},
        {R"({"dBdt_Inp": [-1e-9, 5e-10, 0]})", "dBdt_Inp: Value error, Array contains zerro value(s)"},
        {R"({"dBdt_Inp": [1e-9, null, 2e-10]})", "dBdt_Inp: Value error, Array contains non-finite value(s)"},
        {R"({"Std_Inp": [0.05, 0, 1e-9]})",
         "Std_Inp: Value error, Array contains value(s) less than or equal to 0: gate 2 (2e-05 to 4e-05 s): Std_Inp "
         "0.0 (positions and data sets counted from 0, gates from 1)"},
        // The bound is the first rule broken: its error, not that of the non-finite value after it.
        {R"({"Std_Inp": [0.05, 0, null]})",
         "Std_Inp: Value error, Array contains value(s) less than or equal to 0: gate 2 (2e-05 to 4e-05 s): Std_Inp "
         "0.0 (positions and data sets counted from 0, gates from 1)"},
        {R"({"Std_Inp": [0.05, null, 1e-9]})", "Std_Inp: Value error, Array contains non-finite value(s)"},
        {R"({"Time_Cen": [1e-5]})", ""},
        {R"({"ResponseType": 3, "GateShape": -1})", "ResponseType: Input should be 0, 1 or 2"},
        {R"({"WaveFormId": 2, "GateShapePar1": 0.25})", ""},
    };
    for (const auto& c : cases) {
        // A new base for each case keeps the patches from adding up. Nested objects are merged key
        // by key but arrays are replaced whole, so a patch with only Time and Amplitude keeps the
        // PeriodTime of 0.01.
        json doc = base_dataset();
        doc.merge_patch(json::parse(c.patch));  // a null in the patch removes the key
        EXPECT_EQ(read_messages<TEMData>(doc), c.error) << c.patch;
    }
    // The nulls are assigned directly, because a merge patch would remove the keys. An explicit
    // null is refused for WaveFormId but accepted for GateShapePar1, so a single error is
    // expected.
    json null_id = base_dataset();
    null_id["WaveFormId"] = nullptr;
    null_id["GateShapePar1"] = nullptr;
    EXPECT_EQ(read_messages<TEMData>(null_id), "WaveFormId: Input should not be null");
}

TEST(DataSet, ForwardSlotsMaskAndOutputModes) {
    json doc = base_dataset();
    // Three forward slots with three gates each. The square shape would hide a mix-up of the two
    // directions by size, but the values differ, so the result check below still shows it.
    doc["dBdt_Fwr"] = json::parse("[[1, 2, 3], [4, 5, 6], [7, 8, 9]]");
    doc["Time_Cen"] = json::parse("[1.5e-5, 3e-5, 6e-5]");
    doc["Keep"] = json::parse(R"({"a": [1, 2]})");
    auto d = TEMData::from_json_text(doc.dump());
    ASSERT_EQ(d->dBdt_Fwr->slots.size(), 3u);
    // The result mode writes only the last slot, here 7, 8, 9, as a flat list. A deep copy is
    // written so that d stays as it was read for the steps that follow.
    EXPECT_EQ(json::parse(d->deep_copy()->to_json(MODE_RESULT))["dBdt_Fwr"], json::parse("[7.0, 8.0, 9.0]"));
    const json input = json::parse(d->deep_copy()->to_json(MODE_INPUT));
    // Input mode leaves out the forward response and the centre times, so a written input file
    // does not carry computed values back into a new run.
    for (const char* k : {"dBdt_Fwr", "dBdt_FwrRaw", "Time_Cen", "Time_CenRaw"}) EXPECT_FALSE(input.contains(k)) << k;
    EXPECT_EQ(input["Keep"], doc["Keep"]);
    // Undeclared keys come after the declared ones.
    EXPECT_EQ(keys_of(input).back(), "Keep");

    // A result file's flat forward response reads back as one slot and is written flat again.
    doc["dBdt_Fwr"] = json::parse("[7, 8, 9]");
    auto flat = TEMData::from_json_text(doc.dump());
    // The flag records that the response came as a flat list, which cannot be told from the number
    // of slots alone.
    EXPECT_TRUE(flat->dBdt_Fwr->single);
    EXPECT_EQ(json::parse(flat->to_json(MODE_MINIMAL))["dBdt_Fwr"], json::parse("[7.0, 8.0, 9.0]"));

    // Asking for four slots replaces the three that were read instead of adding to them.
    d->initialzie_dBdtFwr(4);
    EXPECT_EQ(d->dBdt_Fwr->slots.size(), 4u);
    EXPECT_THROW(d->mask({true, false}), ValueError);  // a wrong-sized selection cuts nothing
    // The gate count is checked after the exception, because a partly applied mask would leave
    // gate arrays of different lengths.
    EXPECT_EQ(d->N_Gates(), 3);
    // Keeps gates 1 and 3 in the gate arrays, so Time_Open goes from 1e-5, 2e-5, 4e-5 to 1e-5,
    // 4e-5. The selection runs over gates and not over forward slots, which remain four.
    d->mask({true, false, true});
    EXPECT_EQ(d->N_Gates(), 2);
    EXPECT_EQ(d->Time_Open, arr(1e-5, 4e-5));
    EXPECT_EQ(*d->Time_Cen, arr(1.5e-5, 6e-5));
    EXPECT_EQ(d->dBdt_Fwr->slots.size(), 4u);
}

TEST(Model, DepthsAccessAndLayerTexts) {
    // Depths are running sums of the thicknesses, rounded to three decimals after adding. With
    // 0.1234 twice the second depth is 0.2468, hence 0.247; adding rounded values would give
    // 0.246. The pair 0.0015 and 0.0025 both give 0.002, which fixes how halves are rounded: to
    // the even digit.
    const struct {
        Array thk;
        Array dep;
    } deps[] = {
        {arr(10.0, 20.5), arr(10.0, 30.5)},
        {arr(0.1, 0.2), arr(0.1, 0.3)},
        {arr(0.0015), arr(0.002)},
        {arr(0.0025), arr(0.002)},
        {arr(0.1234, 0.1234), arr(0.123, 0.247)},
        {arr(2.5, 3.0, 4.25), arr(2.5, 5.5, 9.75)},
    };
    for (const auto& c : deps) {
        // construct_unchecked skips the field checks, so Thk can be set on its own afterwards. The
        // single resistivity does not matter, as Dep() uses the thicknesses alone.
        auto m = ModelIteration_1D::construct_unchecked({{"Res", {1.0}}});
        m->Thk = c.thk;
        EXPECT_EQ(m->Dep(), c.dep);
    }
    // Three resistivities with three thicknesses read without an error, because the record does
    // not know the layer count. That comparison is left to validate_layers, which is given the
    // count.
    auto m = ModelIteration_1D::from_json_text(R"({"Res": [100, 10, 5], "Thk": [20.0, 3.0, 1.0], "TxHeight": [30]})");
    // An absent parameter gives an empty optional rather than an empty array, so callers have to
    // test it before use.
    EXPECT_FALSE(m->get_par_by_type(ParameterType::RxTxDist).has_value());
    EXPECT_EQ(*m->get_par_by_type(ParameterType::TxHeight), arr(30.0));
    EXPECT_EQ(m->validate_layers(3).value(),
              "number of thicknesses should be equal to number of layers-1(2) but was 3");
    // With two layers both lengths are wrong, three resistivities and three thicknesses, but the
    // resistivities are checked first and only that message is returned.
    EXPECT_EQ(m->validate_layers(2).value(), "number of restivities should be equal to number of layers(2) but was 3");
    // Replaces the thicknesses rather than appending to them. Two values fit three layers, so the
    // layer check passes from here on.
    m->insert_par_by_type(ParameterType::Thk, arr(1.0, 2.0));
    EXPECT_EQ(m->Dep(), arr(1.0, 3.0));
    EXPECT_FALSE(m->validate_layers(3));
    // Without thicknesses Dep() is empty, and the result still writes the key with an empty list
    // instead of leaving it out.
    m->Thk.reset();
    EXPECT_TRUE(m->Dep().empty());
    EXPECT_EQ(json::parse(m->to_json(MODE_RESULT))["Dep"], json::array());

    // An absent Thk and an empty one give different errors. A plain number is taken as a one-value
    // array, so TxHeight may be 0 or a list of one. The limits belong to each field: -1 passes in
    // std_Res but not in std_TxHeight.
    const struct {
        const char* doc;
        const char* error;
    } reads[] = {
        {R"({"Res": [100, 10]})", "Thk: Field required"},
        {R"({"Res": [100, 10], "Thk": []})", "Thk: Value error, Array is not atleast 1 long, was 0"},
        {R"({"Res": [100, 0], "Thk": [20]})", "Res: Value error, Array contains value(s) less than or equal to 0"},
        {R"({"Res": [100, 10], "Thk": [20], "TxHeight": [30, 31]})",
         "TxHeight: Value error, Array is not exactly 1 long, was 2"},
        {R"({"Res": [100, 10], "Thk": [20], "TxHeight": 0, "std_Res": [0, -1], "IP_Cha": [0.1]})", ""},
        {R"({"Res": [100, 10], "Thk": [20], "std_TxHeight": -1})",
         "std_TxHeight: Value error, Array contains value(s) less than 0"},
    };
    for (const auto& c : reads) EXPECT_EQ(read_messages<ModelIteration_1D>(json::parse(c.doc)), c.error) << c.doc;
}

TEST(Position, InputOnlyKeysAndStartModel) {
    json p = position(2);
    p.erase("XYZ");
    // Utm_XYZ is accepted in place of XYZ. N_DataSet is dropped without being compared, as 3
    // passes with one data set, and it is not kept among the undeclared keys either.
    p["Utm_XYZ"] = {1, 2, 3};
    p["N_DataSet"] = 3;
    auto pos = ModelPosition_1D::from_json_text(p.dump());
    EXPECT_EQ(pos->XYZ, arr(1, 2, 3));
    EXPECT_FALSE(pos->extra.contains("N_DataSet"));
    // The start model becomes the first entry of Mod_ite, the list to which later iterations are
    // added.
    EXPECT_EQ(pos->Mod_ite->size(), 1u);
    // An absent DataFit reads as 0.0, whereas an explicit null, tried further down, leaves it
    // without a value.
    EXPECT_EQ(*pos->DataFit, 0.0);

    json both = position(2);
    // Even an empty list is refused: the presence of the key counts, not its content.
    both["Mod_ite"] = json::array();
    EXPECT_EQ(read_messages<ModelPosition_1D>(both), "Value error, Mod_ite should not be present in modelPosition");
    json none = position(2);
    none.erase("Model_start");
    // The error names the field Mod_ite and not the input key Model_start, since the start model
    // is moved there before the required fields are checked.
    EXPECT_EQ(read_messages<ModelPosition_1D>(none), "Mod_ite: Field required");

    json other = position(2);
    other["DataFit"] = nullptr;
    other["LCon_TxHeight"] = json::array({1.5});
    // The limit of 1 applies to each value, so 99 passes and 0.5 does not.
    other["LCon_Res"] = {1.0, 99};
    auto ok = ModelPosition_1D::from_json_text(other.dump());
    EXPECT_FALSE(ok->DataFit.has_value());
    EXPECT_EQ(*ok->LCon_TxHeight, arr(1.5));
    other["LCon_Res"] = {1.0, 0.5};
    EXPECT_EQ(read_messages<ModelPosition_1D>(other), "LCon_Res: Value error, Array contains value(s) less than 1");

    // A prior model without resistivities (possible only in memory) is dropped by the start-model check.
    auto built = ModelPosition_1D::from_json_text(position(2).dump());
    built->Model_prior = ModelIteration_1D::construct_unchecked({{"Res", json::array()}});
    // The check is called by hand because the model was put in after the read. A direct call
    // raises a plain ValueError, as the empty list below shows; inside a read, such errors are
    // reported as validation entries.
    built->validate_after(nullptr);
    EXPECT_FALSE(built->Model_prior);
    built->Mod_ite->clear();
    EXPECT_THROW(built->validate_after(nullptr), ValueError);

    // A position written in "minimal" mode is no input object.
    auto written = ModelPosition_1D::from_json_text(position(2).dump());
    // Minimal mode renames the keys, writes the model as a result and leaves out the data sets, so
    // all three required inputs are absent when it is read again.
    EXPECT_EQ(read_messages<ModelPosition_1D>(json::parse(written->to_json(MODE_MINIMAL))),
              "XYZ: Field required | Mod_ite: Field required | DataSet: Field required");
}

TEST(Collection, LegacyKeysUseRawValues) {
    // Smooth_model and the in-use types follow from the keys as they stand in the document.
    // Model_type wins over Smooth_model, and 0, 0.0 and false all mean layered. IP counts only
    // next to Model_type. The types come in a fixed order, with RxTxDist (3) before TxHeight (2),
    // and a ParTypes_InUse in the input is ignored and worked out again.
    const struct {
        const char* patch;
        bool smooth;
        bool ip;
        std::vector<int> types;
    } cases[] = {
        {R"({"Smooth_model": true})", true, false, {0}},
        {R"({"Smooth_model": false, "RxTxDist_inv": true, "TxHeight_inv": true, "IP_model": true})",
         false,
         true,
         {0, 1, 3, 2, 4, 5, 6}},
        {R"({"Model_type": 0, "Smooth_model": true})", false, false, {0, 1}},
        {R"({"Model_type": 0.0})", false, false, {0, 1}},
        {R"({"Model_type": false})", false, false, {0, 1}},
        {R"({"Model_type": 2})", true, false, {0}},
        {R"({"Model_type": 1, "IP": true})", true, true, {0, 4, 5, 6}},
        {R"({"IP": true})", true, false, {0}},
        {R"({"TxHeight_inv": 1})", true, false, {0, 2}},
        {R"({"Smooth_model": 0})", false, false, {0, 1}},
        {R"({"ParTypes_InUse": [6, 5], "N_Model_position": "any"})", true, false, {0}},
    };
    for (const auto& c : cases) {
        json doc = collection(1);
        doc["Model_position"][0]["Model_start"]["Thk"] = {5.0};  // a one-layer model cannot be read
        // The layer count, one thickness and two resistivities have to change together, or the
        // layer check would reject the document before the legacy keys matter.
        doc["N_Layer"] = 2;
        doc["Model_position"][0]["Model_start"]["Res"] = {100.0, 10.0};
        // A type in use must have values in the start model, one per layer for the IP types. The
        // substring search finds both IP_model and the older IP, so the case where IP has no
        // effect gets the values as well, which does no harm.
        if (std::string(c.patch).find("IP") != std::string::npos) {
            for (const char* k : {"IP_Cha", "IP_Tau", "IP_Pow"})
                doc["Model_position"][0]["Model_start"][k] = {0.1, 0.1};
        }
        if (std::string(c.patch).find("TxHeight") != std::string::npos)
            doc["Model_position"][0]["Model_start"]["TxHeight"] = 30;
        if (std::string(c.patch).find("RxTxDist") != std::string::npos)
            doc["Model_position"][0]["Model_start"]["RxTxDist"] = 13;
        // The patch is applied last so that its keys win over those of the built document.
        doc.merge_patch(json::parse(c.patch));
        auto col = ModelCollection::from_json_text(doc.dump());
        EXPECT_EQ(col->Smooth_model, c.smooth) << c.patch;
        EXPECT_EQ(col->IP_model, c.ip) << c.patch;
        const json out = json::parse(col->to_json(MODE_MINIMAL));
        EXPECT_EQ(out["ParTypes_InUse"], json(c.types)) << c.patch;
        EXPECT_FALSE(out.contains("Model_type"));
        EXPECT_FALSE(out.contains("N_Model_position"));
        // The older IP key is consumed when Model_type stands beside it. On its own it is an
        // undeclared key like any other and is written back.
        EXPECT_EQ(out.contains("IP"), std::string(c.patch) == R"({"IP": true})") << c.patch;
    }
}

TEST(Collection, SettingsOverlay) {
    // Kept is no declared setting, so finding it in extra later proves that the context reached
    // the record and was not replaced by defaults.
    const json context = {{"IteMax", 30}, {"LogData", true}, {"Kept", "x"}};
    json doc = collection(2);
    // The document's settings are laid over the context key by key: IteMax becomes 5, and the keys
    // that are not named keep the context's values.
    doc["Corvane_Settings"] = {{"IteMax", 5}};
    auto col = ModelCollection::from_json_text(doc.dump(), &context);
    EXPECT_EQ(col->Corvane_Settings->IteMax, 5);
    EXPECT_TRUE(col->Corvane_Settings->LogData);
    EXPECT_EQ(col->Corvane_Settings->extra["Kept"], "x");
    doc.erase("Corvane_Settings");
    // With a context the settings object may be absent and the context is used as it is; the same
    // document without a context is an error.
    EXPECT_EQ(ModelCollection::from_json_text(doc.dump(), &context)->Corvane_Settings->IteMax, 30);
    EXPECT_EQ(read_messages<ModelCollection>(doc), "Corvane_Settings: Field required");
    // A number cannot be laid over the context, so it is refused as an error of the whole
    // document, without a field path.
    doc["Corvane_Settings"] = 5;
    EXPECT_EQ(read_messages<ModelCollection>(doc, &context), "Value error, Corvane_Settings must be an object");
}

TEST(Collection, LayerChecksWithTheirTexts) {
    // The base has four layers, so four resistivities and three thicknesses or vertical
    // constraints are expected. Each length rule applies only where the constraint is used:
    // vertical ones in a smooth model, lateral ones with at least two positions, thickness ones in
    // a layered model. Prior constraints are checked even for one position.
    const struct {
        int positions;
        bool layered;
        const char* patch;  // merged into the first position
        const char* error;
    } cases[] = {
        {1, false, R"({})", ""},
        {1, false, R"({"Model_start": {"Res": [1, 2]}})",
         "Model_start validation failed: number of restivities should be equal to number of layers(4) but was 2"},
        {1, false, R"({"Model_start": {"Thk": [1, 2]}})",
         "Model_start validation failed: number of thicknesses should be equal to number of layers-1(3) but was 2"},
        {1, false, R"({"Model_prior": {"Res": [1], "Thk": [1]}})",
         "Model_prior validation failed: number of restivities should be equal to number of layers(4) but was 1"},
        {1, false, R"({"VCon_Res": [2, 2, 2, 2]})",
         "number of vertcal resisitvity constraints should be equal to number of layers-1 (3) but was 4"},
        {1, true, R"({"VCon_Res": [2, 2, 2, 2]})", ""},  // layered: no vertical constraints
        {1, false, R"({"LCon_Res": [2]})", ""},          // one position: lateral lengths unchecked
        {2, false, R"({"LCon_Res": [2]})",
         "number of lateral constraints for resisitvity should be equal to number of layers (4) but was 1"},
        {2, true, R"({"LCon_Thk": [2]})",
         "number of lateral constraints for thickness should be equal to number of layers-1 (3) but was 1"},
        {2, false, R"({"LCon_Thk": [2], "VCon_IP_Tau": [1]})", ""},  // types not in use pass
        {1, false, R"({"PCon_Res": [2]})",
         "number of prior constraints for Res should be equal to number of layers (4) but was 1"},
    };
    for (const auto& c : cases) {
        json doc = collection(4, c.positions);
        doc["Smooth_model"] = !c.layered;
        // The merge keeps the other half of a model: a patch with two resistivities leaves the
        // three thicknesses in place, so exactly one length is wrong.
        doc["Model_position"][0].merge_patch(json::parse(c.patch));
        // An empty expected text must stay empty, without the prefix, because that is how
        // read_messages reports a successful read.
        const std::string expected = *c.error ? std::string("Value error, ") + c.error : "";
        EXPECT_EQ(read_messages<ModelCollection>(doc), expected) << c.patch;
    }

    // Values of every type in use must fit the layer count; per-type settings must cover it.
    json ip = collection(3);
    // With IP on, the three IP types need three values each. IP_Tau has two and IP_Pow is not
    // given, and the expected text names IP_Tau alone: the check ends at the first misfit.
    ip["IP_model"] = true;
    ip["Model_position"][0]["Model_start"]["IP_Cha"] = {0.1, 0.1, 0.1};
    ip["Model_position"][0]["Model_start"]["IP_Tau"] = {0.1, 0.1};
    EXPECT_EQ(read_messages<ModelCollection>(ip),
              "Value error, Model_start validation failed: number of IP_Tau values should be equal to number of "
              "layers(3) but was 2");
    json tx = collection(3);
    // A type that is switched on without a value counts as having 0 values. TxHeight needs exactly
    // one, whatever the number of layers.
    tx["TxHeight_inv"] = true;
    EXPECT_EQ(read_messages<ModelCollection>(tx),
              "Value error, Model_start validation failed: number of TxHeight values should be equal to 1 but was 0");
    tx["Model_position"][0]["Model_start"]["TxHeight"] = 30;
    // ParMin is indexed by type number, and TxHeight is number 2. One entry covers only type 0, so
    // the list is too short although its length is valid for the field itself.
    tx["Corvane_Settings"] = {{"ParMin", {0.1}}};
    EXPECT_EQ(read_messages<ModelCollection>(tx),
              "Value error, ParMin has no entry for parameter type TxHeight (1 value(s) given)");
}

// An uncertainty of 0 or below is a field error at its path that names the
// position (place, LineNum, StaNum), the data set, each such gate with its
// centre time (else its opening and closing times) and the value; the other
// field errors of the document are still reported beside it.
TEST(Collection, AnUncertaintyNotAbove0NamesEveryGate) {
    const std::string head = "Value error, Array contains value(s) less than or equal to 0: ";
    const std::string counts = " (positions and data sets counted from 0, gates from 1)";
    const std::string place = "position 1 (LineNum 7, StaNum 71), data set 1, ";
    // The place is repeated for each gate, so two bad gates give two full descriptions joined by a
    // semicolon. Gates count from 1, so the second value of Std_Inp is gate 2. Removing Time_Cen
    // switches the text to the opening and closing times, and an absent Time_Open is reported next
    // to the uncertainty. The value 1e-9 passes, as only 0 and below are refused.
    const struct {
        bool alone;         // the second position read by itself, as the server reads one
        const char* patch;  // merged into data set 1 of the second position
        std::string error;
    } cases[] = {
        {false, R"({"Std_Inp": [0.05, 0, 0.05]})",
         "Model_position.1.DataSet.1.Std_Inp: " + head + place + "gate 2 (centre time 2.5e-05 s): Std_Inp 0.0" +
             counts},
        {false, R"({"Std_Inp": [0, 0.05, -0.01], "Time_Cen": null})",
         "Model_position.1.DataSet.1.Std_Inp: " + head + place + "gate 1 (1e-05 to 2e-05 s): Std_Inp 0.0; " + place +
             "gate 3 (4e-05 to 8e-05 s): Std_Inp -0.01" + counts},
        {false, R"({"Std_Inp": [0.05, 0.05, 0], "Time_Open": null})",
         "Model_position.1.DataSet.1.Time_Open: Field required | Model_position.1.DataSet.1.Std_Inp: " + head + place +
             "gate 3 (centre time 3.5e-05 s): Std_Inp 0.0" + counts},
        {true, R"({"Std_Inp": [0.05, 0, 0.05]})",
         "DataSet.1.Std_Inp: " + head +
             "the position (LineNum 7, StaNum 71), data set 1, gate 2 (centre time "
             "2.5e-05 s): Std_Inp 0.0" +
             counts},
        {false, R"({"Std_Inp": [1e-9, 0.05, 0.05]})", ""},
    };
    for (const auto& c : cases) {
        json doc = collection(2, 2);
        // The reference points into doc, so the edits reach the collection that is read. Adding
        // positions after this line could move the array and leave the reference dangling.
        json& second = doc["Model_position"][1];
        second["LineNum"] = 7;
        second["StaNum"] = 71;
        second["DataSet"].push_back(base_dataset());
        second["DataSet"][1]["Time_Cen"] = {1.5e-5, 2.5e-5, 3.5e-5};
        second["DataSet"][1].merge_patch(json::parse(c.patch));
        // Read alone, the position has no index to report: the path starts at DataSet and the text
        // says "the position" with its line and station numbers.
        if (c.alone)
            EXPECT_EQ(read_messages<ModelPosition_1D>(second), c.error) << c.patch;
        else
            EXPECT_EQ(read_messages<ModelCollection>(doc), c.error) << c.patch;
    }
}

TEST(Collection, ExampleSurveyReadsAndWritesEveryMode) {
    auto settings = InversionSettings::from_json_file(EXAMPLES / "Corvane_settings.json");
    const json context = settings->as_context();
    // A lambda, because the collection is needed twice: the first one is changed below to look
    // like a finished inversion, and the round trip at the end needs one as read from the file.
    auto read = [&] { return ModelCollection::from_json_file(EXAMPLES / "survey_line100101.json", &context); };
    auto col = read();
    ASSERT_EQ(col->N_Model_position(), 3);
    EXPECT_TRUE(col->Smooth_model);  // legacy "Model_type": 1
    EXPECT_EQ(col->ParTypes_InUse, (std::vector<ParameterType>{ParameterType::Res, ParameterType::TxHeight}));
    EXPECT_EQ(col->Corvane_Settings->IteMax, 12);  // the file's own settings win ...
    EXPECT_TRUE(col->Corvane_Settings->DOIcalc);   // ... over the settings file's
    // rfind with position 0 tests for a prefix only, so the rest of the survey text may change
    // freely.
    EXPECT_EQ(col->extra["Survey"].get<std::string>().rfind("Demo survey, line 100101", 0), 0u);

    // As after an inversion: three iterations, forward slots, a data fit.
    for (const auto& p : col->Model_position) {
        // Changes are made to a copy, since writing through the pointer in Mod_ite would alter the
        // start model itself.
        auto m = p->Mod_ite->front()->deep_copy();
        (*m->Res)[0] = 123.456;
        (*m->Thk)[0] = 3.14159;
        m->TxHeight = arr(30.126);
        m->IP_Cha = arr(0.12345);
        p->Mod_ite->push_back(p->Mod_ite->front()->deep_copy());
        // The altered model goes in last, because the result mode writes the last entry of Mod_ite
        // as Model_result.
        p->Mod_ite->push_back(m);
        p->DataFit = 1.23456;
        for (const auto& d : *p->DataSet) {
            d->initialzie_dBdtFwr(3);
            // Index 2 is the last of the three slots and the only one filled. The result check
            // thus fails if another slot is written.
            d->dBdt_Fwr->slots[2] = d->dBdt_Inp;
        }
    }

    // "result": wrapped, data sets with their last forward slot, the result model rounded.
    auto wrapper = std::make_shared<InversionResult>();
    wrapper->Inversion_Result = col->deep_copy();
    const json result = json::parse(wrapper->to_json(MODE_RESULT));
    EXPECT_EQ(keys_of(result), std::vector<std::string>{"Inversion_Result"});
    const json& r0 = result["Inversion_Result"]["Model_position"][0];
    EXPECT_EQ(keys_of(r0), (std::vector<std::string>{"XYZ", "LineNum", "StaNum", "LCon_TxHeight", "PCon_TxHeight",
                                                     "DataSet", "DataFit", "Model_result", "Fiducial", "Flight"}));
    // Rounded to two decimals: 1.23456 gives 1.23, and likewise 123.456 gives 123.46 for the
    // resistivity.
    EXPECT_EQ(r0["DataFit"], 1.23);
    EXPECT_EQ(r0["Model_result"]["Res"][0], 123.46);
    EXPECT_EQ(r0["Model_result"]["Thk"][0], 3.14);
    // An array limited to one value is written as a plain number, while IP_Cha, which also holds a
    // single value here, stays a list.
    EXPECT_EQ(r0["Model_result"]["TxHeight"], 30.13);
    EXPECT_EQ(r0["Model_result"]["IP_Cha"][0], 0.12345);  // IP values are not rounded
    EXPECT_EQ(r0["Model_result"]["Dep"][0], 3.14);        // depths follow the rounded thicknesses
    EXPECT_EQ(r0["LCon_TxHeight"], 1.2);
    EXPECT_EQ(r0["Flight"], json::parse(R"({"Date": "2026-06-14", "Pilot": "ER"})"));
    EXPECT_EQ(r0["DataSet"][1]["dBdt_Fwr"], r0["DataSet"][1]["dBdt_Inp"]);
    EXPECT_EQ(r0["DataSet"][0]["Moment"], "LM");
    const json& settings_out = result["Inversion_Result"]["Corvane_Settings"];
    // The same number of keys as in the list of the first settings test, so a new setting has to
    // be counted here too.
    EXPECT_EQ(settings_out.size(), 43u);
    EXPECT_EQ(keys_of(result["Inversion_Result"]).back(), "Survey");

    // "minimal": compact, aliases, no data sets.
    const std::string minimal = col->deep_copy()->to_json(MODE_MINIMAL);
    EXPECT_EQ(minimal.find('\n'), std::string::npos);
    EXPECT_EQ(minimal, json::parse(minimal).dump());  // no whitespace between tokens
    const json m0 = json::parse(minimal)["Model_position"][0];
    // Three keys change their names compared with the result mode: XYZ, LineNum and StaNum. The
    // rest of the order is the same, without DataSet.
    EXPECT_EQ(keys_of(m0),
              (std::vector<std::string>{"LocationXYZ", "LineNumber", "StationNumber", "LCon_TxHeight", "PCon_TxHeight",
                                        "DataFit", "Model_result", "Fiducial", "Flight"}));
    EXPECT_EQ(m0["LocationXYZ"], json::parse("[512300.0, 6243100.0, 41.2]"));

    // "input": reads back to the same collection (centre times are not input).
    auto original = read();
    // Written from a copy and before the centre times are reset below, so the text itself has to
    // leave them out.
    const std::string input = original->deep_copy()->to_json(MODE_INPUT);
    auto again = ModelCollection::from_json_text(input, &context);
    for (const auto& p : original->Model_position)
        for (const auto& d : *p->DataSet) d->Time_Cen.reset();
    // The comparison covers the whole collection at once; if it fails, a field is lost or altered
    // either in writing or in reading.
    EXPECT_EQ(again->to_map(), original->to_map());
}

// ---------------------------------------------------------------- norm history record

TEST(NormHistory, DefaultsRoundTripAndTypeChecks) {
    using Dataclasses::Norms;
    auto a = Norms::from_json_text("{}");
    auto b = Norms::from_json_text("{}");
    const json out = json::parse(a->to_json(MODE_INPUT));
    // The seven series come first and the six counts after them, in the order of the field table.
    EXPECT_EQ(keys_of(out),
              (std::vector<std::string>{"Data", "PriorCon", "VertCon", "LatCon", "DepthCon", "Total", "RelChange",
                                        "NData", "NPriorCon", "NVertCon", "NLatCon", "NDepthCon", "NTotal"}));
    for (const char* series : {"Data", "PriorCon", "VertCon", "LatCon", "DepthCon", "Total", "RelChange"})
        EXPECT_EQ(out[series], json(std::vector<double>(50, 0.0))) << series;
    // Every record gets its own default series.
    a->Data[0] = 7.0;
    EXPECT_EQ(b->Data[0], 0.0);

    // A series of any length, counts and undeclared keys come back as read.
    auto c = Norms::from_json_text(R"({"Data": [1.5, 0.9], "NData": 40, "Remark": "kept"})");
    const json back = json::parse(c->to_json(MODE_RESULT));
    EXPECT_EQ(back["Data"], json::parse("[1.5, 0.9]"));
    EXPECT_EQ(back["NData"], 40);
    EXPECT_EQ(back["Remark"], "kept");
    EXPECT_EQ(back["Total"].size(), 50u);

    // Only the fact that an error is raised is checked, not its wording. A count must be a whole
    // number and a series must be a list.
    EXPECT_NE(read_messages<Norms>(json::parse(R"({"NTotal": 2.5})")), "");
    EXPECT_NE(read_messages<Norms>(json::parse(R"({"Data": "no series"})")), "");
}

// ---------------------------------------------------------------- UTM zones

TEST(UtmZones, RangeBoundsOfEachDatum) {
    // WGS84 north 32601-32660 and south 32701-32760, NAD83 26901-26923, ETRS89 25828-25838.
    const struct {
        double code;
        bool utm;
    } cases[] = {{32600, false}, {32601, true},  {32660, true},  {32661, false}, {32700, false}, {32701, true},
                 {32760, true},  {32761, false}, {26900, false}, {26901, true},  {26923, true},  {26924, false},
                 {25827, false}, {25828, true},  {25838, true},  {25839, false}, {4326, false},  {3857, false}};
    // Each range is tried at its first and last code and one step outside, so a bound that is off
    // by one fails: 32660 is a zone and 32661 is not. The last two codes are the latitude and
    // longitude system of WGS84 and Web Mercator, which are not UTM.
    for (const auto& c : cases) EXPECT_EQ(is_utm_epsg(c.code), c.utm) << c.code;
}

// ---------------------------------------------------------------- stand-alone loader

namespace {

// A scratch folder of this process for the loader's files.
std::filesystem::path loader_dir() {
    // The process number keeps test processes that run at the same time out of each other's files.
    // The folder is created on each call, so it is there again after a previous test has removed
    // it.
    auto dir = std::filesystem::temp_directory_path() / ("corvane_loader_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path write_file(const std::string& name, const std::string& text) {
    auto path = loader_dir() / name;
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // loader opens the file. An existing file of that name is overwritten.
    std::ofstream(path) << text;
    return path;
}

// Joins the log capture of the base class with a scratch folder for input files. The loader
// reports problems with a file through the log, so a test has to look there to learn which file
// failed.
class StandAloneLoader : public RootLogCapture {
protected:
    void TearDown() override {
        RootLogCapture::TearDown();
        // Removes the whole folder, so paths returned by write_file are valid only within one
        // test. loader_dir() creates the folder if needed, so this also works when a test wrote
        // nothing.
        std::filesystem::remove_all(loader_dir());
    }
    // The ERROR records of the logger "Inversion".
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        // Both comparisons are exact, so records of other loggers and of other levels, warnings
        // for example, do not count.
        for (const auto& e : capture_->entries())
            if (e.name == "Inversion" && e.levelno == logging::ERROR) out.push_back(e.line);
        return out;
    }
};

}  // namespace

TEST_F(StandAloneLoader, EachFailingFileIsLoggedOnceAndTheSlotsFollowIteMax) {
    const auto good_settings = write_file("settings.json", R"({"IteMax": 30})");
    const auto good_input = write_file("input.json", collection(3, 2).dump());
    json no_settings_object = collection(3, 2);
    no_settings_object.erase("Corvane_Settings");
    const auto bad_input = write_file("no_settings_object.json", no_settings_object.dump());
    const auto bad_settings = write_file("bad_settings.json", "{ not json");
    // Only the path is built and nothing is written there, which gives the loader a file that does
    // not exist in a folder that does.
    const auto absent = loader_dir() / "absent.json";

    const struct {
        const char* name;
        std::filesystem::path settings, input;
        const char* logged;  // the one ERROR record's beginning
    } failures[] = {
        {"settings file missing", absent, good_input, "Error opening settings file "},
        {"settings file not JSON", bad_settings, good_input, "Error validating settings from "},
        {"input file missing", good_settings, absent, "Error opening input file "},
        {"input without its settings object", good_settings, bad_input, "Error validating input data from "},
    };
    for (const auto& f : failures) {
        // Empties the capture so that the count of one below belongs to this case alone.
        capture_->clear();
        // Without settings the first data set cannot get its slots; without a
        // collection there is nothing to load: either way the constructor fails.
        EXPECT_THROW(Dataclasses::Inversion(f.settings, f.input), AttributeError) << f.name;
        const auto logged = errors();
        // ASSERT rather than EXPECT, because the next line reads the first element and must not
        // run on an empty list.
        ASSERT_EQ(logged.size(), 1u) << f.name;
        // Only the beginning is compared, since the rest of the record varies with the scratch
        // path.
        EXPECT_EQ(logged[0].rfind(f.logged, 0), 0u) << f.name << ": " << logged[0];
    }

    // A collection without data sets needs no settings.
    json empty = collection(3, 1);
    empty["Model_position"][0]["DataSet"] = json::array();
    Dataclasses::Inversion without_settings(absent, write_file("empty.json", empty.dump()));
    // The absent settings file leaves a null pointer instead of ending the construction, so code
    // that uses Settings must allow for null.
    EXPECT_EQ(without_settings.Settings, nullptr);
    ASSERT_NE(without_settings.Models, nullptr);

    // Zero is the edge case: the forward response must still be present, with a list of no slots,
    // rather than be left unset.
    for (int ite_max : {30, 0}) {
        capture_->clear();
        // Overwrites the settings file used above. The settings object within the input is empty,
        // so IteMax can only come from this file.
        const auto settings = write_file("settings.json", cat("{\"IteMax\": ", ite_max, "}"));
        Dataclasses::Inversion loaded(settings, good_input);
        EXPECT_TRUE(errors().empty());
        ASSERT_NE(loaded.Settings, nullptr);
        ASSERT_EQ(loaded.Models->N_Model_position(), 2);
        for (const auto& p : loaded.Models->Model_position)
            for (const auto& d : *p->DataSet) {
                ASSERT_TRUE(d->dBdt_Fwr.has_value());
                EXPECT_EQ(d->dBdt_Fwr->slots.size(), static_cast<std::size_t>(ite_max));
                // The loader only makes room, one slot per possible iteration. Each slot stays
                // empty until a forward response is stored in it.
                for (const auto& slot : d->dBdt_Fwr->slots) EXPECT_TRUE(slot.empty());
            }
    }
}
