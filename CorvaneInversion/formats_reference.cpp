// Writes the user's reference of the file formats, docs/formats.md, from its
// template (docs/formats.md.in) and the records' field tables, or checks that
// a written file is what it would write.
//   corvane_formats_reference <template> <output file>
//   corvane_formats_reference --check <template> <committed file>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Corvane/records/JsonRecord.h"
#include "CorvaneInversion/FormatsReference.h"

namespace {

// The first line where the two texts differ, counted from 1; 0 when equal.
std::size_t first_difference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (std::size_t n = 1;; ++n) {
        const bool ga = static_cast<bool>(std::getline(sa, la)), gb = static_cast<bool>(std::getline(sb, lb));
        if (!ga && !gb) return a == b ? 0 : n;
        if (ga != gb || la != lb) return n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool check = argc == 4 && std::string(argv[1]) == "--check";
    if (argc != 3 && !check) {
        std::cerr << "Usage: corvane_formats_reference [--check] <template> <file>\n";
        return 2;
    }
    const char* template_path = argv[check ? 2 : 1];
    const char* file_path = argv[check ? 3 : 2];
    try {
        const std::string text = Corvane::formats::compose_reference(Corvane::read_text_file(template_path),
                                                                     Corvane::formats::field_notes());
        if (check) {
            const std::string committed = Corvane::read_text_file(file_path);
            if (const std::size_t line = first_difference(text, committed)) {
                std::cerr << file_path << " is not what the generator writes (first difference at line " << line
                          << "); regenerate with: make formats\n";
                return 1;
            }
            return 0;
        }
        std::ofstream out(file_path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            std::cerr << "Could not write " << file_path << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
