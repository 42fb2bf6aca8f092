// Makes the example surveys from the program's own forward response of a known earth.
//
//   make_example_data truth  KIND TRUTH.json
//       writes the survey of KIND with the true model of every position as its start
//       model and placeholder data; its own settings ask for the forward response only.
//   make_example_data survey KIND TRUTH.json FORWARD.json SURVEY.json
//       reads that survey and the result file of its forward run (slot 0 of every data
//       set is the true model's response), adds noise and writes the survey to invert:
//       observed data, their uncertainties and a half-space start model.
//
//   make_example_data line_truth SURVEY.json TRUTH.json
//   make_example_data line_survey SURVEY.json FORWARD.json OUT.json
//       the same two steps for a survey kept as it is (survey_line100101.json, read by
//       the tests in its older layout): its positions, geometry and gates stay; the
//       truth is a three-layer earth under each position's start height, and only
//       dBdt_Inp and Std_Inp are made anew.
//
// KIND is ground_central_loop or airborne_three_lines. Everything random comes from one
// fixed seed per KIND through std::mt19937_64 and our own Box-Muller step (the engine
// of std::normal_distribution differs between standard libraries), so the surveys are
// the same on every machine. See examples/README.md for the commands.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;
using Vec = std::vector<double>;

namespace {

// --- what an example is made of ---------------------------------------------------

struct Moment {
    std::string name;   // "LM" or "HM", kept with the data set
    double current;     // transmitter current (A); kept as information only
    double gate_first;  // centre time of the first and the last gate (s)
    double gate_last;
    int gates;           // log-spaced gates between them
    Vec wave_time;       // piecewise-linear current waveform (s), turn-off ends at 0 or later
    Vec wave_amplitude;  // fraction of the full current
    double period;       // repetition time (s)
    Vec cutoff;          // receiver low-pass filters (Hz)
    double noise_floor;  // absolute noise of the moment-normalised data, in data units
};

struct Position {
    std::array<double, 3> xyz;
    int line, station;
    double thk1, thk2;  // true thicknesses of the cover and the conductor (m)
    double height;      // true transmitter height (m); 0 on the ground
    double altimeter;   // height as measured: the start value of an inverted height
};

struct Example {
    std::string description;
    int epsg;
    double res1, res2, res3;  // true resistivities: cover, conductor, basement (ohm m)
    std::vector<Moment> moments;
    // Loop and receiver in the loop's own frame (m); receiver height is the loop's plus rx_dz.
    double loop_area;
    Vec corners_x, corners_y;
    double rx_x, rx_dz;
    bool tx_height_inv;
    // The smooth start model: n_layers layers, the first thk_first thick, thicknesses
    // growing by one factor down to depth_last, resistivity start_res everywhere.
    int n_layers;
    double thk_first, depth_last, start_res;
    double vcon_res, lcon_res, lcon_txheight, pcon_txheight;
    double relative_noise;  // Gaussian relative noise of every datum
    double floor_factor;    // the late-time cut: gates end where the data drop below this x floor
    std::uint64_t seed;
    std::vector<Position> positions;
};

Vec round_list(Vec v, int decimals) {
    const double f = std::pow(10.0, decimals);
    for (double& x : v) x = std::round(x * f) / f;
    return v;
}

double round_to(double x, int decimals) { return round_list({x}, decimals)[0]; }

// Six significant digits, as a survey file would carry them.
double significant6(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return std::stod(buf);
}

// Thicknesses t1 * r^k (k = 0 .. n-2) whose sum is depth_last: r by bisection.
Vec growing_thicknesses(int n_layers, double first, double depth_last) {
    const int n = n_layers - 1;
    auto depth = [&](double r) {
        double sum = 0, t = first;
        for (int k = 0; k < n; ++k, t *= r) sum += t;
        return sum;
    };
    double lo = 1.0, hi = 3.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (depth(mid) < depth_last ? lo : hi) = mid;
    }
    Vec thk;
    double t = first;
    for (int k = 0; k < n; ++k, t *= lo) thk.push_back(t);
    return round_list(thk, 2);
}

Moment low_moment(double noise_floor) {
    return {"LM", 1.0, 8e-6, 1e-3, 18, {-2.5e-3, -2.49e-3, 0.0, 3e-6}, {0.0, 1.0, 1.0, 0.0}, 0.01, {3e5}, noise_floor};
}

Moment high_moment(double noise_floor) {
    return {"HM", 8.0,          5e-5,       8e-3, 22, {-1e-2, -9.8e-3, -2e-3, 0.0, 1e-5}, {0.0, 0.9, 1.0, 1.0, 0.0},
            0.04, {3e5, 2.1e5}, noise_floor};
}

// Five stations 50 m apart on one line, the cover thickening from 20 m to 30 m.
Example ground_central_loop() {
    Example e;
    e.description =
        "Ground survey, line 10: central-loop soundings (40 m x 40 m loop, receiver at its centre) over a "
        "three-layer earth (100, 20, 300 ohm m); data from the program's own forward run with 3 % noise plus a "
        "noise floor";
    e.epsg = 32632;
    e.res1 = 100, e.res2 = 20, e.res3 = 300;
    e.moments = {low_moment(2e-13), high_moment(2.5e-14)};
    e.loop_area = 1600;
    e.corners_x = {-20, 20, 20, -20};
    e.corners_y = {-20, -20, 20, 20};
    e.rx_x = 0, e.rx_dz = 0;
    e.tx_height_inv = false;
    e.n_layers = 15, e.thk_first = 2.5, e.depth_last = 200, e.start_res = 50;
    e.vcon_res = 2.0, e.lcon_res = 1.3, e.lcon_txheight = 0, e.pcon_txheight = 0;
    e.relative_noise = 0.03, e.floor_factor = 3;
    e.seed = 20260610;
    for (int i = 0; i < 5; ++i)
        e.positions.push_back({{512000.0 + 50.0 * i, 6243000.0, round_to(20.0 + 0.4 * i, 2)},
                               10,
                               100 + 10 * i,
                               20.0 + 2.5 * i,
                               30.0,
                               0.0,
                               0.0});
    return e;
}

// Lines 100 m apart (7, 7 and 6 stations, 25 m apart along line); the cover and the
// conductor undulate gently along the lines and the cover thickens from line to line.
Example airborne_three_lines() {
    Example e;
    e.description =
        "Airborne survey, lines 201 to 203: a towed loop at 30 m to 38 m height over a three-layer earth "
        "(100, 20, 300 ohm m); data from the program's own forward run with 3 % noise plus a noise floor";
    e.epsg = 32632;
    e.res1 = 100, e.res2 = 20, e.res3 = 300;
    e.moments = {low_moment(1e-13), high_moment(1.2e-14)};
    e.loop_area = 350.32;
    e.corners_x = {-12.64, -6.14, 6.14, 12.64, 12.64, 6.14, -6.14, -12.64};
    e.corners_y = {-2.1, -8.6, -8.6, -2.1, 2.1, 8.6, 8.6, 2.1};
    e.rx_x = -13.25, e.rx_dz = 2.0;
    e.tx_height_inv = true;
    e.n_layers = 12, e.thk_first = 3, e.depth_last = 150, e.start_res = 50;
    e.vcon_res = 2.0, e.lcon_res = 1.3, e.lcon_txheight = 1.2, e.pcon_txheight = 1.1;
    e.relative_noise = 0.03, e.floor_factor = 3;
    e.seed = 20260611;
    std::mt19937_64 altimeter(e.seed + 1);
    const int per_line[3] = {7, 7, 6};
    for (int line = 0; line < 3; ++line) {
        for (int k = 0; k < per_line[line]; ++k) {
            const double along = 25.0 * k;
            const double phase = 2.0 * std::numbers::pi * along / 150.0;
            const double height = 34.0 + 3.0 * std::sin(phase + line) + 0.5 * line;
            // The altimeter reads the height to about half a metre (uniform, +-0.5 m).
            const double measured = height + (static_cast<double>(altimeter() >> 11) * 0x1.0p-53 - 0.5);
            e.positions.push_back(
                {{631000.0 + along, 5412000.0 + 100.0 * line, round_to(310.0 + 0.08 * along - 2.0 * line, 2)},
                 201 + line,
                 1000 + 10 * k,
                 round_to(28.0 + 5.0 * line + 4.0 * std::sin(phase), 2),
                 round_to(25.0 + 3.0 * std::cos(phase), 2),
                 round_to(height, 2),
                 round_to(measured, 2)});
        }
    }
    return e;
}

Example example_named(const std::string& kind) {
    if (kind == "ground_central_loop") return ground_central_loop();
    if (kind == "airborne_three_lines") return airborne_three_lines();
    throw std::invalid_argument("unknown example '" + kind + "' (ground_central_loop or airborne_three_lines)");
}

// --- the truth survey --------------------------------------------------------------

json data_set(const Example& e, const Moment& m, double tx_z) {
    // Gates: centres evenly spaced in log time; each gate opens and closes at the geometric
    // means of its centre with its neighbours' centres, so the gates tile the time range.
    const double r = std::pow(m.gate_last / m.gate_first, 1.0 / (m.gates - 1));
    Vec open, close, centre;
    for (int i = 0; i < m.gates; ++i) {
        const double c = m.gate_first * std::pow(r, i);
        centre.push_back(significant6(c));
        open.push_back(significant6(c / std::sqrt(r)));
        close.push_back(significant6(c * std::sqrt(r)));
    }
    json d;
    d["dBdt_Inp"] = Vec(m.gates, 1.0);  // placeholders: the forward run fills slot 0
    d["Std_Inp"] = Vec(m.gates, e.relative_noise);
    d["Time_Open"] = open;
    d["Time_Close"] = close;
    d["Time_Cen"] = centre;
    d["ResponseType"] = 2;
    d["GateShape"] = 0;
    d["LP_Filter"] = {{"N_Filt", m.cutoff.size()}, {"CutOff", m.cutoff}};
    d["Waveform"] = {{"Time", m.wave_time}, {"Amplitude", m.wave_amplitude}, {"PeriodTime", m.period}};
    d["RxTxGeo"] = {{"RxCoil_XYZPos", {e.rx_x, 0.0, round_to(tx_z + e.rx_dz, 2)}},
                    {"TxLoop_Area", e.loop_area},
                    {"TxLoop_XYZPos", {0.0, 0.0, tx_z}},
                    {"TxLoop_CornersX", e.corners_x},
                    {"TxLoop_CornersY", e.corners_y}};
    d["Moment"] = m.name;
    d["TxCurrent"] = m.current;
    return d;
}

json truth_survey(const Example& e) {
    json positions = json::array();
    for (const auto& p : e.positions) {
        json model = {{"Res", {e.res1, e.res2, e.res3}}, {"Thk", {p.thk1, p.thk2}}};
        if (e.tx_height_inv) model["TxHeight"] = p.height;
        json pos = {{"XYZ", p.xyz}, {"LineNum", p.line}, {"StaNum", p.station}, {"Model_start", model}};
        pos["DataSet"] = json::array();
        for (const auto& m : e.moments) pos["DataSet"].push_back(data_set(e, m, p.height));
        positions.push_back(pos);
    }
    // The forward response of the start model alone; the physics settings come from the
    // example's settings file, the same file the survey is inverted with.
    return {{"Model_position", positions},
            {"N_Layer", 3},
            {"EPSG", e.epsg},
            {"Smooth_model", false},
            {"Corvane_Settings", {{"IteMax", 0}, {"DOIcalc", false}, {"ModelAnalysis", false}}}};
}

// --- the survey to invert ----------------------------------------------------------

struct Gaussian {
    std::mt19937_64 engine;
    explicit Gaussian(std::uint64_t seed) : engine(seed) {}
    double uniform() { return (static_cast<double>(engine() >> 11) + 0.5) * 0x1.0p-53; }  // in (0, 1)
    double operator()() { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * std::numbers::pi * uniform()); }
};

// Observed datum: the true one with a relative Gaussian error and a Gaussian noise floor,
// d = d_true (1 + rel n1) + floor n2. Its relative uncertainty is the two added in
// quadrature, relative to the observed value. Gates end at the first one whose observed
// value falls below floor_factor x floor, as a processed survey would cut its late times.
void add_noise(json& ds, const Vec& truth, const Example& e, const Moment& m, Gaussian& noise) {
    const char* gate_keys[] = {"Time_Open", "Time_Close", "Time_Cen"};
    Vec observed, std_rel;
    for (double d_true : truth) {
        const double d = d_true * (1.0 + e.relative_noise * noise()) + m.noise_floor * noise();
        if (d < e.floor_factor * m.noise_floor) break;
        observed.push_back(significant6(d));
        std_rel.push_back(round_to(std::hypot(e.relative_noise, m.noise_floor / d), 4));
    }
    if (observed.empty()) throw std::runtime_error("a data set lost every gate to the noise floor");
    ds["dBdt_Inp"] = observed;
    ds["Std_Inp"] = std_rel;
    for (const char* key : gate_keys) {
        Vec times = ds[key].get<Vec>();
        times.resize(observed.size());
        ds[key] = times;
    }
    ds["Noise"] = {{"Relative", e.relative_noise}, {"Floor", m.noise_floor}};
}

json survey(const Example& e, const json& truth, const json& forward) {
    const json& result_positions = forward.at("Inversion_Result").at("Model_position");
    const json& truth_positions = truth.at("Model_position");
    if (result_positions.size() != e.positions.size() || truth_positions.size() != e.positions.size())
        throw std::runtime_error("the forward result does not hold the example's positions");
    Gaussian noise(e.seed);
    const Vec thk = growing_thicknesses(e.n_layers, e.thk_first, e.depth_last);
    json positions = json::array();
    for (std::size_t i = 0; i < e.positions.size(); ++i) {
        const Position& p = e.positions[i];
        const json& fwd = result_positions[i];
        if (fwd.at("LineNum") != p.line || fwd.at("StaNum") != p.station)
            throw std::runtime_error("the forward result holds its positions in another order");
        json pos = truth_positions[i];
        json model_true = pos["Model_start"];
        pos.erase("Model_start");
        pos.erase("DataSet");
        json start = {{"Res", Vec(e.n_layers, e.start_res)}, {"Thk", thk}};
        if (e.tx_height_inv) start["TxHeight"] = p.altimeter;
        pos["Model_start"] = start;
        pos["VCon_Res"] = Vec(e.n_layers - 1, e.vcon_res);
        pos["LCon_Res"] = Vec(e.n_layers, e.lcon_res);
        if (e.tx_height_inv) {
            pos["LCon_TxHeight"] = e.lcon_txheight;
            pos["PCon_TxHeight"] = e.pcon_txheight;
        }
        pos["DataSet"] = json::array();
        for (std::size_t k = 0; k < e.moments.size(); ++k) {
            json ds = truth_positions[i].at("DataSet").at(k);
            ds["RxTxGeo"]["TxLoop_XYZPos"][2] = p.altimeter;
            ds["RxTxGeo"]["RxCoil_XYZPos"][2] = round_to(p.altimeter + e.rx_dz, 2);
            add_noise(ds, fwd.at("DataSet").at(k).at("dBdt_Fwr").get<Vec>(), e, e.moments[k], noise);
            pos["DataSet"].push_back(ds);
        }
        pos["Model_true"] = model_true;  // the earth the data were computed from
        positions.push_back(pos);
    }
    return {{"Model_position", positions}, {"N_Layer", e.n_layers},           {"EPSG", e.epsg},
            {"Smooth_model", true},        {"TxHeight_inv", e.tx_height_inv}, {"Survey", e.description}};
}

// --- a survey kept as it is ------------------------------------------------------

// The earth of the kept survey (as its "Survey" text says): 80 ohm m over a 15 ohm m
// conductor over 200 ohm m, cover 25 m, conductor 30 m; 5 % relative noise from a fixed seed.
constexpr double kLineRes[3] = {80.0, 15.0, 200.0};
constexpr double kLineThk[2] = {25.0, 30.0};
constexpr double kLineNoise = 0.05;
constexpr std::uint64_t kLineSeed = 20260613;

// The survey with the true earth as every position's start model (the start height kept)
// and the settings of a forward run; the constraints of its own layering go.
json line_truth(const json& kept) {
    json truth = kept;
    for (json& pos : truth.at("Model_position")) {
        json model = {{"Res", kLineRes}, {"Thk", kLineThk}};
        if (pos.at("Model_start").contains("TxHeight")) model["TxHeight"] = pos["Model_start"]["TxHeight"];
        pos["Model_start"] = model;
        for (const char* key : {"VCon_Res", "LCon_Res", "LCon_TxHeight", "PCon_TxHeight"}) pos.erase(key);
    }
    truth["N_Layer"] = 3;
    truth.erase("Model_type");
    truth["Smooth_model"] = false;
    // The survey's own settings stay (its forward settings among them), with a forward run.
    json& settings = truth["Corvane_Settings"];
    if (!settings.is_object()) settings = json::object();
    settings.update({{"IteMax", 0}, {"DOIcalc", false}, {"ModelAnalysis", false}});
    return truth;
}

// The kept survey with new observed data: the true response with the relative noise, every
// gate kept, and that noise as the uncertainty.
json line_survey(const json& kept, const json& forward) {
    const json& result_positions = forward.at("Inversion_Result").at("Model_position");
    json out = kept;
    json& positions = out.at("Model_position");
    if (result_positions.size() != positions.size())
        throw std::runtime_error("the forward result does not hold the survey's positions");
    Gaussian noise(kLineSeed);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        json& sets = positions[i].at("DataSet");
        const json& fwd = result_positions[i].at("DataSet");
        if (fwd.size() != sets.size()) throw std::runtime_error("the forward result holds other data sets");
        for (std::size_t k = 0; k < sets.size(); ++k) {
            const Vec truth = fwd.at(k).at("dBdt_Fwr").get<Vec>();
            if (truth.size() != sets[k].at("dBdt_Inp").size())
                throw std::runtime_error("the forward result holds other gates");
            Vec observed;
            for (double d_true : truth) observed.push_back(significant6(d_true * (1.0 + kLineNoise * noise())));
            sets[k]["dBdt_Inp"] = observed;
            sets[k]["Std_Inp"] = Vec(observed.size(), kLineNoise);
        }
    }
    return out;
}

// --- reading and writing -----------------------------------------------------------

json read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read '" + path + "'");
    return json::parse(in);
}

// Indented JSON with every list of numbers on one line, so a data set reads gate by gate.
void write_value(std::ostream& out, const json& v, int indent) {
    const std::string pad(indent + 2, ' ');
    if (v.is_object() && !v.empty()) {
        out << "{\n";
        std::size_t k = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++k) {
            out << pad << json(it.key()).dump() << ": ";
            write_value(out, it.value(), indent + 2);
            out << (k + 1 < v.size() ? ",\n" : "\n");
        }
        out << std::string(indent, ' ') << "}";
    } else if (v.is_array() && !v.empty() &&
               !std::all_of(v.begin(), v.end(), [](const json& x) { return x.is_number(); })) {
        out << "[\n";
        for (std::size_t k = 0; k < v.size(); ++k) {
            out << pad;
            write_value(out, v[k], indent + 2);
            out << (k + 1 < v.size() ? ",\n" : "\n");
        }
        out << std::string(indent, ' ') << "]";
    } else if (v.is_array()) {
        out << "[";
        for (std::size_t k = 0; k < v.size(); ++k) out << (k ? ", " : "") << v[k].dump();
        out << "]";
    } else {
        out << v.dump();
    }
}

void write_json(const std::string& path, const json& doc) {
    std::ofstream out(path, std::ios::trunc);
    write_value(out, doc, 0);
    out << "\n";
    out.flush();
    if (!out) throw std::runtime_error("cannot write '" + path + "'");
}

int usage() {
    std::cerr << "usage: make_example_data truth KIND TRUTH.json\n"
                 "       make_example_data survey KIND TRUTH.json FORWARD.json SURVEY.json\n"
                 "       make_example_data line_truth SURVEY.json TRUTH.json\n"
                 "       make_example_data line_survey SURVEY.json FORWARD.json OUT.json\n"
                 "KIND: ground_central_loop or airborne_three_lines\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "truth") {
            write_json(args[2], truth_survey(example_named(args[1])));
        } else if (args.size() == 5 && args[0] == "survey") {
            const Example e = example_named(args[1]);
            write_json(args[4], survey(e, read_json(args[2]), read_json(args[3])));
        } else if (args.size() == 3 && args[0] == "line_truth") {
            write_json(args[2], line_truth(read_json(args[1])));
        } else if (args.size() == 4 && args[0] == "line_survey") {
            write_json(args[3], line_survey(read_json(args[1]), read_json(args[2])));
        } else {
            return usage();
        }
    } catch (const std::exception& ex) {
        std::cerr << "make_example_data: " << ex.what() << "\n";
        return 1;
    }
    return 0;
}
