#pragma once
// Where the two forward libraries lie: beside the running program.
//
// The program's folder is the folder of the executable the process runs
// (/proc/self/exe), never derived from the command line or the working
// directory, so a program started through a relative path, from another
// working directory or through a symbolic link still finds the libraries
// that were installed beside it. Worker processes resolve the same absolute
// paths.
#include <filesystem>
#include <optional>
#include <utility>

namespace Corvane {

inline constexpr const char* FORWARD_LIBRARY_FILE = "Murvik.dll";
inline constexpr const char* GATE_LIBRARY_FILE = "Pellmor.dll";

// (forward library path, gate-integration library path).
using DLLPaths = std::pair<std::filesystem::path, std::filesystem::path>;

// Absolute folder of the running executable. An OSError when the platform
// cannot tell it.
std::filesystem::path get_default_base_dir();

// base_dir (made absolute against the working directory), or the program's
// folder, joined with "Murvik.dll" and "Pellmor.dll". Nothing checks that the
// files exist.
DLLPaths get_platform_default_paths(const std::optional<std::filesystem::path>& base_dir = std::nullopt);

// The entry point the rest of the engine uses; the same as get_platform_default_paths.
DLLPaths get_dll_paths(const std::optional<std::filesystem::path>& base_dir = std::nullopt);

}  // namespace Corvane
