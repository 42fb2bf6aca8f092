#include "Corvane/forward/DLLPaths.h"

#include <system_error>

#include "Corvane/records/JsonRecord.h"

namespace Corvane {

std::filesystem::path get_default_base_dir() {
    std::error_code ec;
    // The kernel's link names the executable itself, whatever path, link or
    // working directory the process was started with.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.is_absolute()) {
        throw OSError("Cannot locate the program's folder from /proc/self/exe: " +
                      (ec ? ec.message() : std::string("no absolute path")));
    }
    return exe.parent_path();
}

DLLPaths get_platform_default_paths(const std::optional<std::filesystem::path>& base_dir) {
    const std::filesystem::path base = base_dir ? std::filesystem::absolute(*base_dir) : get_default_base_dir();
    return {base / FORWARD_LIBRARY_FILE, base / GATE_LIBRARY_FILE};
}

DLLPaths get_dll_paths(const std::optional<std::filesystem::path>& base_dir) {
    return get_platform_default_paths(base_dir);
}

}  // namespace Corvane
