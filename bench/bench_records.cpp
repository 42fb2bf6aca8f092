// Reading and writing a survey of 1,000 positions, the records of the
// airborne example repeated along the lines: the batch road's reading (JSON
// text, checks, the settings overlay) and its result writing (clean-up walk
// and JSON text), without the file system.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "Corvane/records/Dataclasses.h"

using namespace Corvane;

namespace {

constexpr int POSITIONS = 1000;

// The example's positions, copied side by side along the lines (each copy
// 1 km further east, with station numbers of its own) until there are
// POSITIONS of them.
std::string survey_text() {
    json doc = parse_json_text(
        read_text_file(std::filesystem::path(CORVANE_EXAMPLES_DIR) / "airborne_three_lines.json"), "bench");
    const json example = doc["Model_position"];
    json positions = json::array();
    for (int i = 0; i < POSITIONS; ++i) {
        const int copy = i / static_cast<int>(example.size());
        json p = example[static_cast<std::size_t>(i) % example.size()];
        p["XYZ"][0] = p["XYZ"][0].get<double>() + 1000.0 * copy;
        p["StaNum"] = p["StaNum"].get<int>() + 1000 * copy;
        positions.push_back(std::move(p));
    }
    doc["Model_position"] = std::move(positions);
    return doc.dump();
}

const json& settings_context() {
    static const json context = InversionSettings::from_json_value(json::object())->as_context();
    return context;
}

void BM_ReadSurvey(benchmark::State& state) {
    const std::string text = survey_text();
    if (ModelCollection::from_json_text(text, &settings_context())->N_Model_position() != POSITIONS)
        state.SkipWithError("the survey does not hold every position");
    for (auto _ : state) {
        auto models = ModelCollection::from_json_text(text, &settings_context());
        benchmark::DoNotOptimize(models);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writing cleans the record tree up in place: every round writes a fresh copy.
void BM_WriteResult(benchmark::State& state) {
    const auto read = ModelCollection::from_json_text(survey_text(), &settings_context());
    read->reserve_forward_slots(*read->Corvane_Settings);
    std::size_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto result = std::make_shared<InversionResult>();
        result->Inversion_Result = read->deep_copy();
        state.ResumeTiming();
        const std::string text = result->to_json(MODE_RESULT);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
}  // namespace

BENCHMARK(BM_ReadSurvey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteResult)->Unit(benchmark::kMillisecond);
