// Writes the default settings file: every field of the settings record at its
// default, with the current Version. The build runs it to place
// Corvane_settings.json beside the program, the file the program reads when
// the command line names no settings file.
//   corvane_default_settings <output file>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "Corvane/records/Dataclasses.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "Usage: corvane_default_settings <output file>\n";
        return 2;
    }
    const std::string text =
        Corvane::InversionSettings::from_json_value(Corvane::json::object())->to_json(Corvane::MODE_INPUT);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text << '\n';
    out.close();
    if (!out) {
        std::cerr << "Could not write " << argv[1] << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}
