/*
 * Turns the text of one JSON-RPC request into the text of its response. Dispatcher::handle parses
 * the text, checks the request's form, finds the method, binds the parameters and runs the
 * operation; a failure at each of these stages has its own error code. A Request carries what the
 * reply depends on: the protocol form, the id and whether the client expects an answer.
 */
#include "Corvane/server/JsonRpc.h"

#include <algorithm>

#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"

namespace Corvane {

namespace jsonrpc {

namespace {

logging::Logger& rpc_logger() { return logging::get_logger("jsonrpc"); }

json error_object(int code, const char* message, const json* data = nullptr) {
    json e = json::object();
    e["code"] = code;
    e["message"] = message;
    if (data) e["data"] = *data;
    return e;
}

// Invalid UTF-8 in a string is replaced instead of throwing. This matters because handle
// serialises the responses outside its try block.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The implicit move of the json member is noexcept; the check sees the
// assertion inside it as a throw.
struct Request {  // NOLINT(bugprone-exception-escape)
    // The defaults are used as they stand for a text that could not be parsed: the reply is then a
    // 2.0 object with a null id.
    bool v2 = true;
    bool notification = false;
    json id;
};

std::string error_response(const Request& r, const json& error) {
    json out = json::object();
    if (r.v2) {
        out["jsonrpc"] = "2.0";
        out["error"] = error;
    } else {
        // A 1.0 response carries both members, the unused one as null; a 2.0 response carries only
        // one of them.
        out["result"] = nullptr;
        out["error"] = error;
    }
    out["id"] = r.id;
    return dump(out);
}

std::string result_response(const Request& r, const json& result) {
    json out = json::object();
    if (r.v2) out["jsonrpc"] = "2.0";
    out["result"] = result;
    if (!r.v2) out["error"] = nullptr;
    out["id"] = r.id;
    return dump(out);
}

// The request's form is checked before anything runs; a 2.0 object may hold
// only its four members, a 1.0 object exactly "method", "params" and "id".
bool valid_request(const json& doc, Request& r) {
    // The presence of "jsonrpc" decides the form, not its value: {"jsonrpc": "1.0"} is an invalid
    // 2.0 request, not a 1.0 one.
    r.v2 = doc.contains("jsonrpc");
    if (r.v2) {
        const json& version = doc["jsonrpc"];
        if (!version.is_string() || version.get_ref<const std::string&>() != "2.0") return false;
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it.key() != "jsonrpc" && it.key() != "method" && it.key() != "params" && it.key() != "id") return false;
        // Only a missing id makes a 2.0 notification. An explicit null id is still answered, with
        // id null.
        if (auto id = doc.find("id"); id != doc.end()) {
            if (!id->is_null() && !id->is_string() && !id->is_number()) return false;
            r.id = *id;
        } else {
            r.notification = true;
        }
        if (auto params = doc.find("params"); params != doc.end() && !params->is_array() && !params->is_object())
            return false;
    } else {
        // Three members with these three names present leave no room for a further one.
        if (doc.size() != 3 || !doc.contains("method") || !doc.contains("params") || !doc.contains("id")) return false;
        if (!doc["params"].is_array()) return false;
        r.id = doc["id"];
        r.notification = r.id.is_null();
    }
    auto method = doc.find("method");
    return method != doc.end() && method->is_string();
}

}  // namespace

json error_data(const std::exception& e) {
    const auto* ce = dynamic_cast<const CorvaneError*>(&e);
    json data = json::object();
    data["type"] = ce ? ce->kind() : "Exception";
    data["args"] = json::array({e.what()});
    data["message"] = e.what();
    return data;
}

std::string error_response_text(int code, const char* message) {
    return error_response(Request{}, error_object(code, message));
}

void Dispatcher::add_method(const std::string& name, Method method) { methods_[name] = std::move(method); }

std::vector<json> Dispatcher::bind_arguments(const std::string& method_name, const Method& method, json* params) {
    const auto& parameters = method.parameters;
    // An empty slot means "not given", which differs from a given JSON null: a null is passed on
    // and does not select the default.
    std::vector<std::optional<json>> given(parameters.size());
    if (params && params->is_array()) {
        // Checked before the loop below, which indexes the slots by the position in the list.
        if (params->size() > parameters.size())
            throw InvalidParams(
                cat(method_name, "() takes ", parameters.size(), " parameters but ", params->size(), " were given"));
        for (std::size_t i = 0; i < params->size(); ++i) given[i] = std::move((*params)[i]);
    } else if (params && params->is_object()) {
        for (auto it = params->begin(); it != params->end(); ++it) {
            auto p = std::find_if(parameters.begin(), parameters.end(),
                                  [&](const Parameter& x) { return x.name == it.key(); });
            if (p == parameters.end())
                throw InvalidParams(cat(method_name, "() got an unexpected parameter '", it.key(), "'"));
            given[static_cast<std::size_t>(p - parameters.begin())] = std::move(it.value());
        }
    }
    std::vector<json> arguments;
    arguments.reserve(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // With parameters a and b (default 5), {"a": 1} gives [1, 5], while {"b": 2} throws for
        // the missing a.
        if (given[i])
            arguments.push_back(std::move(*given[i]));
        else if (parameters[i].default_value)
            arguments.push_back(*parameters[i].default_value);
        else
            throw InvalidParams(cat(method_name, "() is missing the parameter '", parameters[i].name, "'"));
    }
    return arguments;
}

std::optional<std::string> Dispatcher::handle(std::string_view request_text) const {
    Request r;
    json doc;
    try {
        doc = parse_json_text(request_text, "JSON-RPC request");
    } catch (const ValidationError&) {
        return error_response(r, error_object(PARSE_ERROR, "Parse error"));
    } catch (const json::exception&) {
        // A number beyond the range of a double (1e999) fails outside the syntax check.
        return error_response(r, error_object(PARSE_ERROR, "Parse error"));
    }
    if (!doc.is_object() || !valid_request(doc, r)) {
        // A fresh Request, since valid_request may have filled part of r before it refused. The
        // reply therefore has a null id even if the request held one.
        Request invalid;
        invalid.v2 = !doc.is_object() || doc.contains("jsonrpc");
        return error_response(invalid, error_object(INVALID_REQUEST, "Invalid Request"));
    }
    // Notifications run and log like other requests; only their response text is dropped here.
    auto reply = [&](std::string text) -> std::optional<std::string> {
        if (r.notification) return std::nullopt;
        return text;
    };
    const std::string& name = doc["method"].get_ref<const std::string&>();
    auto found = methods_.find(name);
    if (found == methods_.end()) return reply(error_response(r, error_object(METHOD_NOT_FOUND, "Method not found")));
    // Points into doc, whose parameter values bind_arguments moves out; they must not be read from
    // doc afterwards.
    json* params = doc.contains("params") ? &doc["params"] : nullptr;
    json result;
    try {
        // An InvalidParams thrown by the operation itself is answered like one from the binding.
        // Its handler must stay before the one for std::exception, its base class.
        const std::vector<json> arguments = bind_arguments(name, found->second, params);
        result = found->second.operation(arguments);
    } catch (const InvalidParams& e) {
        const json data = error_data(e);
        return reply(error_response(r, error_object(INVALID_PARAMS, "Invalid params", &data)));
    } catch (const std::exception& e) {
        const json data = error_data(e);
        // The client gets the whole error; the log line quotes it only up to a bound.
        rpc_logger().log_with_error(logging::ERROR, "API Exception: " + text_excerpt(dump(data), LOGGED_ERROR_BYTES),
                                    logged_error_description(e));
        return reply(error_response(r, error_object(SERVER_ERROR, "Server error", &data)));
    }
    return reply(result_response(r, result));
}

}  // namespace jsonrpc

}  // namespace Corvane
