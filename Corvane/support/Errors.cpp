/*
 * Puts an exception into words as kind, colon and message, either whole or cut to the bound for
 * log lines.
 */
#include "Corvane/support/Errors.h"

#include "Corvane/support/NumberText.h"

namespace Corvane {

std::string error_description(const std::exception& e) {
    const auto* ce = dynamic_cast<const CorvaneError*>(&e);
    return std::string(ce ? ce->kind() : "Error") + ": " + e.what();
}

std::string logged_error_description(const std::exception& e) {
    return text_excerpt(error_description(e), LOGGED_ERROR_BYTES);
}

}  // namespace Corvane
