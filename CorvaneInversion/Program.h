#pragma once
// The program's start-up and batch road.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/records/Dataclasses.h"
#include "CorvaneInversion/CommandLine.h"

namespace Corvane {

inline constexpr const char* CORVANE_VERSION = "2.0.3";

// File names derived from the output base: only the last extension is replaced.
struct OutputPaths {
    std::filesystem::path base;
    std::optional<std::filesystem::path> result;  // none in inter-process mode
    std::filesystem::path log, err, iteration_log;
};
OutputPaths output_paths(const CommandLine& cl);

// The folder of the running executable; holds the default settings file and both libraries.
std::filesystem::path program_folder();

// Writes the result file through a temporary file beside it, renamed over it when complete,
// so a failure while writing never destroys an earlier result. The temporary file has a
// name of its own, is created exclusively (a link in its place is never followed), is on
// disk before the rename and is removed on every failure.
// SIGTERM, SIGINT or SIGHUP while the temporary file exists (where that signal's
// action is the default one) removes it and then ends the program as the
// signal would.
void write_result_file(ModelCollection& models, const std::filesystem::path& path, bool minimal);

// The file road of write_result_file for any text; `before_rename` runs once
// the temporary file is complete and on disk (tests stop there).
void replace_file_contents(const std::filesystem::path& path, const std::string& text,
                           const std::function<void()>& before_rename = {});

// Refuses (ValueError) any output file that is the input survey or the settings file,
// however it is named (links and relative paths included).
void refuse_overwriting_inputs(const OutputPaths& outputs, const std::optional<std::filesystem::path>& input_file,
                               const std::filesystem::path& settings_file);

// The whole program after its name: returns the exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace Corvane
