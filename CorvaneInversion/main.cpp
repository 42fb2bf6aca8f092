// CorvaneInversion: reads a settings file and a survey, checks both and reports.
#include <filesystem>
#include <iostream>

#include "Corvane/Dataclasses.h"

namespace fs = std::filesystem;
using namespace Corvane;

namespace {
fs::path program_folder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "Input file is required unless running in -ipc/--interprocess mode\n";
        return 1;
    }
    auto& log = logging::get_logger("Corvane Inversion");
    logging::root_logger().set_level(logging::INFO);
    logging::root_logger().add_handler(std::make_shared<logging::StreamHandler>());

    const fs::path input = fs::absolute(argv[1]);
    const fs::path settings_path = argc > 2 ? fs::absolute(argv[2]) : program_folder() / "Corvane_settings.json";
    try {
        auto settings = InversionSettings::from_json_file(settings_path);
        if (auto error = settings_version_error(*settings, settings_path.string())) {
            log.critical(*error);
            return 1;
        }
        const json context = settings->as_context();
        auto models = ModelCollection::from_json_file(input, &context);
        models->initialzie_dBdtFwr(models->Corvane_Settings->IteMax + 2);
        log.info_cat("Read ", models->N_Model_position(), " model positions with ", models->N_Layer,
                     " layers from ", input.string());
    } catch (const ValidationError& e) {
        for (const auto& entry : e.entries()) log.error(entry.line());
    } catch (const std::exception& e) {
        log.error(cat("Error in Inversion!\n", e.what()));
    }
    return 0;
}
