#pragma once
// A worker's library binding: Murvik and Pellmor loaded from the program's
// folder once per process.
#include <filesystem>
#include <utility>

#include "Corvane/forward/ForwardLibrary.h"

namespace Corvane {

// Binds Murvik and Pellmor from the program's folder, once per thread (in a
// worker: once per process), and hands the same binding out on every later
// request. Making a manager loads nothing.
class ThreadSafeDLLManager {
public:
    ThreadSafeDLLManager();

    std::filesystem::path forward_dll_path;
    std::filesystem::path gate_dll_path;

    // (library handle, routine). A failure is logged on "ForwardLibrary"
    // ("Error initializing forward DLL in thread: ...") and raised; nothing is
    // stored, so the next request loads again.
    std::pair<void*, ZELQOPROG_Function> get_forward_dll();
    std::pair<void*, GATEINT_Fn> get_gate_dll();

private:
    std::pair<void*, ZELQOPROG_Function> _initialize_forward_dll();
    std::pair<void*, GATEINT_Fn> _initialize_gate_dll();
};

}  // namespace Corvane
