/*
 * Tests JSON records whose fields, defaults and checks come from one macro list per type. Leaf and
 * Parent are small fixtures: text passes Parent's before-check, the field checks and then the
 * after-check, and keys that match no field land in extra. Writing goes through serialize, whose
 * mode decides names, layout and whether computed fields appear. Most failure tests compare the
 * entries of a ValidationError, either through entry_lines or by catching it themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Corvane/records/JsonRecord.h"

using namespace Corvane;

namespace {

// Each row gives name, type, default and then checks. The list is expanded twice, inside the
// struct and again in the schema definition after it, so both stay in step when a row changes.
#define LEAF_FIELDS(F)                          \
    F(Value, double, required, gt(0))           \
    F(Count, int, 1, ge(0))                     \
    F(Kind, std::string, "a", one_of("a", "b")) \
    F(Data, Array, Array{}, NDArrayData)

struct Leaf : JSONRecord<Leaf> {
    CORVANE_RECORD_FIELDS(Leaf, LEAF_FIELDS)
    void validate_after(const json*) {
        // A throw here is reported against the whole record, so the entry reads "Leaves.0" and not
        // "Leaves.0.Count".
        if (Count == 13) throw ValueError("Count must not be 13");
    }
};
CORVANE_DEFINE_RECORD_SCHEMA(Leaf, LEAF_FIELDS)

#define PARENT_FIELDS(F)                                              \
    F(XYZ, Array, arr(0, 0, 0), NDArrayLength3, alias("LocationXYZ")) \
    F(Leaves, std::vector<std::shared_ptr<Leaf>>, none)               \
    F(Main, std::shared_ptr<Leaf>, none, nullable)                    \
    F(Note, std::optional<std::string>, none)                         \
    F(Height, Array, arr(1.0), PositiveFloat1D)

struct Parent : JSONRecord<Parent> {
    CORVANE_RECORD_FIELDS(Parent, PARENT_FIELDS)
    int after_checks = 0;

    static void validate_before(json& v, const json*) {
        // Arrays and scalars pass through untouched, so input such as [1, 2] ends as a wrong_type
        // entry.
        if (!v.is_object()) return;
        if (v.contains("Forbidden")) throw ValueError("Forbidden should not be present");
        // Moves the old key to the current name before fields are read. An XYZ already present is
        // overwritten, and the old key is erased so that it does not end up in extra.
        if (auto it = v.find("Old_XYZ"); it != v.end()) {
            v["XYZ"] = *it;
            v.erase("Old_XYZ");
        }
    }
    void validate_after(const json* context) {
        ++after_checks;
        // The limit applies only when the caller passes a context holding MaxLeaves. With
        // MaxLeaves 1, two leaves fail (2 > 1) and one passes.
        if (context && context->contains("MaxLeaves") && Leaves.size() > context->at("MaxLeaves").get<std::size_t>())
            throw ValueError("too many leaves");
    }
    static void computed_fields(SchemaBuilder<Parent>& s) {
        s.add_computed("Total", [](const Parent& p) {
            double total = 0;
            // Each pointer is dereferenced unchecked, so Leaves must hold no null. An empty list
            // gives 0.0.
            for (const auto& l : p.Leaves) total += l->Value;
            return json(total);
        });
    }
    void serialize(SerializeContext& ctx) override {
        if (ctx.mode == MODE_INPUT) {
            // Changes the record itself, so the note is still gone in later writes. Both this and
            // the next step must precede the base call, which does the writing.
            Note.reset();
            ctx.computed_off.insert(&schema());
        }
        JSONModel::serialize(ctx);
    }
};
CORVANE_DEFINE_RECORD_SCHEMA(Parent, PARENT_FIELDS)

std::vector<std::string> entry_lines(const std::string& text, const json* context = nullptr) {
    try {
        Parent::from_json_text(text, context);
    } catch (const ValidationError& e) {
        std::vector<std::string> lines;
        // A failure of the top-level record has an empty location, which gives lines such as " |
        // value_error".
        for (const auto& entry : e.entries()) lines.push_back(entry.location() + " | " + entry.kind);
        return lines;
    }
    // An empty list means that the text was accepted.
    return {};
}

}  // namespace

TEST(JsonRecord, ReadsFieldsDefaultsAndNestedRecords) {
    auto p = Parent::from_json_text(R"({"Leaves": [{"Value": 2, "Data": [1e-9]}, {"Value": 0.5, "Kind": "b"}],
                                        "Height": 3.5, "Old_XYZ": [1, 2, 3]})");
    ASSERT_EQ(p->Leaves.size(), 2u);
    EXPECT_EQ(p->Leaves[0]->Value, 2.0);
    EXPECT_EQ(p->Leaves[0]->Count, 1);  // default
    EXPECT_EQ(p->Leaves[1]->Kind, "b");
    EXPECT_EQ(p->XYZ, arr(1, 2, 3));  // renamed by the before-check
    // A bare number becomes an array of one element.
    EXPECT_EQ(p->Height, arr(3.5));
    EXPECT_EQ(p->Main, nullptr);
    EXPECT_EQ(p->after_checks, 1);
}

TEST(JsonRecord, CollectsEveryFailureWithLocations) {
    // Failures in the first and third leaf, a wrong type and a bad array: one error, four entries in order.
    const auto lines = entry_lines(R"({"XYZ": [1, 2],
        "Leaves": [{"Count": 2.5}, {"Value": 1}, {"Value": -1, "Kind": "c", "Data": [0]}]})");
    // Entries follow field declaration order, and list positions count from 0. Leaf 0 reports the
    // absent Value before the bad Count, although the text holds only Count; leaf 1 is valid and
    // adds nothing.
    const std::vector<std::string> expected = {
        "XYZ | value_error",
        "Leaves.0.Value | missing",
        "Leaves.0.Count | wrong_type",
        "Leaves.2.Value | greater_than",
        "Leaves.2.Kind | literal_error",
        "Leaves.2.Data | value_error",
    };
    EXPECT_EQ(lines, expected);
}

TEST(JsonRecord, RecordChecksBeforeAndAfter) {
    EXPECT_EQ(entry_lines(R"({"Forbidden": 1})"), std::vector<std::string>{" | value_error"});
    EXPECT_EQ(entry_lines(R"({"Leaves": [{"Value": 1, "Count": 13}]})"),
              std::vector<std::string>{"Leaves.0 | value_error"});
    const json context = {{"MaxLeaves", 1}};
    EXPECT_EQ(entry_lines(R"({"Leaves": [{"Value": 1}, {"Value": 2}]})", &context),
              std::vector<std::string>{" | value_error"});
    // The same two leaves pass once no context is given.
    EXPECT_TRUE(entry_lines(R"({"Leaves": [{"Value": 1}, {"Value": 2}]})").empty());
    EXPECT_EQ(entry_lines("[1, 2]"), std::vector<std::string>{" | wrong_type"});

    try {
        Parent::from_json_text(R"({"Leaves": [{"Value": 1, "Count": 13}]})");
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.entries().at(0).line(), "Leaves.0: Value error, Count must not be 13");
    }
}

TEST(JsonRecord, ExtraKeysRoundTripInOrderInEveryMode) {
    const std::string text =
        R"({"Zeta": {"nested": [1, {"deep": true}], "x": null}, "Leaves": [{"Value": 1, "leafExtra": "k"}],)"
        R"( "xyz": [9, 9, 9], "Alpha": 3, "Gone": null})";
    for (const auto& mode : {MODE_INPUT, MODE_RESULT, MODE_MINIMAL}) {
        auto p = Parent::from_json_text(text);
        EXPECT_TRUE(p->extra.contains("Gone"));  // kept as none ...
        const json out = json::parse(p->to_json(mode));
        EXPECT_FALSE(out.contains("Gone"));  // ... and not written
        std::vector<std::string> keys;
        // The order check relies on json keeping insertion order; sorted keys would put "Alpha"
        // first.
        for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
        // Declared fields first, then the extra keys in their order; "xyz" differs from "XYZ" in case only.
        const std::string xyz_key = mode == MODE_MINIMAL ? "LocationXYZ" : "XYZ";
        // Main and Note are unset and so left out, just like the null extra key.
        std::vector<std::string> expected = {xyz_key, "Leaves", "Height", "Zeta", "xyz", "Alpha"};
        if (mode != MODE_INPUT) expected.push_back("Total");
        EXPECT_EQ(keys, expected) << mode;
        // Only nulls at the record's own level are dropped; the one nested inside an extra value
        // stays.
        EXPECT_EQ(out["Zeta"], json::parse(R"({"nested": [1, {"deep": true}], "x": null})")) << mode;
        EXPECT_EQ(out["Leaves"][0]["leafExtra"], "k");
        // The differently cased "xyz" did not fill the field, which keeps its default of zeros.
        EXPECT_EQ(out[xyz_key], json::parse("[0.0, 0.0, 0.0]"));
    }
}

TEST(JsonRecord, OutputLayouts) {
    auto p = Parent::from_json_text(R"({"Leaves": [], "Note": "n", "Height": [2]})");
    // This write and the next must come before the "input" one, which would clear Note. Height was
    // read as [2] but is written as the bare number 2.0.
    EXPECT_EQ(p->to_json(MODE_MINIMAL),
              R"({"LocationXYZ":[0.0,0.0,0.0],"Leaves":[],"Note":"n","Height":2.0,"Total":0.0})");
    EXPECT_EQ(p->to_json(MODE_RESULT),
              "{\n  \"XYZ\": [\n    0.0,\n    0.0,\n    0.0\n  ],\n  \"Leaves\": [],\n  \"Note\": \"n\",\n"
              "  \"Height\": 2.0,\n  \"Total\": 0.0\n}");
    // "input" clears Note for good, but drops the computed field only for its own write.
    const json input = json::parse(p->to_json(MODE_INPUT));
    EXPECT_FALSE(input.contains("Note"));
    EXPECT_FALSE(input.contains("Total"));
    EXPECT_TRUE(json::parse(p->to_json(MODE_RESULT)).contains("Total"));
    EXPECT_FALSE(p->Note.has_value());
}

TEST(JsonRecord, MapFormKeepsNoneAndFieldNames) {
    auto p = Parent::from_json_text(R"({"Gone": null})");
    const json m = p->to_map();
    EXPECT_TRUE(m.at("Main").is_null());
    EXPECT_TRUE(m.at("Note").is_null());
    EXPECT_TRUE(m.at("Gone").is_null());
    EXPECT_EQ(m.at("Height"), 1.0);
    EXPECT_TRUE(m.contains("XYZ"));
}

TEST(JsonRecord, DeepCopyKeepsSharedRecordsShared) {
    auto p = Parent::from_json_text(R"({"Leaves": [{"Value": 1}, {"Value": 2}], "Zeta": {"a": 1}})");
    // Makes two fields point at one record, the case the copy has to reproduce.
    p->Main = p->Leaves[1];
    auto c = p->deep_copy();
    EXPECT_EQ(c->Main, c->Leaves[1]);       // still one record in the copy
    EXPECT_NE(c->Leaves[1], p->Leaves[1]);  // but not the original's
    c->Leaves[1]->Value = 7;
    EXPECT_EQ(p->Leaves[1]->Value, 2.0);
    EXPECT_EQ(c->Main->Value, 7.0);
    c->extra["Zeta"]["a"] = 2;
    EXPECT_EQ(p->extra["Zeta"]["a"], 1);
}

TEST(JsonRecord, UncheckedConstructionSkipsEveryCheck) {
    // Value breaks gt(0) and Count 13 breaks the after-check, yet both are stored. Defaults and
    // extra keys are still handled, as Kind and More show.
    auto l = Leaf::construct_unchecked(json{{"Value", -1}, {"Count", 13}, {"Data", json::array()}, {"More", 1}});
    EXPECT_EQ(l->Value, -1.0);
    EXPECT_EQ(l->Count, 13);
    EXPECT_EQ(l->Kind, "a");
    EXPECT_EQ(l->extra["More"], 1);
}

TEST(JsonRecord, InvalidTextAndFiles) {
    const char* bad[] = {"", "{", "{\"Value\": NaN}", "{\"Value\": Infinity}", "{\"a\": 1} x", "// c\n{}"};
    for (const char* text : bad) {
        try {
            Parent::from_json_text(text);
            ADD_FAILURE() << text;
        } catch (const ValidationError& e) {
            // Unparsable text yields a single entry.
            ASSERT_EQ(e.entries().size(), 1u) << text;
            EXPECT_EQ(e.entries()[0].kind, "json_invalid") << text;
        }
    }
    // Nesting far past the limit is refused before parsing, never a crash.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(Parent::from_json_text(deep), ValidationError);
    // Depth 500 must still parse, so the limit lies somewhere from 500 up to below 100000.
    EXPECT_NO_THROW(parse_json_text(std::string(500, '[') + std::string(500, ']'), "t"));

    // The process id keeps test runs going on at the same time out of each other's directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("corvane_json_record_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_THROW(Parent::from_json_file(dir / "missing.json"), OSError);
    {
        // The inner block closes the stream, so the content is flushed before it is read back.
        std::ofstream f(dir / "bom.json", std::ios::binary);
        // The first three bytes are a UTF-8 byte order mark, which the reader has to skip.
        f << "\xEF\xBB\xBF{\"Note\": \"\xE2\x84\xA6\"}";
    }
    // This character is the ohm sign, which Unicode normalisation would turn into the Greek omega,
    // so equal bytes also show that text is not normalised.
    EXPECT_EQ(Parent::from_json_file(dir / "bom.json")->Note.value(), "\xE2\x84\xA6");
    std::filesystem::remove_all(dir);
}

TEST(JsonRecord, InvalidTextNamesItsLineAndColumn) {
    // Lines and columns count from 1, and the column is that of the last character read. In "
    // 1e999" the number spans columns 3 to 7, hence 7; in "  1x" the x stands in column 4.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        // A number no double holds is located as a syntax error is.
        {"{\"Value\":\n  1e999}", "Invalid JSON: parse error at line 2, column 7: number overflow parsing '1e999'"},
        {"{\"Data\": [1,\n2,\n -1e400]}",
         "Invalid JSON: parse error at line 3, column 7: number overflow parsing '-1e400'"},
        {"[1e999]", "Invalid JSON: parse error at line 1, column 6: number overflow parsing '1e999'"},
        {"{\"Value\":\n  1x}",
         "Invalid JSON: parse error at line 2, column 4: syntax error while parsing object - invalid literal; "
         "last read: '1x'; expected '}'"},
    };
    for (const auto& k : cases) {
        try {
            Parent::from_json_text(k.text);
            ADD_FAILURE() << k.text;
        } catch (const ValidationError& e) {
            ASSERT_EQ(e.entries().size(), 1u) << k.text;
            EXPECT_EQ(e.entries()[0].kind, "json_invalid") << k.text;
            EXPECT_EQ(e.entries()[0].message, k.message);
        }
    }
}

TEST(JsonRecord, NotANumberIsWrittenAsNull) {
    auto l = Leaf::from_json_text(R"({"Value": 1, "Data": [1, 2]})");
    // Set directly on the record, because the parser refuses NaN and Infinity. JSON has no form
    // for either, so null keeps the output parsable.
    l->Value = std::numeric_limits<double>::quiet_NaN();
    l->Data[1] = std::numeric_limits<double>::infinity();
    const json out = json::parse(l->to_json(MODE_RESULT));
    EXPECT_TRUE(out.at("Value").is_null());
    EXPECT_TRUE(out["Data"][1].is_null());
}
