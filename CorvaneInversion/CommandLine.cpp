/*
 * Parses the program's arguments into a CommandLine, driven by one option table that also produces
 * the usage and help texts. Each argument is sorted into positional or option; an option is
 * matched to a table row, its value is fetched, and the row's function stores it in the result.
 * Help and errors leave by throwing CommandLineExit with a status and the text to show, so a
 * caller gets a result only when the whole line was accepted.
 */
#include "CorvaneInversion/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace Corvane {

namespace {

constexpr const char* PROG = "Corvane CLI";
constexpr const char* DESCRIPTION = "Command line tool for the Corvane inversion code";

struct Option {
    const char* short_name;
    const char* long_name;
    const char* metavar;  // nullptr: a switch without value
    // Null marks the help option, which the parser answers itself before it would call this.
    // Switches are called with an empty string.
    std::function<void(CommandLine&, const std::string&)> apply;
};

// The table is built at the first call and lives until the process ends, so a Match may keep a
// pointer to one of its rows. Row order is also the order in usage, help and the list of ambiguous
// names.
const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {"-h", "--help", nullptr, nullptr},
        {"-nc", "--noconsole", nullptr, [](CommandLine& c, const std::string&) { c.noconsole = true; }},
        {"-l", "--log_level", "LOG_LEVEL", [](CommandLine& c, const std::string& v) { c.log_level = v; }},
        {"-lf", "--log_format", "LOG_FORMAT", [](CommandLine& c, const std::string& v) { c.log_format = v; }},
        {"-o", "--output", "OUTPUT", [](CommandLine& c, const std::string& v) { c.output = v; }},
        {"-mo", "--minimaloutput", nullptr, [](CommandLine& c, const std::string&) { c.minimaloutput = true; }},
        {"-ipc", "--interprocess", nullptr, [](CommandLine& c, const std::string&) { c.interprocess = true; }},
        {"-ipct", "--ipc_timeout", "IPC_TIMEOUT",
         [](CommandLine& c, const std::string& v) {
             char* end = nullptr;
             errno = 0;
             const double x = std::strtod(v.c_str(), &end);
             // strtod accepts an empty text, stops quietly at trailing characters and reads
             // hexadecimal, so each is tested here; ERANGE catches values such as 1e999. The
             // exception becomes a usage error in parse_command_line.
             if (v.empty() || *end != '\0' || errno == ERANGE || v.find_first_of("xX") != std::string::npos)
                 throw std::invalid_argument("argument -ipct/--ipc_timeout: invalid float value: '" + v + "'");
             c.ipc_timeout = x;
         }},
    };
    return table;
}

std::string usage() {
    std::string u = std::string("usage: ") + PROG;
    for (const auto& o : options()) {
        u += std::string(" [") + o.short_name;
        if (o.metavar) u += std::string(" ") + o.metavar;
        u += "]";
    }
    return u + " [input_file] [settings_file]\n";
}

std::string help() {
    std::string h =
        usage() + "\n" + DESCRIPTION + "\n\npositional arguments:\n  input_file\n  settings_file\n\noptions:\n";
    for (const auto& o : options()) {
        std::string names = std::string("  ") + o.short_name;
        if (o.metavar) names += std::string(" ") + o.metavar;
        names += std::string(", ") + o.long_name;
        if (o.metavar) names += std::string(" ") + o.metavar;
        if (o.apply == nullptr) {
            // Pads to column 24, or by two blanks when the names are longer, before the
            // description follows.
            names.resize(std::max<std::size_t>(names.size() + 2, 24), ' ');
            names += "show this help message and exit";
        }
        h += names + "\n";
    }
    return h;
}

[[noreturn]] void fail(const std::string& message) {
    throw CommandLineExit{2, usage() + PROG + ": error: " + message + "\n"};
}

// Decides both whether an argument is positional and whether the next one can serve as an option's
// value. A lone "-" and the empty string are values; "-5" is too, as strtod consumes it whole,
// while "-5x" counts as an option.
bool looks_like_option(const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    // A negative number is a value, not an option (no option looks like one).
    char* end = nullptr;
    std::strtod(arg.c_str(), &end);
    return *end != '\0';
}

struct Match {
    const Option* option;
    std::string used;  // the option string as matched
    std::optional<std::string> explicit_value;
};

// Finds the option an argument names: exact, "name=value", then prefixes.
std::optional<Match> match_option(const std::string& arg) {
    // Exact names must be tried first: "-l" is also a prefix of "-lf", and "-ipc" of "-ipct", so
    // the prefix search would find them ambiguous.
    for (const auto& o : options())
        if (arg == o.short_name || arg == o.long_name) return Match{&o, arg, std::nullopt};
    if (const auto eq = arg.find('='); eq != std::string::npos) {
        const std::string head = arg.substr(0, eq);
        for (const auto& o : options())
            if (head == o.short_name || head == o.long_name) return Match{&o, head, arg.substr(eq + 1)};
    }
    std::vector<Match> found;
    const bool is_long = arg.rfind("--", 0) == 0;
    // Long names may be shortened while they stay unique: "--log_l=DEBUG" gives --log_level the
    // value "DEBUG", but "--log" fits two options.
    if (is_long) {
        const auto eq = arg.find('=');
        const std::string head = arg.substr(0, eq);
        const auto value = eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));
        for (const auto& o : options())
            if (std::string(o.long_name).rfind(head, 0) == 0) found.push_back({&o, o.long_name, value});
    } else {
        // A single-dash argument names a two-character option with its value
        // attached ("-lDEBUG"), or is a prefix of a longer one.
        const std::string two = arg.substr(0, 2);
        // "-lDEBUG" matches "-l" by its first two characters; "-n" is a prefix of "-nc" alone,
        // while "-ip" fits both "-ipc" and "-ipct" and fails below.
        for (const auto& o : options()) {
            if (two == o.short_name)
                found.push_back({&o, o.short_name, arg.substr(2)});
            else if (std::string(o.short_name).rfind(arg, 0) == 0)
                found.push_back({&o, o.short_name, std::nullopt});
        }
    }
    if (found.size() > 1) {
        std::string names;
        for (const auto& m : found) names += (names.empty() ? "" : ", ") + m.used;
        fail("ambiguous option: " + arg.substr(0, arg.find('=')) + " could match " + names);
    }
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::string option_label(const Option& o) { return std::string(o.short_name) + "/" + o.long_name; }

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    std::vector<std::string> positionals;
    std::vector<std::string> unrecognized;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The first "--" is dropped and makes the rest positional, even a second "--".
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (options_done || !looks_like_option(arg)) {
            positionals.push_back(arg);
            continue;
        }
        const auto match = match_option(arg);
        if (!match) {
            // Collected rather than reported at once, so a later -h still shows the help.
            unrecognized.push_back(arg);
            continue;
        }
        const Option& o = *match->option;
        if (o.apply == nullptr) throw CommandLineExit{0, help()};
        if (!o.metavar) {
            if (match->explicit_value)
                fail("argument " + option_label(o) + ": ignored explicit argument '" + *match->explicit_value + "'");
            o.apply(cl, "");
            continue;
        }
        std::string value;
        if (match->explicit_value) {
            // An attached value is taken as it stands, so "-o=-x" works where "-o -x" fails for
            // lack of a value.
            value = *match->explicit_value;
        } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
            // Advancing i keeps the loop from reading the value again as a positional.
            value = args[++i];
        } else {
            fail("argument " + option_label(o) + ": expected one argument");
        }
        try {
            o.apply(cl, value);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
    }
    // Only two positionals have a place; surplus ones are listed after the unknown options,
    // whatever their order on the line.
    for (std::size_t k = 2; k < positionals.size(); ++k) unrecognized.push_back(positionals[k]);
    if (!unrecognized.empty()) {
        std::string list;
        for (const auto& u : unrecognized) list += (list.empty() ? "" : " ") + u;
        fail("unrecognized arguments: " + list);
    }
    if (!positionals.empty()) cl.input_file = positionals[0];
    if (positionals.size() > 1) cl.settings_file = positionals[1];
    return cl;
}

}  // namespace Corvane
