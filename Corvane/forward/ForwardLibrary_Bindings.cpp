// The bindings of the two libraries: each loaded by path and its routine
// bound by name, once per process, or a test's stand-in routine in its place.
#include "Corvane/forward/ForwardLibrary.h"

#include <dlfcn.h>

#include "Corvane/forward/DLLPaths.h"
#include "Corvane/forward/engine_support.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

namespace {

using engine::forward_log;

// Address standing for "a routine that comes from no library".
char stand_in_library;

}  // namespace

template <class Routine>
void LibraryBinding<Routine>::bind(const std::filesystem::path& path) {
    const std::string where = path.string();
    try {
        // Always by full path: a bare file name would make the loader search
        // the system's library folders.
        const std::string full = std::filesystem::absolute(path).string();
        library_ = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library_) {
            const char* reason = dlerror();
            throw OSError(reason ? std::string(reason) : cat("cannot load ", where));
        }
        void* symbol = dlsym(library_, names_.symbol);
        if (!symbol) symbol = dlsym(library_, names_.fallback);
        if (!symbol) {
            forward_log().error(cat("Error linking to ", names_.library, ": ", where, ", neither ", names_.symbol,
                                    " or ", names_.fallback, " symbols where present"));
            throw AttributeError(
                cat("Symbols ", names_.symbol, " or ", names_.fallback, " where not present in ", where));
        }
        // The exported routine has exactly the declared C prototype.
        routine_ = reinterpret_cast<Routine>(symbol);
    } catch (const std::exception& e) {
        forward_log().error(cat("Error linking to ", names_.library, ": ", where, ", ", e.what()));
        library_ = nullptr;
        throw;
    }
}

template <class Routine>
void LibraryBinding<Routine>::use_routine(Routine routine) {
    library_ = &stand_in_library;
    routine_ = routine;
}

template class LibraryBinding<ZELQOPROG_Function>;
template class LibraryBinding<GATEINT_Fn>;

ForwardLibraryBinding& Forward_Library() {
    static ForwardLibraryBinding binding({"forward library", "ZELQOPROG", "zelqoprog_"});
    return binding;
}

GateLibraryBinding& Gate_Library() {
    static GateLibraryBinding binding({"Gate-integration library", "GATEINT", "gateint_"});
    return binding;
}

void Initialize_Forward_lib(const std::optional<std::filesystem::path>& forward_lib_path) {
    Forward_Library().bind(forward_lib_path ? *forward_lib_path : get_dll_paths().first);
}

void Initialize_GateIntegration_lib(const std::optional<std::filesystem::path>& gate_lib_path) {
    Gate_Library().bind(gate_lib_path ? *gate_lib_path : get_dll_paths().second);
}

}  // namespace Corvane
