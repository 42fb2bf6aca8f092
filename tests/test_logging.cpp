/*
 * Exercises the logging library from outside: which record reaches which handler, in what order
 * and as what text, and which formats, levels and paths are refused. Tests on the fixture put
 * their own handlers on the one process-wide root logger, log through named loggers, then read
 * back a vector, a capture handler, a stream or the log file. Because that logger is shared, the
 * fixture saves its handlers and level first and puts them back afterwards. The format and level
 * tests need no logger: they hand fixed records to a formatter, or strings to the level functions.
 */
#include "Corvane/support/Logging.h"

#include "Corvane/support/Errors.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Corvane::logging;

namespace {

// Gives an empty string for a file that cannot be opened as well as for an empty one, so a test
// that must tell the two apart has to ask fs::exists too.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// which closes the file, so the text can be read back in the next one.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Restores the root logger's handlers and level, and gives each test its own
// empty folder.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The saved shared pointers keep the original handlers alive while a test swaps in its own
        // list.
        saved_handlers_ = root_logger().handlers();
        saved_level_ = root_logger().level();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps two runs of the test program apart, and the test name keeps the
        // tests of one run apart.
        dir_ = fs::temp_directory_path() / ("corvane_logging_" + std::to_string(::getpid()) + "_" + info->name());
        // Process ids come round again, so a folder left by a run that was cut short may have this
        // name. It must go, because tests rely on finding no file they did not write.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The body's local variables are gone by now, and an OrderHandler still refers to one of
        // them, so the test's handlers must leave the root logger before anything logs again. This
        // also comes before the folder is deleted.
        root_logger().set_handlers(saved_handlers_);
        if (saved_level_) root_logger().set_level(*saved_level_);
        // get_logger gives the same object for a name each time, so a level set in one test would
        // still hold in the next. Just these names are reset: a test that sets a level on another
        // one must add it here.
        for (const char* name : {"ForwardLibrary", "ModelCollection", "ModelUpdate", "Corvane Inversion"})
            get_logger(name).reset_level();
        fs::remove_all(dir_);
    }

    fs::path dir_;

private:
    std::vector<std::shared_ptr<Handler>> saved_handlers_;
    std::optional<int> saved_level_;
};

// Notes which handler saw which line, in one shared sequence.
class OrderHandler : public Handler {
public:
    // Keeps a reference to the vector, not a copy, so the vector must outlive the handler. Sharing
    // one vector is what makes the order between handlers visible.
    OrderHandler(std::string id, std::vector<std::string>& seen) : id_(std::move(id)), seen_(seen) {}

protected:
    // The line arrives already formatted and without a line end. With id "1" and the message "from
    // Inversion" the entry becomes "1:from Inversion".
    void emit(const Record&, const std::string& line) override { seen_.push_back(id_ + ":" + line); }

private:
    std::string id_;
    std::vector<std::string>& seen_;
};

// Builds a record by hand with a chosen time, so that expected texts can be written out in full.
// Fields not set here, such as error_text, keep their defaults.
Record fixed_record(int levelno, std::string message, long long micros_since_epoch) {
    Record r;
    r.name = "Inversion";
    r.levelno = levelno;
    r.message = std::move(message);
    // The tick of system_clock differs between standard libraries, hence the explicit cast.
    // 1'700'000'000'123'456 microseconds are 1,700,000,000 whole seconds and 123.456 milliseconds.
    r.time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::microseconds(micros_since_epoch)));
    return r;
}

// 2023-11-14 22:13:20.123456 UTC.
constexpr long long kMicros = 1'700'000'000'123'456LL;

}  // namespace

TEST_F(LoggingTest, NamedLoggersReachRootHandlersInOrder) {
    std::vector<std::string> seen;
    auto capture = std::make_shared<CaptureHandler>();
    // The capture handler stands between 2 and 3, so handler 3 also shows that a handler of
    // another kind does not stop the record on its way down the list.
    root_logger().set_handlers({std::make_shared<OrderHandler>("1", seen), std::make_shared<OrderHandler>("2", seen),
                                capture, std::make_shared<OrderHandler>("3", seen)});
    root_logger().set_level(DEBUG);

    const std::vector<std::string> names = {"ForwardLibrary",  "Corvane Inversion",
                                            "ModelCollection", "ModelPosition1D",
                                            "ModelUpdate",     "PersistentWorkerPool",
                                            "Inversion",       ""};
    std::vector<std::string> expected;
    // Each message must pass through all three order handlers before the next one starts: the
    // sequence is 1, 2, 3 for the first name, then 1, 2, 3 for the second, 24 entries for the 8
    // names.
    for (const auto& name : names) {
        get_logger(name).info("from " + name);
        for (const char* id : {"1", "2", "3"}) expected.push_back(std::string(id) + ":from " + name);
    }
    EXPECT_EQ(seen, expected);

    // Stops the test on a mismatch, since the loop below indexes the entries by the position of
    // the name.
    ASSERT_EQ(capture->entries().size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The empty name stands for the root logger, whose records carry the name "root".
        EXPECT_EQ(capture->entries()[i].name, names[i].empty() ? "root" : names[i]);
        EXPECT_EQ(capture->entries()[i].levelno, INFO);
    }
    // Addresses are compared, not contents: a name must lead to one and the same logger each time,
    // or a level set through one reference would not be seen through another.
    EXPECT_EQ(&get_logger("ModelUpdate"), &get_logger("ModelUpdate"));
    EXPECT_NE(&get_logger("ModelUpdate"), &get_logger("ModelCollection"));
    EXPECT_EQ(&get_logger(""), &root_logger());
    EXPECT_EQ(get_logger("ModelUpdate").parent(), &root_logger());
}

TEST_F(LoggingTest, FileHandlerEmptiesExistingFileAndFlushesEveryLine) {
    const fs::path log = dir_ / "run7.log";
    write_file(log, "line of an earlier run\n");
    auto handler = std::make_shared<FileHandler>(log);
    EXPECT_EQ(read_file(log), "");  // emptied at creation, before any record

    handler->set_format("%(levelname)s %(message)s");
    root_logger().set_handlers({handler});
    root_logger().set_level(INFO);
    get_logger("ModelCollection").info("first");
    // A message with a line break is written as it is. Its second line gets no level prefix of its
    // own.
    get_logger("ModelCollection").warning("two\nlines");
    // Read while the handler still holds the file open: each line is flushed.
    EXPECT_EQ(read_file(log), "INFO first\nWARNING two\nlines\n");
    EXPECT_EQ(root_logger().first_handler_path(), log);
}

TEST_F(LoggingTest, FileThatCannotBeCreatedFailsAtSetUp) {
    // Three ways to fail: the parent folder does not exist, the path is itself a folder, and the
    // path is empty.
    for (const fs::path& path : {dir_ / "missing" / "run.log", dir_, fs::path()}) {
        SCOPED_TRACE(path.string());
        try {
            FileHandler handler(path);
            ADD_FAILURE() << "no error";
        } catch (const Corvane::ValueError& e) {
            // The error must name the path. For the empty path this holds for any text, so there
            // the throw itself is what counts.
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
    }
}

TEST_F(LoggingTest, ErrorFileIsCreatedAtFirstErrorOnly) {
    // One error log without a file, one left over from an earlier run.
    const fs::path fresh = dir_ / "fresh.err";
    const fs::path old = dir_ / "old.err";
    write_file(old, "error of an earlier run\n");
    for (const fs::path& path : {fresh, old}) {
        SCOPED_TRACE(path.string());
        // Noted before the handler is made, so that the check after the three lower records can
        // tell that neither making the handler nor those records touched the disk.
        const bool existed = fs::exists(path);
        auto handler = std::make_shared<ErrorFileHandler>(path);
        EXPECT_EQ(handler->level(), ERROR);
        handler->set_format("%(levelname)s %(message)s");
        root_logger().set_handlers({handler});
        root_logger().set_level(DEBUG);

        Logger& log = get_logger("ForwardLibrary");
        log.debug("d");
        log.info("i");
        log.warning("w");
        EXPECT_EQ(fs::exists(path), existed);
        if (existed) {
            EXPECT_EQ(read_file(path), "error of an earlier run\n");
        }

        log.error("e1");
        // The first error opens the file and empties it: in the second round the line of the
        // earlier run is gone and e1 stands alone.
        EXPECT_EQ(read_file(path), "ERROR e1\n");
        log.info("i2");
        log.critical("c1");
        log.error("e2");
        // Later errors are added to the open file rather than emptying it again, and i2 is absent
        // because INFO is below the handler's own level.
        EXPECT_EQ(read_file(path), "ERROR e1\nCRITICAL c1\nERROR e2\n");
        EXPECT_EQ(root_logger().first_handler_path(), path);
    }
}

TEST_F(LoggingTest, ErrorFileThatCannotBeCreatedLosesNoRecord) {
    // The parent folder does not exist, yet making the handler succeeds, unlike a FileHandler,
    // because the file is not created before the first error.
    auto handler = std::make_shared<ErrorFileHandler>(dir_ / "missing" / "run.err");  // no error yet: lazy
    root_logger().set_handlers({handler});
    ::testing::internal::CaptureStderr();
    get_logger("ModelUpdate").error("update failed");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // When the file cannot be opened, the record's text must come out on standard error along with
    // the path that failed.
    EXPECT_NE(err.find("update failed"), std::string::npos) << err;
    EXPECT_NE(err.find("run.err"), std::string::npos) << err;
}

TEST_F(LoggingTest, StreamHandlerWritesLinesAndAttachedErrors) {
    std::ostringstream out;
    auto handler = std::make_shared<StreamHandler>(out);
    root_logger().set_handlers({handler});
    root_logger().set_level(INFO);
    Logger& log = get_logger("Corvane Inversion");
    log.info("banner");
    // This message already ends in a line break, so the error text follows it directly. The
    // message "one" below has none, so a break is put between it and its error text.
    log.log_with_error(ERROR, "Error in Inversion!\n\n" + std::string(58, '-') + "\n\n", "ValueError: bad value");
    log.log_with_error(ERROR, "one", "TypeError: two");
    EXPECT_EQ(out.str(), "banner\nError in Inversion!\n\n" + std::string(58, '-') +
                             "\n\nValueError: bad value\none\nTypeError: two\n");

    // The console handler of the program: standard output.
    root_logger().set_handlers({std::make_shared<StreamHandler>()});
    ::testing::internal::CaptureStdout();
    log.warning("to the console");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to the console\n");
}

TEST(LogFormat, FieldsWithFlagsWidthsAndPrecisions) {
    const Record r = fixed_record(WARNING, "step", kMicros);
    // Precision acts before width: %(levelname)-6.3s cuts WARNING to WAR, then pads it on the
    // right to 6. A width below the text's length cuts nothing. For whole numbers precision means
    // least digits, so %(levelno)6.4d turns 30 into 0030 and then pads to 6, and a minus flag
    // overrides a zero flag. Octal with # is written 0o36, and %(created)d drops the fraction.
    const struct {
        const char* format;
        const char* expected;
    } cases[] = {
        {"%(message)s", "step"},
        {"%(levelname)s:%(name)s:%(message)s", "WARNING:Inversion:step"},
        {"[%(levelname)-8s]", "[WARNING ]"},
        {"[%(name)12s][%(name)-12s][%(name)3s]", "[   Inversion][Inversion   ][Inversion]"},
        {"[%(levelname).4s][%(levelname)-6.3s][%(levelname).0s]", "[WARN][WAR   ][]"},
        {"%(levelno)d %(levelno)s %(levelno)i %(levelno)u %(levelno)ld", "30 30 30 30 30"},
        {"[%(levelno)5d][%(levelno)-5d][%(levelno)05d][%(levelno)-05d]", "[   30][30   ][00030][30   ]"},
        {"[%(levelno)+d][%(levelno) d][%(levelno).4d][%(levelno)6.4d]", "[+30][ 30][0030][  0030]"},
        {"%(levelno)x %(levelno)X %(levelno)#x %(levelno)o %(levelno)#o", "1e 1E 0x1e 36 0o36"},
        {"%(levelno).1f %(levelno)e", "30.0 3.000000e+01"},
        {"%(created)f|%(created).3f|%(created)d|%(created)s",
         "1700000000.123456|1700000000.123|1700000000|1700000000.123456"},
        {"%(created).2e %(created)14.1f", "1.70e+09   1700000000.1"},
        {"%(msecs)d %(msecs)08.2f %(msecs)s", "123 00123.46 123.456"},
        {"100%% %(message)s%%", "100% step%"},
    };
    for (const auto& c : cases) {
        // Names the format in the report of a failure, since all rows share the one check below.
        SCOPED_TRACE(c.format);
        EXPECT_EQ(Formatter(c.format).format(r), c.expected);
    }
}

TEST(LogFormat, TextWidthsCountCharactersNotBytes) {
    const Record r = fixed_record(INFO, "\xCE\xA9=1", kMicros);  // "Ω=1": 3 characters, 4 bytes
    // Three characters padded to 5 need two spaces. Counting the 4 bytes would give one.
    EXPECT_EQ(Formatter("[%(message)5s]").format(r), "[  \xCE\xA9=1]");
    // Precision 1 keeps the whole two-byte character. A cut after one byte would leave an invalid
    // half of it.
    EXPECT_EQ(Formatter("[%(message)-4.1s]").format(r), "[\xCE\xA9   ]");
}

TEST(LogFormat, TimeProcessAndLevelNames) {
    // Local time of the record, from the C library's own calendar conversion;
    // one instant with a millisecond part that needs leading zeros.
    const long long micros = 1'700'000'000'007'900LL;
    const std::time_t t = static_cast<std::time_t>(micros / 1'000'000);
    std::tm tm{};
    // The expected text goes through the same local time zone as the formatter's, so the test does
    // not depend on where it runs.
    localtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    // The record lies 7.9 ms after the full second. Milliseconds are cut, not rounded, and padded
    // to three digits: 007 rather than 008.
    EXPECT_EQ(Formatter("%(asctime)s").format(fixed_record(INFO, "m", micros)), std::string(date) + ",007");
    EXPECT_EQ(Formatter("%(msecs)03d").format(fixed_record(INFO, "m", micros)), "007");

    EXPECT_EQ(Formatter("%(process)d").format(fixed_record(INFO, "m", kMicros)), std::to_string(::getpid()));
    // Level 25 has no name of its own, so the name falls back to "Level 25".
    EXPECT_EQ(Formatter("%(levelname)s %(levelno)s").format(fixed_record(25, "m", kMicros)), "Level 25 25");

    Record with_error = fixed_record(ERROR, "failed", kMicros);
    // The error text goes on a line of its own after the formatted line, although the pattern does
    // not ask for it.
    with_error.error_text = "ValueError: bad value";
    EXPECT_EQ(Formatter("%(levelname)s: %(message)s").format(with_error), "ERROR: failed\nValueError: bad value");
}

TEST(LogFormat, BadFormatsAreRejectedAtSetUp) {
    for (const char* format : {
             "",                                     // no field
             "plain text",                           // no field
             "%%",                                   // a percent sign is no field
             "%(message)s 100%",                     // '%' at the end
             "%(message)",                           // no conversion letter
             "%(message)-8",                         // no conversion letter after the width
             "%(message",                            // unclosed name
             "%(nosuch)s",                           // unknown field
             "%(Message)s",                          // names are case-sensitive
             "%s",                                   // conversion without a field name
             "%d %(message)s",                       // conversion without a field name
             "%(message)d",                          // text field, number conversion
             "%(asctime)f",                          // text field, number conversion
             "%(created)x",                          // hexadecimal of a fractional field
             "%(msecs)o",                            // octal of a fractional field
             "%(message)*s",                         // width from an argument
             "%(message).*s",                        // precision from an argument
             "%(message)q",                          // unknown conversion
             "%(message)r",                          // unsupported conversion
             "%(levelno)1001d",                      // width beyond any log line
             "%(levelno).99999999999999999999999d",  // precision that would overflow
         }) {
        SCOPED_TRACE(format);
        // The braces matter: with parentheses the statement would declare a new variable called
        // format instead of building a Formatter from the string.
        EXPECT_THROW(Formatter{format}, Corvane::ValueError);
    }

    // A handler keeps its working format when a new one is refused.
    CaptureHandler handler;
    handler.set_format("%(levelname)s %(message)s");
    // The first field is valid and the second misspelled, so the whole pattern must be parsed
    // before the old format is replaced.
    EXPECT_THROW(handler.set_format("%(levelname)s %(mesage)s"), Corvane::ValueError);
    EXPECT_EQ(handler.formatter().pattern(), "%(levelname)s %(message)s");
    try {
        Formatter bad("%(mesage)s");
    } catch (const Corvane::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("%(mesage)s"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("'mesage'"), std::string::npos) << e.what();
    }
}

TEST_F(LoggingTest, LevelFilteringByLoggerAndHandler) {
    // Each row gives the levels and whether the record gets to the strict handler. In the row with
    // root ERROR, own DEBUG and a DEBUG record, 10 is tested against the logger's own 10 and
    // passes; the root's 40 has no say.
    const struct {
        int root;
        std::optional<int> own;  // level of the named logger itself
        int handler;
        int record;
        bool reaches;
    } cases[] = {
        {WARNING, {}, NOTSET, INFO, false},
        {WARNING, {}, NOTSET, WARNING, true},
        {DEBUG, {}, NOTSET, DEBUG, true},
        {INFO, {}, NOTSET, 15, false},
        {INFO, {}, NOTSET, 25, true},
        {DEBUG, ERROR, NOTSET, WARNING, false},  // own level stricter than the root's
        {ERROR, DEBUG, NOTSET, DEBUG, true},     // own level decides; the root's is not tested again
        {DEBUG, {}, ERROR, WARNING, false},      // handler level
        {DEBUG, {}, ERROR, ERROR, true},
        {DEBUG, {}, ERROR, CRITICAL, true},
    };
    Logger& log = get_logger("ModelCollection");
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "root " << c.root << " own " << c.own.value_or(-1) << " handler "
                                          << c.handler << " record " << c.record);
        // One handler has the row's level, the other has none, so a record stopped by the logger
        // can be told from one stopped by the handler.
        auto strict = std::make_shared<CaptureHandler>();
        auto open = std::make_shared<CaptureHandler>();
        strict->set_level(c.handler);
        root_logger().set_handlers({strict, open});
        root_logger().set_level(c.root);
        // The logger is the same object in each row, so a row without an own level has to clear
        // what an earlier row set.
        if (c.own)
            log.set_level(*c.own);
        else
            log.reset_level();

        log.log(c.record, "m");
        EXPECT_EQ(strict->entries().size(), c.reaches ? 1u : 0u);
        // The handler without a level sees every record the logger makes.
        EXPECT_EQ(open->entries().size(), log.isEnabledFor(c.record) ? 1u : 0u);
        EXPECT_EQ(log.effective_level(), c.own.value_or(c.root));
    }
}

namespace {

// An argument that counts how often it is turned into text. The counter is outside the object, so
// copies made on the way add to the same number.
struct Costly {
    int* conversions;
};
// Found by the message concatenation through argument-dependent lookup.
std::string num_text(const Costly& c) {
    ++*c.conversions;
    return "costly";
}

// Counts the evaluation of the argument expression itself, apart from the later conversion to
// text.
Costly costly_argument(int& evaluations, int& conversions) {
    ++evaluations;
    return Costly{&conversions};
}

}  // namespace

TEST_F(LoggingTest, LevelTestComesBeforeFormatting) {
    auto capture = std::make_shared<CaptureHandler>();
    root_logger().set_handlers({capture});
    root_logger().set_level(INFO);
    Logger& log = get_logger("ModelUpdate");
    int conversions = 0;
    int evaluations = 0;

    // debug_cat is an ordinary call, so the Costly object is built, but the level test must come
    // before num_text is called on it.
    log.debug_cat("x=", Costly{&conversions});
    EXPECT_EQ(conversions, 0);
    CORVANE_LOG(log, DEBUG, "x=", costly_argument(evaluations, conversions));
    EXPECT_EQ(evaluations, 0);  // the macro does not even evaluate its arguments
    EXPECT_EQ(conversions, 0);
    EXPECT_TRUE(capture->entries().empty());

    log.info_cat("x=", Costly{&conversions}, " step=", 0.04, " n=", 3, " ok=", true, ' ', std::string("end"));
    EXPECT_EQ(conversions, 1);
    CORVANE_LOG(log, WARNING, "x=", costly_argument(evaluations, conversions), " small=", 1e-05);
    // One evaluation for one enabled record: the macro must not repeat its arguments. The
    // conversions go from 1 to 2 for the same reason.
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(conversions, 2);
    EXPECT_EQ(capture->lines(),
              (std::vector<std::string>{"x=costly step=0.04 n=3 ok=True end", "x=costly small=1e-05"}));
    EXPECT_EQ(capture->entries()[1].levelno, WARNING);
}

// Names must match exactly, with no change of case and no trimming. parse_level also takes an
// unsigned decimal number, so "25" and "0" pass there but not by name; a sign, an exponent,
// trailing letters or a number too large for an int are refused by both.
TEST(LogLevel, NamesAndNumbers) {
    const struct {
        const char* text;
        std::optional<int> by_name;  // level_from_name
        std::optional<int> parsed;   // parse_level
    } cases[] = {
        {"DEBUG", 10, 10},
        {"INFO", 20, 20},
        {"WARNING", 30, 30},
        {"ERROR", 40, 40},
        {"CRITICAL", 50, 50},
        {"info", {}, {}},
        {"Info", {}, {}},
        {"WARN", {}, {}},
        {"NOTSET", {}, {}},
        {"", {}, {}},
        {" INFO", {}, {}},
        {"INFO ", {}, {}},
        {"25", {}, 25},
        {"0", {}, 0},
        {"-5", {}, {}},
        {"10x", {}, {}},
        {"1e1", {}, {}},
        {"+10", {}, {}},
        {"99999999999999999999", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.by_name)
            EXPECT_EQ(level_from_name(c.text), *c.by_name);
        else
            EXPECT_THROW(level_from_name(c.text), Corvane::ValueError);
        if (c.parsed)
            EXPECT_EQ(parse_level(c.text), *c.parsed);
        else
            EXPECT_THROW(parse_level(c.text), Corvane::ValueError);
    }
    // Round trip: the name given for each standard level must lead back to the same number.
    for (int level : {DEBUG, INFO, WARNING, ERROR, CRITICAL}) EXPECT_EQ(level_from_name(level_name(level)), level);
    EXPECT_EQ(level_name(25), "Level 25");
    try {
        level_from_name("info");
        ADD_FAILURE() << "no error";
    } catch (const Corvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "Unknown level: 'info'");
    }
}

TEST_F(LoggingTest, FirstHandlerPathAndReplacingHandlers) {
    const fs::path log = dir_ / "base.log";
    auto file = std::make_shared<FileHandler>(log);
    auto err = std::make_shared<ErrorFileHandler>(dir_ / "base.err");
    auto old_capture = std::make_shared<CaptureHandler>();
    root_logger().set_level(INFO);

    root_logger().set_handlers({old_capture, file});
    EXPECT_EQ(root_logger().first_handler_path(), std::nullopt);  // the first one writes no file

    std::ostringstream console;
    root_logger().set_handlers({file, err, std::make_shared<StreamHandler>(console)});
    // Stops here if there is no path, because the next line dereferences the optional.
    ASSERT_TRUE(root_logger().first_handler_path());
    EXPECT_EQ(*root_logger().first_handler_path(), log);

    get_logger("Corvane Inversion").info("after the replacement");
    EXPECT_TRUE(old_capture->entries().empty());
    EXPECT_EQ(read_file(log), "after the replacement\n");
    EXPECT_EQ(console.str(), "after the replacement\n");
    EXPECT_FALSE(fs::exists(dir_ / "base.err"));

    // A handler list with a hole is refused whole.
    EXPECT_THROW(root_logger().set_handlers({file, nullptr}), Corvane::ValueError);
    EXPECT_THROW(root_logger().add_handler(nullptr), Corvane::ValueError);
    // Both refused calls left the list of three as it was. Had the first been applied in part, the
    // size would now differ.
    EXPECT_EQ(root_logger().handlers().size(), 3u);

    root_logger().clear_handlers();
    EXPECT_EQ(root_logger().first_handler_path(), std::nullopt);
    get_logger("Corvane Inversion").info("nowhere");
    EXPECT_EQ(read_file(log), "after the replacement\n");
}

// Log files in a folder that others may write to: whatever is planted at a
// log's name (a link to a file the run may write, a dangling link, a FIFO, a
// hard link) is refused, naming the path, before anything is written, by every
// road a log file is opened; the link's target is left as it was.
TEST_F(LoggingTest, LinksAndFifosPlantedAtALogsNameAreRefused) {
    enum class Plant { link, dangling_link, fifo, hard_link };
    enum class Road { handler, error_handler, append };
    struct Case {
        const char* name;
        Plant plant;
        Road road;
        // A part of the expected error text, so a row may give just the beginning of the reason.
        const char* reason;
    };
    const Case cases[] = {
        {"link, log", Plant::link, Road::handler, "it is a symbolic link (not followed), not a regular file"},
        {"link, error log", Plant::link, Road::error_handler, "it is a symbolic link (not followed)"},
        {"link, appended", Plant::link, Road::append, "it is a symbolic link (not followed)"},
        {"dangling link, log", Plant::dangling_link, Road::handler, "it is a symbolic link (not followed)"},
        {"FIFO, log", Plant::fifo, Road::handler, "it is a FIFO, not a regular file"},
        {"FIFO, error log", Plant::fifo, Road::error_handler, "it is a FIFO, not a regular file"},
        {"FIFO, appended", Plant::fifo, Road::append, "it is a FIFO, not a regular file"},
        {"hard link, log", Plant::hard_link, Road::handler, "it has 2 hard links, so it is also another file"},
    };
    // The victim lies outside the shared folder. Clearing that folder for the next case removes a
    // link but not the victim, whose link count is then back to 1.
    const fs::path victim = dir_ / "victim.txt", absent = dir_ / "absent.txt", shared = dir_ / "shared";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared);
        fs::create_directories(shared);
        write_file(victim, "precious\n");
        const fs::path path = shared / "run.log";
        switch (c.plant) {
            case Plant::link: fs::create_symlink(victim, path); break;
            case Plant::dangling_link: fs::create_symlink(absent, path); break;
            // A plain blocking open of a FIFO for writing waits for a reader, and there is none
            // here, so code that opened the path that way would hang the test instead of failing
            // it.
            case Plant::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); break;
            case Plant::hard_link: fs::create_hard_link(victim, path); break;
        }
        std::string error;
        try {
            if (c.road == Road::handler) FileHandler handler(path);
            // Making the handler is enough to be refused: the name is examined at once, although
            // the file itself is created at the first error.
            if (c.road == Road::error_handler) ErrorFileHandler handler(path);
            if (c.road == Road::append) {
                // This road reports through the null result and the error string instead of
                // throwing, which is why the "Cannot create log file" prefix is checked for the
                // two handlers alone.
                std::FILE* file = open_log_file(path, LogFileMode::append, error);
                EXPECT_EQ(file, nullptr);
                if (file) std::fclose(file);
            }
        } catch (const Corvane::ValueError& e) {
            error = e.what();
            EXPECT_EQ(error.rfind("Cannot create log file " + path.string() + ": ", 0), 0u) << error;
        }
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(read_file(victim), "precious\n");
        // Opening a dangling link with permission to create would make its target, so the target
        // must still not exist.
        EXPECT_FALSE(fs::exists(absent));
    }

    // A link planted after the error log's handler was made: the record goes to
    // standard error, not through the link.
    fs::remove_all(shared);
    fs::create_directories(shared);
    // The name is free when the handler is made, so its constructor has nothing to refuse. The
    // link comes afterwards, and the check has to be made again when the first error opens the
    // file.
    auto handler = std::make_shared<ErrorFileHandler>(shared / "late.err");
    fs::create_symlink(victim, shared / "late.err");
    root_logger().set_handlers({handler});
    ::testing::internal::CaptureStderr();
    get_logger("ModelUpdate").error("update failed");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("late.err: cannot create the file: it is a symbolic link"), std::string::npos) << err;
    EXPECT_NE(err.find("update failed"), std::string::npos) << err;
    EXPECT_EQ(read_file(victim), "precious\n");
}
