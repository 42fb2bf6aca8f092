/*
 * Computes root-mean-square misfits of a model against data, prior model and vertical and lateral
 * roughness, and writes them out as fixed-width log rows. A partial norm carries its term count
 * with its value, which lets CalcTotalNorm pool the four into one root mean square.
 * CalculateAllNorms computes the partials, then the total, and hands the record to Norms2Logfile
 * if it was given a logger; BoundNorm stores the inputs that stay fixed between calls and forwards
 * to it. Norms2Logfile logs a table first, then appends the last row to a separate iteration log
 * located through the parent logger's first handler.
 */
#include "Corvane/inversion/Norms.h"

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace Corvane::Functions {

namespace {

void require_same_length(Eigen::Index a, Eigen::Index b, const char* what) {
    if (a != b)
        throw ValueError(
            cat(what, " differ in length: ", static_cast<long long>(a), " and ", static_cast<long long>(b)));
}

// Root mean square of a sum of `count` terms; (0.0, 0) without terms.
PartialNorm rms(double sum, std::int64_t count) {
    if (count == 0) return {};
    return {std::sqrt(sum / static_cast<double>(count)), count};
}

// Shared by the vertical and lateral norms. A matrix row is read as one constrained parameter, at
// its smallest column, tied to the parameters at its other columns. For stored entries (0, 2.0)
// and (1, -4.0) with model values 1 and 3, the difference is -2 and the term 4 * 4 = 16; with that
// single pair the norm is 4. The value stored at the smallest column, here 2.0, does not enter the
// result.
PartialNorm roughness_norm(VectorRef con_vec, VectorRef model, const SparseMatrixCRS* roughness,
                           const char* matrix_name) {
    // The constraint vector only switches the norm on or off; the weights come from the matrix.
    // This test stands before the null test, so a collection without such constraints may pass no
    // matrix.
    if (con_vec.size() == 0) return {};
    if (roughness == nullptr) throw ValueError(cat(matrix_name, " matrix must be in crs-format"));
    // Column indices are used below to read the model vector, so this bound keeps those reads in
    // range. A model longer than the matrix is wide is accepted.
    if (roughness->cols() > model.size())
        throw ValueError(cat(matrix_name, " has ", static_cast<long long>(roughness->cols()),
                             " columns but the model vector only ", static_cast<long long>(model.size()), " entries"));
    double sum = 0.0;
    std::int64_t count = 0;
    std::vector<std::pair<int, double>> row;
    for (Eigen::Index r = 0; r < roughness->outerSize(); ++r) {
        // Builders may store a row's entries in any column order; the
        // constrained parameter is the smallest column.
        row.clear();
        for (SparseMatrixCRS::InnerIterator it(*roughness, r); it; ++it)
            row.emplace_back(static_cast<int>(it.col()), it.value());
        // A row without stored entries has no front element to read and adds nothing to the count.
        if (row.empty()) continue;
        std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const double m0 = model[row.front().first];
        for (std::size_t j = 1; j < row.size(); ++j) {
            const double d = m0 - model[row[j].first];
            // Off-diagonal weights may be negative; the absolute value keeps a term from
            // cancelling others or driving the sum below zero before the square root.
            sum += d * d * std::abs(row[j].second);
            // Pairs are counted, not rows: a row with three stored entries contributes two terms.
            ++count;
        }
    }
    return rms(sum, count);
}

}  // namespace

// Residuals are divided by their uncertainty, so a norm of 1 means the data are fitted to within
// their uncertainties on average. Residuals 2 and 0 with uncertainties of 1 give sqrt(4 / 2) =
// 1.41.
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

// The constraints are used directly as standard deviations in the units of the model vector,
// unlike in OLD_CalcPrioNorm, which derives them from factors.
PartialNorm CalcPrioNorm(VectorRef prior_constraints, VectorRef model_prior, VectorRef model_parameters) {
    require_same_length(prior_constraints.size(), model_prior.size(), "Prior constraints and prior model");
    require_same_length(prior_constraints.size(), model_parameters.size(), "Prior constraints and model");
    double sum = 0.0;
    std::int64_t count = 0;
    for (Eigen::Index k = 0; k < prior_constraints.size(); ++k) {
        const double sigma = prior_constraints[k];
        // Entries at or above the limit count as unconstrained and are left out of both sum and
        // count, so they do not dilute the norm. The negated comparison also skips NaN.
        if (!(sigma < NO_CONSTRAINT_FACTOR)) continue;
        const double d = model_prior[k] - model_parameters[k];
        sum += d * d / (sigma * sigma);
        ++count;
    }
    return rms(sum, count);
}

PartialNorm CalcVertNorm(VectorRef vertical_con_vec, VectorRef model_parameters, const SparseMatrixCRS* Roughness_Vcon,
                         int /*NormType*/) {
    return roughness_norm(vertical_con_vec, model_parameters, Roughness_Vcon, "Roughness_Vcon");
}

PartialNorm CalcLatNorm(VectorRef lateral_con_vec, VectorRef model_parameters, const SparseMatrixCRS* Roughness_Lcon,
                        int /*NormType*/) {
    return roughness_norm(lateral_con_vec, model_parameters, Roughness_Lcon, "Roughness_Lcon");
}

// Pools the partial norms by term count instead of averaging the four values. A norm of 2 over 3
// terms and one of 1 over 1 term give sqrt((12 + 1) / 4) = 1.80.
TotalNorm CalcTotalNorm(const PartialNorm& data_norm, const PartialNorm& prior_norm, const PartialNorm& vertical_norm,
                        const PartialNorm& lateral_norm, std::optional<double> previous_norm) {
    TotalNorm result;
    double sum = 0.0;
    for (const PartialNorm* p : {&data_norm, &prior_norm, &vertical_norm, &lateral_norm}) {
        result.count += p->count;
        // Count times squared value restores the sum of squares that rms divided by the count; a
        // partial norm without terms adds zero.
        sum += static_cast<double>(p->count) * p->value * p->value;
    }
    result.total = result.count > 0 ? std::pow(sum / static_cast<double>(result.count), 0.5) : 0.0;
    // Positive when the norm has fallen: from 2.0 to 1.5 gives 0.25. Without a previous norm no
    // change is set.
    if (previous_norm) result.relative_change = (*previous_norm - result.total) / *previous_norm;
    return result;
}

Norms CalculateAllNorms(VectorRef dObs, VectorRef cObs, VectorRef con_prior, VectorRef dMod, VectorRef con_vert,
                        VectorRef con_lateral, const SparseMatrixCRS* Roughness_Vcon,
                        const SparseMatrixCRS* Roughness_Lcon, VectorRef mod_prior,
                        const ParameterIndecies& /*model_par_idx*/, const ParameterIndecies& /*lat_con_idx*/,
                        VectorRef model_vec, int NormType_Vcon, int NormType_Lcon, std::optional<double> prev_norm,
                        logging::Logger* logger) {
    const PartialNorm data = CalculateDataNorm(dObs, cObs, dMod);
    const PartialNorm prior = CalcPrioNorm(con_prior, mod_prior, model_vec);
    const PartialNorm vertical = CalcVertNorm(con_vert, model_vec, Roughness_Vcon, NormType_Vcon);
    const PartialNorm lateral = CalcLatNorm(con_lateral, model_vec, Roughness_Lcon, NormType_Lcon);
    const TotalNorm total = CalcTotalNorm(data, prior, vertical, lateral, prev_norm);
    // The initialiser is positional, so its order must follow the fields of Norms. A missing
    // relative change is recorded as 0.0 and then looks the same as an unchanged norm.
    Norms record{data.value,    prior.value, vertical.value,
                 lateral.value, total.total, total.relative_change.value_or(0.0)};
    // Logging can throw, for instance when the logger has no parent, and the caller then gets no
    // record.
    if (logger != nullptr) Norms2Logfile(*logger, record);
    return record;
}

// Takes its arguments by value and moves them into members, so later changes to the caller's
// vectors do not reach the stored ones.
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
                            VectorRef model_vec, std::optional<double> prev_norm, logging::Logger* logger) const {
    return CalculateAllNorms(dObs_, cObs_, con_prior_, dMod, con_vert, con_lateral, Roughness_Vcon, Roughness_Lcon,
                             mod_prior_, model_par_idx_, lat_con_idx_, model_vec, NormType_Vcon_, NormType_Lcon_,
                             prev_norm, logger);
}

// Prior norm over Res and Thk entries only, with the constraints given as factors. The early
// return comes before the length and IP checks, so input without an active constraint gives an
// empty norm even where those checks would throw.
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
        // The log flags are looked up by parameter type, one flag for a whole type, not by
        // position in the model vector.
        if (static_cast<std::size_t>(index(type)) >= model_in_log.size())
            throw IndexError(cat("model_in_log has no flag for ", std::string(to_string(type))));
        const bool in_log = model_in_log[static_cast<std::size_t>(index(type))];
        for (std::int64_t pos : found->second) {
            if (pos < 0 || pos >= prior_constraints.size())
                throw IndexError(cat("Index ", static_cast<long long>(pos), " is outside the model vector of ",
                                     static_cast<long long>(prior_constraints.size()), " entries"));
            const double f = prior_constraints[pos];
            if (!(f < NO_CONSTRAINT_FACTOR)) continue;
            const double p = model_prior[pos];
            // Turns the factor into a standard deviation. With f = 1.1 a logarithmic parameter
            // gets ln 1.1 = 0.095 whatever its prior value, while a linear one with prior 100 gets
            // 0.1 * 100 = 10.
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

// Pads to the cell width but does not cut: text of 11 or more characters is kept whole, gets no
// blank after it and shifts the cells that follow.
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
    // The largest double has 309 digits before the point, so with sign, point and the 4 decimals
    // used at most here it fits the buffer, and n is the true length of the text.
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

}  // namespace

// The titles must stay in the order in which NormRow appends its cells, as nothing else ties the
// two together.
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
    // Four decimals where the other norms get two, since a change of 0.0042 would otherwise be
    // printed as 0.00.
    append_cell(row, fixed_text(norms.RelativeChange, 4));
    append_cell(row, fixed_text(norms.Total, 2));
    append_cell(row, fixed_text(norms.IterationTime, 2));
    return row;
}

std::string NormTable(std::span<const Norms> norms) {
    std::string text = "Norms:\n\t" + NormTitleLine();
    for (std::size_t i = 0; i < norms.size(); ++i) {
        text += "\n\t";
        text += NormRow(static_cast<std::int64_t>(i), norms[i]);
    }
    return text;
}

// Puts the iteration log beside the main log: run.log becomes run_ite.log. Only the last extension
// is dropped, so a.b.log becomes a.b_ite.log.
std::filesystem::path IterationLogPath(const std::filesystem::path& log_file) {
    const std::filesystem::path absolute = std::filesystem::absolute(log_file);
    std::filesystem::path name = absolute.stem();
    name += "_ite.log";
    return absolute.parent_path() / name;
}

// The table holds the full span, but only its last record goes to the iteration log, so calling
// this once per iteration with a growing list builds that file row by row.
void Norms2Logfile(logging::Logger& log, std::span<const Norms> norms) {
    // The level decides only whether the table is built and logged; the row is appended to the
    // iteration log either way. The failures below are thrown after the table has been logged.
    if (log.isEnabledFor(logging::INFO)) log.info(NormTable(norms));

    if (norms.empty()) throw std::runtime_error("No norms record to append to the iteration log");
    // The iteration number is the record's position in the span, counted from 0.
    const std::string row = NormRow(static_cast<std::int64_t>(norms.size() - 1), norms.back());

    const logging::Logger* parent = log.parent();
    if (parent == nullptr)
        throw AttributeError(cat("Logger '", log.name(), "' has no parent logger to locate the iteration log"));
    if (parent->handlers().empty())
        throw IndexError(cat("Logger '", parent->name(), "' has no handler to locate the iteration log"));
    const std::optional<std::filesystem::path> log_file = parent->first_handler_path();
    if (!log_file) throw AttributeError(cat("The first handler of logger '", parent->name(), "' writes no file"));
    Norm2iteFile(IterationLogPath(*log_file), row);
}

// A single record is wrapped as a span of one, so its row is numbered 0.
void Norms2Logfile(logging::Logger& log, const Norms& norms) { Norms2Logfile(log, std::span<const Norms>(&norms, 1)); }

// Opens and closes the file on each call, so a row has been handed over by the time this returns
// and earlier rows are kept.
void Norm2iteFile(const std::filesystem::path& file_ite, const std::string& iteText) {
    std::string reason;
    std::FILE* file = logging::open_log_file(file_ite, logging::LogFileMode::append, reason);
    if (file == nullptr)
        throw std::filesystem::filesystem_error("Cannot open the iteration log for appending: " + reason, file_ite,
                                                std::error_code(errno, std::generic_category()));
    const std::string line = iteText + "\n";
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    // Closing flushes buffered output, so a full disk may show up only here. It is done in its own
    // statement so that the file is closed even after a short write.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
        throw std::filesystem::filesystem_error("Cannot write the iteration log", file_ite,
                                                std::error_code(errno, std::generic_category()));
}

}  // namespace Corvane::Functions
