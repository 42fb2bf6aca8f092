// Runs the built program as a user would, in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Corvane/records/Dataclasses.h"
#include "CorvaneInversion/Program.h"

namespace fs = std::filesystem;

namespace {

const fs::path PROGRAM = fs::path(CORVANE_BIN_DIR) / "CorvaneInversion";
const fs::path EXAMPLES = CORVANE_EXAMPLES_DIR;

struct ProgramRun {
    int status;
    std::string out, err;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ProgramTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("corvane_program_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(EXAMPLES / "survey_line100101.json", dir / "survey.json");
        fs::copy_file(EXAMPLES / "Corvane_settings.json", dir / "settings.json");
    }
    void TearDown() override { fs::remove_all(dir); }

    // The bundled survey with its own settings asking for the forward response only,
    // without DOI: enough for the tests of file names and output forms, and fast.
    void write_forward_only_survey(const fs::path& name) {
        auto doc = nlohmann::ordered_json::parse(read_file(dir / "survey.json"));
        doc["Corvane_Settings"]["IteMax"] = 0;
        doc["Corvane_Settings"]["DOIcalc"] = false;
        std::ofstream(dir / name) << doc.dump();
    }

    // Every file in the scratch folder and below, but the captured standard streams.
    std::set<std::string> files() const {
        std::set<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string name = e.path().lexically_relative(dir).string();  // a link by its own name
            if (name != ".stdout" && name != ".stderr") found.insert(name);
        }
        return found;
    }

    // A program still running after `watchdog_seconds` (0: no limit) is ended by SIGALRM.
    ProgramRun run(const std::vector<std::string>& args, unsigned watchdog_seconds = 0) {
        const fs::path out = dir / ".stdout", err = dir / ".stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            if (watchdog_seconds) ::alarm(watchdog_seconds);  // kept across exec
            std::freopen(out.c_str(), "w", stdout);
            std::freopen(err.c_str(), "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(PROGRAM.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(PROGRAM.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
    }
};

}  // namespace

TEST_F(ProgramTest, GoodSurveyWritesTheLogsAndNoErrorLog) {
    const ProgramRun r = run({"survey.json", "settings.json", "-nc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // -nc: nothing on standard output
    const std::string log = read_file(dir / "survey.log");
    EXPECT_EQ(log.rfind("Corvane TEM inversion program by Orvinta  - Version: 2.0.3\nRun date, time             : ", 0),
              0u)
        << log;
    EXPECT_NE(log.find("Corvane settings file      : " + (dir / "settings.json").string() + "\n"), std::string::npos);
    EXPECT_NE(log.find("Input file                 : survey.json\n"), std::string::npos);
    const std::string iteration_log = read_file(dir / "survey_ite.log");
    EXPECT_EQ(iteration_log.substr(0, 89),
              "Iteration  Data       Priori     Vertical   Lateral    RelChange  TotalAbs   Time(s)    \n");
    EXPECT_EQ(iteration_log.substr(89, 11), "0          ");  // the start model's row follows the header
    EXPECT_FALSE(fs::exists(dir / "survey.err"));
    // The result file: the collection under "Inversion_Result", written last.
    const auto result = nlohmann::ordered_json::parse(read_file(dir / "survey_output.json"));
    ASSERT_TRUE(result.contains("Inversion_Result"));
    EXPECT_EQ(result["Inversion_Result"]["Model_position"].size(), 3u);
    EXPECT_LT(result["Inversion_Result"]["Norm_Data"].get<double>(), 1.5);
    EXPECT_NE(log.find("Writing output to file: survey_output.json\n"), std::string::npos);
    for (const std::string& name : files()) EXPECT_FALSE(name.ends_with(".part")) << name;  // no temporary file left
}

// The build places the default settings file beside the program: every field
// of the settings record at its default, the current Version among them. The
// program reads it when the command line names no settings file.
TEST_F(ProgramTest, WithoutASettingsArgumentTheDefaultsBesideTheProgramAreRead) {
    const fs::path defaults = fs::canonical(PROGRAM).parent_path() / "Corvane_settings.json";
    ASSERT_TRUE(fs::is_regular_file(defaults)) << defaults;
    const auto file = nlohmann::ordered_json::parse(read_file(defaults));
    // The member defaults of the record, not read from any text.
    const auto fields = nlohmann::ordered_json(Corvane::InversionSettings{}.to_map());
    EXPECT_EQ(file, fields);
    EXPECT_EQ(file["Version"], Corvane::LATEST_SETTINGS_VERSION);

    write_forward_only_survey("fast.json");
    const ProgramRun r = run({"fast.json", "-nc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "fast.err")) << read_file(dir / "fast.err");
    EXPECT_NE(read_file(dir / "fast.log").find("Corvane settings file      : " + defaults.string() + "\n"),
              std::string::npos);
    // The defaults, overlaid key by key by the survey's own settings.
    const auto used =
        nlohmann::ordered_json::parse(read_file(dir / "fast_output.json"))["Inversion_Result"]["Corvane_Settings"];
    EXPECT_EQ(used["StepMax"], file["StepMax"]);
    EXPECT_EQ(used["IteMax"], 0);
}

TEST_F(ProgramTest, BadFieldsAreReportedOneLineEach) {
    auto doc = nlohmann::ordered_json::parse(read_file(dir / "survey.json"));
    doc["Model_position"][0]["DataSet"][0]["Std_Inp"][2] = 0;
    doc["Model_position"][2]["LineNum"] = "L7";
    std::ofstream(dir / "bad.json") << doc.dump();
    const ProgramRun r = run({"bad.json", "settings.json"});
    EXPECT_EQ(r.status, 1);
    const std::string err = read_file(dir / "bad.err");
    // The zero uncertainty names its gate as the data checks of an inversion do (the file's centre time).
    EXPECT_NE(err.find("Error reading bad.json: value_error at Model_position.0.DataSet.0.Std_Inp  with message: "
                       "Value error, Array contains value(s) less than or equal to 0: position 0 (LineNum 100101, "
                       "StaNum 1000), data set 0, gate 3 (centre time 1.96238e-05 s): Std_Inp 0.0 (positions and "
                       "data sets counted from 0, gates from 1)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Error reading bad.json: wrong_type at Model_position.2.LineNum  with message: "),
              std::string::npos);
    EXPECT_EQ(r.out.find("Error reading"), r.out.find("Error reading bad.json"));  // also on the console
    EXPECT_FALSE(fs::exists(dir / "bad_output.json"));
}

TEST_F(ProgramTest, StartUpFailuresAndTheirStatuses) {
    std::ofstream(dir / "old.json") << R"({"Version": 9})";
    ProgramRun r = run({"survey.json", "old.json", "-nc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir / "survey.err")
                  .find("Version of the Corvane settings file need to be 10.\nCurrent version: 9, in file: "),
              std::string::npos);

    r = run({"missing.json", "settings.json", "-nc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir / "missing.log")
                  .find("Error in Inversion!\n\n" + std::string(58, '-') +
                        "\n\nOSError: [Errno 2] No such file or directory: 'missing.json'\n"),
              std::string::npos)
        << read_file(dir / "missing.log");

    // A survey in geographic coordinates that needs distances: status 1, as before the server answered it.
    auto geographic = nlohmann::ordered_json::parse(read_file(dir / "survey.json"));
    geographic["EPSG"] = 4326;
    geographic["Corvane_Settings"]["LC_AutoScale"] = true;
    std::ofstream(dir / "geographic.json") << geographic.dump();
    r = run({"geographic.json", "settings.json", "-nc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(read_file(dir / "geographic.err").find("EPSG (4326) is not a UTM-coordinate system."), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "geographic_output.json"));

    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Input file is required unless running in -ipc/--interprocess mode\n");

    r = run({"survey.json", "-l", "info"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("info"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "survey.log"));  // created before the level is checked

    r = run({"survey.json", "-lf", "plain text"});
    EXPECT_EQ(r.status, 1);

    r = run({"survey.json", "--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: Corvane CLI ", 0), 0u);
    EXPECT_NE(r.err.find("Corvane CLI: error: unrecognized arguments: --bogus"), std::string::npos);

    r = run({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Command line tool for the Corvane inversion code"), std::string::npos);
}

// A survey or settings path that cannot be read as a file gives the system's
// reason, a folder as a missing file does; a FIFO is read like a file (a
// pipe the user made on purpose).
TEST_F(ProgramTest, InputFilesThatAreNoPlainFiles) {
    fs::create_directories(dir / "folder.json");
    fs::create_directories(dir / "settings_folder");
    const struct {
        std::vector<std::string> args;
        std::string log, reason;
    } cases[] = {
        {{"missing.json", "settings.json", "-nc"},
         "missing.log",
         "[Errno 2] No such file or directory: 'missing.json'"},
        {{"folder.json", "settings.json", "-nc"}, "folder.log", "[Errno 21] Is a directory: 'folder.json'"},
        {{"survey.json", "settings_folder", "-nc", "-o", "s.json"},
         "s.log",
         "[Errno 21] Is a directory: '" + (dir / "settings_folder").string() + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 1);
        const std::string log = read_file(dir / c.log);
        EXPECT_NE(log.find("Error in Inversion!\n\n" + std::string(58, '-') + "\n\nOSError: " + c.reason + "\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Invalid JSON"), std::string::npos) << log;
    }

    write_forward_only_survey("fast.json");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0666), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
        std::ofstream(dir / "pipe.json") << read_file(dir / "fast.json");  // waits for the reader
        ::_exit(0);
    }
    const ProgramRun r = run({"pipe.json", "settings.json", "-nc"}, 60);
    ::waitpid(writer, nullptr, 0);
    EXPECT_EQ(r.status, 0) << read_file(dir / "pipe.log");
    EXPECT_EQ(
        nlohmann::ordered_json::parse(read_file(dir / "pipe_output.json"))["Inversion_Result"]["Model_position"].size(),
        3u);
}

// Hostile surveys: the error log stays in proportion to the survey, and no
// line quotes more than a bounded piece of the input text.
TEST_F(ProgramTest, TheLogOfABadSurveyStaysInProportionToIt) {
    const auto doc = nlohmann::ordered_json::parse(read_file(dir / "survey.json"));
    auto with_empty_data_sets = [&](int n) {
        auto d = doc;
        d["Model_position"][0]["DataSet"] = nlohmann::ordered_json::array();
        for (int i = 0; i < n; ++i) d["Model_position"][0]["DataSet"].push_back(nlohmann::ordered_json::object());
        return d.dump();
    };
    auto with_number_text = [&](const std::string& text) {
        auto d = doc;
        d["Model_position"][0]["DataSet"][0]["dBdt_Inp"][0] = text;
        return d.dump();
    };
    const std::string long_text(200000, 'x');
    const struct {
        const char* what;
        std::string text;
        std::size_t most_err_bytes;
    } cases[] = {
        {"100 empty data sets", with_empty_data_sets(100), 100000},
        {"1000 empty data sets", with_empty_data_sets(1000), 1000000},
        {"an unclosed string", R"({"N_Layer": 3, "Model_position": ")" + long_text, 2000},
        {"a long text as a number", with_number_text(long_text), 2000},
    };
    std::vector<std::size_t> sizes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "bad.json") << c.text;
        const ProgramRun r = run({"bad.json", "settings.json", "-nc"});
        EXPECT_EQ(r.status, 1);
        const std::string err = read_file(dir / "bad.err");
        EXPECT_NE(err.find("Error reading bad.json: "), std::string::npos) << err.substr(0, 500);
        EXPECT_LT(err.size(), c.most_err_bytes);
        sizes.push_back(err.size());
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
    }
    // 9 field errors per empty data set, one line each.
    EXPECT_GT(sizes[1], 9 * sizes[0]);
    EXPECT_LT(sizes[1], 11 * sizes[0]);
}

TEST_F(ProgramTest, OutputOptionNamesTheResultAndTheLogs) {
    write_forward_only_survey("fast.json");
    const struct {
        std::string output, result;
    } cases[] = {
        {"out/run7.json", "out/run7.json"}, {"out/run7", "out/run7"},  // no extension: the result file has none either
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        const ProgramRun r = run({"fast.json", "settings.json", "-nc", "-o", c.output});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(files(), (std::set<std::string>{"fast.json", "settings.json", "survey.json", "out", c.result,
                                                  "out/run7.log", "out/run7_ite.log"}));
        const std::string log = read_file(dir / "out/run7.log");
        const std::string last = "Writing output to file: " + c.result + "\n";
        EXPECT_EQ(log.substr(log.size() - std::min(log.size(), last.size())), last);
        EXPECT_EQ(read_file(dir / "out/run7_ite.log").rfind("Iteration  Data ", 0), 0u);
        const auto result = nlohmann::ordered_json::parse(read_file(dir / c.result));
        EXPECT_EQ(result.size(), 1u);
        EXPECT_EQ(result["Inversion_Result"]["Model_position"].size(), 3u);
    }
}

TEST_F(ProgramTest, MinimalOutputIsTheCompactCollectionWithItsAliases) {
    write_forward_only_survey("fast.json");
    ProgramRun r = run({"fast.json", "settings.json", "-nc", "-o", "full.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"fast.json", "settings.json", "-nc", "-mo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir / "fast.log").find("\nWriting minimal output to file: fast_output.json\n"),
              std::string::npos);
    const std::string text = read_file(dir / "fast_output.json");
    EXPECT_EQ(text.find('\n'), std::string::npos);  // compact: one line, no indentation
    const auto minimal = nlohmann::ordered_json::parse(text);
    const auto full = nlohmann::ordered_json::parse(read_file(dir / "full.json"))["Inversion_Result"];
    EXPECT_FALSE(minimal.contains("Inversion_Result"));
    EXPECT_EQ(minimal["N_Layer"], full["N_Layer"]);
    EXPECT_EQ(minimal["Corvane_Settings"], full["Corvane_Settings"]);
    ASSERT_EQ(minimal["Model_position"].size(), full["Model_position"].size());
    for (std::size_t i = 0; i < full["Model_position"].size(); ++i) {
        const auto& m = minimal["Model_position"][i];
        const auto& f = full["Model_position"][i];
        EXPECT_EQ(m["LocationXYZ"], f["XYZ"]);
        EXPECT_EQ(m["LineNumber"], f["LineNum"]);
        EXPECT_EQ(m["StationNumber"], f["StaNum"]);
        EXPECT_EQ(m["Model_result"], f["Model_result"]);
        for (const char* gone : {"XYZ", "LineNum", "StaNum", "DataSet", "Mod_ite", "Model_prior", "LCon_Res"})
            EXPECT_FALSE(m.contains(gone)) << gone;
    }
}

// The result goes through a temporary file of its own: a link planted where
// a temporary file might be expected is never followed, and a rename that
// fails leaves nothing behind.
TEST_F(ProgramTest, ResultFileIsWrittenThroughAnExclusiveTemporaryFile) {
    auto models = Corvane::ModelCollection::from_json_file(dir / "survey.json");
    const fs::path result = dir / "result.json";
    std::ofstream(dir / "victim.txt") << "keep me";
    fs::create_symlink(dir / "victim.txt", dir / "result.json.part");
    Corvane::write_result_file(*models, result, true);
    EXPECT_EQ(read_file(dir / "victim.txt"), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir / "result.json.part"));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(result)));
    EXPECT_EQ(nlohmann::json::parse(read_file(result))["Model_position"].size(), 3u);
    EXPECT_EQ(files(),
              (std::set<std::string>{"survey.json", "settings.json", "victim.txt", "result.json.part", "result.json"}));

    // A folder in the result's place: the rename fails, the temporary file goes.
    fs::create_directories(dir / "taken.json" / "inside");
    models = Corvane::ModelCollection::from_json_file(dir / "survey.json");  // writing cleaned the first up
    try {
        Corvane::write_result_file(*models, dir / "taken.json", true);
        ADD_FAILURE() << "no error";
    } catch (const Corvane::OSError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not replace the result file: '" + (dir / "taken.json").string() + "': Is a directory");
    }
    EXPECT_EQ(files(), (std::set<std::string>{"survey.json", "settings.json", "victim.txt", "result.json.part",
                                              "result.json", "taken.json", "taken.json/inside"}));
}

// A terminating signal between creating the temporary result file and
// renaming it removes that file and ends the program as the signal does; the
// earlier result stays. A signal that is ignored (as under nohup) stays
// ignored and the write completes.
TEST_F(ProgramTest, ATerminatingSignalDuringTheResultWriteRemovesTheTemporaryFile) {
    const struct {
        int signal_number;
        bool ignored;
    } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGHUP, true}};
    const fs::path result = dir / "result.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal_number)) + (c.ignored ? ", ignored" : ""));
        std::ofstream(result) << "earlier";
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.ignored) std::signal(c.signal_number, SIG_IGN);
            Corvane::replace_file_contents(result, "later", [&] {
                if (c.ignored) ::raise(c.signal_number);
                if (::write(ready[1], "x", 1) != 1 || c.ignored) return;
                ::pause();  // until the signal ends the process
            });
            ::_exit(0);
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        if (!c.ignored) {
            EXPECT_EQ(files().size(), 4u) << "the temporary file beside the result";
            ::kill(child, c.signal_number);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(read_file(result), "later");
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
            EXPECT_EQ(read_file(result), "earlier");
        }
        EXPECT_EQ(files(), (std::set<std::string>{"survey.json", "settings.json", "result.json"}));
    }
}

TEST_F(ProgramTest, OutputThatWouldOverwriteTheSurveyOrTheSettingsIsRefused) {
    fs::create_symlink(dir / "survey.json", dir / "alias.json");
    const std::string survey = read_file(dir / "survey.json"), settings = read_file(dir / "settings.json");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"survey.json", "settings.json", "-nc", "-o", "survey.json"},
         "The result file 'survey.json' would overwrite the input file 'survey.json': choose another output path\n"},
        {{"survey.json", "settings.json", "-nc", "-o", "./alias.json"},
         "The result file './alias.json' would overwrite the input file 'survey.json': choose another output path\n"},
        {{"survey.json", "settings.json", "-nc", "-o", "settings.json"},
         "The result file 'settings.json' would overwrite the settings file '" + (dir / "settings.json").string() +
             "': choose another output path\n"},
        // The logs take the output's name with another extension.
        {{"run.log", "settings.json", "-nc", "-o", "run.json"},
         "The log file 'run.log' would overwrite the input file 'run.log': choose another output path\n"},
    };
    std::ofstream(dir / "run.log") << "{}";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.args[4]);
        const ProgramRun r = run(k.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, k.message);
        EXPECT_EQ(read_file(dir / "survey.json"), survey);
        EXPECT_EQ(read_file(dir / "settings.json"), settings);
        EXPECT_EQ(read_file(dir / "run.log"), "{}");
    }
    EXPECT_EQ(files(), (std::set<std::string>{"survey.json", "settings.json", "alias.json", "run.log"}));
}

// Run in a folder that others may write to: a link to a file the run may
// write, or a FIFO, planted at any log's name stops the run at once with status
// 1 and the file named, before any log is written; the link's target keeps its
// contents and nothing waits for a FIFO's reader.
TEST_F(ProgramTest, LinksAndFifosPlantedAtALogsNameStopTheRunBeforeAnyWrite) {
    const std::vector<std::string> batch = {"survey.json", "settings.json", "-nc"};
    const struct {
        std::vector<std::string> args;
        std::string planted;
        bool fifo;
    } cases[] = {
        {batch, "survey.log", false},    {batch, "survey.err", false}, {batch, "survey_ite.log", false},
        {batch, "survey_ite.log", true}, {batch, "survey.log", true},  {{"-ipc", "-nc"}, "Corvane_IPC.log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted + (c.fifo ? " FIFO" : " link"));
        std::ofstream(dir / "victim.txt") << "precious";
        if (c.fifo) {
            ASSERT_EQ(::mkfifo((dir / c.planted).c_str(), 0666), 0);
        } else {
            fs::create_symlink(dir / "victim.txt", dir / c.planted);
        }
        const ProgramRun r = run(c.args, 30);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot create log file " + c.planted + ": it is " +
                             (c.fifo ? "a FIFO" : "a symbolic link (not followed)") + ", not a regular file\n");
        EXPECT_EQ(read_file(dir / "victim.txt"), "precious");
        EXPECT_EQ(files(), (std::set<std::string>{"survey.json", "settings.json", "victim.txt", c.planted}));
        for (const std::string& name : files())
            if (name != "survey.json" && name != "settings.json") fs::remove(dir / name);
    }
}

// The bundled example surveys invert cleanly with their own settings. Their data are
// the forward response of a known earth plus noise, kept with every position as
// "Model_true", so the result can be held against the truth.
TEST_F(ProgramTest, GroundExampleInvertsToItsTrueModel) {
    fs::copy_file(EXAMPLES / "ground_central_loop.json", dir / "ground.json");
    fs::copy_file(EXAMPLES / "ground_central_loop_settings.json", dir / "ground_settings.json");
    const ProgramRun r = run({"ground.json", "ground_settings.json", "-nc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "ground.err")) << read_file(dir / "ground.err");
    const auto result = nlohmann::ordered_json::parse(read_file(dir / "ground_output.json"))["Inversion_Result"];
    // Data fitted to their noise: a data norm near 1.
    EXPECT_NEAR(result["Norm_Data"].get<double>(), 1.0, 0.25);
    ASSERT_EQ(result["Model_position"].size(), 5u);
    for (const auto& p : result["Model_position"]) {
        SCOPED_TRACE(p["StaNum"].dump());
        EXPECT_LT(p["DataFit"].get<double>(), 1.5);
        const auto res = p["Model_result"]["Res"].get<std::vector<double>>();
        const auto dep = p["Model_result"]["Dep"].get<std::vector<double>>();
        const auto thk_true = p["Model_true"]["Thk"].get<std::vector<double>>();
        const double top = thk_true[0], bottom = thk_true[0] + thk_true[1];
        // The cover: 100 ohm m near the surface.
        EXPECT_NEAR(res.front(), 100.0, 30.0);
        // The 20 ohm m conductor: the most conductive layer of the smooth model, with its
        // middle depth inside the true conductor.
        const auto k = static_cast<std::size_t>(std::min_element(res.begin(), res.end()) - res.begin());
        ASSERT_GT(k, 0u);
        ASSERT_LT(k, dep.size());
        const double middle = 0.5 * (dep[k - 1] + dep[k]);
        EXPECT_GT(middle, top);
        EXPECT_LT(middle, bottom);
        EXPECT_LT(res[k], 30.0);
        // The resistive basement below.
        EXPECT_GT(res.back(), 150.0);
    }
}

// A receiver 1 m above the wire of the ground example's 40 m loop, with the
// second loop and coil off at their default heights of 1 m: its data, the
// forward response of the example's true earth at that position, are
// inverted like those of the loop's centre.
TEST_F(ProgramTest, AReceiverAboveTheLoopsWireIsInvertedLikeAnyOther) {
    fs::copy_file(EXAMPLES / "ground_central_loop_settings.json", dir / "ground_settings.json");
    auto doc = nlohmann::ordered_json::parse(read_file(EXAMPLES / "ground_central_loop.json"));
    doc["Model_position"] = nlohmann::ordered_json::array({doc["Model_position"][0]});
    auto& position = doc["Model_position"][0];
    for (auto& ds : position["DataSet"]) ds["RxTxGeo"]["RxCoil_XYZPos"] = {20.0, 0.0, 1.0};
    // The true earth on the smooth model's layers: 100 ohm m to 20 m, 20 ohm m to 50 m, then 300.
    const auto start = position["Model_start"];
    auto truth = start;
    const auto thk = start["Thk"].get<std::vector<double>>();
    double top = 0.0;
    for (std::size_t i = 0; i < truth["Res"].size(); ++i) {
        const double middle = top + 0.5 * (i < thk.size() ? thk[i] : 0.0);
        truth["Res"][i] = middle < 20.0 ? 100.0 : middle < 50.0 ? 20.0 : 300.0;
        if (i < thk.size()) top += thk[i];
    }
    position["Model_start"] = truth;
    doc["Corvane_Settings"]["IteMax"] = 0;
    std::ofstream(dir / "truth.json") << doc.dump();
    const ProgramRun forward = run({"truth.json", "ground_settings.json", "-nc", "-o", "forward.json"});
    ASSERT_EQ(forward.status, 0) << forward.err;
    ASSERT_FALSE(fs::exists(dir / "forward.err")) << read_file(dir / "forward.err");
    const auto made = nlohmann::ordered_json::parse(read_file(dir / "forward.json"));
    const auto& made_sets = made["Inversion_Result"]["Model_position"][0]["DataSet"];
    for (std::size_t j = 0; j < position["DataSet"].size(); ++j) {
        position["DataSet"][j]["dBdt_Inp"] = made_sets[j]["dBdt_Fwr"];
    }
    position["Model_start"] = start;
    doc.erase("Corvane_Settings");
    std::ofstream(dir / "wire.json") << doc.dump();
    const ProgramRun r = run({"wire.json", "ground_settings.json", "-nc"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(fs::exists(dir / "wire.err")) << read_file(dir / "wire.err");
    const auto result = nlohmann::ordered_json::parse(read_file(dir / "wire_output.json"))["Inversion_Result"];
    const auto& p = result["Model_position"][0];
    EXPECT_LT(p["DataFit"].get<double>(), 1.0);
    const auto res = p["Model_result"]["Res"].get<std::vector<double>>();
    EXPECT_NEAR(res.front(), 100.0, 30.0);
    EXPECT_LT(*std::min_element(res.begin(), res.end()), 30.0);
    EXPECT_GT(res.back(), 150.0);
}

// The airborne example takes about a minute to converge, so only its first iteration
// runs here: SCI with the UTM code of the survey, and the data norm falls.
TEST_F(ProgramTest, AirborneExampleRunsWithSciConstraints) {
    fs::copy_file(EXAMPLES / "airborne_three_lines.json", dir / "airborne.json");
    auto settings = nlohmann::ordered_json::parse(read_file(EXAMPLES / "airborne_three_lines_settings.json"));
    ASSERT_TRUE(settings["SCI_Contraints"].get<bool>());
    settings["IteMax"] = 1;
    std::ofstream(dir / "airborne_settings.json") << settings.dump();
    const ProgramRun r = run({"airborne.json", "airborne_settings.json", "-nc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "airborne.err")) << read_file(dir / "airborne.err");
    EXPECT_NE(read_file(dir / "airborne.log").find("\nLaretal constaint mode     : SCI\n"), std::string::npos);
    const auto result = nlohmann::ordered_json::parse(read_file(dir / "airborne_output.json"))["Inversion_Result"];
    EXPECT_EQ(result["Model_position"].size(), 20u);
    EXPECT_TRUE(result["Corvane_Settings"]["SCI_Contraints"].get<bool>());
    // The iteration log: header, the start model's row, the first iteration's row.
    std::istringstream rows(read_file(dir / "airborne_ite.log"));
    std::string header;
    int iteration = -1;
    double start = 0, first = 0;
    std::getline(rows, header);
    rows >> iteration >> start;
    rows.ignore(1000, '\n');
    rows >> iteration >> first;
    EXPECT_EQ(iteration, 1);
    EXPECT_LT(first, start);
}

TEST_F(ProgramTest, AmbiguousLongOptionPrefixIsAParseError) {
    const auto before = files();
    const ProgramRun r = run({"survey.json", "settings.json", "--log", "DEBUG"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: Corvane CLI ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nCorvane CLI: error: ambiguous option: --log could match --log_level, --log_format\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(files(), before);  // nothing logged, no file created
}

TEST_F(ProgramTest, WorkerSwitchIsCheckedBeforeAnyStartUp) {
    const auto before = files();
    // A worker's own command line, here malformed: the worker refuses it, and
    // nothing of the batch road runs.
    ProgramRun r = run({"--corvane-worker", "survey.json", "settings.json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("Usage: CorvaneInversion --corvane-worker <worker id> <work fd> <control fd> <result fd> "
                          "<engine pid>",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(files(), before);  // no log files: a worker installs no handlers

    // Only the first argument selects the worker; elsewhere it is an unknown option.
    r = run({"survey.json", "--corvane-worker"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unrecognized arguments: --corvane-worker"), std::string::npos) << r.err;
    EXPECT_EQ(files(), before);
}
