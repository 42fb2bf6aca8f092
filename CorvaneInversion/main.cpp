// CorvaneInversion: inverts the TEM soundings of a survey file, or serves the front-end.
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneInversion/Program.h"

namespace {

// The parallel forward engine starts its workers as copies of this program with this
// switch as their first argument. A worker sets up no log handlers, reads no settings
// file and parses no command line: it only serves its work channel.
constexpr const char* WORKER_SWITCH = "--corvane-worker";

// The worker's exit status when the program was started as a worker, none otherwise.
// This is checked before anything else, so a worker never touches the batch road's files.
std::optional<int> run_as_worker(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], WORKER_SWITCH) != 0) return std::nullopt;
    // The worker loop plugs in here; until it exists a worker start is refused.
    std::cerr << "Worker mode is not available in this build\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto worker_status = run_as_worker(argc, argv)) return *worker_status;
    return Corvane::run_program(std::vector<std::string>(argv + 1, argv + argc));
}
