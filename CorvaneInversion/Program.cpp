#include "CorvaneInversion/Program.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>

#include "Corvane/DLLPaths.h"
#include "Corvane/ForwardLibrary.h"
#include "Corvane/Functions.h"
#include "Corvane/InterProcess.h"
#include "Corvane/Inversion.h"
#include "Corvane/Logging.h"

namespace fs = std::filesystem;

namespace Corvane {

namespace {

void write_iteration_log_header(const fs::path& path) {
    std::ofstream out(path, std::ios::trunc);
    out << Functions::NormTitleLine() << '\n';
    out.flush();
    if (!out) throw OSError("Could not write the iteration log: '" + path.string() + "'");
}

std::string labelled(std::string label, const std::string& value) {
    label.resize(27, ' ');
    return label + ": " + value;
}

std::string local_date_time() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// One log line per entry of a validation failure, naming the file it came from.
void report_validation(logging::Logger& log, const ValidationError& e, const std::string& file) {
    for (const auto& entry : e.entries()) {
        const std::string where = entry.location();
        log.error(cat("Error reading ", file, ": ", entry.kind, where.empty() ? "" : " at " + where + " ",
                      " with message: ", entry.message));
    }
}

void report_error(logging::Logger& log, const std::exception& e) {
    const auto* ce = dynamic_cast<const CorvaneError*>(&e);
    const std::string description = cat(ce ? ce->kind() : "Error", ": ", e.what());
    log.error("Error in Inversion!\n\n" + std::string(58, '-') + "\n\n" + description);
}

// The batch road: read the survey with the settings as context, invert it
// with its own (merged) settings record and write the result file.
void run_batch(const InversionSettings& settings, logging::Logger& log, const std::string& input_file,
               const fs::path& result_path, bool minimal) {
    const json context = settings.as_context();
    auto models = ModelCollection::from_json_file(input_file, &context);
    models->reserve_forward_slots(*models->Corvane_Settings);
    RunInversion(*models->Corvane_Settings, *models, log);
    write_result_file(*models, result_path, minimal);
}

}  // namespace

OutputPaths output_paths(const CommandLine& cl) {
    OutputPaths p;
    if (cl.interprocess) {
        p.base = "Corvane_IPC";
    } else if (!cl.input_file) {
        throw ValueError("Input file is required unless running in -ipc/--interprocess mode");
    } else if (!cl.output) {
        p.base = *cl.input_file;
        p.result = p.base.parent_path() / (p.base.stem().string() + "_output.json");
    } else {
        p.base = *cl.output;
        p.result = p.base;
    }
    p.log = fs::path(p.base).replace_extension(".log");
    p.err = fs::path(p.base).replace_extension(".err");
    p.iteration_log = p.base.parent_path() / (p.base.stem().string() + "_ite.log");
    return p;
}

fs::path program_folder() { return get_default_base_dir(); }

void write_result_file(ModelCollection& models, const fs::path& path, bool minimal) {
    const fs::path temporary = fs::path(path).concat(".part");
    {
        std::ofstream out(temporary, std::ios::trunc | std::ios::binary);
        if (!out) throw OSError("Cannot open the result file for writing: '" + temporary.string() + "'");
        logging::get_logger("Corvane Inversion")
            .info(cat(minimal ? "Writing minimal output to file: " : "Writing output to file: ", path.string()));
        if (minimal) {
            out << models.to_json(MODE_MINIMAL);
        } else {
            auto wrapper = std::make_shared<InversionResult>();
            wrapper->Inversion_Result = std::shared_ptr<ModelCollection>(&models, [](ModelCollection*) {});
            out << wrapper->to_json(MODE_RESULT);
        }
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temporary);
            throw OSError("Could not write the result file: '" + temporary.string() + "'");
        }
    }
    fs::rename(temporary, path);
}

int run_program(const std::vector<std::string>& args) {
    CommandLine cl;
    try {
        cl = parse_command_line(args);
    } catch (const CommandLineExit& exit) {
        (exit.status == 0 ? std::cout : std::cerr) << exit.text;
        return exit.status;
    }

    auto& root = logging::root_logger();
    auto& log = logging::get_logger("Corvane Inversion");
    OutputPaths paths;
    try {
        paths = output_paths(cl);
        auto log_file = std::make_shared<logging::FileHandler>(paths.log);
        auto err_file = std::make_shared<logging::ErrorFileHandler>(paths.err);
        write_iteration_log_header(paths.iteration_log);
        std::vector<std::shared_ptr<logging::Handler>> handlers = {log_file, err_file};
        if (!cl.noconsole) handlers.push_back(std::make_shared<logging::StreamHandler>());
        auto formatter = std::make_shared<const logging::Formatter>(cl.log_format);
        const int level = logging::level_from_name(cl.log_level);
        for (auto& h : handlers) h->set_formatter(formatter);
        root.set_handlers(handlers);
        root.set_level(level);
        log.set_level(level);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }

    const fs::path settings_path =
        cl.settings_file ? fs::absolute(*cl.settings_file) : program_folder() / "Corvane_settings.json";
    log.info(cat("Corvane TEM inversion program by Orvinta  - Version: ", CORVANE_VERSION));
    log.info(labelled("Run date, time", local_date_time()));
    log.info(labelled("Corvane settings file", settings_path.string()));
    log.info(cl.interprocess ? "Running in inter process communication mode."
                             : labelled("Input file", fs::path(*cl.input_file).make_preferred().string()));

    bool settings_file_read = false;
    try {
        auto settings = InversionSettings::from_json_file(settings_path);
        if (auto error = settings_version_error(*settings, settings_path.string())) {
            log.critical(*error);
            return 1;
        }
        settings_file_read = true;
        const DLLPaths libraries = get_dll_paths();
        Initialize_Forward_lib(libraries.first);
        Initialize_GateIntegration_lib(libraries.second);
        if (cl.interprocess) {
            IPCInversion server(*settings, log, cl.ipc_timeout);
            server.Run();
        } else {
            run_batch(*settings, log, *cl.input_file, *paths.result, cl.minimaloutput);
        }
    } catch (const ConfigurationError&) {
        return 1;  // already logged as the run's critical line
    } catch (const ValidationError& e) {
        report_validation(log, e, settings_file_read ? *cl.input_file : settings_path.string());
        return 1;
    } catch (const std::exception& e) {
        report_error(log, e);
        return 1;
    }
    return 0;
}

}  // namespace Corvane
