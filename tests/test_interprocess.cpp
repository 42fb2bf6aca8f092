// The local JSON-RPC server: taking objects out of the received text, UTF-8
// across receive blocks, the dispatcher's answers, the inversion requests, and
// real socket sessions with a server running in a forked child process.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/server/IPCInversion.h"
#include "Corvane/inversion/Inversion.h"
#include "root_log_capture.h"

using namespace Corvane;
namespace fs = std::filesystem;

namespace {

const fs::path EXAMPLES = CORVANE_EXAMPLES_DIR;

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bundled survey line, cut to one iteration without DOI so an inversion is quick.
json example_survey() {
    json doc = json::parse(read_file(EXAMPLES / "survey_line100101.json"));
    doc["Corvane_Settings"]["IteMax"] = 1;
    doc["Corvane_Settings"]["DOIcalc"] = false;
    return doc;
}

std::string example_position(int index) { return example_survey()["Model_position"][index].dump(); }

// The server's settings record: the survey's own settings (its waveform
// handling suits its data) with one iteration and no DOI.
std::shared_ptr<InversionSettings> server_settings() {
    return InversionSettings::from_json_value(example_survey()["Corvane_Settings"]);
}

bool contains_line(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// ---------------------------------------------------------------- taking objects

TEST(GetValidJSONObject, CasesOfTheScan) {
    struct Case {
        const char* text;
        bool found;
        const char* result;
    };
    const Case cases[] = {
        {R"({"a":1})", true, R"({"a":1})"},
        {R"(  ,{"a":{"b":2}} {"c":3})", true, R"({"a":{"b":2}})"},
        {R"({"a":1)", false, R"({"a":1)"},
        {R"(junk {"a")", false, R"(junk {"a")"},
        {R"(x} {"a":1})", false, ""},            // a "}" before any "{": no new scan
        {R"({"s":"{"})", true, R"({"s":"{"})"},  // braces in strings do not count
        {R"({"s":"}"} tail)", true, R"({"s":"}"})"},
        {R"({"s":"\"}{"} x)", true, R"({"s":"\"}{"})"},  // an escaped quote does not end the string
        {R"({"s":"\\"} x)", true, R"({"s":"\\"})"},      // an escaped backslash does not escape the quote
        {R"({"s":"{\u0022"})", true, R"({"s":"{\u0022"})"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [found, text] = GetValidJSONObject(c.text);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(text, c.result);
    }
}

class ServerObject : public RootLogCapture {
protected:
    std::shared_ptr<InversionSettings> settings = server_settings();
    logging::Logger& log = logging::get_logger("IPC test");
    IPCInversion server{*settings, log, 10.0, 0};

    // One receive block appended to the buffer, as the serving loop does.
    std::string receive(const std::string& block) { return server.ExtractJSON(server.json_str + block); }
};

TEST_F(ServerObject, ExtractJSONAcrossBlocksAndBuffers) {
    // A request in three blocks is taken once its closing brace has arrived.
    EXPECT_EQ(receive(R"({"method":)"), "");
    EXPECT_EQ(receive(R"( "Status", "params": {)"), "");
    EXPECT_EQ(receive(R"(}})"), R"({"method": "Status", "params": {}})");
    EXPECT_EQ(server.json_str, "");

    // Two objects in one block: the first is taken, the second stays.
    EXPECT_EQ(receive(R"({"a":1}{"b":2})"), R"({"a":1})");
    EXPECT_EQ(server.json_str, R"({"b":2})");
    EXPECT_EQ(receive(""), R"({"b":2})");

    // Leading junk and a stray "}" go with everything before them.
    server.json_str.clear();
    EXPECT_EQ(receive(R"( ,] x } ,{"c")"), "");
    EXPECT_EQ(server.json_str, R"( ,{"c")");
    EXPECT_EQ(receive(R"(:3})"), R"({"c":3})");

    // An unmatched "{" in a string does not keep the object open.
    server.json_str.clear();
    EXPECT_EQ(receive(R"({"s":"{"})"), R"({"s":"{"})");
    EXPECT_EQ(server.json_str, "");

    // A batch array: its members are taken one by one; the "]" goes as leading text.
    server.json_str.clear();
    EXPECT_EQ(receive(R"([{"id":1},{"id":2}])"), R"({"id":1})");
    EXPECT_EQ(receive(""), R"({"id":2})");
    EXPECT_EQ(receive(""), "");
}

// Every complete object of the received text comes out, in order, however
// the text is cut into blocks; only the unfinished object is held.
TEST(RequestStream, ObjectsInOrderWhateverTheBlocks) {
    const std::string text = R"( [{"id":1,"s":"}{"},{"id":2}] , } junk {"id":"{x"}{"id":"caf)"
                             "\xC3\xA9"
                             R"("}{"id":)";
    const std::vector<std::string> expected = {R"({"id":1,"s":"}{"})", R"({"id":2})", R"({"id":"{x"})",
                                               "{\"id\":\"caf\xC3\xA9\"}"};
    for (std::size_t block = 1; block <= text.size(); block += 3) {
        SCOPED_TRACE(block);
        RequestStream stream(1000);
        std::vector<std::string> got;
        for (std::size_t at = 0; at < text.size(); at += block) {
            stream.append(std::string_view(text).substr(at, block));
            while (auto object = stream.next()) got.push_back(*object);
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(stream.held(), std::string(R"({"id":)").size());
        EXPECT_TRUE(stream.unfinished_since());
    }
    // A large object leaves with the buffer; what follows it in the same block stays.
    const std::string large = R"({"id":")" + std::string(LARGE_REQUEST_BUFFER_BYTES + 10, 'x') + R"("})";
    RequestStream stream(2 * large.size());
    stream.append(" " + large + R"( {"id":2}{"id")");
    EXPECT_EQ(stream.next(), large);
    EXPECT_EQ(stream.next(), R"({"id":2})");
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(stream.held(), 5u);
    // Text outside objects is not held, and holding nothing sets no time.
    RequestStream blanks(10);
    blanks.append(std::string(50, ' ') + "] , ");
    EXPECT_EQ(blanks.next(), std::nullopt);
    EXPECT_EQ(blanks.held(), 0u);
    EXPECT_FALSE(blanks.unfinished_since());
}

// The cap counts the object from its "{": an object of exactly the cap
// passes, one byte more fails, finished or not, without holding more.
TEST(RequestStream, RequestsLongerThanTheCapAreRefused) {
    const std::string object = R"({"id":")" + std::string(20, 'x') + R"("})";  // 29 bytes
    struct Case {
        std::size_t cap;
        std::string text;
        bool refused;
    };
    const Case cases[] = {
        {object.size(), "   " + object, false},
        {object.size() - 1, object, true},
        {object.size() - 1, object.substr(0, object.size() - 1) + "x", true},  // unfinished
        {object.size() - 1, object.substr(0, object.size() - 1), false},       // unfinished, at the cap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " cap " + std::to_string(c.cap));
        RequestStream stream(c.cap);
        stream.append(c.text);
        if (c.refused)
            EXPECT_THROW(stream.next(), RequestTooLarge);
        else
            EXPECT_NO_THROW(stream.next());
    }
}

// ---------------------------------------------------------------- UTF-8

TEST(Utf8StreamDecoder, AMultiByteCharacterCutAnywhereIsKept) {
    // 2-, 3- and 4-byte characters: é, €, 𝄞.
    const std::string text = "a\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E z";
    for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
            Utf8StreamDecoder d;
            std::string out = d.decode(text.substr(0, cut1));
            EXPECT_LE(d.pending().size(), 3u);
            out += d.decode(text.substr(cut1, cut2 - cut1));
            out += d.decode(text.substr(cut2));
            EXPECT_EQ(out, text) << cut1 << " " << cut2;
            EXPECT_EQ(d.pending(), "");
        }
    }
}

TEST(Utf8StreamDecoder, InvalidSequencesFailAndChangeNothing) {
    const char* invalid[] = {
        "\x80",              // continuation byte without a lead
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\x80",      // overlong 3-byte form
        "\xED\xA0\x80",      // UTF-16 surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF5",              // never a lead byte
        "\xC3\x41",          // lead byte followed by ASCII
    };
    for (const char* bytes : invalid) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bytes)));
        Utf8StreamDecoder d;
        EXPECT_EQ(d.decode("ok\xE2\x82"), "ok");
        EXPECT_THROW(d.decode(std::string("\xAC") + bytes), UnicodeDecodeError);
        EXPECT_EQ(d.pending(), "\xE2\x82");  // the earlier state is kept
    }
    // An invalid prefix fails at once, without waiting for more bytes.
    Utf8StreamDecoder d;
    EXPECT_THROW(d.decode("\xED\xA0"), UnicodeDecodeError);
}

// ---------------------------------------------------------------- dispatcher

// The answer to one request text as JSON (null for no answer).
json answer(const jsonrpc::Dispatcher& d, const std::string& request) {
    auto text = d.handle(request);
    return text ? json::parse(*text) : json(nullptr);
}

class Dispatcher : public RootLogCapture {
protected:
    jsonrpc::Dispatcher d;
    int calls = 0;
    void SetUp() override {
        RootLogCapture::SetUp();
        d.add_method("Echo", {{{"a", std::nullopt}, {"b", json("B")}}, [this](const std::vector<json>& a) {
                                  ++calls;
                                  return json::array({a[0], a[1]});
                              }});
        d.add_method("Fail", {{}, [](const std::vector<json>&) -> json { throw ValueError("it broke"); }});
        d.add_method("Configure", {{}, [](const std::vector<json>&) -> json { throw ConfigurationError("EPSG"); }});
    }
};

TEST_F(Dispatcher, ResultsWithPositionalNamedAndDefaultParameters) {
    struct Case {
        const char* request;
        const char* response;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"Echo","params":[1,2],"id":7})", R"({"jsonrpc":"2.0","result":[1,2],"id":7})"},
        {R"({"jsonrpc":"2.0","method":"Echo","params":{"b":2,"a":1},"id":"x"})",
         R"({"jsonrpc":"2.0","result":[1,2],"id":"x"})"},
        {R"({"jsonrpc":"2.0","method":"Echo","params":[1],"id":null})",
         R"({"jsonrpc":"2.0","result":[1,"B"],"id":null})"},
        {R"({"method":"Echo","params":[1],"id":3})", R"({"result":[1,"B"],"error":null,"id":3})"},  // 1.0
    };
    for (const auto& c : cases) EXPECT_EQ(answer(d, c.request), json::parse(c.response)) << c.request;
}

TEST_F(Dispatcher, ErrorCodes) {
    struct Case {
        const char* request;
        int code;
        json id;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"Echo","params":[1],"id":1,})", -32700, nullptr},
        {R"({"s":"}")", -32700, nullptr},
        {R"({"jsonrpc":"2.0","method":"Echo","params":[1e999],"id":1})", -32700, nullptr},  // overflows a double
        {R"({"jsonrpc":"1.0","method":"Echo","id":1})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","method":5,"id":1})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","method":"Echo","params":3,"id":1})", -32600, nullptr},
        {R"({"jsonrpc":"2.0","method":"Echo","id":{"a":1}})", -32600, nullptr},
        {R"({"method":"Echo","id":1})", -32600, nullptr},  // 1.0 without params
        {R"({"jsonrpc":"2.0","method":"Nope","id":2})", -32601, 2},
        {R"({"jsonrpc":"2.0","method":"Echo","id":3})", -32602, 3},                   // missing a
        {R"({"jsonrpc":"2.0","method":"Echo","params":[1,2,3],"id":4})", -32602, 4},  // too many
        {R"({"jsonrpc":"2.0","method":"Echo","params":{"c":1},"id":5})", -32602, 5},  // unknown name
        {R"({"jsonrpc":"2.0","method":"Fail","id":6})", -32000, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const json r = answer(d, c.request);
        EXPECT_EQ(r["error"]["code"], c.code);
        EXPECT_EQ(r["id"], c.id);
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(Dispatcher, AFailingOperationCarriesItsErrorAndIsLogged) {
    const json r = answer(d, R"({"jsonrpc":"2.0","method":"Fail","id":1})");
    EXPECT_EQ(r["error"], json::parse(R"({"code":-32000,"message":"Server error",
        "data":{"type":"ValueError","args":["it broke"],"message":"it broke"}})"));
    ASSERT_FALSE(capture_->entries().empty());
    EXPECT_EQ(capture_->entries().back().levelno, logging::ERROR);
    EXPECT_EQ(capture_->entries().back().name, "jsonrpc");
    EXPECT_EQ(capture_->entries().back().line.rfind("API Exception: ", 0), 0u);
    EXPECT_NE(capture_->entries().back().line.find("it broke"), std::string::npos);

    // The 1.0 form of the same.
    const json r1 = answer(d, R"({"method":"Fail","params":[],"id":9})");
    EXPECT_TRUE(r1["result"].is_null());
    EXPECT_EQ(r1["error"]["code"], -32000);
    EXPECT_EQ(r1["id"], 9);
}

TEST_F(Dispatcher, NotificationsRunWithoutAnswerAndAConfigurationErrorIsAnswered) {
    EXPECT_EQ(d.handle(R"({"jsonrpc":"2.0","method":"Echo","params":[1]})"), std::nullopt);
    EXPECT_EQ(d.handle(R"({"method":"Echo","params":[1],"id":null})"), std::nullopt);
    EXPECT_EQ(d.handle(R"({"jsonrpc":"2.0","method":"Fail"})"), std::nullopt);
    EXPECT_EQ(d.handle(R"({"jsonrpc":"2.0","method":"Nope"})"), std::nullopt);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(answer(d, R"({"jsonrpc":"2.0","method":"Configure","id":1})")["error"],
              json::parse(R"({"code":-32000,"message":"Server error",
                  "data":{"type":"ConfigurationError","args":["EPSG"],"message":"EPSG"}})"));
}

// ---------------------------------------------------------------- inversion requests

class Requests : public ServerObject {
protected:
    static void SetUpTestSuite() {
        Initialize_Forward_lib();
        Initialize_GateIntegration_lib();
    }
    fs::path dir = fs::temp_directory_path() / ("corvane_ipc_requests_" + std::to_string(::getpid()));
    void SetUp() override {
        ServerObject::SetUp();
        // The norms find the iteration log beside the file of the root's first handler.
        fs::create_directories(dir);
        logging::root_logger().set_handlers({std::make_shared<logging::FileHandler>(dir / "server.log"), capture_});
    }
    void TearDown() override {
        ServerObject::TearDown();
        fs::remove_all(dir);
    }
    json call(const std::string& method, const json& params) {
        json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
        return answer(server.dispatcher(), request.dump());
    }
    // ModelInversion of the survey's first position with 12 smooth layers and the filters given.
    json invert(double std_max, double min_dBdt, double smooth, int min_points, bool sign = false) {
        return call("ModelInversion", {example_position(0), 12, 1, std_max, min_dBdt, smooth, 0, 0, min_points, sign});
    }
    std::vector<std::string> debug_counts() const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind("Number of data points", 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(Requests, ModelInversionReturnsTheMinimalPosition) {
    settings->SCI_Contraints = true;  // switched off by the inversion below three positions
    EXPECT_EQ(call("Status", json::array())["result"], false);
    const json r = invert(-1, -1, -1, 14);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const json position = json::parse(r["result"].get<std::string>());
    EXPECT_TRUE(position.contains("LocationXYZ"));
    EXPECT_FALSE(position.contains("DataSet"));
    EXPECT_EQ(position["Model_result"]["Res"].size(), 12u);
    EXPECT_EQ(call("Status", json::array())["result"], false);
    // All filters off: only the count before any filter.
    EXPECT_EQ(debug_counts(), (std::vector<std::string>{"Number of data points before any filters: 14",
                                                        "Number of data points before any filters: 18"}));
    // The inversion's forced settings stay on the server's record for later requests.
    EXPECT_FALSE(settings->SCI_Contraints);
}

TEST_F(Requests, FiltersAndTheLeastNumberOfDataPoints) {
    // The first position holds two data sets of 14 and 18 gates, every gate with some uncertainty.
    const json survey = example_survey();
    double largest = 0;
    for (const auto& set : survey["Model_position"][0]["DataSet"])
        for (const auto& s : set["Std_Inp"]) largest = std::max(largest, s.get<double>());
    ASSERT_GT(largest, 0.0);

    // std_max 0 cuts every set from its first gate.
    json r = invert(0, -1, -1, 1);
    EXPECT_EQ(r["error"]["data"]["message"], "Not enough data point, has 0, expect atleast 1");
    EXPECT_EQ(debug_counts(), (std::vector<std::string>{"Number of data points before any filters: 14",
                                                        "Number of data points after std_max filter: 0",
                                                        "Number of data points before any filters: 18",
                                                        "Number of data points after std_max filter: 0"}));
    EXPECT_TRUE(contains_line(lines(), "Exception occoured"));

    // The largest uncertainty as the limit keeps all 32 gates: 33 needed fails, 32 passes.
    r = invert(largest, -1, -1, 33);
    EXPECT_EQ(r["error"]["data"]["message"], "Not enough data point, has 32, expect atleast 33");
    capture_->clear();
    r = invert(largest, 0.0, -1, 32, true);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(debug_counts(),
              (std::vector<std::string>{
                  "Number of data points before any filters: 14", "Number of data points after sign filter: 14",
                  "Number of data points after std_max filter: 14", "Number of data points after min dBdt filter: 14",
                  "Number of data points before any filters: 18", "Number of data points after sign filter: 18",
                  "Number of data points after std_max filter: 18",
                  "Number of data points after min dBdt filter: 18"}));
    // The smoothness filter needs the gate centre times.
    json position = json::parse(example_position(0));
    for (auto& set : position["DataSet"]) set.erase("Time_Cen");
    r = call("ModelInversion", {position.dump(), 12, 1, -1, -1, 0.5, 0, 0, 1});
    EXPECT_EQ(r["error"]["data"]["type"], "ValueError");
}

// A position with n empty data sets has 9 n field errors. What one refused
// request writes to the log and to the error log is bounded whatever n is:
// the first 100 field errors as lines, each quoting the request up to a bound,
// then one line counting the rest. The reply still lists every error.
TEST_F(Requests, TheLogOfOneRefusedRequestIsBounded) {
    const fs::path log_file = dir / "server.log", err_file = dir / "server.err";
    struct Case {
        const char* method;
        const char* parameter;
        int datasets;
        const char* record;
        std::string last_location;  // of the last field error
    };
    const Case cases[] = {
        {"ModelInversion", "model_position", 11, "ModelPosition_1D", "DataSet.10.RxTxGeo"},
        {"ModelInversion", "model_position", 1000, "ModelPosition_1D", "DataSet.999.RxTxGeo"},
        {"Reset", "Model", 12, "ModelCollection", "Model_position.0.DataSet.11.RxTxGeo"},
        {"Reset", "Model", 1000, "ModelCollection", "Model_position.0.DataSet.999.RxTxGeo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.datasets) + " empty data sets");
        json position = json::parse(example_position(0));
        position["DataSet"] = json::array();
        for (int i = 0; i < c.datasets; ++i) position["DataSet"].push_back(json::object());
        json params;
        if (std::string(c.method) == "Reset") {
            json survey = example_survey();
            survey["Model_position"] = json::array({position});
            params = {survey.dump()};
        } else {
            params = {position.dump(), 12, 1, -1, -1, -1, 0, 0, 1};
        }
        fs::remove(err_file);
        logging::root_logger().set_handlers({std::make_shared<logging::FileHandler>(log_file),
                                             std::make_shared<logging::ErrorFileHandler>(err_file), capture_});
        capture_->clear();
        const json reply = call(c.method, params);

        const std::size_t errors = 9 * static_cast<std::size_t>(c.datasets), shown = std::min<std::size_t>(errors, 100);
        std::size_t field_lines = 0, longest = 0;
        for (const auto& l : lines()) {
            if (l.rfind(cat("Validation error missing in ", c.parameter, ": {"), 0) == 0) ++field_lines;
            longest = std::max(longest, l.size());
        }
        EXPECT_EQ(field_lines, shown);
        EXPECT_EQ(contains_line(lines(), cat("Validation errors in ", c.parameter, ": ", errors - shown,
                                             " more not logged (", errors, " in all, each in the reply)")),
                  errors > shown);
        EXPECT_LT(longest, 5000u);  // the dispatcher's line: data and trace, 2000 bytes each
        EXPECT_LE(fs::file_size(log_file), 200'000u);
        EXPECT_LE(fs::file_size(err_file), 200'000u);
        // The reply carries every field error.
        const std::string message = reply["error"]["data"]["message"];
        EXPECT_EQ(message.rfind(cat(errors, " validation errors for ", c.record, "\n"), 0), 0u)
            << message.substr(0, 80);
        EXPECT_NE(message.find("\n" + c.last_location + ": Field required"), std::string::npos);
    }
}

TEST_F(Requests, ABadPositionIsReportedPerFieldError) {
    json position = json::parse(example_position(0));
    position.erase("DataSet");
    const std::string text = position.dump();
    const json r = call("ModelInversion", {text, 12, 1, -1, -1, -1, 0, 0, 1});
    EXPECT_EQ(r["error"]["code"], -32000);
    EXPECT_EQ(r["error"]["data"]["type"], "ValidationError");
    // The position is quoted by its first 120 bytes only.
    ASSERT_GT(text.size(), 120u);
    EXPECT_TRUE(contains_line(lines(), "Validation error missing in model_position: " + text.substr(0, 120) + "... (" +
                                           std::to_string(text.size()) +
                                           " bytes in all)\n at DataSet  with message: Field required"));
    // Wrong layer count: the collection's check, located at its root.
    capture_->clear();
    EXPECT_EQ(call("ModelInversion", {example_position(0), 5, 1, -1, -1, -1, 0, 0, 1})["error"]["code"], -32000);
    EXPECT_TRUE(contains_line(lines(), "\n with message: Value error"));
    // Parameters of the wrong kind do not fit the method.
    EXPECT_EQ(call("ModelInversion", {example_position(0), "twelve", 1, -1, -1, -1, 0, 0, 1})["error"]["code"], -32602);
    EXPECT_EQ(call("Reset", {json::object()})["error"]["code"], -32602);
}

// A zero uncertainty is answered and logged as the field error at its path,
// naming its gate: a position read alone (ModelInversion, AddModelPosition)
// by its LineNum and StaNum, a position of a collection (Reset) also by its place.
TEST_F(Requests, AZeroUncertaintyNamesItsGate) {
    const std::string head = "Value error, Array contains value(s) less than or equal to 0: ";
    const std::string gate =
        "(LineNum 100101, StaNum 1000), data set 1, gate 1 (centre time 5e-05 s): Std_Inp 0.0 (positions and data "
        "sets counted from 0, gates from 1)";
    json position = json::parse(example_position(0));
    position["DataSet"][1]["Std_Inp"][0] = 0;
    json survey = example_survey();
    survey["Model_position"][0] = position;
    ASSERT_TRUE(call("Reset", {example_survey().dump()}).contains("result"));  // AddModelPosition needs a collection
    const struct {
        const char* method;
        json params;
        std::string path, message;
    } cases[] = {
        {"ModelInversion",
         {position.dump(), 12, 1, -1, -1, -1, 0, 0, 1},
         "DataSet.1.Std_Inp",
         head + "the position " + gate},
        {"AddModelPosition", {position.dump()}, "DataSet.1.Std_Inp", head + "the position " + gate},
        {"Reset", {survey.dump()}, "Model_position.0.DataSet.1.Std_Inp", head + "position 0 " + gate},
    };
    for (const auto& c : cases) {
        capture_->clear();
        const json r = call(c.method, c.params);
        EXPECT_EQ(r["error"]["data"]["type"], "ValidationError") << c.method;
        EXPECT_NE(r["error"]["data"]["message"].get<std::string>().find("\n" + c.path + ": " + c.message),
                  std::string::npos)
            << c.method << ": " << r.dump();
        EXPECT_TRUE(contains_line(lines(), " at " + c.path + "  with message: " + c.message)) << c.method;
    }
}

TEST_F(Requests, AFailedInversionLeavesStatusFalse) {
    settings->Damp_NtryMax = 0;  // refused by the inversion's start-up check
    const json r = invert(-1, -1, -1, 1);
    EXPECT_EQ(r["error"]["data"]["type"], "ValueError");
    EXPECT_EQ(call("Status", json::array())["result"], false);
}

TEST_F(Requests, ResetThenAddModelPosition) {
    EXPECT_EQ(call("AddModelPosition", {example_position(1)})["error"]["code"], -32000);  // before any Reset
    json survey = example_survey();
    survey["Model_position"] = json::array({survey["Model_position"][0]});
    EXPECT_EQ(call("Reset", {survey.dump()}), json::parse(R"({"jsonrpc":"2.0","result":null,"id":1})"));
    ASSERT_EQ(server.Models->N_Model_position(), 1);

    // A position with the wrong layer count is refused and not kept.
    json bad = json::parse(example_position(1));
    bad["Model_start"]["Res"].erase(0);
    EXPECT_EQ(call("AddModelPosition", {bad.dump()})["error"]["data"]["type"], "ValueError");  // the layer check
    EXPECT_EQ(server.Models->N_Model_position(), 1);

    const json r = call("AddModelPosition", json{{"Model_position", example_position(1)}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    const json collection = json::parse(r["result"].get<std::string>());
    EXPECT_EQ(collection["Model_position"].size(), 2u);
    EXPECT_TRUE(collection["Model_position"][1].contains("Model_result"));
    // The stored collection holds its positions without results.
    EXPECT_EQ(server.Models->N_Model_position(), 2);
    EXPECT_EQ(server.Models->Model_position[1]->Model_result, nullptr);
    EXPECT_EQ(server.Models->Model_position[1]->Mod_ite->size(), 1u);

    // A second Reset replaces the collection and its settings.
    survey["Corvane_Settings"]["IteMax"] = 0;
    call("Reset", {survey.dump()});
    EXPECT_EQ(server.Models->N_Model_position(), 1);
    EXPECT_EQ(server.Models->Corvane_Settings->IteMax, 0);
}

// A request answered with an error leaves the server's settings and stored
// collection as they were: with SCI on, a collection refused for its
// geographic EPSG must not leave LC_AutoScale on, or a later two-position LCI
// request at that EPSG, which a fresh server runs, would be refused too.
TEST_F(Requests, ARefusedRequestLeavesTheSettingsAsTheyWere) {
    const json position_0 = json::parse(example_position(0));
    const struct {
        const char* name;
        std::function<void()> prepare;  // of the server, before the failing request
        std::function<json()> failing;
    } cases[] = {
        {"an inversion that changes the settings, then fails",
         [&] {
             server.run_inversion = [](InversionSettings& s, ModelCollection&, logging::Logger&) -> ModelCollection& {
                 s.LC_AutoScale = true;
                 s.IteMax = 99;
                 throw ValueError("failed after forcing settings");
             };
         },
         [&] { return invert(-1, -1, -1, 1); }},
        {"SCI at a geographic EPSG",
         [&] {
             json survey = example_survey();
             survey["Model_position"].erase(survey["Model_position"].begin() + 2, survey["Model_position"].end());
             survey["EPSG"] = 4326;
             ASSERT_EQ(call("Reset", {survey.dump()})["result"], nullptr);
         },
         [&] { return call("AddModelPosition", {example_position(2)}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *settings = *server_settings();
        settings->SCI_Contraints = true;
        settings->LC_AutoScale = false;
        server.run_inversion = [](InversionSettings& s, ModelCollection& m, logging::Logger& l) -> ModelCollection& {
            return RunInversion(s, m, l);
        };
        c.prepare();
        const std::size_t stored = server.Models ? server.Models->Model_position.size() : 0;
        const json before = settings->to_map();
        const json r = c.failing();
        EXPECT_EQ(r["error"]["code"], -32000) << r.dump();
        EXPECT_EQ(settings->to_map(), before);
        EXPECT_EQ(server.Models ? server.Models->Model_position.size() : 0, stored) << "the failed position is kept";
    }
    // After the refused SCI collection (the last case): a two-position LCI
    // collection at EPSG 4326 runs.
    json survey = example_survey();
    survey["Model_position"] = json::array({position_0});
    survey["EPSG"] = 4326;
    ASSERT_EQ(call("Reset", {survey.dump()})["result"], nullptr);
    const json r = call("AddModelPosition", {example_position(1)});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    // What the request that ran forced stays: SCI off below three positions.
    EXPECT_FALSE(settings->SCI_Contraints);
}

TEST(IPCInversionSocket, ASecondServerOnTheSamePortFails) {
    auto settings = server_settings();
    IPCInversion first(*settings, logging::get_logger("IPC test"), 10.0, 0);
    ASSERT_NE(first.bound_port(), 0);
    try {
        IPCInversion second(*settings, logging::get_logger("IPC test"), 10.0, first.bound_port());
        ADD_FAILURE() << "bound twice";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.error_number(), EADDRINUSE);
        EXPECT_EQ(std::string(e.what()), "Could not listen on 127.0.0.1:" + std::to_string(first.bound_port()) +
                                             ": [Errno 98] Address already in use");
    }
}

// ---------------------------------------------------------------- memory of a large request

// A field of /proc/self/status in kB.
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// The largest request the default cap admits stays within about 2 GB while it
// is read: the peak memory of a Reset taken through the request road (receive
// blocks, the request stream, the dispatcher, the collection's reading) per
// byte of a 24 MB request, times the default IPC_MaxRequestBytes.
TEST(RequestMemory, TheLargestResetTheDefaultCapAdmitsStaysWithinTwoGigabytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own memory would be counted";
#endif
    json survey = example_survey();
    const json positions = survey["Model_position"];
    json& copies = survey["Model_position"];
    const std::size_t copies_needed = (24u << 20) / positions.dump().size() * positions.size();
    while (copies.size() < copies_needed) copies.push_back(positions[copies.size() % positions.size()]);
    const std::string text =
        json({{"jsonrpc", "2.0"}, {"method", "Reset"}, {"params", {survey.dump()}}, {"id", 1}}).dump();
    const std::size_t stored = copies.size();
    survey = json();

    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto settings = server_settings();
        IPCInversion server(*settings, logging::get_logger("IPC test"), 10.0, 0);
        server.Running = true;
        RequestStream stream(static_cast<std::size_t>(settings->IPC_MaxRequestBytes));
        std::string answer;
        ::malloc_trim(0);                               // memory freed before would otherwise be taken again unseen
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on
        const long base = status_kb("VmRSS:");
        for (std::size_t at = 0; at < text.size(); at += IPC_RECEIVE_BLOCK) {
            stream.append(std::string_view(text).substr(at, IPC_RECEIVE_BLOCK));
            server.answer_requests(stream, [&](const std::string& reply) { answer = reply; });
        }
        const double per_byte = (status_kb("VmHWM:") - base) * 1024.0 / static_cast<double>(text.size());
        const bool done = answer == R"({"jsonrpc":"2.0","result":null,"id":1})" && server.Models &&
                          server.Models->Model_position.size() == stored;
        const double reported = done ? per_byte : -1.0;
        if (::write(channel[1], &reported, sizeof reported) != sizeof reported) ::_exit(2);
        ::_exit(0);
    }
    ::close(channel[1]);
    double per_byte = 0;
    ASSERT_EQ(::read(channel[0], &per_byte, sizeof per_byte), static_cast<ssize_t>(sizeof per_byte));
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_GT(per_byte, 0.0) << "the Reset was not answered";
    const double peak = per_byte * static_cast<double>(InversionSettings::from_json_text("{}")->IPC_MaxRequestBytes);
    EXPECT_LT(peak, 2.1e9) << per_byte << " bytes per request byte";
}

// ---------------------------------------------------------------- socket sessions

// A server serving in a forked child on an ephemeral port; its log goes to a
// file that the test reads after the child has ended.
class ServerProcess : public ::testing::Test {
protected:
    fs::path dir;
    pid_t child = -1;
    std::uint16_t port = 0;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("corvane_ipc_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Server log:\n" << server_log();
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        fs::remove_all(dir);
    }

    // `prepare` changes the server's settings before it starts, `configure` the server.
    void start(const std::function<void(InversionSettings&)>& prepare = {},
               const std::function<void(IPCInversion&)>& configure = {}) {
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            int status = 3;
            try {
                auto handler = std::make_shared<logging::FileHandler>(dir / "server.log");
                logging::root_logger().set_handlers({handler});
                logging::root_logger().set_level(logging::DEBUG);
                logging::get_logger("Corvane Inversion").set_level(logging::DEBUG);
                Initialize_Forward_lib();
                Initialize_GateIntegration_lib();
                auto settings = server_settings();
                if (prepare) prepare(*settings);
                IPCInversion server(*settings, logging::get_logger("Corvane Inversion"), 10.0, 0);
                if (configure) configure(server);
                const std::uint16_t bound = server.bound_port();
                if (::write(channel[1], &bound, sizeof bound) != sizeof bound) ::_exit(4);
                ::close(channel[1]);
                server.Run();
                status = 0;
            } catch (const ConfigurationError&) {
                status = 1;
            } catch (...) {
            }
            ::_exit(status);
        }
        ::close(channel[1]);
        ASSERT_EQ(::read(channel[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        ::close(channel[0]);
    }

    int wait_exit() {
        int status = 0;
        ::waitpid(child, &status, 0);
        child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string server_log() const { return read_file(dir / "server.log"); }

    // Connects the socket `fd` to the server.
    bool connect_socket(int fd) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // Runs `body` in a child process of the user "nobody"; its exit status
    // (3: the user could not be switched).
    static int as_another_user(const std::function<int()>& body) {
        const pid_t foreign = ::fork();
        if (foreign == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            ::_exit(body());
        }
        int status = 0;
        ::waitpid(foreign, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int connect_client() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_TRUE(connect_socket(fd));
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return fd;
    }
    static void send_text(int fd, const std::string& text) {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Bytes in separate receive blocks: the server takes each one before the next is sent.
    void send_blocks(int fd, const std::vector<std::string>& blocks) const {
        for (const auto& b : blocks) {
            send_text(fd, b);
            wait_taken(fd);
        }
    }
    // Waits until the server has read everything sent on `fd`: the client's
    // end has nothing unacknowledged and the server's end nothing unread.
    void wait_taken(int fd) const {
        sockaddr_in mine{};
        socklen_t size = sizeof mine;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size), 0);
        const unsigned client = ntohs(mine.sin_port);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (queued_bytes(client, port, true) == 0 && queued_bytes(port, client, false) == 0) return;
            ::poll(nullptr, 0, 1);
        }
        ADD_FAILURE() << "the server did not read what was sent";
    }
    // The send (or receive) queue of the loopback connection end at port
    // `local` to port `remote`, as the kernel lists it; -1 when not listed.
    static long queued_bytes(unsigned local, unsigned remote, bool send_queue) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the column titles
        const auto port_of = [](const std::string& address) {
            return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
        };
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state, queues;
            fields >> slot >> local_address >> remote_address >> state >> queues;
            if (port_of(local_address) != local || port_of(remote_address) != remote) continue;
            const std::size_t colon = queues.find(':');
            return std::stol(send_queue ? queues.substr(0, colon) : queues.substr(colon + 1), nullptr, 16);
        }
        return -1;
    }
    // Received bytes not yet taken as a reply, per connection.
    std::map<int, std::string> unread_;

    // The first complete JSON value of `text`, cut off it: the shortest prefix
    // ending in "}" that parses (replies follow each other without a delimiter).
    static std::optional<json> first_value(std::string& text) {
        for (std::size_t end = text.find('}'); end != std::string::npos; end = text.find('}', end + 1)) {
            const std::string prefix = text.substr(0, end + 1);
            if (!json::accept(prefix)) continue;
            text.erase(0, end + 1);
            return json::parse(prefix);
        }
        return std::nullopt;
    }

    // The next reply as JSON; null when nothing complete arrives within the
    // wait; "closed" when the server closes the connection first.
    json reply(int fd, int wait_ms = 20000) {
        std::string& got = unread_[fd];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            if (auto value = first_value(got)) return *value;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
            char buf[65536];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                const bool nothing = got.empty();
                unread_.erase(fd);
                return nothing ? json("closed") : json(nullptr);
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    // The next `size` bytes that arrive on `fd` (fewer when it closes or 20 s pass first).
    static std::string received_bytes(int fd, std::size_t size) {
        std::string got(size, '\0');
        std::size_t have = 0;
        for (pollfd p{fd, POLLIN, 0}; have < size && ::poll(&p, 1, 20000) == 1;) {
            const ssize_t n = ::recv(fd, got.data() + have, size - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        got.resize(have);
        return got;
    }
    static std::string request(const std::string& method, const json& params, const json& id = 1) {
        json r = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", id}};
        return r.dump();
    }
};

TEST_F(ServerProcess, ProtocolSession) {
    start();
    int c = connect_client();
    send_text(c, request("Status", json::array()));
    EXPECT_EQ(reply(c), json::parse(R"({"jsonrpc":"2.0","result":false,"id":1})"));
    send_text(c, request("Tune", json::array(), 2));
    EXPECT_EQ(reply(c)["error"]["code"], -32601);
    send_text(c, request("Status", {1}, 3));
    EXPECT_EQ(reply(c)["error"]["code"], -32602);
    send_text(c, request("Reset", {"{not json"}, 4));  // an unmatched brace inside a string
    const json failed = reply(c);
    EXPECT_EQ(failed["error"]["code"], -32000);
    EXPECT_EQ(failed["error"]["data"]["type"], "ValidationError");
    EXPECT_EQ(failed["error"]["data"]["args"].size(), 1u);
    EXPECT_EQ(failed["error"]["data"]["args"][0], failed["error"]["data"]["message"]);

    // A notification is not answered; the next request is.
    send_text(c, R"({"jsonrpc":"2.0","method":"Status"})");
    EXPECT_EQ(reply(c, 400), nullptr);
    // A request in blocks, one of them ending inside the two bytes of "é".
    send_blocks(c, {R"({"jsonrpc":"2.0","method":"Status","id":"caf)", "\xC3", "\xA9\"}"});
    EXPECT_EQ(reply(c)["id"], "caf\xC3\xA9");

    // Half a request, then the client goes: the remainder is dropped and the
    // next client is served.
    send_text(c, R"({"jsonrpc":"2.0","method":"Sta)");
    wait_taken(c);
    ::close(c);
    c = connect_client();
    send_text(c, request("Status", json::array(), 5));
    EXPECT_EQ(reply(c)["id"], 5);

    // Bytes that are no UTF-8 close the connection.
    send_text(c, "{\"id\":\"\xFF\"}");
    EXPECT_EQ(reply(c), "closed");
    ::close(c);

    // A reset connection is the peer's leaving.
    c = connect_client();
    send_text(c, R"({"jsonrpc":)");
    wait_taken(c);
    const linger hard{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(c);

    c = connect_client();
    send_text(c, request("Stop", json::array(), 6));
    EXPECT_EQ(reply(c), json::parse(R"({"jsonrpc":"2.0","result":null,"id":6})"));
    EXPECT_EQ(reply(c), "closed");
    ::close(c);
    EXPECT_EQ(wait_exit(), 0);

    const std::string log = server_log();
    for (const char* line :
         {"Log level is set to DEBUG", "Interprocess running", "Tessal connected",
          "Dropped incomplete request text at disconnect",
          "Exception occoured while trying to recieve: ", "Host closed connection", "API Exception: ", "Stopping"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Hostile or careless clients, each session on a connection of its own to one
// server with a short request time-out and a small request cap: the replies
// each one gets, in order, and whether the server then closes the connection.
TEST_F(ServerProcess, HostileSessions) {
    start([](InversionSettings& s) {
        s.IPC_RequestTimeout = 3.0;
        s.IPC_MaxRequestBytes = 4096;
    });
    const std::string status_a = request("Status", json::array(), "a");
    const std::string status_b = request("Status", json::array(), "b");
    const json too_large = json::parse(R"({"code":-32600,"message":"Request too large"})");
    struct Session {
        const char* name;
        std::string sent;
        std::vector<json> ids;  // of the replies in order; null: "Request too large"
        bool closed;
    };
    const Session sessions[] = {
        {"brace in a string", R"({"jsonrpc":"2.0","method":"Status","id":"{x"})", {"{x"}, false},
        {"escaped quote and braces in a string", R"({"jsonrpc":"2.0","method":"Status","id":"\"}{"})", {"\"}{"}, false},
        {"two requests in one send", status_a + status_b, {"a", "b"}, false},
        {"Status polled twice, then more", status_a + status_a + " " + status_b, {"a", "a", "b"}, false},
        {"a batch, answered member by member", "[" + status_a + ",\n" + status_b + "]", {"a", "b"}, false},
        {"oversized request", R"({"jsonrpc":"2.0","method":"Status","id":")" + std::string(5000, 'x'), {nullptr}, true},
        {"a request, then an oversized one", status_a + "{" + std::string(5000, ' '), {"a", nullptr}, true},
        {"oversized junk between requests is no request",
         status_a + std::string(9000, ' ') + status_b,
         {"a", "b"},
         false},
        {"half a request, then silence", R"({"jsonrpc":"2.0","method":)", {}, true},
    };
    for (const Session& s : sessions) {
        SCOPED_TRACE(s.name);
        const int c = connect_client();
        send_text(c, s.sent);
        for (const json& id : s.ids) {
            const json r = reply(c, 10000);
            EXPECT_EQ(r["id"], id) << r.dump();
            if (id.is_null()) {
                EXPECT_EQ(r["error"], too_large) << r.dump();
            }
        }
        if (s.closed)
            EXPECT_EQ(reply(c, 10000), "closed");
        else
            EXPECT_EQ(reply(c, 300), nullptr);
        ::close(c);
    }

    // A silent client does not hold up the others: one that sent half a
    // request and one that sent nothing stay connected while a third is
    // answered; the half request is dropped after the time-out, the idle
    // connection is kept and served later.
    const int silent = connect_client();
    const int idle = connect_client();
    send_text(silent, R"({"jsonrpc":"2.0",)");
    const int other = connect_client();
    send_text(other, status_a);
    EXPECT_EQ(reply(other, 10000)["id"], "a");
    EXPECT_EQ(reply(silent, 0), nullptr) << "answered before the silent client's time-out";
    EXPECT_EQ(reply(silent, 10000), "closed");
    send_text(idle, status_b);
    EXPECT_EQ(reply(idle, 10000)["id"], "b");
    ::close(silent);
    ::close(idle);
    ::close(other);

    // A Stop behind other requests in a client's last send is carried out
    // after the client has gone (a client once served: whose socket it was is
    // told at the connection's acceptance).
    const int last = connect_client();
    send_text(last, status_b);
    EXPECT_EQ(reply(last, 10000)["id"], "b");
    send_text(last, status_a + status_b + request("Stop", json::array(), "stop") + status_a);
    ::close(last);
    EXPECT_EQ(wait_exit(), 0);

    const std::string log = server_log();
    for (const char* line : {"Dropped a connection whose request stayed incomplete for more than 3.0 s",
                             "Closing the connection: Unfinished request of more than 4096 bytes", "Stopping"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Clients that would hold the server for everyone else, each case on a server
// of its own: a slow or absent reader of a large reply, connections that take
// every slot, unfinished requests that together pass the request cap, and a
// flood of another user's connections.
TEST_F(ServerProcess, ClientsThatWouldHoldTheServer) {
    // A Status whose reply (its id echoed) is far larger than the socket
    // buffers of both ends (at most 4 MiB for sending here).
    const std::string large = request("Status", json::array(), std::string(8 << 20, 'x'));
    // The reader's receive buffer is fixed, so it does not grow with the reply.
    auto slow_reader = [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 256 << 10;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(connect_socket(fd));
        return fd;
    };
    // The slow clients' requests are sent up to their last byte, one client
    // after the other, under a request time-out long enough for that however
    // busy the machine (a request's time-out counts from its first byte).
    // Then one more client's ModelInversion holds the server while they send
    // their last bytes; when it ends, the inversion has set the time-out
    // under test, and the server reads their requests together.
    const fs::path held = dir / "held", release = dir / "release";
    const auto slow_readers_setup = [](InversionSettings& s) { s.IPC_RequestTimeout = 120.0; };
    const auto holding_then_timing_out_after = [held, release](double timeout) {
        return [held, release, timeout](IPCInversion& server) {
            server.run_inversion = [held, release, timeout](InversionSettings& s, ModelCollection& m,
                                                            logging::Logger&) -> ModelCollection& {
                std::ofstream marker(held);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!fs::exists(release) && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 1);
                s.IPC_RequestTimeout = timeout;
                return m;
            };
        };
    };
    // While `n` slow clients take `per_100ms` bytes every 100 ms each (steady
    // progress, so no wait for room is long), another client's request sent
    // just after theirs is answered before any of them is dropped (the order
    // of the server's own log) and within `within_ms` of the moment their
    // replies have all begun to arrive (the time their requests take to run,
    // which a sanitizer or a busy machine stretches, is not counted); each slow
    // client is dropped, none sooner than `timeout` after their requests, and
    // finds its reply cut short.
    auto held_by_slow_readers = [&](std::size_t n, std::size_t per_100ms, int within_ms, double timeout) {
        using Clock = std::chrono::steady_clock;
        fs::remove(held);
        fs::remove(release);
        const int holder = connect_client();
        send_text(holder, request("Status", json::array(), "hello"));
        EXPECT_EQ(reply(holder)["id"], "hello");  // accepted before the slow clients: its turn comes first
        std::vector<int> slow;
        for (std::size_t i = 0; i < n; ++i) {
            slow.push_back(slow_reader());
            send_text(slow.back(), large.substr(0, large.size() - 1));
            wait_taken(slow.back());
        }
        send_text(holder, request("ModelInversion", {example_position(0), 12, 1, -1, -1, -1, 0, 0, 0}, "hold"));
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!fs::exists(held) && Clock::now() < until) ::poll(nullptr, 0, 1);
        ASSERT_TRUE(fs::exists(held)) << "the holding inversion never began";
        for (int fd : slow) send_text(fd, large.substr(large.size() - 1));
        const int other = connect_client();
        send_text(other, request("Status", json::array(), "other"));
        const auto sent = Clock::now(), began = sent;  // no reply can have begun before
        std::ofstream(release).close();
        std::vector<std::size_t> taken(n, 0);
        std::vector<bool> reply_begun(n, false);
        std::optional<Clock::time_point> replies_begun, answered_at;
        std::string got;
        std::vector<char> buf(65536);
        // The drops the server has logged, its log read on from where the last look ended.
        const std::string dropped_line = "Dropped a client";
        std::size_t log_read = 0, dropped = 0;
        std::string unread_log;
        auto drops = [&] {
            std::ifstream in(dir / "server.log", std::ios::binary);
            in.seekg(static_cast<std::streamoff>(log_read));
            const std::string more{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            log_read += more.size();
            unread_log += more;
            const std::size_t lines_end = unread_log.rfind('\n');
            if (lines_end == std::string::npos) return dropped;
            for (std::size_t at = unread_log.find(dropped_line); at < lines_end;
                 at = unread_log.find(dropped_line, at + 1))
                ++dropped;
            unread_log.erase(0, lines_end + 1);
            return dropped;
        };
        // Until the other client is answered, then until every slow client is
        // dropped: the server drops one after `timeout` of its own waiting
        // once the replies have begun; a busy machine may stretch that, by far
        // less than the margin of ten times.
        auto deadline = [&] {
            return replies_begun ? *replies_begun + std::chrono::duration<double>(10 * timeout)
                                 : sent + std::chrono::seconds(300);
        };
        while (drops() < n && Clock::now() < deadline()) {
            pollfd p{other, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && !answered_at) {
                const ssize_t k = ::recv(other, buf.data(), buf.size(), 0);
                if (k <= 0) break;
                got.append(buf.data(), static_cast<std::size_t>(k));
                if (json::accept(got)) answered_at = Clock::now();
            }
            EXPECT_TRUE(dropped == 0 || Clock::now() - began > std::chrono::duration<double>(0.9 * timeout))
                << "dropped before the time-out";
            for (std::size_t i = 0; i < n; ++i) {
                pollfd waiting{slow[i], POLLIN, 0};
                reply_begun[i] = reply_begun[i] || ::poll(&waiting, 1, 0) == 1;
                if (!per_100ms) continue;
                const ssize_t k = ::recv(slow[i], buf.data(), per_100ms, MSG_DONTWAIT);
                if (k > 0) taken[i] += static_cast<std::size_t>(k);
            }
            if (!replies_begun && std::find(reply_begun.begin(), reply_begun.end(), false) == reply_begun.end())
                replies_begun = Clock::now();
        }
        ASSERT_TRUE(answered_at);
        EXPECT_EQ(json::parse(got)["id"], "other");
        ASSERT_TRUE(replies_begun) << "a slow client's reply never began";
        EXPECT_LT(*answered_at - *replies_begun, std::chrono::milliseconds(within_ms)) << "the other client waited";
        EXPECT_EQ(drops(), n);
        const std::string log = server_log();
        EXPECT_LT(log.find(R"("id":"other"})"), log.find(dropped_line)) << "the other client was served after a drop";
        // Every slow client's connection is closed with its reply cut short.
        for (std::size_t i = 0; i < n; ++i) {
            for (pollfd p{slow[i], POLLIN, 0}; ::poll(&p, 1, 10000) == 1;) {
                const ssize_t k = ::recv(slow[i], buf.data(), buf.size(), 0);
                if (k <= 0) break;
                taken[i] += static_cast<std::size_t>(k);
            }
            EXPECT_LT(taken[i], large.size()) << "slow client " << i;
            ::close(slow[i]);
        }
        EXPECT_EQ(reply(holder)["id"], "hold");
        send_text(other, request("Stop", json::array()));
        EXPECT_EQ(reply(other)["result"], nullptr);
        ::close(other);
        ::close(holder);
    };
    // 200 connections of another user, one after the other; with `period`
    // the counted line comes while the server still serves.
    auto flood = [&](bool period) {
        EXPECT_EQ(as_another_user([&] {
                      for (int i = 0; i < 200; ++i) {
                          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                          if (!connect_socket(fd)) return 4;
                          char byte;
                          if (::recv(fd, &byte, 1, 0) > 0) return 5;  // until the server closes it
                          ::close(fd);
                      }
                      return 0;
                  }),
                  0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (period && server_log().find("199 more") == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (period) {
            EXPECT_NE(server_log().find("199 more"), std::string::npos) << "no line after the period";
        }
        const int own = connect_client();
        send_text(own, request("Stop", json::array()));
        EXPECT_EQ(reply(own)["result"], nullptr);
        ::close(own);
    };
    const std::string half = R"({"jsonrpc":"2.0","method":"Status","id":")";
    struct Case {
        const char* name;
        std::function<void(InversionSettings&)> prepare;
        std::function<void()> session;
        std::vector<std::string> logged;
        bool needs_root = false;
        std::function<void(IPCInversion&)> configure = {};
    };
    const Case cases[] = {
        // However many clients are slow, another one is answered within 1.5 T.
        {"a reply taken at 160 KB/s",
         slow_readers_setup,
         [&] { held_by_slow_readers(1, 16 << 10, 3000, 2.0); },
         {"Dropped a client that did not take its reply within 2.0 s (IPC_RequestTimeout)"},
         false,
         holding_then_timing_out_after(2.0)},
        {"a reply never read",
         slow_readers_setup,
         [&] { held_by_slow_readers(1, 0, 3000, 2.0); },
         {"Dropped a client that did not take its reply within 2.0 s (IPC_RequestTimeout)"},
         false,
         holding_then_timing_out_after(2.0)},
        {"four replies taken at 160 KB/s each",
         slow_readers_setup,
         [&] { held_by_slow_readers(4, 16 << 10, 3000, 2.0); },
         {"Dropped a client that did not take its reply within 2.0 s (IPC_RequestTimeout)"},
         false,
         holding_then_timing_out_after(2.0)},
        {"four replies never read",
         slow_readers_setup,
         [&] { held_by_slow_readers(4, 0, 3000, 2.0); },
         {"Dropped a client that did not take its reply within 2.0 s (IPC_RequestTimeout)"},
         false,
         holding_then_timing_out_after(2.0)},
        {"every slot taken by idle connections",
         {},
         [&] {
             std::vector<int> taken;
             for (std::size_t i = 0; i < IPC_MAX_CONNECTIONS; ++i) taken.push_back(connect_client());
             // All accepted; the oldest has a request in progress, the second is busy last.
             send_text(taken.back(), request("Status", json::array()));
             EXPECT_EQ(reply(taken.back(), 10000)["result"], false);
             send_text(taken[0], half);
             send_text(taken[1], request("Status", json::array()));
             EXPECT_EQ(reply(taken[1], 10000)["result"], false);
             const int late = connect_client();
             send_text(late, request("Status", json::array(), "late"));
             EXPECT_EQ(reply(late, 5000)["id"], "late");
             EXPECT_EQ(reply(taken[2], 5000), "closed") << "the connection idle longest makes room";
             send_text(taken[0], R"(a"})");
             EXPECT_EQ(reply(taken[0], 5000)["id"], "a") << "a connection in use keeps its slot";
             send_text(taken[1], request("Stop", json::array()));
             EXPECT_EQ(reply(taken[1])["result"], nullptr);
             ::close(late);
             for (int fd : taken) ::close(fd);
         },
         {"Closed the connection idle longest (", "s) to make room: all 256 connections were taken"}},
        {"unfinished requests passing the cap together",
         [](InversionSettings& s) { s.IPC_MaxRequestBytes = 4096; },
         [&] {
             const int first = connect_client();
             send_text(first, half + std::string(2500, 'a'));
             EXPECT_EQ(reply(first, 300), nullptr);
             const int second = connect_client();
             send_text(second, half + std::string(2500, 'b'));
             EXPECT_EQ(reply(second, 5000)["error"], json::parse(R"({"code":-32600,"message":"Request too large"})"));
             EXPECT_EQ(reply(second, 5000), "closed");
             send_text(first, R"("})");
             EXPECT_EQ(reply(first, 5000)["id"], std::string(2500, 'a'));
             send_text(first, request("Stop", json::array()));
             EXPECT_EQ(reply(first)["result"], nullptr);
             ::close(first);
             ::close(second);
         },
         {"Closing the connection: Unfinished requests of all connections would hold more than 4096 bytes"}},
        {"another user's flood of connections, counted until the server stops",
         {},
         [&] { flood(false); },
         {"Refused a connection of user id 65534: the server serves only its own user (id 0)\n",
          "Refused 199 more connections of user id 65534 in the last "},
         true},
        {"another user's flood of connections, counted for a period",
         {},
         [&] { flood(true); },
         {"Refused a connection of user id 65534: the server serves only its own user (id 0)\n",
          "Refused 199 more connections of user id 65534 in the last 2."},
         true,
         [](IPCInversion& server) { server.refusal_log_period = 2.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // another user's connections need root
        start(c.prepare, c.configure);
        c.session();
        EXPECT_EQ(wait_exit(), 0);
        const std::string log = server_log();
        for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line;
        std::size_t refusal_lines = 0;
        for (std::size_t at = log.find("Refused"); at != std::string::npos; at = log.find("Refused", at + 1))
            ++refusal_lines;
        EXPECT_EQ(refusal_lines, c.needs_root ? 2u : 0u) << "one line at once, then one a minute";
    }
}

// Clients that pipeline small requests and never read: their replies fit the
// socket buffers, so none of them counts as a slow reader. While one client's
// inversion holds the server, each of them sends its requests, and one more
// client a Status. With at most one request of each connection answered per
// round of the serving loop, that Status is answered in the first round after
// the inversion, behind at most one request of each pipelining client (the
// order of the server's own log), within 1.5 T (T: IPC_RequestTimeout); then
// each pipelining client gets every reply, in the order it sent its requests.
TEST_F(ServerProcess, ClientsThatPipelineHoldNoOneElse) {
    constexpr double T = 3.0;
    constexpr int per_client = 100;
    const fs::path held = dir / "held", release = dir / "release";
    for (const int n : {20, 100, 250}) {
        SCOPED_TRACE(cat(n, " pipelining clients"));
        fs::remove(held);
        fs::remove(release);
        start([](InversionSettings& s) { s.IPC_RequestTimeout = T; },
              [held, release](IPCInversion& server) {
                  server.run_inversion = [held, release](InversionSettings&, ModelCollection& m,
                                                         logging::Logger&) -> ModelCollection& {
                      std::ofstream marker(held);
                      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                      while (!fs::exists(release) && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 1);
                      return m;
                  };
              });
        // Each client is answered once, so all are accepted, in this order.
        auto greeted = [&] {
            const int fd = connect_client();
            send_text(fd, request("Status", json::array(), "hello"));
            EXPECT_EQ(reply(fd)["id"], "hello");
            return fd;
        };
        std::vector<int> pipelining(static_cast<std::size_t>(n));
        for (int& fd : pipelining) fd = greeted();
        const int other = greeted(), holder = greeted();
        send_text(holder, request("ModelInversion", {example_position(0), 12, 1, -1, -1, -1, 0, 0, 0}, "hold"));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(held) && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 1);
        ASSERT_TRUE(fs::exists(held)) << "the inversion never began";
        for (int i = 0; i < n; ++i) {
            std::string requests;
            for (int k = 0; k < per_client; ++k) requests += request("Status", json::array(), i * 1000 + k);
            send_text(pipelining[i], requests);
        }
        send_text(other, request("Status", json::array(), "other"));
        const auto released = std::chrono::steady_clock::now();
        std::ofstream(release).close();
        EXPECT_EQ(reply(other)["id"], "other");
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
        EXPECT_LT(waited, 1.5 * T);
        EXPECT_EQ(reply(holder)["id"], "hold");
        for (int i = 0; i < n; ++i) {
            std::string replies;
            for (int k = 0; k < per_client; ++k)
                replies += cat(R"({"jsonrpc":"2.0","result":false,"id":)", i * 1000 + k, "}");
            EXPECT_EQ(received_bytes(pipelining[i], replies.size()), replies) << "client " << i;
        }
        send_text(other, request("Stop", json::array()));
        EXPECT_EQ(reply(other)["result"], nullptr);
        for (int fd : pipelining) ::close(fd);
        ::close(other);
        ::close(holder);
        EXPECT_EQ(wait_exit(), 0);

        const std::string log = server_log();
        const std::string received = "Recieved message: ";
        // From the end of the inversion's line to the start of the Status's line.
        const std::size_t from = log.find(R"("id":"hold"})"), to = log.rfind(received, log.find(R"("id":"other"})"));
        ASSERT_NE(to, std::string::npos);
        ASSERT_LT(from, to);
        std::size_t before_other = 0;
        for (std::size_t at = log.find(received, from + 1); at < to; at = log.find(received, at + 1)) ++before_other;
        EXPECT_LE(before_other, static_cast<std::size_t>(n))
            << "requests answered between the inversion and the Status";
        EXPECT_EQ(log.find("Dropped"), std::string::npos);
    }
}

// A ModelInversion whose position holds 10,000 empty data sets (90,000 field
// errors) holds the server for its own run time T only: another client's
// Status sent just after it is answered within 1.5 T. At DEBUG the position's
// text is logged once (with the request), and the log grows by at most 200 kB.
TEST_F(ServerProcess, ARequestWithManyFieldErrorsHoldsTheServerForItsOwnRunOnly) {
    start();
    // A tenth as many under a sanitizer, which reads them far slower: T stays
    // well above the scheduling noise of a busy machine, and the run short.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int datasets = 1000;
#else
    constexpr int datasets = 10000;
#endif
    json position = json::parse(example_position(0));
    position["DataSet"] = json::array();
    for (int i = 0; i < datasets; ++i) position["DataSet"].push_back(json::object());
    const std::string data_sets = position["DataSet"].dump();
    const int refused = connect_client(), other = connect_client();
    const auto sent = std::chrono::steady_clock::now();
    send_text(refused, request("ModelInversion", {position.dump(), 12, 1, -1, -1, -1, 0, 0, 1}, "refused"));
    send_text(other, request("Status", json::array(), "other"));
    // T: until the refused request's reply begins to arrive.
    pollfd p{refused, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    const double T = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(reply(other)["id"], "other");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_LT(waited, 1.5 * T) << "T = " << T << " s";
    const json r = reply(refused, 60000);
    EXPECT_EQ(r["error"]["data"]["message"].get<std::string>().rfind(cat(9 * datasets, " validation errors"), 0), 0u);
    send_text(other, request("Stop", json::array()));
    EXPECT_EQ(reply(other)["result"], nullptr);
    ::close(refused);
    ::close(other);
    EXPECT_EQ(wait_exit(), 0);
    const std::string log = server_log();
    std::size_t quoted = 0;
    for (std::size_t at = log.find(data_sets); at != std::string::npos; at = log.find(data_sets, at + 1)) ++quoted;
    EXPECT_EQ(quoted, 1u);
    EXPECT_LE(log.size(), 200'000u);
}

// While one client's inversion runs, another client's request that was
// begun before and finished during it is answered after it, not dropped as
// stalled, although the inversion outlasts the request time-out; a Status sent
// meanwhile is answered when the inversion's reply has gone.
TEST_F(ServerProcess, RequestsWaitingDuringALongInversionAreAnswered) {
    const fs::path begun = dir / "inversion_begun";
    start([](InversionSettings& s) { s.IPC_RequestTimeout = 1.0; },
          [begun](IPCInversion& server) {
              server.run_inversion = [begun](InversionSettings&, ModelCollection& m,
                                             logging::Logger&) -> ModelCollection& {
                  std::ofstream marker(begun);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                  return m;
              };
          });
    const int waiting = connect_client();
    const std::string status = request("Status", json::array(), "w");
    send_text(waiting, status.substr(0, 10));
    const int inverting = connect_client();
    send_text(inverting, request("ModelInversion", {example_position(0), 12, 1, -1, -1, -1, 0, 0, 0}, "inv"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(begun) && std::chrono::steady_clock::now() < until) ::poll(nullptr, 0, 1);
    ASSERT_TRUE(fs::exists(begun)) << "the inversion never began";
    send_text(waiting, status.substr(10));
    send_text(inverting, request("Status", json::array(), "s"));
    EXPECT_EQ(reply(inverting, 10000)["id"], "inv");
    EXPECT_EQ(reply(inverting, 10000), json::parse(R"({"jsonrpc":"2.0","result":false,"id":"s"})"));
    EXPECT_EQ(reply(waiting, 10000)["id"], "w");
    send_text(inverting, request("Stop", json::array()));
    EXPECT_EQ(reply(inverting)["result"], nullptr);
    ::close(waiting);
    ::close(inverting);
    EXPECT_EQ(wait_exit(), 0);
}

// Only the server's own user is served: the decision, and the owner of the
// other end of a loopback connection as the kernel tells it.
TEST(PeerCheck, OnlyTheServersOwnUserIsServed) {
    struct Case {
        std::optional<uid_t> peer;
        uid_t server;
        bool allowed;
    };
    const Case cases[] = {{1000, 1000, true},      {0, 1000, false},
                          {1000, 0, false},        {0, 0, true},
                          {65534, 1000, false},    {std::nullopt, 1000, false},
                          {std::nullopt, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(peer_allowed(c.peer, c.server), c.allowed)
            << (c.peer ? std::to_string(*c.peer) : "unknown") << " to " << c.server;

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    auto connect_as = [&](std::optional<uid_t> user) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (user && (::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
            char byte;
            (void)::recv(fd, &byte, 1, 0);  // until the other side closes
            ::_exit(0);
        }
        const int accepted = ::accept(listener, nullptr, nullptr);
        const std::optional<uid_t> owner = peer_user_id(accepted);
        ::close(accepted);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return owner;
    };
    EXPECT_EQ(connect_as(std::nullopt), ::geteuid());
    if (::geteuid() == 0) {
        EXPECT_EQ(connect_as(65534), 65534u);  // the user "nobody"
    }
    ::close(listener);
}

// Another user's process gets no answer: the server closes its connection,
// says so at warning level, and serves its own user on.
TEST_F(ServerProcess, AnotherUsersConnectionIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    start();
    EXPECT_EQ(as_another_user([&] {
                  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                  if (!connect_socket(fd)) return 4;
                  const std::string status = request("Status", json::array());
                  if (::send(fd, status.data(), status.size(), MSG_NOSIGNAL) < 0) return 0;  // already closed
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 10000) <= 0) return 5;
                  char buf[256];
                  return ::recv(fd, buf, sizeof buf, 0) > 0 ? 6 : 0;  // 0: closed (or reset) unanswered
              }),
              0);
    const int c = connect_client();
    send_text(c, request("Stop", json::array(), 2));
    EXPECT_EQ(reply(c)["id"], 2);
    ::close(c);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_NE(server_log().find("Refused a connection of user id 65534: the server serves only its own user (id 0)"),
              std::string::npos);
}

// Another user's client that sends a Stop and closes its socket before the
// server, busy with an inversion, accepts the connection: the closed socket's
// owner can no longer be told, so it is refused, not taken for root.
TEST_F(ServerProcess, AnotherUsersClosedConnectionIsNotTakenForRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    start({}, [](IPCInversion& server) {
        server.run_inversion = [](InversionSettings&, ModelCollection& m, logging::Logger&) -> ModelCollection& {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            return m;
        };
    });
    const int own = connect_client();
    send_text(own, request("ModelInversion", {example_position(0), 12, 1, -1, -1, -1, 0, 0, 0}, "inv"));
    EXPECT_EQ(as_another_user([&] {
                  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                  if (!connect_socket(fd)) return 4;
                  const std::string stop = request("Stop", json::array());
                  return ::send(fd, stop.data(), stop.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(stop.size()) ? 0
                                                                                                                 : 5;
              }),  // the process ends, its socket closes
              0);
    EXPECT_EQ(reply(own, 10000)["id"], "inv");
    send_text(own, request("Status", json::array(), "after"));
    EXPECT_EQ(reply(own, 10000)["id"], "after") << "the server was stopped by another user";
    send_text(own, request("Stop", json::array()));
    EXPECT_EQ(reply(own)["result"], nullptr);
    ::close(own);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_NE(server_log().find("Refused a connection whose user could not be determined"), std::string::npos);
}

TEST_F(ServerProcess, InversionSession) {
    start();
    const int c = connect_client();
    json survey = example_survey();
    survey["Model_position"] = json::array({survey["Model_position"][0]});
    send_text(c, request("Reset", {survey.dump()}));
    EXPECT_TRUE(reply(c)["result"].is_null());
    send_text(c, request("AddModelPosition", {example_position(1)}, 2));
    const json added = reply(c);
    ASSERT_TRUE(added["result"].is_string()) << added.dump();
    EXPECT_EQ(json::parse(added["result"].get<std::string>())["Model_position"].size(), 2u);
    send_text(c, request("ModelInversion",
                         {{"model_position", example_position(2)},
                          {"layers", 12},
                          {"model_type", 1},
                          {"std_max", -1},
                          {"min_dBdt", -1.0},
                          {"smoothness_threshold", -1},
                          {"smoothness_n_skip", 0},
                          {"smoothness_n_back_step", 0},
                          {"min_number_of_datapoints", 5}},
                         3));
    const json inverted = reply(c);
    ASSERT_TRUE(inverted["result"].is_string()) << inverted.dump();
    EXPECT_EQ(json::parse(inverted["result"].get<std::string>())["Model_result"]["Res"].size(), 12u);
    send_text(c, request("Status", json::array(), 4));
    EXPECT_EQ(reply(c)["result"], false);
    ::close(c);
    ::kill(child, SIGINT);  // a console interrupt while the server waits for a client
    EXPECT_EQ(wait_exit(), 0);
}

// A client's collection in geographic coordinates where distances between
// positions are needed is that request's error, answered with the inversion's
// message; the server goes on serving that client and the others.
TEST_F(ServerProcess, AConfigurationErrorOfACollectionIsAnsweredAndTheServerGoesOn) {
    const struct {
        const char* name;
        bool sci;
        std::size_t positions;  // in the Reset; one more is added
        const char* message;
    } cases[] = {
        {"LCI with LC_AutoScale", false, 1,
         "\nInput coordinate system EPSG (4326) is not a UTM-coordinate system. LCI-setup, with LC_AutoScale not "
         "possible - inversion terminated."},
        {"SCI", true, 2,
         "\nInput coordinate system EPSG (4326) is not a UTM-coordinate system. SCI-setup not possible - inversion "
         "terminated."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start([&](InversionSettings& s) {
            s.LC_AutoScale = !c.sci;
            s.SCI_Contraints = c.sci;
        });
        const int client = connect_client();
        const int other = connect_client();
        json survey = example_survey();
        auto& positions = survey["Model_position"];
        positions.erase(positions.begin() + static_cast<std::ptrdiff_t>(c.positions), positions.end());
        survey["EPSG"] = 4326;
        send_text(client, request("Reset", {survey.dump()}));
        EXPECT_TRUE(reply(client)["result"].is_null());
        send_text(client, request("AddModelPosition", {example_position(2)}, 2));
        const json refused = reply(client);
        EXPECT_EQ(refused["id"], 2);
        EXPECT_EQ(refused["error"]["code"], -32000) << refused.dump();
        EXPECT_EQ(refused["error"]["data"]["type"], "ConfigurationError");
        EXPECT_EQ(refused["error"]["data"]["message"], c.message);
        send_text(other, request("Status", json::array(), 3));
        EXPECT_EQ(reply(other)["result"], false);
        send_text(client, request("Stop", json::array(), 4));
        EXPECT_EQ(reply(client)["id"], 4);
        ::close(client);
        ::close(other);
        EXPECT_EQ(wait_exit(), 0);
        const std::string log = server_log();
        EXPECT_NE(log.find(c.message), std::string::npos);
        EXPECT_NE(log.find("API Exception: "), std::string::npos);
    }
}

TEST_F(ServerProcess, InterruptWhileConnectedAndRestartOnTheSamePort) {
    start();
    const int c = connect_client();
    send_text(c, request("Status", json::array()));
    EXPECT_EQ(reply(c)["result"], false);
    ::kill(child, SIGINT);  // the server is blocked receiving
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(reply(c), "closed");
    ::close(c);
    // The server closed first, so its side of the connection waits in TIME_WAIT:
    // a new engine still binds the port.
    auto settings = server_settings();
    EXPECT_NO_THROW({ IPCInversion again(*settings, logging::get_logger("IPC test"), 10.0, port); });
}

}  // namespace
