// The forward engine's road to Murvik and Pellmor: library paths and
// bindings, the marshalling of a ZELQOPROG call, gate integration, the
// derivative transform, the per-data-set kernel and the serial engine.
#include "Corvane/forward/ForwardLibrary.h"
#include "forward_test_records.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "Corvane/forward/DLLPaths.h"
#include "Corvane/support/Errors.h"
#include "Corvane/support/Logging.h"

#include "root_log_capture.h"

namespace fs = std::filesystem;
using namespace Corvane;
using T = ParameterType;

namespace {

// The directory comes in as a compile definition. Both libraries, the fixtures folder and
// binding_probe are all looked up below it, so these tests need a finished build tree.
const fs::path kBinDir = CORVANE_TEST_BIN_DIR;

// Captures the log records of the test and restores the root logger after it.
class LogCapture : public RootLogCapture {
protected:
    // The base class runs first, so the capture has ended before the two rebinding calls below can
    // log anything. Rebinding matters because use_routine and a failed Initialize call change
    // library objects shared by the whole process; without it a later test could run against a
    // fake routine or an unbound library.
    void TearDown() override {
        RootLogCapture::TearDown();
        // Leave the process bound to the real libraries for the next test.
        Initialize_Forward_lib();
        Initialize_GateIntegration_lib();
    }
    // Level numbers in the order they were logged, so entry i belongs to the text at lines()[i].
    std::vector<int> levels() const {
        std::vector<int> out;
        for (const auto& e : capture_->entries()) out.push_back(e.levelno);
        return out;
    }
};

// E has to be named at the call, while F is deduced. Errors derived from E are caught as well; any
// other exception passes through and fails the test by itself. When nothing is thrown, the failure
// is recorded but the test goes on with an empty string, which then also fails the caller's text
// comparison.
template <class E, class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error of the expected kind";
    return {};
}

// ---------------------------------------------------------------- records

using test::gated_dataset_json;
using test::waveform_json;

// A low-moment and a high-moment data set, as a dual-moment system records them.
json low_moment_json() {
    // The arguments are the first opening time, the number of gates and the factor from one gate
    // edge to the next. Ten gates at a factor of 10^0.2 span two decades, 1e-5 s to 1e-3 s; the
    // high-moment set below spans 1.3 decades, 1e-4 s to about 2e-3 s.
    return gated_dataset_json(1e-5, 10, std::pow(10.0, 0.2),
                              waveform_json(0.005, {-0.0008, -0.00079, -0.0004, 0.0, 2.5e-6},
                                            {0.0, 0.7, 0.95, 1.0, 0.0}));
}
json high_moment_json() {
    return gated_dataset_json(1e-4, 10, std::pow(10.0, 0.13),
                              waveform_json(0.02, {-0.004, -0.0039, -0.002, 0.0, 4e-6}, {0.0, 0.8, 0.95, 1.0, 0.0}));
}

// The record goes through JSON text, so it meets the same parsing and checks as a document would.
// A test that needs an invalid record has to change the fields after this call.
std::shared_ptr<TEMData> dataset_from(const json& j) { return TEMData::from_json_text(j.dump()); }

std::shared_ptr<ModelIteration_1D> model_from(const json& j) { return ModelIteration_1D::from_json_text(j.dump()); }

std::shared_ptr<InversionSettings> settings_from(const json& j) { return InversionSettings::from_json_text(j.dump()); }

// ---------------------------------------------------------------- stand-in routines

// What the stand-in ZELQOPROG was given, and what it gives back.
struct StandInForward {
    // Counts entries into the routine. Tests use it to prove that a refusal came before the
    // library, or that a derivative needed a second call.
    int calls = 0;
    // The -1 start values match none of the values the tests expect for these arguments, so a call
    // that never happened cannot pass for one that sent 0. The four ISH arguments start at 0
    // instead, because -1 is a real value for them.
    int32_t IMLM = -1, NLAY = -1, IMODIP = -1, IZEROPOS = -1, ISHTX1 = 0, ISHTX2 = 0, ISHRX1 = 0, ISHRX2 = 0;
    int32_t NPOLY = -1, IRESPTYPE = -1, IDERIV = -1, IREP = -1, IWCONV = -1, NFILT = -1, NWAVE = -1;
    std::vector<double> RHON, DEPN, CHAIP, TAUIP, POWIP, XPOLY, YPOLY, FILTFREQ, TWAVE, AWAVE;
    double TXAREA = 0, RTXRX = 0, HTX1 = 0, HTX2 = 0, HRX1 = 0, HRX2 = 0, X0RX = 0, Y0RX = 0, REPFREQ = 0;

    // Output: ntout times 1e-8 * 10^(i/10) s; a response constant in time,
    // 1 + 1e-3 * RTXRX (so its distance derivative is 1e-3); with IDERIV
    // every library parameter row p holds the constant p + 1.
    int32_t ntout = 60;
    // The text "xxx" stands for a call with nothing to report. Together with an ntout of 0 it
    // leads to the general message about missing output times, while any other text used here is
    // passed on as the reason.
    std::string err = "xxx";
    // When false, DRESPOUT is left exactly as the caller handed it over, which lets a test see
    // whether the caller cleared the buffer beforehand.
    bool write_derivatives = true;
};
// The routine is passed as a plain function pointer without a context argument, so its record has
// to live in a global. StandInTest::SetUp resets it; within one test it keeps the values of the
// latest call.
StandInForward stand_in;

// A negative count gives an empty vector instead of an invalid range. For a positive n the caller
// must provide n readable values at p.
std::vector<double> copy_of(const double* p, int n) { return std::vector<double>(p, p + std::max(n, 0)); }

// Every argument arrives as a pointer, so the values and arrays are copied at once: the record
// must outlive the caller's buffers. The array lengths come from the call's own counts NLAY,
// NPOLY, NFILT and NWAVE, which means a wrong count shows up as a vector of the wrong size.
void stand_in_zelqoprog(MURVIK_ZELQOPROG_ARGS) {
    StandInForward& s = stand_in;
    ++s.calls;
    s.IMLM = *IMLM, s.NLAY = *NLAY, s.IMODIP = *IMODIP, s.IZEROPOS = *IZEROPOS;
    s.ISHTX1 = *ISHTX1, s.ISHTX2 = *ISHTX2, s.ISHRX1 = *ISHRX1, s.ISHRX2 = *ISHRX2;
    s.NPOLY = *NPOLY, s.IRESPTYPE = *IRESPTYPE, s.IDERIV = *IDERIV, s.IREP = *IREP, s.IWCONV = *IWCONV;
    s.NFILT = *NFILT, s.NWAVE = *NWAVE;
    s.RHON = copy_of(RHON, *NLAY), s.DEPN = copy_of(DEPN, *NLAY);
    s.CHAIP = copy_of(CHAIP, *NLAY), s.TAUIP = copy_of(TAUIP, *NLAY), s.POWIP = copy_of(POWIP, *NLAY);
    s.XPOLY = copy_of(XPOLY, *NPOLY), s.YPOLY = copy_of(YPOLY, *NPOLY);
    s.FILTFREQ = copy_of(FILTFREQ, *NFILT), s.TWAVE = copy_of(TWAVE, *NWAVE), s.AWAVE = copy_of(AWAVE, *NWAVE);
    s.TXAREA = *TXAREA, s.RTXRX = *RTXRX, s.HTX1 = *HTX1, s.HTX2 = *HTX2, s.HRX1 = *HRX1, s.HRX2 = *HRX2;
    s.X0RX = *X0RX, s.Y0RX = *Y0RX, s.REPFREQ = *REPFREQ;

    *NTOUT = s.ntout;
    // NTOUT reports the configured number unchanged, but writing stops at 512, the room in the
    // buffers. A test can therefore announce 513 times without memory being overrun.
    for (int i = 0; i < std::min(s.ntout, 512); ++i) {
        // Ten times per decade: i = 0 gives 1e-8 s, i = 10 gives 1e-7 s and the default last one,
        // i = 59, about 7.9e-3 s. Gates of the tests that use these times must close before that.
        TIMESOUT[i] = 1e-8 * std::pow(10.0, i / 10.0);
        RESPOUT[i] = 1.0 + 1e-3 * *RTXRX;
    }
    if (*IDERIV == 1 && s.write_derivatives) {
        // A layered model (IMLM 0) has NLAY conductivities, NLAY - 1 thicknesses and the height,
        // so 2 * NLAY rows; a smooth one has no thicknesses, so NLAY + 1. Three layers give 6 and
        // 4 rows. Rows lie 512 values apart whatever NTOUT is, so row 2 starts at element 1024.
        const int npar = *IMLM == 0 ? 2 * *NLAY : *NLAY + 1;
        for (int p = 0; p < npar; ++p)
            for (int t = 0; t < std::min(s.ntout, 512); ++t) DRESPOUT[p * 512 + t] = p + 1.0;
    }
    // ERR is a blank-padded field of 256 characters, not a C string.
    std::memset(ERR, ' ', 256);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(ERR, s.err.data(), std::min<std::size_t>(s.err.size(), 256));
}

// The record of the latest gate call. WFRAC starts at -1, outside the values the tests expect, so
// an argument that was never set is noticed.
struct StandInGate {
    int calls = 0;
    int32_t NF = 0, NG = 0;
    std::string window;
    double WFRAC = -1.0;
};
StandInGate gate_stand_in;

// Writes g + 1 into gate g.
void stand_in_gateint(const int32_t* NFi, const double*, const double*, const int32_t* NGi, const double*,
                      const double*, const char* WINi, const double* WFRACi, double* GINT) {
    // The window name is read as exactly three characters, without relying on a terminating zero.
    // The raw times, the raw values and the gate limits are ignored, so the result depends on the
    // gate number alone.
    ++gate_stand_in.calls;
    gate_stand_in.NF = *NFi;
    gate_stand_in.NG = *NGi;
    gate_stand_in.window = std::string(WINi, 3);
    gate_stand_in.WFRAC = *WFRACi;
    for (int g = 0; g < *NGi; ++g) GINT[g] = g + 1.0;
}

// A data set for the stand-in's time axis (1e-8 s to about 8e-3 s): gates
// from 1e-5 s to 1.25e-3 s.
json stand_in_dataset_json() {
    // Three gates with a factor of 5 have their edges at 1e-5, 5e-5, 2.5e-4 and 1.25e-3 s. The
    // waveform ends at 1e-5 s, just as the first gate opens, and in that case waveform_end_shift
    // is 0; the waveform times therefore reach the library unchanged.
    json d = gated_dataset_json(1e-5, 3, 5.0, waveform_json(0.01, {-1e-3, 0.0, 1e-5}, {0.0, 1.0, 0.0}));
    // A square with sides of 20 m around the transmitter, so its edge lies 10 m from the centre
    // along x. The loop margin tests measure their RxTxDist values against this 10 m.
    d["RxTxGeo"]["TxLoop_CornersX"] = {-10.0, 10.0, 10.0, -10.0};
    d["RxTxGeo"]["TxLoop_CornersY"] = {-10.0, -10.0, 10.0, 10.0};
    return d;
}

// The layer tops lie at 0, 20 and 35 m. The distance of 12 m is outside the 10 m half side of the
// square loop by more than the serial and the worker margin, so the model passes with a segmented
// loop.
json three_layers_json() {
    return {{"Res", {100.0, 20.0, 300.0}}, {"Thk", {20.0, 15.0}}, {"TxHeight", {30.0}}, {"RxTxDist", {12.0}}};
}

class StandInTest : public LogCapture {
protected:
    // Both records are replaced by fresh ones, because settings such as ntout, err and
    // write_derivatives would otherwise carry over from the test before.
    void SetUp() override {
        LogCapture::SetUp();
        stand_in = StandInForward{};
        gate_stand_in = StandInGate{};
    }
};

}  // namespace

// ---------------------------------------------------------------- paths and binding

TEST(DLLPaths, BothLibrariesBesideTheProgram) {
    // Without an argument the folder is that of the running program. fs::equivalent compares the
    // directories themselves, so a build tree reached through a link still counts as the same
    // place; the file names are compared as text.
    const DLLPaths paths = get_dll_paths();
    EXPECT_TRUE(fs::equivalent(paths.first.parent_path(), kBinDir));
    EXPECT_EQ(paths.first.filename(), "Murvik.dll");
    EXPECT_EQ(paths.second.parent_path(), paths.first.parent_path());
    EXPECT_EQ(paths.second.filename(), "Pellmor.dll");
    EXPECT_TRUE(paths.first.is_absolute());

    // With a folder given, the two names are simply expected below it. The test creates no files
    // there, so the result must not depend on finding any.
    const DLLPaths given = get_dll_paths(fs::path("/opt/somewhere"));
    EXPECT_EQ(given.first, fs::path("/opt/somewhere/Murvik.dll"));
    EXPECT_EQ(given.second, fs::path("/opt/somewhere/Pellmor.dll"));
}

TEST(DLLPaths, WorkingDirectoryDoesNotMoveTheProgramFolder) {
    // The working directory belongs to the whole process. It is restored before the check runs, so
    // that even a failure leaves later tests with the directory they started in.
    const fs::path before = fs::current_path();
    fs::current_path(fs::temp_directory_path());
    const DLLPaths paths = get_dll_paths();
    fs::current_path(before);
    EXPECT_TRUE(fs::equivalent(paths.first.parent_path(), kBinDir));
}

// The probe program resolves and binds both libraries as the engine does at
// start; started through a link, by a relative path, from another folder.
TEST(DLLPaths, ProgramStartedThroughALinkFromAnotherFolderBindsItsOwnLibraries) {
    // mkdtemp writes the final name into this array, which is why it is a modifiable char array
    // and not a pointer to a literal. A fresh directory per run keeps parallel runs apart.
    char pattern[] = "/tmp/corvane_link_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(kBinDir, dir / "bin_link");
    fs::create_symlink(kBinDir / "binding_probe", dir / "probe_link");

    // The first command reaches the program through a link to the file, the second through a link
    // to its folder. Both have to end at the real folder, which is why the expected paths below
    // are built from fs::canonical(kBinDir).
    for (const std::string command : {"../probe_link", "../bin_link/binding_probe"}) {
        // How a program was started can only be varied in a new process, hence the shell. The cd
        // makes the command path relative to a folder that holds no libraries, and the output goes
        // to a file that each pass overwrites. A failing cd also ends in a non-zero status.
        const std::string line = "cd '" + (dir / "elsewhere").string() + "' && " + command + " > ../out.txt 2>&1";
        const int status = std::system(line.c_str());
        std::ifstream in(dir / "out.txt");
        const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << command << "\n" << out;
        EXPECT_NE(out.find("forward " + (fs::canonical(kBinDir) / "Murvik.dll").string() + "\n"), std::string::npos)
            << command << "\n"
            << out;
        EXPECT_NE(out.find("gate " + (fs::canonical(kBinDir) / "Pellmor.dll").string() + "\n"), std::string::npos)
            << out;
        EXPECT_NE(out.find("bound\n"), std::string::npos) << out;
    }
    // remove_all deletes symbolic links without following them, so the build folder behind
    // bin_link stays intact.
    fs::remove_all(dir);
}

class LibraryBindingTest : public LogCapture {};

// One fixture serves both libraries, passed once as a path and once as a string. Binding under the
// fallback names must leave no trace in the log.
TEST_F(LibraryBindingTest, FallbackNamesBindSilently) {
    const fs::path fixture = kBinDir / "fixtures" / "FallbackNames.dll";
    Initialize_Forward_lib(fixture);
    Initialize_GateIntegration_lib(fixture.string());
    EXPECT_TRUE(lines().empty());
    // RTLD_NOLOAD returns a handle only if the file is already loaded, so a non-null result shows
    // that the engine still holds it. The handle is the one the engine got, which makes the
    // comparison below meaningful. The call raises the reference count, and the dlclose at the end
    // takes that back.
    void* handle = dlopen(fixture.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Forward_Library().library(), handle);
    EXPECT_EQ(reinterpret_cast<void*>(Forward_Library().routine()), dlsym(handle, "zelqoprog_"));
    EXPECT_EQ(reinterpret_cast<void*>(Gate_Library().routine()), dlsym(handle, "gateint_"));
    dlclose(handle);
}

// Each failed binding logs twice: first where neither symbol was found, then where the initializer
// reports the error with the exception's text. Two libraries give four lines, all at ERROR. The
// texts are compared letter for letter, so any change of wording in the engine shows up here.
TEST_F(LibraryBindingTest, LibraryWithoutEitherNameLogsTwoLinesAndIsLeftUnbound) {
    const std::string path = (kBinDir / "fixtures" / "NoSymbols.dll").string();
    EXPECT_EQ(error_text<AttributeError>([&] { Initialize_Forward_lib(path); }),
              "Symbols ZELQOPROG or zelqoprog_ where not present in " + path);
    EXPECT_FALSE(Forward_Library().library_bound());
    EXPECT_EQ(error_text<AttributeError>([&] { Initialize_GateIntegration_lib(path); }),
              "Symbols GATEINT or gateint_ where not present in " + path);
    EXPECT_FALSE(Gate_Library().library_bound());
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Error linking to forward library: " + path +
                               ", neither ZELQOPROG or zelqoprog_ symbols where present",
                           "Error linking to forward library: " + path +
                               ", Symbols ZELQOPROG or zelqoprog_ where not present in " + path,
                           "Error linking to Gate-integration library: " + path +
                               ", neither GATEINT or gateint_ symbols where present",
                           "Error linking to Gate-integration library: " + path +
                               ", Symbols GATEINT or gateint_ where not present in " + path,
                       }));
    EXPECT_EQ(levels(), std::vector<int>(4, logging::ERROR));
}

TEST_F(LibraryBindingTest, MissingFileLogsTheLoaderTextAndTheNextUseBindsTheDefault) {
    const std::string path = (kBinDir / "fixtures" / "Absent.dll").string();
    // The loader words this error itself, and the wording differs between systems. So only the
    // file name is looked for in it, and the expected log line is put together from the caught
    // text.
    const std::string text = error_text<OSError>([&] { Initialize_Forward_lib(path); });
    EXPECT_NE(text.find("Absent.dll"), std::string::npos);
    EXPECT_FALSE(Forward_Library().library_bound());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "Error linking to forward library: " + path + ", " + text);

    EXPECT_THROW(Initialize_GateIntegration_lib(path), OSError);
    EXPECT_FALSE(Gate_Library().library_bound());

    // The first call binds the libraries beside the program.
    auto model = model_from(three_layers_json());
    // Both libraries are unbound at this point and no Initialize call follows. The serial forward
    // call and Gate_Integration each have to bind their default library on first use.
    auto data = dataset_from(low_moment_json());
    auto settings = settings_from({{"Segmented_loop", false}, {"Waveform_Convolve", 1}});
    const ForwardCallResult call = Call_Forward_dll_Serial(*model, *data, {T::Res, T::Thk}, *settings, false);
    EXPECT_GT(call.NTOUT, 0);
    // The output buffers are longer than the result, so the times are cut to the first NTOUT
    // entries. The values are a constant 2.5 in place of the computed response, because the
    // average over any gate is then known without the forward result.
    const Array gated =
        Gate_Integration(Array(call.TIMESOUT.begin(), call.TIMESOUT.begin() + call.NTOUT), Array(call.NTOUT, 2.5),
                         data->Time_Open, data->Time_Close, "SQU", std::nullopt);
    for (double g : gated) EXPECT_NEAR(g, 2.5, 1e-6);
    // The same check as for the fallback names: the library in use must be the very file beside
    // the program. If it is not loaded, the pointer is null and must not be handed to dlclose.
    void* murvik = dlopen(get_dll_paths().first.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(Forward_Library().library(), murvik);
    if (murvik) dlclose(murvik);
}

// ---------------------------------------------------------------- marshalling

TEST_F(StandInTest, ArgumentsFollowSettingsAndParameterTypes) {
    // One row per way of handling the waveform. IMLM follows from the types: 0 once Thk is among
    // them, 1 for Res alone.
    struct Case {
        const char* name;
        json settings;
        std::vector<ParameterType> types;
        int response_type;
        int IRESPTYPE, IREP, IWCONV, IMLM;
        double REPFREQ;
    };
    // Waveform_Convolve 2 asks the library for response type 2 without convolution, 1 lets the
    // library convolve, and 0 gives a step response. Repetition turns on IREP only when the
    // library convolves. When the engine does it, IREP stays 0 and the repetition rate is lowered
    // to a third instead, from 25 to 1 / 0.12 = 8.33 Hz.
    const Case cases[] = {
        {"engine convolution with repetition",
         {{"Waveform_Convolve", 2}, {"Waveform_Rep", true}},
         {T::Res, T::Thk},
         1,
         2,
         0,
         0,
         0,
         1.0 / 0.12},
        {"engine convolution", {{"Waveform_Convolve", 2}}, {T::Res}, 1, 2, 0, 0, 1, 25.0},
        {"library convolution with repetition",
         {{"Waveform_Convolve", 1}, {"Waveform_Rep", true}},
         {T::Res},
         1,
         1,
         1,
         1,
         1,
         25.0},
        {"step response", {{"Waveform_Convolve", 0}}, {T::Res, T::Thk}, 0, 0, 0, 0, 0, 25.0},
    };
    for (const Case& c : cases) {
        json d = stand_in_dataset_json();
        // PeriodTime counts as half a period: 0.02 gives 1 / (2 * 0.02) = 25 Hz. It replaces the
        // 0.01 of the shared record.
        d["Waveform"]["PeriodTime"] = 0.02;
        d["ResponseType"] = c.response_type;
        auto data = dataset_from(d);
        auto model = model_from(three_layers_json());
        json s = c.settings;
        s["Segmented_loop"] = false;
        // The thread-safe call takes the routine as an argument and so does not depend on what the
        // process has bound. Each pass overwrites the record, which is why the checks follow
        // directly after the call.
        Call_Forward_dll_ThreadSafe(*model, *data, c.types, *settings_from(s), false, stand_in_zelqoprog);
        EXPECT_EQ(stand_in.IRESPTYPE, c.IRESPTYPE) << c.name;
        EXPECT_EQ(stand_in.IREP, c.IREP) << c.name;
        EXPECT_EQ(stand_in.IWCONV, c.IWCONV) << c.name;
        EXPECT_EQ(stand_in.IMLM, c.IMLM) << c.name;
        EXPECT_DOUBLE_EQ(stand_in.REPFREQ, c.REPFREQ) << c.name;
        EXPECT_EQ(stand_in.IMODIP, 0) << c.name;
        EXPECT_EQ(stand_in.IDERIV, 0) << c.name;
    }
}

TEST_F(StandInTest, ModelAndGeometryArguments) {
    json d = stand_in_dataset_json();
    // The coils differ by 3 m in x and 4 m in y, so the recorded distance is 5 m, and the receiver
    // is 1.5 m below the transmitter. The model's own values, 1.6 m and 10.6 m, differ from these
    // on purpose, so the checks can tell which source was used.
    d["RxTxGeo"]["TxLoop_XYZPos"] = {1.0, 2.0, 2.0};
    d["RxTxGeo"]["RxCoil_XYZPos"] = {4.0, 6.0, 0.5};
    d["RxTxGeo"]["TxLoop2_ZPos"] = 3.0;
    d["RxTxGeo"]["RxCoil2_ZPos"] = 4.0;
    d["RxTxGeo"]["TxLoop2_Polarity"] = -1;
    d["LP_Filter"] = {{"N_Filt", 2}, {"CutOff", {3e5, 1e6}}};
    auto data = dataset_from(d);
    json m = three_layers_json();
    m["TxHeight"] = {1.6};
    m["RxTxDist"] = {10.6};
    auto model = model_from(m);
    auto settings = settings_from({{"Zero_Coupled", true}});

    // Inverted height and distance, segmented loop.
    Call_Forward_dll_ThreadSafe(*model, *data, {T::Res, T::Thk, T::RxTxDist, T::TxHeight}, *settings, true,
                                stand_in_zelqoprog);
    // With height and distance among the types, the model decides the geometry. The transmitter
    // height is 1.6 m, and the receiver keeps its recorded offset: 1.6 - 1.5 = 0.1 m. The receiver
    // is placed 10.6 m along x from the transmitter's x of 1.0, at the transmitter's y, whatever
    // direction the record had.
    EXPECT_EQ(stand_in.RHON, (std::vector<double>{100.0, 20.0, 300.0}));
    // DEPN holds layer tops, not thicknesses: 0, then 20, then 20 + 15 = 35.
    EXPECT_EQ(stand_in.DEPN, (std::vector<double>{0.0, 20.0, 35.0}));
    EXPECT_EQ(stand_in.CHAIP, std::vector<double>(3, 0.0));
    EXPECT_EQ(stand_in.POWIP, std::vector<double>(3, 0.0));
    EXPECT_DOUBLE_EQ(stand_in.HTX1, 1.6);
    EXPECT_NEAR(stand_in.HRX1, 0.1, 1e-12);
    EXPECT_EQ(stand_in.HTX2, 3.0);
    EXPECT_EQ(stand_in.HRX2, 4.0);
    EXPECT_EQ(stand_in.X0RX, 1.0 + 10.6);
    EXPECT_EQ(stand_in.Y0RX, 2.0);
    EXPECT_EQ(stand_in.RTXRX, 10.6);
    EXPECT_EQ(stand_in.NPOLY, 4);
    EXPECT_EQ(stand_in.XPOLY, (std::vector<double>{-10.0, 10.0, 10.0, -10.0}));
    EXPECT_EQ(stand_in.YPOLY, (std::vector<double>{-10.0, -10.0, 10.0, 10.0}));
    EXPECT_EQ(stand_in.IZEROPOS, 1);
    // The signs are the polarities of the coils. The second transmitter loop enters with -1, while
    // the second receiver coil is off with 0.
    EXPECT_EQ(stand_in.ISHTX1, 1);
    EXPECT_EQ(stand_in.ISHTX2, -1);
    EXPECT_EQ(stand_in.ISHRX1, 1);
    EXPECT_EQ(stand_in.ISHRX2, 0);
    EXPECT_EQ(stand_in.IDERIV, 1);
    EXPECT_EQ(stand_in.NFILT, 2);
    EXPECT_EQ(stand_in.FILTFREQ, (std::vector<double>{3e5, 1e6}));
    EXPECT_EQ(stand_in.TWAVE, (std::vector<double>{-1e-3, 0.0, 1e-5}));
    EXPECT_EQ(stand_in.AWAVE, (std::vector<double>{0.0, 1.0, 0.0}));
    // The area is not computed from the corners, which enclose 400 square metres.
    EXPECT_EQ(stand_in.TXAREA, 314.16);

    // Neither inverted, circular loop: the records' own positions.
    Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings_from({{"Segmented_loop", false}}), false,
                                stand_in_zelqoprog);
    // The same model gives other arguments once height and distance are no longer among the types:
    // its 1.6 m and 10.6 m are ignored, and the distance becomes the 5 m between the recorded
    // positions. A circular loop is expressed by sending no corners at all.
    EXPECT_EQ(stand_in.HTX1, 2.0);
    EXPECT_EQ(stand_in.HRX1, 0.5);
    EXPECT_EQ(stand_in.X0RX, 4.0);
    EXPECT_EQ(stand_in.Y0RX, 6.0);
    EXPECT_DOUBLE_EQ(stand_in.RTXRX, 5.0);
    EXPECT_EQ(stand_in.NPOLY, 0);
    EXPECT_EQ(stand_in.IMLM, 1);

    // One layer: DEPN is the single 0.
    auto half_space = model_from({{"Res", {50.0}}, {"Thk", {1.0}}});
    half_space->Thk = Array{};
    Call_Forward_dll_ThreadSafe(*half_space, *data, {T::Res}, *settings, false, stand_in_zelqoprog);
    EXPECT_EQ(stand_in.DEPN, (std::vector<double>{0.0}));

    // IP types in use pass the model's IP arrays.
    json ip = three_layers_json();
    // One IP type in the list is enough to matter here, but all three arrays are filled because
    // they are handed over together. Earlier in this test, without IP types, the library received
    // zeros of the same length.
    ip["IP_Cha"] = {0.1, 0.2, 0.3};
    ip["IP_Tau"] = {1e-3, 2e-3, 3e-3};
    ip["IP_Pow"] = {0.5, 0.6, 0.7};
    Call_Forward_dll_ThreadSafe(*model_from(ip), *data, {T::Res, T::IP_Cha, T::IP_Tau, T::IP_Pow}, *settings, false,
                                stand_in_zelqoprog);
    EXPECT_EQ(stand_in.IMODIP, 1);
    EXPECT_EQ(stand_in.TAUIP, (std::vector<double>{1e-3, 2e-3, 3e-3}));
}

// Every refusal happens before the library is entered.
TEST_F(StandInTest, RefusedInputsNeverReachTheLibrary) {
    // Each case changes the JSON before it is parsed, so these inputs get past the record checks
    // and have to be stopped by the call itself.
    struct Case {
        const char* name;
        std::function<void(json& model, json& data, json& settings)> change;
        std::vector<ParameterType> types;
        bool derivatives;
        std::string text;
    };
    const std::string loop_text =
        "RxCoil is to close to/inside segmented Tx-loop, modelling not possible!\n(RxTxDist:10.05, TxLoop_CornersX: "
        "[-10.0, 10.0, 10.0, -10.0])\nModel Tx as circular loop instate (set Segmented_loop = False in "
        "Corvane_settings.json file) ";
    // The location prefix belongs to the size and waveform limits. The geometry refusals in the
    // first three cases come without it, although the same location is passed to every case.
    const std::string at = "Position 1, data set 2: ";
    const Case cases[] = {
        {"receiver at ground",
         [](json& m, json& d, json&) {
             // The receiver is 1.5 m below the transmitter, so a transmitter height of 1.5 m puts
             // it at exactly 0. Zero is already refused, not just negative heights.
             d["RxTxGeo"]["TxLoop_XYZPos"] = {0.0, 0.0, 2.0};
             d["RxTxGeo"]["RxCoil_XYZPos"] = {0.0, 0.0, 0.5};
             m["TxHeight"] = {1.5};
         },
         {T::Res, T::TxHeight},
         false,
         "RxCoil hight become negativ, modelling not possible!\n RxCoil hight: 0.0, TxCoil hight: 1.5\n"},
        {"receiver inside the loop margin",
         [](json& m, json&, json&) { m["RxTxDist"] = {10.05}; },
         {T::Res, T::RxTxDist},
         false,
         loop_text},
        {"segmented loop without corners",
         [](json&, json& d, json&) {
             d["RxTxGeo"].erase("TxLoop_CornersX");
             d["RxTxGeo"].erase("TxLoop_CornersY");
         },
         {T::Res, T::RxTxDist},
         false,
         "No Tx corners specfied"},
        {"513 layers",
         [](json& m, json&, json&) {
             // N layers go with N - 1 thicknesses, hence 513 and 512. This case runs without
             // derivatives, so it meets the limit on layers and not the one on derivative columns.
             m["Res"] = std::vector<double>(513, 10.0);
             m["Thk"] = std::vector<double>(512, 1.0);
         },
         {T::Res},
         false,
         at + "model of 513 layers; the forward library takes 1 to 512"},
        {"257 layers with derivatives of a layered model",
         [](json& m, json&, json&) {
             // A layered model needs two derivative columns per layer: 257 layers give 514, while
             // 256 would fill the 512 exactly. Derivatives have to be requested for this limit to
             // count, so this case sets the flag.
             m["Res"] = std::vector<double>(257, 10.0);
             m["Thk"] = std::vector<double>(256, 1.0);
         },
         {T::Res, T::Thk},
         true,
         at + "514 derivative columns; the forward library holds at most 512 (a layered model of at most 256 layers)"},
        {"waveform longer than half a period",
         [](json&, json& d, json&) {
             // The first node lies 0.0105 s before time 0, while half a period is 0.01 s.
             d["Waveform"]["Time"] = {-0.0105, -0.006, -0.001};
         },
         {T::Res},
         false,
         at + "waveform longer than half a period: first waveform time -0.0105 s, half period 0.01 s"},
        {"129 gates",
         [](json&, json& d, json&) {
             // A factor of 1.01 packs the 129 gates between 1e-5 s and about 3.6e-5 s, so the
             // number of gates is the only limit they exceed. The geometry is copied over because
             // the default settings need the loop corners.
             json wide = gated_dataset_json(1e-5, 129, 1.01, d["Waveform"]);
             wide["RxTxGeo"] = d["RxTxGeo"];
             d = wide;
         },
         {T::Res},
         false,
         at + "129 gates; the gate library takes at most 128"},
    };
    for (const Case& c : cases) {
        json m = three_layers_json(), d = stand_in_dataset_json(), s = json::object();
        c.change(m, d, s);
        auto model = model_from(m);
        auto data = dataset_from(d);
        auto settings = settings_from(s);
        const DataSetLocation where{1, 2};
        EXPECT_EQ(error_text<ValueError>([&] {
                      Call_Forward_dll_ThreadSafe(*model, *data, c.types, *settings, c.derivatives, stand_in_zelqoprog,
                                                  &where);
                  }),
                  c.text)
            << c.name;
    }
    // Inputs the records would refuse, built past their checks.
    auto model = model_from(three_layers_json());
    // From here on one data set is changed step by step. Each step first repairs or switches off
    // the fault of the step before, so the next check in line is the one that answers. The order
    // of the steps therefore matters: an earlier fault left in place would hide the later one.
    auto data = dataset_from(stand_in_dataset_json());
    auto settings = InversionSettings::from_json_text("{}");
    const DataSetLocation where{1, 2};
    auto refused = [&](const std::string& text) {
        EXPECT_EQ(error_text<ValueError>([&] {
                      Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings, false, stand_in_zelqoprog,
                                                  &where);
                  }),
                  at + text);
    };
    // Five y values against four x values. Unequal corner lists are refused before the number of
    // corners is looked at.
    data->RxTxGeo->TxLoop_CornersY = Array{-10.0, -10.0, 10.0, 10.0, 0.0};
    refused("TxLoop_CornersX has 4 values and TxLoop_CornersY 5");
    data->RxTxGeo->TxLoop_CornersX = Array{0.0, 10.0};
    data->RxTxGeo->TxLoop_CornersY = Array{0.0, 10.0};
    refused("transmitter loop of 2 corners; the forward library takes 3 to 511");
    data->RxTxGeo->TxLoop_CornersX = Array(512, 1.0);
    data->RxTxGeo->TxLoop_CornersY = Array(512, 1.0);
    refused("transmitter loop of 512 corners; the forward library takes 3 to 511");
    // Without a segmented loop the 512 corners still in the record no longer matter, and the
    // filter limit can be reached.
    settings->Segmented_loop = false;
    data->LP_Filter->N_Filt = 17;
    data->LP_Filter->CutOff = Array(17, 1e5);
    refused("17 low-pass filters; the forward library takes 0 to 16");
    data->LP_Filter->N_Filt = 1;
    // The announced number of filters disagrees with the list, 1 against 2. This is an IndexError,
    // unlike the ValueError for a number the library cannot take; the same holds for the
    // amplitudes below, 4 against 3 times.
    data->LP_Filter->CutOff = Array{1e5, 2e5};
    EXPECT_THROW(Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings, false, stand_in_zelqoprog),
                 IndexError);
    data->LP_Filter->CutOff = Array{1e5};
    data->Waveform->Time = Array{0.0};
    data->Waveform->Amplitude = Array{1.0};
    refused("waveform of 1 nodes; the forward library takes 2 to 512");
    data->Waveform->Time = Array{-1e-3, 0.0, 1e-5};
    data->Waveform->Amplitude = Array{0.0, 1.0, 0.0, 0.5};
    EXPECT_THROW(Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings, false, stand_in_zelqoprog),
                 IndexError);
    data->Waveform->Amplitude = Array{0.0, 1.0, 0.0};
    // A type that is in use but has no values in the model is a TypeError. The next call shows the
    // same for IP arrays, which this model never had.
    model->TxHeight.reset();
    EXPECT_THROW(Call_Forward_dll_ThreadSafe(*model, *data, {T::Res, T::TxHeight}, *settings, false,
                                             stand_in_zelqoprog),
                 TypeError);
    EXPECT_THROW(Call_Forward_dll_ThreadSafe(*model, *data, {T::Res, T::IP_Cha}, *settings, false, stand_in_zelqoprog),
                 TypeError);
    // The count covers the whole test, the table above included, since nothing resets it in
    // between.
    EXPECT_EQ(stand_in.calls, 0);
}

// The half side of the loop is 10 m. The worker call accepts from 10.1 m on and refuses 10.09 m;
// the serial call is stricter, refusing 10.5 m and accepting 10.6 m. A model between the two
// limits therefore passes in one engine and fails in the other.
TEST_F(StandInTest, SegmentedLoopMarginOfSerialAndWorkerCalls) {
    auto data = dataset_from(stand_in_dataset_json());
    auto settings = InversionSettings::from_json_text("{}");
    // The serial call has no routine argument and uses the one bound to the process, so the fake
    // has to be installed here. LogCapture::TearDown binds the real library again.
    Forward_Library().use_routine(stand_in_zelqoprog);
    const std::vector<ParameterType> types{T::Res, T::RxTxDist};
    struct Case {
        double distance;
        bool serial_passes, worker_passes;
    };
    for (const Case c :
         {Case{10.5, false, true}, Case{10.6, true, true}, Case{10.09, false, false}, Case{10.1, false, true}}) {
        json m = three_layers_json();
        m["RxTxDist"] = {c.distance};
        auto model = model_from(m);
        bool serial = true, worker = true;
        try {
            Call_Forward_dll_Serial(*model, *data, types, *settings, false);
        } catch (const ValueError&) {
            // Only a ValueError counts as a refusal. Any other exception leaves the loop and fails
            // the test.
            serial = false;
        }
        try {
            Call_Forward_dll_ThreadSafe(*model, *data, types, *settings, false, stand_in_zelqoprog);
        } catch (const ValueError&) {
            worker = false;
        }
        EXPECT_EQ(serial, c.serial_passes) << c.distance;
        EXPECT_EQ(worker, c.worker_passes) << c.distance;
    }
    // Without a segmented loop no margin applies.
    settings->Segmented_loop = false;
    json m = three_layers_json();
    m["RxTxDist"] = {0.5};
    EXPECT_NO_THROW(Call_Forward_dll_Serial(*model_from(m), *data, types, *settings, false));
    EXPECT_EQ(stand_in.NPOLY, 0);
}

TEST_F(StandInTest, LibraryOutputIsCheckedAndOnlyTheRowsInUseAreRead) {
    auto model = model_from(three_layers_json());
    auto data = dataset_from(stand_in_dataset_json());
    auto settings = InversionSettings::from_json_text("{}");
    const DataSetLocation where{0, 1};

    // Fewer times than the default 60, so an engine that read a fixed number of values would be
    // noticed.
    stand_in.ntout = 40;
    ForwardCallResult call =
        Call_Forward_dll_ThreadSafe(*model, *data, {T::Res, T::Thk}, *settings, true, stand_in_zelqoprog);
    EXPECT_EQ(call.NTOUT, 40);
    // The time and response buffers are returned at their full 512 entries, and a reader must stop
    // at NTOUT. The derivative matrix, in contrast, is already cut to NTOUT columns.
    EXPECT_EQ(call.TIMESOUT.size(), 512u);
    EXPECT_EQ(call.RESPOUT.size(), 512u);
    // The library fills ERR with blanks up to 256 characters; the engine returns the text without
    // them.
    EXPECT_EQ(call.ERR, "xxx");
    // Layered model of 3 layers: 3 conductivities, 2 thicknesses, the height.
    ASSERT_EQ(call.DRESPOUT.rows(), 6);
    ASSERT_EQ(call.DRESPOUT.cols(), 40);
    for (int p = 0; p < 6; ++p) EXPECT_TRUE((call.DRESPOUT.row(p).array() == p + 1.0).all()) << p;

    // The next call writes no derivatives: the one derivative buffer was cleared.
    stand_in.write_derivatives = false;
    call = Call_Forward_dll_ThreadSafe(*model, *data, {T::Res, T::Thk}, *settings, true, stand_in_zelqoprog);
    EXPECT_TRUE((call.DRESPOUT.array() == 0.0).all());
    call = Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings, false, stand_in_zelqoprog);
    // Without derivatives the matrix is empty, not a matrix of zeros.
    EXPECT_EQ(call.DRESPOUT.size(), 0);

    // No output times means failure, and a text other than "xxx" is taken as the reason. With a
    // location the position and data set come first; the next call leaves the location out, and
    // its message has no prefix.
    stand_in.ntout = 0;
    stand_in.err = "ERROR: Input inconsistency: REPFREQ must be positive";
    EXPECT_EQ(error_text<ValueError>([&] {
                  Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings, false, stand_in_zelqoprog, &where);
              }),
              "Position 0, data set 1: ERROR: Input inconsistency: REPFREQ must be positive");
    stand_in.err = "xxx";
    EXPECT_EQ(error_text<ValueError>(
                  [&] { Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings, false, stand_in_zelqoprog); }),
              "the forward library returned no output times");
    // One more than the buffers hold. The number must be checked before it is used to read them.
    stand_in.ntout = 513;
    EXPECT_THROW(Call_Forward_dll_ThreadSafe(*model, *data, {T::Res}, *settings, false, stand_in_zelqoprog),
                 ValueError);
}

// The real library refuses what it cannot compute: no output times, its reason.
TEST_F(LogCapture, LibraryRefusalBecomesAValueErrorWithItsText) {
    auto model = model_from(three_layers_json());
    json d = low_moment_json();
    auto data = dataset_from(d);
    // The area is set to 0 after parsing, so the record's own checks never see it. The serial call
    // is made without a location, so the library's text arrives with nothing in front of it.
    data->RxTxGeo->TxLoop_Area = 0.0;
    auto settings = settings_from({{"Segmented_loop", false}});
    const std::string text = error_text<ValueError>([&] {
        Call_Forward_dll_Serial(*model, *data, {T::Res, T::Thk}, *settings, false);
    });
    EXPECT_EQ(text, "ERROR: Input inconsistency: TXAREA must be positive");
}

// ---------------------------------------------------------------- gate integration

TEST_F(LogCapture, GateShapeNames) {
    // The three codes map to the window names the gate library understands. The two refusals
    // differ in severity: -1 is a known shape that is not supported and logs a warning, while an
    // unknown number is logged as critical.
    EXPECT_EQ(GetGateshape(0), "SQU");
    EXPECT_EQ(GetGateshape(1), "TUK");
    EXPECT_EQ(GetGateshape(2), "WEX");
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(error_text<ValueError>([] { GetGateshape(-1); }), "Gate shape as a point not supported");
    EXPECT_EQ(error_text<ValueError>([] { GetGateshape(3); }), "Unexpected value of GateShape");
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"Gate shape as point, not yet suppoted", "Unexpected value of GateShape"}));
    EXPECT_EQ(levels(), (std::vector<int>{logging::WARNING, logging::CRITICAL}));
}

namespace {
// n raw times from 1e-6 s, ten per decade.
Array raw_times(int n) {
    // Forty times end at 1e-6 * 10^3.9, about 7.9e-3 s; each further ten add a decade.
    Array t(n);
    for (int i = 0; i < n; ++i) t[i] = 1e-6 * std::pow(10.0, i / 10.0);
    return t;
}
}  // namespace

TEST_F(StandInTest, GateArgumentsAndLimits) {
    // Gate_Integration uses the bound routine, whereas GateIntegration_ThreadSafe gets it as an
    // argument. Installing it here sends both to the same record.
    Gate_Library().use_routine(stand_in_gateint);
    const Array times = raw_times(40);  // up to about 8e-3 s
    const Array values(40, 1.0);
    const Array open{1e-5, 1e-4}, close{2e-5, 2e-4};

    // The routine writes 1 and 2 whatever it is given, so the returned values show that the result
    // has one entry per gate and keeps their order.
    Array g = Gate_Integration(times, values, open, close, "TUK", std::nullopt);
    EXPECT_EQ(g, (Array{1.0, 2.0}));
    EXPECT_EQ(gate_stand_in.window, "TUK");
    // Without a taper value the library gets 0.5. A given value is passed as its complement: 0.2
    // becomes 1 - 0.2 = 0.8.
    EXPECT_EQ(gate_stand_in.WFRAC, 0.5);
    EXPECT_EQ(gate_stand_in.NF, 40);
    EXPECT_EQ(gate_stand_in.NG, 2);
    Gate_Integration(times, values, open, close, "SQU", 0.2);
    EXPECT_DOUBLE_EQ(gate_stand_in.WFRAC, 0.8);

    // 128 gates pass; 129 and more than 128 raw samples are refused before the call.
    const Array open128(128, 1e-5), close128(128, 2e-5);
    EXPECT_EQ(Gate_Integration(times, values, open128, close128, "SQU", std::nullopt).size(), 128u);
    // Taken after the accepted call with 128 gates. From here until the count is checked, only the
    // call whose gate closes at the last raw time may reach the routine.
    const int calls = gate_stand_in.calls;
    const Array open129(129, 1e-5), close129(129, 2e-5);
    EXPECT_EQ(error_text<ValueError>([&] { Gate_Integration(times, values, open129, close129, "SQU", std::nullopt); }),
              "Error in Gate_Integration. More than 128 gates (129)");
    EXPECT_EQ(error_text<ValueError>([&] {
                  // The two functions make the same checks but name themselves in the text, so
                  // each message has to be compared separately.
                  GateIntegration_ThreadSafe(times, values, open129, close129, "SQU", std::nullopt, stand_in_gateint);
              }),
              "Error in Gate_Integratio_ThreadSafe. More than 128 gates (129)");
    EXPECT_EQ(error_text<ValueError>(
                  [&] { Gate_Integration(raw_times(129), Array(129, 1.0), open, close, "SQU", std::nullopt); }),
              "Error in Gate_Integration. More than 128 raw samples (129)");

    // The last close time may equal the last raw time, not pass it.
    const Array at_end{times.back()};
    EXPECT_NO_THROW(Gate_Integration(times, values, Array{1e-5}, at_end, "SQU", std::nullopt));
    const Array late{0.01};
    EXPECT_EQ(error_text<ValueError>([&] { Gate_Integration(times, values, Array{1e-5}, late, "SQU", std::nullopt); }),
              "Error in Gate_Integration. Gate Close time > latest Raw gate time  (0.01 > " + num_text(times.back()) +
                  ")");
    EXPECT_EQ(error_text<ValueError>([&] {
                  GateIntegration_ThreadSafe(times, values, Array{1e-5}, late, "SQU", std::nullopt, stand_in_gateint);
              }),
              "Error in Gate_Integratio_ThreadSafe. Gate Close time > latest Raw gate time  (0.01 > " +
                  num_text(times.back()) + ")");
    // Empty gate lists raise an IndexError rather than returning an empty result.
    EXPECT_THROW(Gate_Integration(times, values, Array{}, Array{}, "SQU", std::nullopt), IndexError);
    EXPECT_EQ(gate_stand_in.calls, calls + 1);
    // The limit checks above throw without logging. The length mismatches that follow are logged
    // as well as thrown, one line each.
    EXPECT_TRUE(lines().empty());

    // Series that do not fit their buffers are refused and logged.
    EXPECT_THROW(Gate_Integration(times, Array(39, 1.0), open, close, "SQU", std::nullopt), ValueError);
    EXPECT_THROW(GateIntegration_ThreadSafe(times, values, Array{1e-5, 1e-4, 1e-3}, close, "SQU", std::nullopt,
                                            stand_in_gateint),
                 ValueError);
    ASSERT_EQ(lines().size(), 2u);
    // rfind with start 0 equals 0 only if the line begins with this text. The rest of the line is
    // left open.
    EXPECT_EQ(lines()[0].rfind("Error in Gate integration routine in lib: ", 0), 0u) << lines()[0];
    EXPECT_EQ(lines()[1].rfind("Error in GateIntegration_ThreadSafe: ", 0), 0u) << lines()[1];
}

// Through the real library: a constant averages to itself in every window,
// and a response linear in ln t averages to its mean over the gate.
TEST(GateIntegration, RealLibraryAveragesOverTheGates) {
    // This test has no fixture that binds the library, so it does so itself and can run alone.
    Initialize_GateIntegration_lib();
    const Array times = raw_times(50);
    const Array open{1e-5, 3e-5, 2e-4}, close{2e-5, 9e-5, 1e-3};
    // Romberg's error estimate is loose at the kinks of the Tukey taper.
    for (const auto& [window, tolerance] : {std::pair{"SQU", 1e-5}, std::pair{"TUK", 1e-3}, std::pair{"WEX", 1e-5}}) {
        // A constant tests the weights alone: whatever the window, they have to add up to 1 for
        // the average to stay at -3.5. The gates have different widths, and none of them needs to
        // fall on the raw times.
        const Array g = Gate_Integration(times, Array(50, -3.5), open, close, window, 0.3);
        ASSERT_EQ(g.size(), 3u);
        for (double v : g) EXPECT_NEAR(v, -3.5, tolerance) << window;
    }
    Array linear(50);
    // The expected value is exact for a straight line in ln t, so the remaining difference comes
    // from interpolation and integration. The first gate, 1e-5 to 2e-5 s, averages to about
    // ln(2e-5) + ln 2 - 1, or -11.13.
    for (int i = 0; i < 50; ++i) linear[i] = std::log(times[i]);
    const Array g = Gate_Integration(times, linear, open, close, "SQU", std::nullopt);
    for (int k = 0; k < 3; ++k) {
        // Mean of ln t over [a, b]: (b ln b - a ln a) / (b - a) - 1.
        const double a = open[k], b = close[k];
        EXPECT_NEAR(g[k], (b * std::log(b) - a * std::log(a)) / (b - a) - 1.0, 1e-4);
    }
}

// ---------------------------------------------------------------- derivative transform

TEST_F(LogCapture, DerivTransformByHand) {
    auto model = model_from({{"Res", {10.0, 100.0}}, {"Thk", {5.0}}, {"TxHeight", {30.0}}, {"RxTxDist", {20.0}}});
    auto data = dataset_from(low_moment_json());
    // The transform requires the forward slots to exist; the end of this test shows what happens
    // without them.
    data->initialzie_dBdtFwr(1);
    const Array response{2.0, -4.0};
    const std::vector<ParameterType> types{T::Res, T::Thk, T::RxTxDist, T::TxHeight};
    for (bool logData : {true, false}) {
        // Two gates by five columns in model vector order: two resistivities, one thickness, the
        // distance and the height. The second gate starts from 3 instead of 1, so mixed-up rows
        // would show.
        Eigen::MatrixXd block = Eigen::MatrixXd::Ones(2, 5);
        block.row(1) *= 3.0;
        DerivTransform(*model, *data, response, types, logData, block);
        for (int g = 0; g < 2; ++g) {
            const double raw = g == 0 ? 1.0 : 3.0;
            // For logarithmic data each row is divided by its own response with the sign kept. In
            // gate 1 the first column becomes -3 / 10 / -4 = 0.075, positive because the response
            // is negative.
            const double by = logData ? response[g] : 1.0;
            // d/d ln rho = -1/rho d/d sigma; the others times their value.
            const double expected[] = {-raw / 10.0 / by, -raw / 100.0 / by, raw * 5.0 / by, raw * 20.0 / by,
                                       raw * 30.0 / by};
            for (int c = 0; c < 5; ++c) EXPECT_DOUBLE_EQ(block(g, c), expected[c]) << logData << g << c;
        }
    }
    // One layer: no thickness columns, the height is column 1.
    auto half_space = model_from({{"Res", {50.0}}, {"Thk", {1.0}}, {"TxHeight", {30.0}}});
    // Thk is among the types, yet a single layer has no thickness to derive by, so the block is
    // two columns wide: the resistivity and the height.
    Eigen::MatrixXd block = Eigen::MatrixXd::Ones(2, 2);
    DerivTransform(*half_space, *data, response, {T::Res, T::Thk, T::TxHeight}, false, block);
    EXPECT_DOUBLE_EQ(block(0, 0), -1.0 / 50.0);
    EXPECT_DOUBLE_EQ(block(0, 1), 30.0);
    EXPECT_TRUE(lines().empty());

    // IP types are refused, also last; a block of the wrong shape is refused.
    block = Eigen::MatrixXd::Ones(2, 3);
    EXPECT_EQ(error_text<ValueError>([&] {
                  DerivTransform(*half_space, *data, response, {T::Res, T::TxHeight, T::IP_Cha}, false, block);
              }),
              "IP parameters not supported");
    EXPECT_EQ(lines(), std::vector<std::string>{"IP parameters not supported"});
    // The refusal comes while the columns are being worked through. The resistivity column has
    // already been transformed, so after this error the block is partly changed and must not be
    // used again.
    EXPECT_DOUBLE_EQ(block(0, 0), -1.0 / 50.0);
    // Three rows for a response of two gates.
    Eigen::MatrixXd wrong = Eigen::MatrixXd::Ones(3, 2);
    EXPECT_THROW(DerivTransform(*half_space, *data, response, {T::Res, T::TxHeight}, false, wrong), ValueError);

    data->dBdt_Fwr.reset();
    block = Eigen::MatrixXd::Ones(2, 2);
    EXPECT_EQ(error_text<ValueError>([&] {
                  DerivTransform(*half_space, *data, response, {T::Res, T::TxHeight}, false, block);
              }),
              "dataset.dBdt_Fwr is None");
    // This check comes before any column is touched, so the block keeps its ones.
    EXPECT_TRUE((block.array() == 1.0).all());
}

// ---------------------------------------------------------------- kernel

// The stand-in's rows are constants p + 1 and its response has the distance
// derivative 1e-3, so every gated column is known exactly.
TEST_F(StandInTest, KernelArrangesLibraryRowsIntoModelVectorOrder) {
    // The forward routine is fake but the gate library is real. Averaging a constant row returns
    // that constant, so row p arrives in the gated matrix as p + 1.
    Initialize_GateIntegration_lib();
    const GATEINT_Fn gateint = Gate_Library().routine();
    auto data = dataset_from(stand_in_dataset_json());
    auto settings = InversionSettings::from_json_text("{}");
    const double distance = 1e-3;  // gated derivative of the stand-in response by RxTxDist
    struct Case {
        const char* name;
        std::vector<ParameterType> types;
        std::vector<double> columns;
    };
    // The library returns no row for the distance, so the kernel makes that column itself and
    // places it before the height. With three layers the height is row 4 of a smooth model and row
    // 6 of a layered one. When both are in use, the library's last row has to move one column to
    // the right to make room.
    const Case cases[] = {
        {"smooth, distance", {T::Res, T::RxTxDist}, {1, 2, 3, distance}},
        {"smooth, distance and height", {T::Res, T::RxTxDist, T::TxHeight}, {1, 2, 3, distance, 4}},
        {"layered, distance and height", {T::Res, T::Thk, T::RxTxDist, T::TxHeight}, {1, 2, 3, 4, 5, distance, 6}},
        {"layered, distance", {T::Res, T::Thk, T::RxTxDist}, {1, 2, 3, 4, 5, distance}},
        {"smooth, height", {T::Res, T::TxHeight}, {1, 2, 3, 4}},
        {"layered, height", {T::Res, T::Thk, T::TxHeight}, {1, 2, 3, 4, 5, 6}},
        {"layered", {T::Res, T::Thk}, {1, 2, 3, 4, 5}},
        {"smooth", {T::Res}, {1, 2, 3}},
    };
    auto model = model_from(three_layers_json());
    for (const Case& c : cases) {
        stand_in.calls = 0;
        const int n = static_cast<int>(c.columns.size());
        const DataSetForward out = Forward_Deriv_OneDataset_ThreadSafe(*model, *data, c.types, *settings, true, n,
                                                                       stand_in_zelqoprog, gateint);
        const bool distance_in_use = std::find(c.types.begin(), c.types.end(), T::RxTxDist) != c.types.end();
        // The distance derivative is a difference of two responses, which takes a second library
        // call at a changed distance. The other types get their derivatives from the first call.
        EXPECT_EQ(stand_in.calls, distance_in_use ? 2 : 1) << c.name;
        ASSERT_TRUE(out.Deriv_gated) << c.name;
        ASSERT_EQ(out.Deriv_gated->rows(), 3) << c.name;
        ASSERT_EQ(out.Deriv_gated->cols(), n) << c.name;
        for (int j = 0; j < n; ++j)
            for (int g = 0; g < 3; ++g)
                EXPECT_NEAR((*out.Deriv_gated)(g, j), c.columns[j], 1e-6 * std::abs(c.columns[j])) << c.name << j;
        ASSERT_EQ(out.dBdt_Fwr.size(), 3u);
        // The receiver sits 5 m from the loop centre unless the distance is inverted.
        EXPECT_NEAR(out.dBdt_Fwr[0], 1.0 + 1e-3 * (distance_in_use ? 12.0 : 5.0), 1e-7) << c.name;
        // The raw series have the 60 entries the routine reported, not the 512 of the buffers.
        EXPECT_EQ(out.dBdt_FwrRaw.size(), 60u);
        EXPECT_EQ(out.Time_CenRaw.size(), 60u);
    }
    // The model itself is untouched by the perturbed copy.
    EXPECT_EQ(*model->RxTxDist, Array{12.0});

    stand_in.calls = 0;
    // Without derivatives the second call is left out too, even though the distance is among the
    // types.
    const DataSetForward plain = Forward_Deriv_OneDataset_ThreadSafe(*model, *data, {T::Res, T::RxTxDist}, *settings,
                                                                     false, 4, stand_in_zelqoprog, gateint);
    EXPECT_FALSE(plain.Deriv_gated);
    EXPECT_EQ(stand_in.calls, 1);
    EXPECT_EQ(stand_in.IDERIV, 0);

    // An unsupported gate shape fails after the library call; a parameter
    // count that does not fit the model before it.
    data->GateShape = -1;
    stand_in.calls = 0;
    EXPECT_THROW(Forward_Deriv_OneDataset_ThreadSafe(*model, *data, {T::Res}, *settings, false, 3, stand_in_zelqoprog,
                                                     gateint),
                 ValueError);
    // One call was made before the gate shape was looked up, so a bad shape costs a full forward
    // computation.
    EXPECT_EQ(stand_in.calls, 1);
    data->GateShape = 0;
    EXPECT_THROW(Forward_Deriv_OneDataset_ThreadSafe(*model, *data, {T::Res}, *settings, true, 4, stand_in_zelqoprog,
                                                     gateint),
                 ValueError);
    // More raw samples than the gate library holds.
    stand_in.ntout = 129;
    const DataSetLocation where{2, 0};
    EXPECT_EQ(error_text<ValueError>([&] {
                  Forward_Deriv_OneDataset_ThreadSafe(*model, *data, {T::Res}, *settings, false, 3, stand_in_zelqoprog,
                                                      gateint, &where);
              }),
              "Position 2, data set 0: 129 raw samples; the gate library takes at most 128");
}

TEST(ForwardFinite, NamesPositionDataSetGateAndParameter) {
    // Positions, data sets and parameter indices are counted from 0, gates from 1, so row 1 of the
    // block is reported as gate 2.
    const DataSetLocation where{1, 0};
    const std::vector<ParameterType> types{T::Res, T::Thk, T::TxHeight};
    EXPECT_EQ(error_text<ValueError>([&] {
                  Check_Forward_Finite(Array{1.0, NAN}, nullptr, types, 2, where);
              }),
              "Position 1, data set 0, gate 2: forward response is not finite (nan)");
    // Two layers with these types give four columns: Res 0, Res 1, Thk 0 and TxHeight 0. Column 3
    // is therefore the height and column 2 the thickness, and the index in the message is counted
    // anew for each type.
    Eigen::MatrixXd block = Eigen::MatrixXd::Ones(2, 4);
    block(1, 3) = INFINITY;
    EXPECT_EQ(error_text<ValueError>([&] {
                  Check_Forward_Finite(Array{1.0, 2.0}, &block, types, 2, where);
              }),
              "Position 1, data set 0, gate 2: derivative with respect to TxHeight 0 is not finite (inf)");
    // The infinity is removed first, so the message can only come from the new entry.
    block(1, 3) = 1.0;
    block(0, 2) = NAN;
    EXPECT_EQ(error_text<ValueError>([&] {
                  Check_Forward_Finite(Array{1.0, 2.0}, &block, types, 2, where);
              }),
              "Position 1, data set 0, gate 1: derivative with respect to Thk 0 is not finite (nan)");
}

// ---------------------------------------------------------------- serial engine

namespace {

// The shared origin is harmless: the tests tell positions apart by their order in the collection,
// not by their coordinates.
json position_json(json model, std::vector<json> datasets) {
    return {{"XYZ", {0.0, 0.0, 0.0}}, {"Model_start", std::move(model)}, {"DataSet", std::move(datasets)}};
}

// Two positions of a layered three-layer earth with two data sets each; the
// transmitter height and the transmitter-receiver distance are inverted.
std::shared_ptr<ModelCollection> collection_from(std::vector<json> positions, json settings) {
    json doc = {{"Model_position", std::move(positions)},
                {"N_Layer", 3},
                {"Smooth_model", false},
                {"TxHeight_inv", true},
                {"RxTxDist_inv", true},
                {"Corvane_Settings", std::move(settings)}};
    // The document holds one start model per position. The loop below adds two deep copies of it,
    // so changing one iteration leaves the others alone, and iterations 0 to 2 can be computed.
    auto c = ModelCollection::from_json_text(doc.dump());
    // Three iterations, all of the start model, and a forward slot for each.
    for (const auto& position : c->Model_position)
        for (int k = 0; k < 2; ++k) position->Mod_ite->push_back(position->Mod_ite->front()->deep_copy());
    // Reserves slots 0 to 2, one per iteration. Calling the engine for iteration 3 is then an
    // IndexError, which the last test relies on.
    c->initialzie_dBdtFwr(3);
    return c;
}

// A small loop with the receiver well outside it, so that the response depends
// on the distance clearly above the forward response's numerical noise.
std::shared_ptr<ModelCollection> dual_moment_collection() {
    std::vector<json> datasets{low_moment_json(), high_moment_json()};
    // The loop variable is a reference, so the list itself is changed before both positions copy
    // it.
    for (json& d : datasets) d["RxTxGeo"]["TxLoop_Area"] = 30.0;
    return collection_from(
        {position_json(
             {{"Res", {100.0, 20.0, 300.0}}, {"Thk", {20.0, 15.0}}, {"TxHeight", {10.0}}, {"RxTxDist", {20.0}}},
             datasets),
         position_json(
             {{"Res", {40.0, 150.0, 10.0}}, {"Thk", {15.0, 25.0}}, {"TxHeight", {12.0}}, {"RxTxDist", {18.0}}},
             datasets)},
        {{"Waveform_Convolve", 1}, {"Waveform_Rep", true}, {"Segmented_loop", false}});
}

// Returns a reference into the collection, so writing through it changes the start model that the
// engine reads at iteration 0.
ModelIteration_1D& start_model(ModelCollection& c, int position) { return *(*c.Model_position[position]->Mod_ite)[0]; }

// The serial engine's forward response of slot 0, all gates in data-vector order.
Eigen::VectorXd forward_data(ModelCollection& c) {
    return test::forward_data(c, Calc_Forward_G_AllModels_Serial, *c.Corvane_Settings);
}

// The response with one parameter of one position set to `value`.
Eigen::VectorXd forward_with(const ModelCollection& base, int position, ParameterType type, int j, double value) {
    // The deep copy keeps the base unchanged. Differences can then be taken one parameter at a
    // time without undoing the previous step.
    auto c = base.deep_copy();
    (*start_model(*c, position).get_par_by_type(type))[j] = value;
    return forward_data(*c);
}

}  // namespace

// A waveform ending after 0 moves, with the gates, so that its end lies at 0;
// one ending at or before 0, or with a gate opening before its end (an
// on-time gate), keeps its axis.
TEST(ForwardLibrary, WaveformEndShift) {
    // The shift equals the last waveform time when that time is above 0 and the first gate opens
    // later. Ending at 5e-5 s with gates from 6e-5 s gives a shift of 5e-5 s; with a gate at 4e-5
    // s, or at exactly 5e-5 s, it is 0. The results are compared exactly, since the value is taken
    // over and not computed.
    const struct {
        const char* name;
        std::vector<double> times;
        double first_open, shift;
    } cases[] = {
        {"ends at 0", {-1e-3, -4e-6, 0.0}, 1e-5, 0.0},
        {"ends before 0", {-1e-3, -1e-5, -2e-6}, 1e-5, 0.0},
        {"ends at +4 us", {-1e-3, 0.0, 4e-6}, 1e-5, 4e-6},
        {"ends at +50 us, gates from 60 us", {-1e-3, 0.0, 5e-5}, 6e-5, 5e-5},
        {"a gate opens during the ramp", {-1e-3, 0.0, 5e-5}, 4e-5, 0.0},
        {"a gate opens at the ramp's end", {-1e-3, 0.0, 5e-5}, 5e-5, 0.0},
    };
    for (const auto& c : cases) {
        std::vector<double> amps(c.times.size(), 1.0);
        amps.back() = 0.0;
        const auto dataset = dataset_from(gated_dataset_json(c.first_open, 5, 1.5, waveform_json(0.01, c.times, amps)));
        EXPECT_EQ(waveform_end_shift(*dataset), c.shift) << c.name;
    }
}

// Every column of the Jacobian against central differences of the engine's
// own forward response, in inversion units (ln d by ln p). The distance column
// is a one-sided difference over a 3 % step by design: its oracle is the
// central difference at the middle of that step.
TEST(SerialEngine, JacobianColumnsAgreeWithCentralDifferences) {
    // No fixture is used here, so both real libraries are bound explicitly.
    Initialize_Forward_lib();
    Initialize_GateIntegration_lib();
    auto models = dual_moment_collection();
    // The distance stands before the height. The column numbers used below depend on this order,
    // so the test stops if it differs.
    ASSERT_EQ(models->ParTypes_InUse, (std::vector<ParameterType>{T::Res, T::Thk, T::RxTxDist, T::TxHeight}));
    const auto G = Calc_Forward_G_AllModels_Serial(*models, 0, *models->Corvane_Settings, true);
    ASSERT_TRUE(G);
    ASSERT_EQ(G->rows(), 40);  // 2 positions x 2 data sets x 10 gates
    ASSERT_EQ(G->cols(), 14);  // 2 positions x (3 Res + 2 Thk + RxTxDist + TxHeight)
    const Eigen::MatrixXd J = Eigen::MatrixXd(*G);
    const Eigen::VectorXd d0 = forward_data(*models);
    // The responses are divided by and their logarithm is taken, so a zero would make every later
    // comparison meaningless.
    for (int i = 0; i < d0.size(); ++i) ASSERT_GT(std::abs(d0[i]), 0.0);
    const Eigen::ArrayXd ln_d0 = d0.array().abs().log();

    // In the order of one position's seven columns, so index k is also the offset inside its
    // block.
    const std::pair<ParameterType, int> columns[] = {{T::Res, 0}, {T::Res, 1},      {T::Res, 2},     {T::Thk, 0},
                                                     {T::Thk, 1}, {T::RxTxDist, 0}, {T::TxHeight, 0}};
    for (int q = 0; q < 2; ++q) {
        for (int k = 0; k < 7; ++k) {
            const auto [type, j] = columns[k];
            const double p = (*start_model(*models, q).get_par_by_type(type))[j];
            Eigen::VectorXd oracle;
            if (type == T::RxTxDist) {
                // (d(1.03 r) - d(r)) / (0.03 r) is dd/dr at 1.015 r to second order.
                const double mid = 1.015 * p, h = 0.01 * mid;
                const Eigen::VectorXd up = forward_with(*models, q, type, j, mid + h);
                const Eigen::VectorXd down = forward_with(*models, q, type, j, mid - h);
                oracle = ((up - down) / (2.0 * h)).cwiseQuotient(d0) * p;
            } else {
                // Thicknesses step by 0.2 m, which the layer depths hold exactly
                // at their three decimals.
                const bool thickness = type == T::Thk;
                // Resistivity and height move by one per cent in the logarithm. The quotient below
                // is divided by the actual difference of the logarithms, so it also holds for the
                // thickness steps, which are not symmetric in ln p: 15 m goes to 15.2 and 14.8 m.
                const double up_value = thickness ? p + 0.2 : p * std::exp(0.01);
                const double down_value = thickness ? p - 0.2 : p * std::exp(-0.01);
                const Eigen::ArrayXd up = forward_with(*models, q, type, j, up_value).array().abs().log();
                const Eigen::ArrayXd down = forward_with(*models, q, type, j, down_value).array().abs().log();
                oracle = ((up - down) / (std::log(up_value) - std::log(down_value))).matrix();
            }
            // Each position owns seven columns and twenty rows (two data sets of ten gates), so
            // the Jacobian falls into blocks and position q starts at row q * 20 and column q * 7.
            const Eigen::VectorXd column = J.col(q * 7 + k);
            // Rows of the other position do not depend on this parameter at all.
            const Eigen::VectorXd own = column.segment(q * 20, 20), other = column.segment((1 - q) * 20, 20);
            // Exactly 0, not just small: nothing is written outside a position's own block. The
            // oracle gives exact zeros as well, because the other position is computed from
            // unchanged input both times.
            EXPECT_EQ(other.cwiseAbs().maxCoeff(), 0.0) << q << " " << k;
            EXPECT_EQ(oracle.segment((1 - q) * 20, 20).cwiseAbs().maxCoeff(), 0.0);
            const Eigen::VectorXd expected = oracle.segment(q * 20, 20);
            // Shows that the response does react to the parameter, so the comparison that follows
            // has something to measure.
            EXPECT_GT(expected.norm(), 0.0);
            // The distance column and its oracle both difference two forward
            // responses over a few per cent of r: at the late gates of the
            // first position they meet the transform's stop-rule noise (some
            // 5e-5 of d), which the high-order reading of the step response
            // passes on 1.5 times as strongly as secant slopes did. The
            // library's own columns stay within 0.5 %.
            const double tolerance = type == T::RxTxDist ? 0.015 : 0.01;
            // The error is measured over the whole column relative to its norm. A single gate with
            // a small derivative may be off by more.
            EXPECT_LT((own - expected).norm(), tolerance * expected.norm())
                << "position " << q << ", column " << k << "\nJacobian " << own.transpose() << "\noracle   "
                << expected.transpose();
        }
    }
}

// With a stand-in library whose rows are constants p + 1, every Jacobian entry
// is known by hand: placement, row arrangement and transform together.
TEST_F(StandInTest, SerialEngineWritesEachBlockWhereItsCountersPlaceIt) {
    Forward_Library().use_routine(stand_in_zelqoprog);
    Initialize_GateIntegration_lib();
    json three_gates = stand_in_dataset_json();
    // Opens at 2e-5 s with edges at 1e-4 and 5e-4 s. The different number of gates makes a wrong
    // row counter visible. The geometry is copied from the other record because the default
    // settings need the loop corners.
    json two_gates = gated_dataset_json(2e-5, 2, 5.0, stand_in_dataset_json()["Waveform"]);
    two_gates["RxTxGeo"] = three_gates["RxTxGeo"];
    auto models = collection_from(
        {position_json(three_layers_json(), {three_gates, two_gates}),
         position_json({{"Res", {50.0, 5.0, 500.0}}, {"Thk", {10.0, 30.0}}, {"TxHeight", {40.0}}, {"RxTxDist", {20.0}}},
                       {two_gates, three_gates})},
        json::object());
    const auto G = Calc_Forward_G_AllModels_Serial(*models, 0, *models->Corvane_Settings, true);
    ASSERT_TRUE(G);
    ASSERT_EQ(G->rows(), 10);
    ASSERT_EQ(G->cols(), 14);
    const Eigen::MatrixXd J = Eigen::MatrixXd(*G);
    // The first position has its data sets with 3 and 2 gates, the second with 2 and 3, so the
    // blocks start at rows 0, 3, 5 and 7. The swapped order means that a counter reusing the first
    // position's sizes would put the last block in the wrong place.
    const int first_row[2][2] = {{0, 3}, {5, 7}};
    for (int q = 0; q < 2; ++q) {
        const ModelIteration_1D& m = start_model(*models, q);
        // For the first position d is 1 + 1e-3 * 12 = 1.012, and its first entry is then -1 / (100
        // * 1.012), about -0.00988.
        const double d = 1.0 + 1e-3 * (*m.RxTxDist)[0];  // the stand-in's response
        // In ln d by ln p: Res_j -(j+1)/(rho_j d), Thk_j (4+j) thk_j / d, the
        // distance 1e-3 r / d, the library's height row (7) times h / d.
        const double expected[7] = {-1.0 / ((*m.Res)[0] * d),  -2.0 / ((*m.Res)[1] * d), -3.0 / ((*m.Res)[2] * d),
                                    4.0 * (*m.Thk)[0] / d,     5.0 * (*m.Thk)[1] / d,    1e-3 * (*m.RxTxDist)[0] / d,
                                    6.0 * (*m.TxHeight)[0] / d};
        for (int s = 0; s < 2; ++s) {
            const int gates = (*models->Model_position[q]->DataSet)[s]->N_Gates();
            for (int g = 0; g < gates; ++g)
                for (int k = 0; k < 7; ++k)
                    EXPECT_NEAR(J(first_row[q][s] + g, q * 7 + k), expected[k], 1e-6 * std::abs(expected[k]))
                        << q << s << g << k;
        }
    }
    // Ten gates with seven columns each. The matrix would have 140 entries if it were full, so the
    // zeros between positions are not stored.
    EXPECT_EQ(G->nonZeros(), 10 * 7);
    for (const auto& position : models->Model_position)
        for (const auto& data : *position->DataSet) {
            // Only the slot of the computed iteration is filled, with one value per gate. The raw
            // series have no slots, so they hold the latest run.
            EXPECT_EQ(data->dBdt_Fwr->slots[0].size(), static_cast<std::size_t>(data->N_Gates()));
            EXPECT_TRUE(data->dBdt_Fwr->slots[1].empty());
            EXPECT_EQ(data->dBdt_FwrRaw->size(), 60u);
            EXPECT_EQ(data->Time_CenRaw->size(), 60u);
        }

    // Without the Jacobian: one library call per data set, no derivatives.
    stand_in.calls = 0;
    EXPECT_FALSE(Calc_Forward_G_AllModels_Serial(*models, 1, *models->Corvane_Settings, false));
    // Two positions with two data sets each. The distance is inverted, but without the Jacobian no
    // second call is made for it.
    EXPECT_EQ(stand_in.calls, 4);
    EXPECT_EQ(stand_in.IDERIV, 0);
    // This data set has three gates and belongs to iteration 1, so the slot number follows the
    // iteration argument.
    EXPECT_EQ((*models->Model_position[1]->DataSet)[1]->dBdt_Fwr->slots[1].size(), 3u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(StandInTest, SerialEngineFailuresNameModelDataSetAndIteration) {
    Forward_Library().use_routine(stand_in_zelqoprog);
    Initialize_GateIntegration_lib();
    // Builds a new collection for each failure, because a failed run leaves some slots filled and
    // would blur the checks on the next one.
    auto fresh = [] {
        return collection_from({position_json(three_layers_json(), {stand_in_dataset_json(), stand_in_dataset_json()}),
                                position_json(three_layers_json(), {stand_in_dataset_json(), stand_in_dataset_json()})},
                               json::object());
    };
    const std::string head = "Error in routine: Calc_Forward_G_AllModels, for model(";

    // A gate closing after the last raw time, in the third data set.
    auto models = fresh();
    // The first data set of the second position, third in the order of computation. Two data sets
    // come before it, so the test can also see what a stopped run leaves behind.
    TEMData& late = *(*models->Model_position[1]->DataSet)[0];
    // Far beyond the last raw time of about 7.9e-3 s. The value is set after parsing, so it goes
    // straight to the gate integration.
    late.Time_Close.back() = 0.5;
    const std::string text =
        error_text<ValueError>([&] { Calc_Forward_G_AllModels_Serial(*models, 2, *models->Corvane_Settings, false); });
    EXPECT_EQ(text.rfind("Error in Gate_Integration. Gate Close time > latest Raw gate time  (0.5 > ", 0), 0u) << text;
    ASSERT_EQ(lines().size(), 1u);
    // The engine adds one critical line with the place of the failure and rethrows the error with
    // its text unchanged.
    EXPECT_EQ(lines()[0], head + "1), datset(0), iteration(2):\n" + text);
    EXPECT_EQ(levels()[0], logging::CRITICAL);
    // Data sets before the failing one carry the new response, the others not.
    EXPECT_EQ((*models->Model_position[0]->DataSet)[1]->dBdt_Fwr->slots[2].size(), 3u);
    // The failing data set keeps nothing from this run, neither the gated response nor the raw
    // series.
    EXPECT_TRUE(late.dBdt_Fwr->slots[2].empty());
    EXPECT_FALSE(late.dBdt_FwrRaw);

    // A zero response divided in log space.
    capture_->clear();
    models = fresh();
    // With no derivatives written, the cleared buffer yields 0 and the transform divides 0 by 0,
    // which is nan. A written derivative divided by 0 would be infinite instead and give another
    // text. The zero response itself is finite and so gets past the check on the response.
    stand_in.write_derivatives = false;
    (*models->Model_position[0]->DataSet)[1]->RxTxGeo->RxCoil_Polarity = 0;
    // The lambda captures nothing, so it converts to the plain function pointer that use_routine
    // takes. It picks out the data set to blank by the receiver polarity of 0 set above, which
    // serves here only as a mark.
    auto zero_response = [](MURVIK_ZELQOPROG_ARGS) {
        stand_in_zelqoprog(IMLM, NLAY, RHON, DEPN, IMODIP, CHAIP, TAUIP, POWIP, TXAREA, RTXRX, IZEROPOS, ISHTX1, ISHTX2,
                           ISHRX1, ISHRX2, HTX1, HTX2, HRX1, HRX2, NPOLY, XPOLY, YPOLY, X0RX, Y0RX, IRESPTYPE, IDERIV,
                           IREP, IWCONV, NFILT, REPFREQ, FILTFREQ, NWAVE, TWAVE, AWAVE, NTOUT, TIMESOUT, RESPOUT,
                           DRESPOUT, ERR);
        if (*ISHRX1 == 0) std::fill(RESPOUT, RESPOUT + *NTOUT, 0.0);
    };
    Forward_Library().use_routine(zero_response);
    const std::string zero =
        error_text<ValueError>([&] { Calc_Forward_G_AllModels_Serial(*models, 0, *models->Corvane_Settings, true); });
    EXPECT_EQ(zero, "Position 0, data set 1, gate 1: derivative with respect to Res 0 is not finite (nan)");
    EXPECT_EQ(lines(), std::vector<std::string>{head + "0), datset(1), iteration(0):\n" + zero});

    // IP types: the transform refuses them once the data set's slot is written.
    capture_->clear();
    Forward_Library().use_routine(stand_in_zelqoprog);
    models = fresh();
    // The arrays have to be filled as well, since the forward call would refuse a missing one with
    // a TypeError before the transform is reached.
    models->ParTypes_InUse.push_back(T::IP_Cha);
    for (const auto& position : models->Model_position) {
        ModelIteration_1D& m = *(*position->Mod_ite)[0];
        m.IP_Cha = Array{0.1, 0.1, 0.1};
        m.IP_Tau = Array{1e-3, 1e-3, 1e-3};
        m.IP_Pow = Array{0.5, 0.5, 0.5};
    }
    EXPECT_EQ(
        error_text<ValueError>([&] { Calc_Forward_G_AllModels_Serial(*models, 0, *models->Corvane_Settings, true); }),
        "IP parameters not supported");
    // Two lines for one error: the transform logs its refusal, then the engine logs the same text
    // with its location.
    EXPECT_EQ(lines(), (std::vector<std::string>{"IP parameters not supported",
                                                 head + "0), datset(0), iteration(0):\nIP parameters not supported"}));
    // The response is stored before the derivatives are transformed, so this slot is filled
    // although the run failed. After an error a filled slot does not mean that the data set was
    // completed.
    EXPECT_EQ((*models->Model_position[0]->DataSet)[0]->dBdt_Fwr->slots[0].size(), 3u);

    // A distance of 0 gives a zero step for the distance derivative; a gate
    // of no width a gate value that is not a number.
    capture_->clear();
    models = fresh();
    // With a segmented loop a distance of 0 would be refused by the margin before any derivative
    // was formed. The distance step is 3 % of the value, so here it is 0 and the quotient becomes
    // 0 / 0.
    models->Corvane_Settings->Segmented_loop = false;
    (*start_model(*models, 1).RxTxDist)[0] = 0.0;
    EXPECT_EQ(
        error_text<ValueError>([&] { Calc_Forward_G_AllModels_Serial(*models, 0, *models->Corvane_Settings, true); }),
        "Position 1, data set 0, gate 1: derivative with respect to RxTxDist 0 is not finite (nan)");
    models = fresh();
    TEMData& narrow = *(*models->Model_position[0]->DataSet)[1];
    // The second gate opens and closes at the same time, so the average divides by a width of 0.
    // Both the engine and the gate library count it as gate 2.
    narrow.Time_Close[1] = narrow.Time_Open[1];
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(
        error_text<ValueError>([&] { Calc_Forward_G_AllModels_Serial(*models, 0, *models->Corvane_Settings, false); }),
        "Position 0, data set 1, gate 2: forward response is not finite (nan)");
    // The gate library's console line counts the same gate alike.
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("GATE 2 CLOSE TIME NOT ABOVE OPEN TIME"), std::string::npos) << said;
    // A response that is not finite is refused before it is stored, unlike the IP failure above.
    EXPECT_TRUE(narrow.dBdt_Fwr->slots[0].empty());

    // A slot that was never reserved.
    capture_->clear();
    models = fresh();
    // Iterations 0 to 2 were reserved, so index 3 is one past the end. This error is logged once,
    // like the others that the engine passes on.
    EXPECT_THROW(Calc_Forward_G_AllModels_Serial(*models, 3, *models->Corvane_Settings, false), IndexError);
    EXPECT_EQ(lines().size(), 1u);
}
