#pragma once
// The program's command line: "Corvane CLI", with argparse-style options
// (values after a blank or "=", unambiguous prefixes of long options).
#include <optional>
#include <string>
#include <vector>

namespace Corvane {

struct CommandLine {
    std::optional<std::string> input_file;
    std::optional<std::string> settings_file;
    bool noconsole = false;
    std::string log_level = "INFO";
    std::string log_format = "%(message)s";
    std::optional<std::string> output;
    bool minimaloutput = false;
    bool interprocess = false;
    double ipc_timeout = 10;
};

// What parsing asks of the program when it does not run: print `text` on
// standard output and exit 0 (help), or on standard error and exit 2.
struct CommandLineExit {
    int status;
    std::string text;
};

// Parses the arguments after the program name; a CommandLineExit is the
// parser's own end of the program.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace Corvane
