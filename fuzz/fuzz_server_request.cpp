// libFuzzer target: the server's request road without a socket. The input is
// the byte stream a client sends; it arrives in receive blocks of a length
// chosen from the input's size (so characters and objects are cut anywhere),
// is decoded as UTF-8, split into request objects and answered by the
// server's own methods. The inversion is a stand-in that hands the collection
// back as given, so a run stays fast; reading the collections and positions,
// the data filters and writing the answers are the real ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Corvane/server/IPCInversion.h"

using namespace Corvane;

namespace {

struct Server {
    std::shared_ptr<InversionSettings> settings = InversionSettings::from_json_text("{}");
    IPCInversion ipc{*settings, logging::get_logger("Corvane Inversion"), 10.0, 0};

    Server() {
        ipc.run_inversion = [](InversionSettings&, ModelCollection& models, logging::Logger&) -> ModelCollection& {
            return models;
        };
        // A cap within reach of the fuzzer's inputs, so refusals are exercised too.
        settings->IPC_MaxRequestBytes = 3000;
    }
};

Server& server() {
    static Server* s = [] {
        logging::root_logger().set_level(logging::CRITICAL + 10);
        return new Server();
    }();
    return *s;
}

// Every answer is one JSON-RPC response object.
void check_reply(const std::string& text) {
    const json reply = json::parse(text);
    if (!reply.is_object() || !reply.contains("id") || !(reply.contains("result") || reply.contains("error")))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server& s = server();
    s.ipc.Running = true;
    s.ipc.Models.reset();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t block = 1 + size % 97;
    RequestStream stream(static_cast<std::size_t>(s.settings->IPC_MaxRequestBytes));
    for (std::size_t at = 0; at < bytes.size(); at += block) {
        try {
            stream.append(bytes.substr(at, block));
        } catch (const UnicodeDecodeError&) {
            break;  // the server closes the connection
        }
        if (!s.ipc.answer_requests(stream, check_reply)) break;
    }
    return 0;
}
