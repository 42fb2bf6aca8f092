#pragma once
// JSON-RPC 2.0 (and 1.0) over request texts: the request and response
// objects, the error objects and the dispatch to a method table. Nothing here
// knows sockets or the inversion.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Corvane/records/JsonRecord.h"
#include "Corvane/support/Errors.h"

namespace Corvane {

// ---------------------------------------------------------------- JSON-RPC

namespace jsonrpc {

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int SERVER_ERROR = -32000;

// A parameter that does not fit the operation (missing, unknown, too many, or
// of the wrong kind): answered with -32602 "Invalid params".
class InvalidParams : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "TypeError"; }
};

struct Parameter {
    std::string name;
    std::optional<json> default_value;  // none: the parameter is required
};

// An operation takes the arguments in the order of its parameter list and
// returns the result value (null for none).
using Operation = std::function<json(const std::vector<json>& arguments)>;

struct Method {
    std::vector<Parameter> parameters;
    Operation operation;
};

// Answers JSON-RPC 2.0 requests (and 1.0 objects, those without "jsonrpc")
// from a method table. A failing operation (the inversion's ConfigurationError
// of a client's collection too) is answered with -32000 and logged at ERROR on
// the logger "jsonrpc" ("API Exception: " and the error data).
class Dispatcher {
public:
    // A name already present is replaced.
    void add_method(const std::string& name, Method method);
    bool has_method(const std::string& name) const { return methods_.count(name) > 0; }

    // The response text, or none for a notification.
    std::optional<std::string> handle(std::string_view request_text) const;

    // The arguments in parameter order from "params" (absent, a list or a map),
    // moved out of it: a large text parameter is not copied.
    static std::vector<json> bind_arguments(const std::string& method_name, const Method& method, json* params);

private:
    std::map<std::string, Method> methods_;
};

// {"type", "args", "message"} of an error, as the error responses carry it.
json error_data(const std::exception& e);

// A 2.0 error response with "id" null, for a request that could not be read.
std::string error_response_text(int code, const char* message);

}  // namespace jsonrpc

}  // namespace Corvane
