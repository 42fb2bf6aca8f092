// Runs the built program as a user would, in a scratch folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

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
        dir = fs::temp_directory_path() /
              ("corvane_program_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(EXAMPLES / "survey_line100101.json", dir / "survey.json");
        fs::copy_file(EXAMPLES / "Corvane_settings.json", dir / "settings.json");
    }
    void TearDown() override { fs::remove_all(dir); }

    ProgramRun run(const std::vector<std::string>& args) {
        const fs::path out = dir / ".stdout", err = dir / ".stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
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
    EXPECT_EQ(log.rfind("Corvane TEM inversion program by Orvinta  - Version: 2.0.3\nRun date, time             : ", 0), 0u)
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
    EXPECT_FALSE(fs::exists(dir / "survey_output.json.part"));
}

TEST_F(ProgramTest, BadFieldsAreReportedOneLineEach) {
    auto doc = nlohmann::ordered_json::parse(read_file(dir / "survey.json"));
    doc["Model_position"][0]["DataSet"][0]["Std_Inp"][2] = 0;
    doc["Model_position"][2]["LineNum"] = "L7";
    std::ofstream(dir / "bad.json") << doc.dump();
    const ProgramRun r = run({"bad.json", "settings.json"});
    EXPECT_EQ(r.status, 1);
    const std::string err = read_file(dir / "bad.err");
    EXPECT_NE(err.find("Error reading bad.json: value_error at Model_position.0.DataSet.0.Std_Inp  with message: "
                       "Value error, Array contains value(s) less than or equal to 0\n"),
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
    EXPECT_NE(read_file(dir / "missing.log").find("Error in Inversion!\n\n" + std::string(58, '-') + "\n\nOSError: "),
              std::string::npos);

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
