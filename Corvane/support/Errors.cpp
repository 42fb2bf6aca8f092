#include "Corvane/support/Errors.h"

namespace Corvane {

std::string error_description(const std::exception& e) {
    const auto* ce = dynamic_cast<const CorvaneError*>(&e);
    return std::string(ce ? ce->kind() : "Error") + ": " + e.what();
}

}  // namespace Corvane
