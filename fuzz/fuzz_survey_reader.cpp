// Fuzzes the reading of a survey and of a settings file, as the batch road
// reads them, and what follows a reading before the first forward response:
// the layer checks, the forward-response slots, the data, model and prior
// vectors, the data covariance and both output forms.
//
// Each input is read both as a settings file and as a survey (with the
// default settings as reading context). The engine's own error kinds are a
// clear refusal of bad input; any other exception escapes and is a finding,
// as is every sanitizer report.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "Corvane/records/Dataclasses.h"
#include "Corvane/support/Logging.h"

using namespace Corvane;

namespace {

template <class Step>
void refused_or_done(Step&& step) {
    try {
        step();
    } catch (const CorvaneError&) {
    }
}

void read_as_settings(std::string_view text) {
    refused_or_done([&] {
        auto settings = InversionSettings::from_json_text(text);
        settings_version_error(*settings, "fuzz.json");
        (void)settings->to_json(MODE_RESULT);
    });
}

void read_as_survey(std::string_view text) {
    static const json context = InversionSettings().as_context();
    std::shared_ptr<ModelCollection> models;
    refused_or_done([&] { models = ModelCollection::from_json_text(text, &context); });
    if (!models) return;
    const InversionSettings& settings = *models->Corvane_Settings;
    // Each step is one the inversion takes in this order; a refusal of one
    // ends the run there, so the later steps only see what passed.
    refused_or_done([&] {
        models->validate_layers();
        models->reserve_forward_slots(settings);
        models->CopyStartModelToPriorModel();
        (void)models->GetModelParameterVector(0);
        (void)models->GetModelParameterVector(-1);
        (void)models->GetPriorConstraintsVector();
        (void)models->MakeCd_dObs(settings.LogData);
    });
    refused_or_done([&] { (void)models->to_json(MODE_MINIMAL); });
    refused_or_done([&] {
        auto wrapper = std::make_shared<InversionResult>();
        wrapper->Inversion_Result = models;
        (void)wrapper->to_json(MODE_RESULT);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader logs its refusals; nothing needs to reach the console.
    logging::root_logger().set_handlers({});
    logging::root_logger().set_level(logging::CRITICAL + 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_as_settings(text);
    read_as_survey(text);
    return 0;
}
