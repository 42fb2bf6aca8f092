/*
 * Runs the command-line parser on argument lists written as one string and checks the values it
 * returns, the text and status it exits with, and the file names output_paths derives from the
 * result. words() splits such a string, and parse_error() reduces a failed parse to its error line
 * for the table of errors. The parser ends early by throwing CommandLineExit, for help as well as
 * for errors, so the status tells the two apart.
 */
#include <gtest/gtest.h>

#include "CorvaneInversion/CommandLine.h"
#include "CorvaneInversion/Program.h"

using namespace Corvane;

namespace {
// Splits at spaces alone and drops empty words. There is no quoting, so an argument that is empty
// or contains a space cannot be written this way.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string w;
    for (char c : line) {
        if (c == ' ') {
            if (!w.empty()) out.push_back(w), w.clear();
        } else {
            w += c;
        }
    }
    // The last word has no space after it to push it inside the loop.
    if (!w.empty()) out.push_back(w);
    return out;
}

// The parser's error line for an argument list, or "" when it parses.
std::string parse_error(const std::string& line) {
    try {
        parse_command_line(words(line));
        return "";
    } catch (const CommandLineExit& e) {
        EXPECT_EQ(e.status, 2) << line;
        // Drops the first line of the text. If there were no newline, npos + 1 would wrap to 0 and
        // the whole text would be kept.
        return e.text.substr(e.text.find('\n') + 1);
    }
}
}  // namespace

TEST(CommandLine, OptionsValuesAndPrefixes) {
    // "-lf=..." has to be read as the option -lf with a value, not as -l with "f=..." attached;
    // log_level staying DEBUG shows this.
    const CommandLine a =
        parse_command_line(words("in.json set.json -nc -l DEBUG -lf=%(levelname)s -o out/r.json -mo"));
    EXPECT_EQ(a.input_file.value(), "in.json");
    EXPECT_EQ(a.settings_file.value(), "set.json");
    EXPECT_TRUE(a.noconsole);
    EXPECT_EQ(a.log_level, "DEBUG");
    EXPECT_EQ(a.log_format, "%(levelname)s");
    EXPECT_EQ(a.output.value(), "out/r.json");
    EXPECT_TRUE(a.minimaloutput);
    EXPECT_FALSE(a.interprocess);
    EXPECT_EQ(a.ipc_timeout, 10);

    // "--log_l" is just long enough to tell --log_level from --log_format. The level is given
    // twice, and the later ERROR replaces WARNING.
    const CommandLine b = parse_command_line(words("--interp --ipc_t=2.5 --log_l WARNING --outp x -lERROR"));
    EXPECT_TRUE(b.interprocess);
    EXPECT_EQ(b.ipc_timeout, 2.5);
    EXPECT_EQ(b.log_level, "ERROR");  // a value attached to a two-character option
    EXPECT_EQ(b.output.value(), "x");
    EXPECT_FALSE(b.input_file);

    const CommandLine defaults = parse_command_line({});
    EXPECT_EQ(defaults.log_level, "INFO");
    EXPECT_EQ(defaults.log_format, "%(message)s");
}

TEST(CommandLine, ErrorsEndWithStatusTwo) {
    const struct {
        // In "a b c" the two file arguments take a and b, which leaves c over. In "-o -nc" the
        // second word is itself an option, so -o is left without a value.
        const char* line;
        const char* error;
    } cases[] = {
        {"--log x", "Corvane CLI: error: ambiguous option: --log could match --log_level, --log_format\n"},
        {"-ip", "Corvane CLI: error: ambiguous option: -ip could match -ipc, -ipct\n"},
        {"--bogus in.json", "Corvane CLI: error: unrecognized arguments: --bogus\n"},
        {"a b c", "Corvane CLI: error: unrecognized arguments: c\n"},
        {"-l", "Corvane CLI: error: argument -l/--log_level: expected one argument\n"},
        {"-o -nc", "Corvane CLI: error: argument -o/--output: expected one argument\n"},
        {"-ipct ten", "Corvane CLI: error: argument -ipct/--ipc_timeout: invalid float value: 'ten'\n"},
        {"--noconsole=1", "Corvane CLI: error: argument -nc/--noconsole: ignored explicit argument '1'\n"},
        {"-ipct -3 in.json", ""},  // a negative number is a value
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.line), c.error) << c.line;
    try {
        parse_command_line({"-x"});
        FAIL();
    } catch (const CommandLineExit& e) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(e.text.rfind("usage: Corvane CLI [-h] [-nc] [-l LOG_LEVEL]", 0), 0u);
    }
    try {
        parse_command_line({"--he"});
        FAIL();
    } catch (const CommandLineExit& e) {
        // Help arrives through the same exception as an error, but with status 0.
        EXPECT_EQ(e.status, 0);
        EXPECT_NE(e.text.find("Command line tool for the Corvane inversion code"), std::string::npos);
    }
}

TEST(CommandLine, OutputNamesReplaceOnlyTheLastExtension) {
    // Without -o the result is the input's stem plus "_output.json"; with -o it is the given name
    // unchanged, and the logs take their stem from it. With -ipc the log names are fixed even when
    // -o is present, and there is no result file.
    const struct {
        const char* line;
        const char* log;
        const char* iteration_log;
        const char* result;
    } cases[] = {
        {"data/site.a.json", "data/site.a.log", "data/site.a_ite.log", "data/site.a_output.json"},
        {"in.json -o out/run7.json", "out/run7.log", "out/run7_ite.log", "out/run7.json"},
        {"in.json -o out/run7", "out/run7.log", "out/run7_ite.log", "out/run7"},
        {"data/survey", "data/survey.log", "data/survey_ite.log", "data/survey_output.json"},
        {"in.json -o x.json -ipc", "Corvane_IPC.log", "Corvane_IPC_ite.log", ""},
    };
    for (const auto& c : cases) {
        const OutputPaths p = output_paths(parse_command_line(words(c.line)));
        EXPECT_EQ(p.log.string(), c.log) << c.line;
        EXPECT_EQ(p.iteration_log.string(), c.iteration_log) << c.line;
        EXPECT_EQ(p.result ? p.result->string() : "", c.result) << c.line;
    }
    // The empty list parses without error; output_paths refuses it, as there is neither an input
    // nor an output name to build on.
    EXPECT_THROW(output_paths(parse_command_line({})), ValueError);
}
