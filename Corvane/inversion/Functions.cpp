/*
 * Supplies an inversion with its misfit figures, the text log of those figures, the overlap of two
 * layered models, and the neighbour links between positions. Each partial norm is a root mean
 * square that carries its term count, which lets the total be rebuilt from the parts; the
 * resulting record can then be formatted as a table row and appended to a log beside the main one.
 * The neighbour code runs from input checks through Qhull triangles to a length-filtered graph,
 * which is renumbered to bring linked positions close together.
 */
#include "Corvane/inversion/Functions.h"

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/cuthill_mckee_ordering.hpp>

namespace Corvane::Functions {

namespace {

void require_same_length(Eigen::Index a, Eigen::Index b, const char* what) {
    if (a != b)
        throw ValueError(cat(what, " differ in length: ", static_cast<long long>(a), " and ",
                             static_cast<long long>(b)));
}

// Root mean square of a sum of `count` terms; (0.0, 0) without terms.
PartialNorm rms(double sum, std::int64_t count) {
    if (count == 0) return {};
    return {std::sqrt(sum / static_cast<double>(count)), count};
}

// Weighted differences between constrained parameters. In each row the smallest column is the
// reference parameter, and every other entry is a partner whose stored value, sign dropped, is the
// weight. A row holding 1 at column 0 and -0.25 at column 1, with model values 3 and 5, adds (3 -
// 5)² * 0.25 = 1 to the sum and 1 to the count; the reference's own entry is not used as a weight.
PartialNorm roughness_norm(VectorRef con_vec, VectorRef model, const SparseMatrixCRS* roughness,
                           const char* matrix_name) {
    // An empty constraint vector means no constraints, so this test comes first and lets the
    // caller pass a null matrix. The vector's values are not read.
    if (con_vec.size() == 0) return {};
    if (roughness == nullptr) throw ValueError(cat(matrix_name, " matrix must be in crs-format"));
    if (roughness->cols() > model.size())
        throw ValueError(cat(matrix_name, " has ", static_cast<long long>(roughness->cols()),
                             " columns but the model vector only ", static_cast<long long>(model.size()),
                             " entries"));
    double sum = 0.0;
    std::int64_t count = 0;
    std::vector<std::pair<int, double>> row;
    for (Eigen::Index r = 0; r < roughness->outerSize(); ++r) {
        // Builders may store a row's entries in any column order; the
        // constrained parameter is the smallest column.
        row.clear();
        for (SparseMatrixCRS::InnerIterator it(*roughness, r); it; ++it)
            row.emplace_back(static_cast<int>(it.col()), it.value());
        if (row.empty()) continue;
        std::stable_sort(row.begin(), row.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const double m0 = model[row.front().first];
        for (std::size_t j = 1; j < row.size(); ++j) {
            const double d = m0 - model[row[j].first];
            sum += d * d * std::abs(row[j].second);
            ++count;
        }
    }
    return rms(sum, count);
}

}  // namespace

// Builds the diagonal matrix of data weights, 1 / u² per datum: an uncertainty of 0.5 gives a
// weight of 4. The square drops the sign, so a negative uncertainty acts like its positive twin,
// while zero, NaN and infinity are refused because they give no usable weight.
SparseMatrixCRS MakeCd_inv(VectorRef u_obs) {
    const Eigen::Index n = u_obs.size();
    SparseMatrixCRS cd_inv(n, n);
    if (n == 0) return cd_inv;  // the sparse matrix's per-row reservation needs a row
    cd_inv.reserve(Eigen::VectorXi::Constant(n, 1));
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = u_obs[i];
        if (u == 0.0 || !std::isfinite(u))
            throw ValueError(cat("Data uncertainty ", static_cast<long long>(i), " is ", u,
                                 ": every uncertainty must be finite and non-zero"));
        cd_inv.insert(i, i) = 1.0 / (u * u);
    }
    cd_inv.makeCompressed();
    return cd_inv;
}

// Misfit in units of the uncertainty: an observation of 10, a response of 8 and an uncertainty of
// 2 contribute ((10 - 8) / 2)² = 1. A norm of 1 therefore means the response misses the data by
// about their uncertainty. Every datum counts, and the uncertainties must be non-zero, the rule
// MakeCd_inv enforces.
PartialNorm CalculateDataNorm(VectorRef data_observed, VectorRef data_uncertainty, VectorRef data_model) {
    require_same_length(data_observed.size(), data_uncertainty.size(), "Observed data and uncertainties");
    require_same_length(data_observed.size(), data_model.size(), "Observed data and forward response");
    double sum = 0.0;
    for (Eigen::Index i = 0; i < data_observed.size(); ++i) {
        const double d = data_observed[i] - data_model[i];
        sum += d * d / (data_uncertainty[i] * data_uncertainty[i]);
    }
    return rms(sum, data_observed.size());
}

PartialNorm CalcPrioNorm(VectorRef prior_constraints, VectorRef model_prior, VectorRef model_parameters) {
    require_same_length(prior_constraints.size(), model_prior.size(), "Prior constraints and prior model");
    require_same_length(prior_constraints.size(), model_parameters.size(), "Prior constraints and model");
    double sum = 0.0;
    std::int64_t count = 0;
    for (Eigen::Index k = 0; k < prior_constraints.size(); ++k) {
        const double sigma = prior_constraints[k];
        // The negated comparison skips a NaN constraint too. Skipped parameters add nothing to the
        // count, so the norm averages over the constrained ones alone.
        if (!(sigma < NO_CONSTRAINT_FACTOR)) continue;
        const double d = model_prior[k] - model_parameters[k];
        sum += d * d / (sigma * sigma);
        ++count;
    }
    return rms(sum, count);
}

PartialNorm CalcVertNorm(VectorRef vertical_con_vec, VectorRef model_parameters,
                         const SparseMatrixCRS* Roughness_Vcon, int /*NormType*/) {
    return roughness_norm(vertical_con_vec, model_parameters, Roughness_Vcon, "Roughness_Vcon");
}

PartialNorm CalcLatNorm(VectorRef lateral_con_vec, VectorRef model_parameters,
                        const SparseMatrixCRS* Roughness_Lcon, int /*NormType*/) {
    return roughness_norm(lateral_con_vec, model_parameters, Roughness_Lcon, "Roughness_Lcon");
}

// Count times squared norm gives back each part's sum of squares, so the total is the root mean
// square over the pooled terms and not an average of the four norms. With 30 data terms at 1.0 and
// 10 prior terms at 2.0 the sum is 30 + 40 = 70, and the total is sqrt(70 / 40), about 1.32.
TotalNorm CalcTotalNorm(const PartialNorm& data_norm, const PartialNorm& prior_norm,
                        const PartialNorm& vertical_norm, const PartialNorm& lateral_norm,
                        std::optional<double> previous_norm) {
    TotalNorm result;
    double sum = 0.0;
    for (const PartialNorm* p : {&data_norm, &prior_norm, &vertical_norm, &lateral_norm}) {
        result.count += p->count;
        sum += static_cast<double>(p->count) * p->value * p->value;
    }
    result.total = result.count > 0 ? std::pow(sum / static_cast<double>(result.count), 0.5) : 0.0;
    // Positive when the norm fell: from 2.0 to 1.5 is 0.25. It stays unset without a previous
    // norm, which CalculateAllNorms then records as 0.0.
    if (previous_norm) result.relative_change = (*previous_norm - result.total) / *previous_norm;
    return result;
}

Norms CalculateAllNorms(VectorRef dObs, VectorRef cObs, VectorRef con_prior, VectorRef dMod,
                        VectorRef con_vert, VectorRef con_lateral,
                        const SparseMatrixCRS* Roughness_Vcon, const SparseMatrixCRS* Roughness_Lcon,
                        VectorRef mod_prior, const ParameterIndecies& /*model_par_idx*/,
                        const ParameterIndecies& /*lat_con_idx*/, VectorRef model_vec, int NormType_Vcon,
                        int NormType_Lcon, std::optional<double> prev_norm, logging::Logger* logger) {
    const PartialNorm data = CalculateDataNorm(dObs, cObs, dMod);
    const PartialNorm prior = CalcPrioNorm(con_prior, mod_prior, model_vec);
    const PartialNorm vertical = CalcVertNorm(con_vert, model_vec, Roughness_Vcon, NormType_Vcon);
    const PartialNorm lateral = CalcLatNorm(con_lateral, model_vec, Roughness_Lcon, NormType_Lcon);
    const TotalNorm total = CalcTotalNorm(data, prior, vertical, lateral, prev_norm);
    Norms record{data.value, prior.value, vertical.value, lateral.value, total.total,
                 total.relative_change.value_or(0.0)};
    // Logging also appends to the iteration log and throws when the logger's parent offers no file
    // to derive its path from, in which case the caller gets no record either. A null logger skips
    // all of this.
    if (logger != nullptr) Norms2Logfile(*logger, record);
    return record;
}

// Stores the inputs that stay the same between iterations, so each call needs only the response,
// the constraints, the matrices and the model. The parameters are taken by value and moved in, so
// a caller that moves its arguments avoids copying the vectors.
BoundNorm::BoundNorm(Eigen::VectorXd data_obs, Eigen::VectorXd uncertainty_obs, Eigen::VectorXd prior_con,
                     Eigen::VectorXd model_prior, ParameterIndecies model_par_idx, ParameterIndecies lat_con_idx,
                     int NormType_Vcon, int NormType_Lcon)
    : dObs_(std::move(data_obs)),
      cObs_(std::move(uncertainty_obs)),
      con_prior_(std::move(prior_con)),
      mod_prior_(std::move(model_prior)),
      model_par_idx_(std::move(model_par_idx)),
      lat_con_idx_(std::move(lat_con_idx)),
      NormType_Vcon_(NormType_Vcon),
      NormType_Lcon_(NormType_Lcon) {}

Norms BoundNorm::operator()(VectorRef dMod, VectorRef con_vert, VectorRef con_lateral,
                            const SparseMatrixCRS* Roughness_Vcon, const SparseMatrixCRS* Roughness_Lcon,
                            VectorRef model_vec, std::optional<double> prev_norm,
                            logging::Logger* logger) const {
    return CalculateAllNorms(dObs_, cObs_, con_prior_, dMod, con_vert, con_lateral, Roughness_Vcon,
                             Roughness_Lcon, mod_prior_, model_par_idx_, lat_con_idx_, model_vec,
                             NormType_Vcon_, NormType_Lcon_, prev_norm, logger);
}

// Unlike CalcPrioNorm, reads each constraint as a factor and turns it into a deviation, visiting
// the positions that the index map lists for Res and Thk. Without a single factor below the limit
// it returns early, before the length and parameter type checks.
PartialNorm OLD_CalcPrioNorm(VectorRef prior_constraints, VectorRef model_prior, const ParameterIndecies& par_idx,
                             VectorRef model_parameters, const std::vector<bool>& model_in_log) {
    bool any_constraint = false;
    for (Eigen::Index k = 0; k < prior_constraints.size(); ++k)
        if (prior_constraints[k] < NO_CONSTRAINT_FACTOR) any_constraint = true;
    if (!any_constraint) return {};

    require_same_length(prior_constraints.size(), model_prior.size(), "Prior constraints and prior model");
    require_same_length(prior_constraints.size(), model_parameters.size(), "Prior constraints and model");
    for (ParameterType ip : IP_PARAMETERS)
        if (par_idx.count(ip)) throw ValueError("Ip parameters not supported");

    double sum = 0.0;
    std::int64_t count = 0;
    for (ParameterType type : {ParameterType::Res, ParameterType::Thk}) {
        auto found = par_idx.find(type);
        if (found == par_idx.end()) {
            // Res is always in use; a map without it has nothing to read.
            if (type == ParameterType::Res) throw IndexError("The index map holds no Res entries");
            continue;
        }
        if (static_cast<std::size_t>(index(type)) >= model_in_log.size())
            throw IndexError(cat("model_in_log has no flag for ", std::string(to_string(type))));
        const bool in_log = model_in_log[static_cast<std::size_t>(index(type))];
        for (std::int64_t pos : found->second) {
            // The lengths were found equal above, so this one test guards the reads from all three
            // vectors.
            if (pos < 0 || pos >= prior_constraints.size())
                throw IndexError(cat("Index ", static_cast<long long>(pos), " is outside the model vector of ",
                                     static_cast<long long>(prior_constraints.size()), " entries"));
            const double f = prior_constraints[pos];
            if (!(f < NO_CONSTRAINT_FACTOR)) continue;
            const double p = model_prior[pos];
            // In log space a factor becomes the additive ln(f); in linear space it scales the
            // prior value. A factor of 1.1 gives about 0.095 in log space, and 10 for a linear
            // prior value of 100.
            const double sigma = in_log ? std::log(f) : (f - 1.0) * p;
            const double d = p - model_parameters[pos];
            sum += d * d / (sigma * sigma);
            ++count;
        }
    }
    return rms(sum, count);
}

// --- Norm table and iteration log ---------------------------------------

namespace {

constexpr int CELL_WIDTH = 11;

void append_cell(std::string& row, const std::string& text) {
    row += text;
    if (text.size() < CELL_WIDTH) row.append(CELL_WIDTH - text.size(), ' ');
}

// Exact double rounded to `decimals` (ties to even, as printf does); never
// exponent form. Every NaN is "nan", whatever its sign bit.
std::string fixed_text(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[400];  // room for the largest double in fixed form
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

}  // namespace

// The titles stand in the order in which NormRow appends its values; a column added or moved in
// one must follow in the other.
std::string NormTitleLine() {
    std::string line;
    for (const char* title : {"Iteration", "Data", "Priori", "Vertical", "Lateral", "RelChange", "TotalAbs", "Time(s)"})
        append_cell(line, title);
    return line;
}

std::string NormRow(std::int64_t iteration, const Norms& norms) {
    std::string row;
    append_cell(row, std::to_string(iteration));
    append_cell(row, fixed_text(norms.Data, 2));
    append_cell(row, fixed_text(norms.Prior, 2));
    append_cell(row, fixed_text(norms.Vertical, 2));
    append_cell(row, fixed_text(norms.Lateral, 2));
    append_cell(row, fixed_text(norms.RelativeChange, 4));
    append_cell(row, fixed_text(norms.Total, 2));
    append_cell(row, fixed_text(norms.IterationTime, 2));
    return row;
}

// The place in the list serves as the iteration number, so the list must start at iteration 0 and
// have no gaps.
std::string NormTable(std::span<const Norms> norms) {
    std::string text = "Norms:\n\t" + NormTitleLine();
    for (std::size_t i = 0; i < norms.size(); ++i) {
        text += "\n\t";
        text += NormRow(static_cast<std::int64_t>(i), norms[i]);
    }
    return text;
}

// Only the last extension is replaced: run/a.b.log becomes a.b_ite.log in the same directory. A
// relative path is first resolved against the current directory.
std::filesystem::path IterationLogPath(const std::filesystem::path& log_file) {
    const std::filesystem::path absolute = std::filesystem::absolute(log_file);
    std::filesystem::path name = absolute.stem();
    name += "_ite.log";
    return absolute.parent_path() / name;
}

// Logs the whole table but appends just the newest row to the iteration log, so calling it once
// per iteration with the growing list writes each row once. The table goes out before the checks,
// so it can be logged even when the append then fails.
void Norms2Logfile(logging::Logger& log, std::span<const Norms> norms) {
    if (log.isEnabledFor(logging::INFO)) log.info(NormTable(norms));

    if (norms.empty()) throw std::runtime_error("No norms record to append to the iteration log");
    const std::string row = NormRow(static_cast<std::int64_t>(norms.size() - 1), norms.back());

    const logging::Logger* parent = log.parent();
    if (parent == nullptr)
        throw AttributeError(cat("Logger '", log.name(), "' has no parent logger to locate the iteration log"));
    if (parent->handlers().empty())
        throw IndexError(cat("Logger '", parent->name(), "' has no handler to locate the iteration log"));
    // The logger itself is not asked for a file: the path comes from the first handler of its
    // parent, so the order in which handlers are attached there matters.
    const std::optional<std::filesystem::path> log_file = parent->first_handler_path();
    if (!log_file)
        throw AttributeError(cat("The first handler of logger '", parent->name(), "' writes no file"));
    Norm2iteFile(IterationLogPath(*log_file), row);
}

void Norms2Logfile(logging::Logger& log, const Norms& norms) { Norms2Logfile(log, std::span<const Norms>(&norms, 1)); }

void Norm2iteFile(const std::filesystem::path& file_ite, const std::string& iteText) {
    std::string reason;
    std::FILE* file = logging::open_log_file(file_ite, logging::LogFileMode::append, reason);
    if (file == nullptr)
        throw std::filesystem::filesystem_error("Cannot open the iteration log for appending: " + reason, file_ite,
                                                std::error_code(errno, std::generic_category()));
    const std::string line = iteText + "\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    // Buffered text may reach the disk only on closing, so a full disk can show up here first. The
    // file is closed even after a failed write.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
        throw std::filesystem::filesystem_error("Cannot write the iteration log", file_ite,
                                                std::error_code(errno, std::generic_category()));
}

// --- Layer overlap and distance -------------------------------------------

namespace {

// 0.0, the layer-bottom depths, and a bottom for the half-space at twice the
// thickness of the layer above it.
std::vector<double> layer_boundaries(std::span<const double> depths) {
    // Depths 5 and 15 give 0, 5, 15 and 35: the last layer is 10 thick, so the half-space gets 20.
    // A single depth works as well, since the 0.0 in front supplies the top of the layer above.
    std::vector<double> b;
    b.reserve(depths.size() + 2);
    b.push_back(0.0);
    b.insert(b.end(), depths.begin(), depths.end());
    if (b.size() < 2)
        throw IndexError("A model of one layer has no layer boundary to derive its half-space bottom from");
    const double last = b[b.size() - 1];
    const double second_to_last = b[b.size() - 2];
    b.push_back(last + (last - second_to_last) * 2.0);
    return b;
}

}  // namespace

// Lists, for each layer of A, the layers of B it overlaps and how strongly: the mean of the
// overlap's share of either layer, 1 for identical layers. With one depth of 5 each and B's
// surface 2 lower, A's boundaries are 0, 5, 15 and B's are 2, 7, 17. A's top layer shares 3 of 5
// with B's top, giving 0.6; its half-space gets (2/10 + 2/5) / 2 = 0.3 and then 0.8. Depths must
// increase strictly, since the thicknesses are divisors.
OverlapResult Overlap_intervals_and_fractions(std::span<const double> A_depth, std::span<const double> B_depth,
                                              double A_elevation, double B_elevation) {
    const std::vector<double> a = layer_boundaries(A_depth);
    std::vector<double> b = layer_boundaries(B_depth);
    // Measure B's boundaries below A's surface: a lower B moves down.
    const double shift = A_elevation - B_elevation;
    for (double& z : b) z += shift;

    OverlapResult result;
    const std::size_t n_a = a.size() - 1, n_b = b.size() - 1;
    result.overlap_idx_all.resize(n_a);
    result.overlap_fractions_all.resize(n_a);
    for (std::size_t i = 0; i < n_a; ++i) {
        const double a_start = a[i], a_end = a[i + 1], a_length = a_end - a_start;
        for (std::size_t j = 0; j < n_b; ++j) {
            const double b_start = b[j], b_end = b[j + 1], b_length = b_end - b_start;
            // Strict: layers that only touch do not overlap.
            if (!(a_start < b_end && a_end > b_start)) continue;
            const double overlap = std::min(a_end, b_end) - std::max(a_start, b_start);
            result.overlap_idx_all[i].push_back(static_cast<int>(j));
            result.overlap_fractions_all[i].push_back((overlap / a_length + overlap / b_length) / 2.0);
        }
    }
    return result;
}

// Haversine form: the squared half-angle sines keep their precision for points close together. One
// degree of latitude comes to about 111195 m.
double Distance_from_LatLong(double lat1, double long1, double lat2, double long2) {
    constexpr double EARTH_RADIUS = 6371000.0;  // m, mean sphere
    constexpr double deg = std::numbers::pi / 180.0;
    const double phi1 = lat1 * deg, phi2 = lat2 * deg;
    const double dlat = phi2 - phi1;
    const double dlon = (long2 - long1) * deg;
    const double s_lat = std::sin(dlat / 2.0), s_lon = std::sin(dlon / 2.0);
    const double a = s_lat * s_lat + std::cos(phi1) * std::cos(phi2) * s_lon * s_lon;
    return EARTH_RADIUS * 2.0 * std::asin(std::sqrt(a));
}

}  // namespace Corvane::Functions

// --- Delaunay neighbours --------------------------------------------------
// Qhull's reentrant header defines many short macros; it comes last so they
// reach nothing above.
extern "C" {
#include <libqhull_r/qhull_ra.h>
}

namespace Corvane::Functions {

namespace {

using Triangle = std::array<int, 3>;

// Captures what Qhull writes to its error stream, so a failure can name it
// and nothing reaches the console.
class MemoryStream {
public:
    MemoryStream() : file_(open_memstream(&buffer_, &size_)) {}
    // Close first, free second: the stream uses the buffer until it is closed, and open_memstream
    // leaves freeing it to the caller.
    ~MemoryStream() {
        if (file_) std::fclose(file_);
        std::free(buffer_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* file() const { return file_; }
    std::string text() {
        if (!file_) return {};
        // The buffer pointer and size are valid only after a flush or a close.
        std::fflush(file_);
        return std::string(buffer_ ? buffer_ : "", size_);
    }

private:
    // Must stay declared before file_: members initialise in this order, and a later null
    // initialiser would wipe out what open_memstream stored through the two addresses.
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// True when every point lies on the line through the two points farthest
// apart, to a tolerance scaled by the spread of the points.
bool on_one_line(std::span<const double> x, std::span<const double> y) {
    // p becomes the point farthest from the first one and q the point farthest from p, which gives
    // a long base line in two passes without comparing all pairs. Each point's offset is then
    // measured at right angles to that line.
    const std::size_t n = x.size();
    std::size_t p = 0, q = 0;
    double dmax = -1.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::hypot(x[i] - x[0], y[i] - y[0]);
        if (d > dmax) dmax = d, p = i;
    }
    dmax = -1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = std::hypot(x[i] - x[p], y[i] - y[p]);
        if (d > dmax) dmax = d, q = i;
    }
    if (dmax <= 0.0) return true;
    const double ux = (x[q] - x[p]) / dmax, uy = (y[q] - y[p]) / dmax;
    for (std::size_t i = 0; i < n; ++i) {
        const double off = std::abs((x[i] - x[p]) * uy - (y[i] - y[p]) * ux);
        // The tolerance is relative: with a base line of 1000, a point may stand off by 1e-7.
        if (off > 1e-10 * dmax) return false;
    }
    return true;
}

// Runs Qhull on the points and returns the corner indices of each usable triangle, in input
// numbering. The coordinates are handed over interleaved, x before y, and stay owned by the
// vector, which must live until Qhull is freed.
std::vector<Triangle> qhull_delaunay(std::span<const double> x, std::span<const double> y) {
    const int n = static_cast<int>(x.size());
    std::vector<coordT> points(2 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        points[2 * i] = x[i];
        points[2 * i + 1] = y[i];
    }
    // d: Delaunay; Qbb: scale the lifted coordinate; Qc: keep coplanar points;
    // Qz: add a point at infinity (helps cocircular input); Q12: allow wide
    // facets; Qt: triangulate merged facets, so regular grids whose points lie
    // on common circles still give triangles.
    char options[] = "qhull d Qbb Qc Qz Q12 Qt";
    MemoryStream err;
    qhT qh_storage;
    qhT* qh = &qh_storage;
    qh_zero(qh, err.file());
    // No output file: Qhull then prepares its structures and prints nothing.
    const int exitcode = qh_new_qhull(qh, 2, n, points.data(), False, options, nullptr, err.file());

    std::vector<Triangle> triangles;
    if (exitcode == 0) {
        // Qhull's loop macros expand to code that uses variables of exactly these names, and qh,
        // so they cannot be renamed.
        facetT* facet;
        vertexT *vertex, **vertexp;
        // Facets of the upper hull belong to the furthest-site diagram and not to this
        // triangulation, so they are passed over.
        FORALLfacets {
            if (facet->upperdelaunay) continue;
            Triangle t{};
            int k = 0;
            bool usable = true;
            FOREACHvertex_(facet->vertices) {
                const int id = qh_pointid(qh, vertex->point);
                // The point Qz adds has an id outside the input range, so a facet touching it is
                // dropped. So is one with more than three corners.
                if (k >= 3 || id < 0 || id >= n) {
                    usable = false;
                    break;
                }
                t[static_cast<std::size_t>(k++)] = id;
            }
            if (usable && k == 3) triangles.push_back(t);
        }
    }
    // Both calls are needed, the first for the long memory blocks and the second for the short
    // ones. They run after a failure too, which is why the throw waits until below. The triangles
    // hold plain indices and outlive the release.
    qh_freeqhull(qh, !qh_ALL);
    int curlong = 0, totlong = 0;
    qh_memfreeshort(qh, &curlong, &totlong);

    if (exitcode != 0) {
        const std::string reason = first_line(err.text());
        throw ValueError(cat("Delaunay triangulation of the positions failed (qhull exit code ", exitcode,
                             reason.empty() ? std::string() : ": " + reason, ")"));
    }
    return triangles;
}

}  // namespace

// Links positions that share a triangle side no longer than MaxDist and renumbers them. In the
// result, reorder_idx gives the original position for each new place, and connections_rcm lists
// for each new place the higher places linked to it.
DelaunayResult Delaunay_triangulation(std::span<const double> Xpos, std::span<const double> Ypos, double MaxDist) {
    if (Xpos.size() != Ypos.size())
        throw ValueError(cat("Delaunay triangulation: Xpos and Ypos differ in length: ", Xpos.size(), " and ",
                             Ypos.size()));
    const std::size_t n = Xpos.size();
    if (n < 3)
        throw ValueError(cat("Delaunay triangulation needs at least three positions, got ", n));
    // Must precede the duplicate search, because a NaN in a key breaks the ordering that std::map
    // relies on.
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(Xpos[i]) || !std::isfinite(Ypos[i]))
            throw ValueError(cat("Delaunay triangulation: position ", i, " has non-finite coordinates (",
                                 Xpos[i], ", ", Ypos[i], ")"));
    {
        // Two positions at one point would leave one of them without any link.
        std::map<std::pair<double, double>, std::size_t> seen;
        for (std::size_t i = 0; i < n; ++i) {
            auto [it, inserted] = seen.emplace(std::make_pair(Xpos[i], Ypos[i]), i);
            if (!inserted)
                throw ValueError(cat("Delaunay triangulation: positions ", it->second, " and ", i,
                                     " share the coordinates (", Xpos[i], ", ", Ypos[i], ")"));
        }
    }
    if (on_one_line(Xpos, Ypos))
        throw ValueError("Delaunay triangulation: all positions lie on one straight line");

    const std::vector<Triangle> triangles = qhull_delaunay(Xpos, Ypos);

    // Kept sides as an undirected graph; a side shared by two triangles is one
    // edge, since only the structure matters to the ordering.
    using Graph = boost::adjacency_list<boost::setS, boost::vecS, boost::undirectedS>;
    // One vertex per position, linked or not, so a position whose sides are all too long still
    // gets a place in the ordering.
    Graph graph(n);
    for (const Triangle& t : triangles) {
        for (int s = 0; s < 3; ++s) {
            const int a = t[static_cast<std::size_t>(s)], b = t[static_cast<std::size_t>((s + 1) % 3)];
            const double length = std::hypot(Xpos[a] - Xpos[b], Ypos[a] - Ypos[b]);
            if (length <= MaxDist) boost::add_edge(static_cast<std::size_t>(a), static_cast<std::size_t>(b), graph);
        }
    }

    // Reverse Cuthill-McKee: Cuthill-McKee written from the back. The facility
    // picks a pseudo-peripheral start in every connected group, isolated
    // positions included.
    DelaunayResult result;
    result.reorder_idx.assign(n, -1);
    std::vector<std::size_t> order(n);
    boost::cuthill_mckee_ordering(graph, order.rbegin());
    std::vector<int> new_place(n);
    for (std::size_t k = 0; k < n; ++k) {
        result.reorder_idx[k] = static_cast<int>(order[k]);
        // The inverse of reorder_idx. If order is 2, 0, 1, position 2 takes place 0 and position 0
        // takes place 1, so a side between positions 0 and 2 is stored below as a link from place
        // 0 to place 1.
        new_place[order[k]] = static_cast<int>(k);
    }

    result.connections_rcm.assign(n, {});
    boost::graph_traits<Graph>::edge_iterator e, e_end;
    for (std::tie(e, e_end) = boost::edges(graph); e != e_end; ++e) {
        int pi = new_place[boost::source(*e, graph)], pj = new_place[boost::target(*e, graph)];
        // Each link is stored once, under the smaller place, so the list of the last place stays
        // empty.
        if (pi > pj) std::swap(pi, pj);
        result.connections_rcm[static_cast<std::size_t>(pi)].push_back(pj);
    }
    for (auto& links : result.connections_rcm) {
        std::sort(links.begin(), links.end());
        links.erase(std::unique(links.begin(), links.end()), links.end());
    }
    return result;
}

}  // namespace Corvane::Functions
