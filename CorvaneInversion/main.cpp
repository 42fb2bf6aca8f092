// CorvaneInversion: inverts the TEM soundings of a survey file, or serves the front-end.
#include <string>
#include <vector>

#include "CorvaneInversion/Program.h"

int main(int argc, char** argv) {
    return Corvane::run_program(std::vector<std::string>(argv + 1, argv + argc));
}
