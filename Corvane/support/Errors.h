#pragma once
// The engine's error kinds. Each carries a fixed English message text; callers
// rely only on the kind and the text.
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

namespace Corvane {

class CorvaneError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // Short name of the kind, as shown in logs and in the server's error data.
    virtual const char* kind() const noexcept = 0;
};

// Name is a class name, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define CORVANE_ERROR_KIND(Name)                                     \
    class Name : public CorvaneError {                               \
    public:                                                          \
        using CorvaneError::CorvaneError;                            \
        const char* kind() const noexcept override { return #Name; } \
    };
// NOLINTEND(bugprone-macro-parentheses)

// Invalid values, missing data, failed checks.
CORVANE_ERROR_KIND(ValueError)
// A routine missing from a library, a field read that has no value.
CORVANE_ERROR_KIND(AttributeError)
// An index outside its range.
CORVANE_ERROR_KIND(IndexError)
// An argument of the wrong size or kind.
CORVANE_ERROR_KIND(TypeError)
// A failure of the machinery itself: the worker pool's start-up, time-outs, failed items.
CORVANE_ERROR_KIND(RuntimeError)
// The inversion's fatal configuration error: a coordinate system that is not
// UTM where distances between positions are needed. The program ends with
// status 1; the server answers the request with it.
CORVANE_ERROR_KIND(ConfigurationError)

#undef CORVANE_ERROR_KIND

// "ValueError: text" for the engine's own kinds, "Error: text" for any other
// exception: the description written after a logged error and sent in the
// server's error data.
std::string error_description(const std::exception& e);

// Longest error text a log line quotes where the full text goes elsewhere (to
// the client in the server's reply): a failure of a large request, one line per
// field error, would otherwise be repeated whole in every line that logs it.
inline constexpr std::size_t LOGGED_ERROR_BYTES = 2000;
// error_description cut to LOGGED_ERROR_BYTES.
std::string logged_error_description(const std::exception& e);

}  // namespace Corvane
