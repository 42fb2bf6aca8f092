// CorvaneInversion: inverts the TEM soundings of a survey file, or serves the front-end.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/parallel/ForwardLibrary_Parallel.h"
#include "CorvaneInversion/Program.h"

namespace {

// The parallel forward engine starts its workers as copies of this program with
// Corvane::WORKER_SWITCH as their first argument. A worker sets up no log
// handlers, reads no settings file and parses no command line: it only serves
// its work channel, binding both libraries itself.
//
// The worker's exit status when the program was started as a worker, none otherwise.
// This is checked before anything else, so a worker never touches the batch road's files.
std::optional<int> run_as_worker(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], Corvane::WORKER_SWITCH) != 0) return std::nullopt;
    return Corvane::run_worker_process(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto worker_status = run_as_worker(argc, argv)) return *worker_status;
    return Corvane::run_program(std::vector<std::string>(argv + 1, argv + argc));
}
