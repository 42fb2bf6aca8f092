// The per-process library binding of a worker: Murvik and Pellmor loaded
// from the program's folder once and handed out on every later request.
#include "Corvane/parallel/ThreadSafeDLLManager.h"

#include <dlfcn.h>

#include "Corvane/forward/DLLPaths.h"
#include "Corvane/forward/engine_support.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using engine::forward_log;

}  // namespace

namespace {

// The bindings of one thread; the engine starts no threads, so in a worker
// this is the process's one pair of bindings.
struct ThreadBindings {
    std::optional<std::pair<void*, ZELQOPROG_Function>> forward_lib;
    std::optional<std::pair<void*, GATEINT_Fn>> gate_lib;
};
thread_local ThreadBindings _thread_local;

template <class Routine>
std::pair<void*, Routine> load_and_bind(const std::filesystem::path& path, const char* symbol, const char* fallback) {
    const std::string where = path.string();
    void* library = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        throw OSError(reason ? std::string(reason) : cat("cannot load ", where));
    }
    void* routine = dlsym(library, symbol);
    if (!routine) routine = dlsym(library, fallback);
    if (!routine) throw AttributeError(cat("Neither ", symbol, " nor ", fallback, " found in ", where));
    // The export has exactly the declared C prototype.
    return {library, reinterpret_cast<Routine>(routine)};
}

}  // namespace

ThreadSafeDLLManager::ThreadSafeDLLManager() {
    auto [forward, gate] = get_dll_paths();
    forward_dll_path = std::move(forward);
    gate_dll_path = std::move(gate);
}

std::pair<void*, ZELQOPROG_Function> ThreadSafeDLLManager::get_forward_dll() {
    if (!_thread_local.forward_lib) _thread_local.forward_lib = _initialize_forward_dll();
    return *_thread_local.forward_lib;
}

std::pair<void*, GATEINT_Fn> ThreadSafeDLLManager::get_gate_dll() {
    if (!_thread_local.gate_lib) _thread_local.gate_lib = _initialize_gate_dll();
    return *_thread_local.gate_lib;
}

std::pair<void*, ZELQOPROG_Function> ThreadSafeDLLManager::_initialize_forward_dll() {
    try {
        return load_and_bind<ZELQOPROG_Function>(forward_dll_path, "ZELQOPROG", "zelqoprog_");
    } catch (const std::exception&) {
        logging::rethrow_logged(forward_log(), logging::ERROR, "Error initializing forward DLL in thread: ");
    }
}

std::pair<void*, GATEINT_Fn> ThreadSafeDLLManager::_initialize_gate_dll() {
    try {
        return load_and_bind<GATEINT_Fn>(gate_dll_path, "GATEINT", "gateint_");
    } catch (const std::exception&) {
        logging::rethrow_logged(forward_log(), logging::ERROR, "Error initializing gate DLL in thread: ");
    }
}

}  // namespace Corvane
