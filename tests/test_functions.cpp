/*
 * Checks the library's functions against values worked out by hand: misfit and roughness norms,
 * the norm table and its log files, Delaunay neighbour links, and layer overlap between two
 * positions. Small builders turn literals into Eigen vectors and raw sparse matrices, so most
 * expected numbers can be recomputed from the literals beside them. Equality is exact where the
 * arithmetic is meant to be, and a tolerance is used where decimals such as 0.1 have no exact
 * binary form. The logging tests work on the process-wide root logger, so their fixture saves its
 * handlers and level before each test and puts them back afterwards. The triangulation tests
 * compare links as sides in input numbering, because the order of places in the result is free to
 * vary.
 */
#include "Corvane/inversion/Norms.h"
#include "Corvane/constraints/Covariances.h"
#include "Corvane/constraints/Geometry.h"

#include "Corvane/support/Errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace Corvane;
using namespace Corvane::Functions;

namespace {

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double x : values) v[i++] = x;
    return v;
}

// A compressed-row matrix written straight into its arrays, so a row can
// store its columns out of order as a builder may leave them.
SparseMatrixCRS raw_csr(int rows, int cols, std::vector<int> outer, std::vector<int> inner,
                        std::vector<double> values) {
    SparseMatrixCRS m(rows, cols);
    // The constructor has already made the outer array with rows + 1 entries, and this call makes
    // room for the inner indices and values. Nothing compares the lengths, so outer must hold rows
    // + 1 numbers and inner as many as values, or the copies below run past the arrays.
    m.resizeNonZeros(static_cast<Eigen::Index>(values.size()));
    std::copy(outer.begin(), outer.end(), m.outerIndexPtr());
    std::copy(inner.begin(), inner.end(), m.innerIndexPtr());
    std::copy(values.begin(), values.end(), m.valuePtr());
    return m;
}

// Stands for a part that is absent, such as a model without vertical constraints.
const Eigen::VectorXd kEmpty;

}  // namespace

// ---------------------------------------------------------------- norms

TEST(FunctionsNorms, PartialNormsOfHandComputedCases) {
    // Prior: entries 0 and 2 are constrained, (1-2)^2/0.25 = 4 and (3-2.5)^2/0.0625 = 4.
    const PartialNorm prior = CalcPrioNorm(vec({0.5, 999, 0.25}), vec({1, 2, 3}), vec({2, 5, 2.5}));
    // Constraint 0.5 enters squared, as 0.25. The 999 entry adds neither to the sum nor to the
    // count, so the value is sqrt((4 + 4) / 2) = 2.
    EXPECT_DOUBLE_EQ(prior.value, 2.0);
    EXPECT_EQ(prior.count, 2);

    // Data: both terms (0.1/0.1)^2 = (0.2/0.2)^2 = 1.
    const PartialNorm data = CalculateDataNorm(vec({1, 2}), vec({0.1, 0.2}), vec({1.1, 1.8}));
    EXPECT_NEAR(data.value, 1.0, 1e-12);
    EXPECT_EQ(data.count, 2);

    // A constraint of exactly 99 is none; all none gives no term at all.
    const PartialNorm at_limit = CalcPrioNorm(vec({99, 0.5}), vec({0, 0}), vec({7, 1}));
    // Only entry 1 counts: (0 - 1)^2 / 0.25 = 4 over a count of 1, so the root is 2.
    EXPECT_DOUBLE_EQ(at_limit.value, 2.0);
    EXPECT_EQ(at_limit.count, 1);
    const PartialNorm none = CalcPrioNorm(vec({999, 999}), vec({0, 0}), vec({7, 1}));
    // With a count of 0 the value has to be a plain 0, not the NaN that 0/0 would give.
    EXPECT_EQ(none.value, 0.0);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(CalcPrioNorm(kEmpty, kEmpty, kEmpty).count, 0);
}

TEST(FunctionsNorms, RoughnessNormReadsRowsByTheirSmallestColumn) {
    const Eigen::VectorXd model = vec({1.0, 1.5, 3.0});
    // Row 0 ties 0 to 1 with weight 4: (1 - 1.5)^2 * 4 = 1. Row 1 stores column
    // 2 before column 1; it ties 1 to 2 with weight 2: (1.5 - 3)^2 * 2 = 4.5.
    const SparseMatrixCRS rough = raw_csr(2, 3, {0, 2, 4}, {0, 1, 2, 1}, {4, -4, -2, 2});
    // The same ties with each weight's sign turned round. The result must not change, so only the
    // magnitude of a weight may matter.
    const SparseMatrixCRS flipped = raw_csr(2, 3, {0, 2, 4}, {0, 1, 2, 1}, {-4, 4, 2, -2});
    const Eigen::VectorXd con = vec({1, 1});
    for (int norm_type : {1, 2}) {
        for (const SparseMatrixCRS* m : {&rough, &flipped}) {
            const PartialNorm v = CalcVertNorm(con, model, m, norm_type);
            // (1 + 4.5) / 2 = 2.75 under the root. Taking the first stored entry of row 1 instead
            // of its smallest column would get the order of the tie wrong. Both norm types must
            // agree on this matrix.
            EXPECT_NEAR(v.value, std::sqrt(2.75), 1e-14);
            EXPECT_EQ(v.count, 2);
            const PartialNorm l = CalcLatNorm(con, model, m, norm_type);
            // Exact equality on purpose: the lateral norm has to do the same arithmetic as the
            // vertical one, not merely come close.
            EXPECT_EQ(l.value, v.value);
            EXPECT_EQ(l.count, v.count);
        }
    }

    // Built entry by entry and left uncompressed, as a builder may hand it over.
    SparseMatrixCRS inserted(2, 3);
    // Makes room for three entries in each of the two rows, of which two get filled. The gap that
    // remains means a row's end can't be read from the next row's start, as it can in compressed
    // form.
    inserted.reserve(Eigen::VectorXi::Constant(2, 3));
    inserted.insert(1, 2) = -2;
    inserted.insert(0, 0) = 4;
    inserted.insert(1, 1) = 2;
    inserted.insert(0, 1) = -4;
    // Guards the setup: if the matrix were compressed here, the check below would only repeat the
    // earlier case.
    ASSERT_FALSE(inserted.isCompressed());
    EXPECT_NEAR(CalcVertNorm(con, model, &inserted, 2).value, std::sqrt(2.75), 1e-14);

    // A row storing one entry, or no entry, ties nothing.
    const SparseMatrixCRS no_ties = raw_csr(3, 3, {0, 1, 1, 2}, {0, 2}, {5, -3});
    // The outer array 0, 1, 1, 2 gives rows of one, zero and one entries, so no row has a pair to
    // compare.
    const PartialNorm empty = CalcVertNorm(con, model, &no_ties, 2);
    EXPECT_EQ(empty.value, 0.0);
    EXPECT_EQ(empty.count, 0);
}

TEST(FunctionsNorms, MissingConstraintsAndMissingMatrices) {
    const Eigen::VectorXd model = vec({1.0, 2.0});
    // No constraint: the matrix is not looked at.
    EXPECT_EQ(CalcVertNorm(kEmpty, model, nullptr, 1).count, 0);
    EXPECT_EQ(CalcLatNorm(kEmpty, model, nullptr, 2).count, 0);
    // Constraints without a compressed-row matrix.
    try {
        CalcVertNorm(vec({1}), model, nullptr, 1);
        // Reached only when nothing was thrown. FAIL also returns from the test.
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Roughness_Vcon matrix must be in crs-format");
    }
    // The lateral norm names its own matrix in the message, so the two texts are pinned
    // separately.
    try {
        CalcLatNorm(vec({1}), model, nullptr, 1);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Roughness_Lcon matrix must be in crs-format");
    }
    // A matrix wider than the model vector would read past it.
    const SparseMatrixCRS wide = raw_csr(1, 3, {0, 2}, {0, 2}, {1, -1});
    EXPECT_THROW(CalcVertNorm(vec({1}), model, &wide, 1), ValueError);
    // Arrays of different lengths.
    EXPECT_THROW(CalculateDataNorm(vec({1, 2}), vec({1}), vec({1, 2})), ValueError);
    // Here the model vector is the short one; above it was the data constraint.
    EXPECT_THROW(CalcPrioNorm(vec({1, 2}), vec({1, 2}), vec({1})), ValueError);
}

TEST(FunctionsNorms, TotalWeighsComponentsByTheirCounts) {
    // Each norm is squared and multiplied by its count: 4 * 100 + 0 + 1 * 50 + 0.25 * 40 = 460,
    // over 100 + 0 + 50 + 40 = 190 terms.
    const TotalNorm t = CalcTotalNorm({2.0, 100}, {0.0, 0}, {1.0, 50}, {0.5, 40});
    EXPECT_NEAR(t.total, std::sqrt(460.0 / 190.0), 1e-14);
    EXPECT_EQ(t.count, 190);
    // Without a previous total the change is left unset, which differs from a change of 0.
    EXPECT_FALSE(t.relative_change.has_value());

    struct Case {
        double previous, total, change;
    };
    // The change is (previous - total) / previous: (10 - 8) / 10 = 0.2 when the norm falls and (8
    // - 10) / 8 = -0.25 when it rises.
    for (const Case c : {Case{10.0, 8.0, 0.2}, Case{8.0, 10.0, -0.25}}) {
        // A single component with a count of 7 gives its own value back as the total, since sqrt(7
        // * t^2 / 7) = t for positive t.
        const TotalNorm r = CalcTotalNorm({c.total, 7}, {}, {}, {}, c.previous);
        ASSERT_TRUE(r.relative_change.has_value());
        EXPECT_NEAR(*r.relative_change, c.change, 1e-15);
    }
}

TEST(FunctionsNorms, AllNormsOfAModelStateAndTheBoundFunction) {
    const Eigen::VectorXd dObs = vec({1, 2}), cObs = vec({0.1, 0.2}), dMod = vec({1.1, 1.8});
    const Eigen::VectorXd con_prior = vec({0.5, 999, 0.25}), mod_prior = vec({1, 2, 3});
    const Eigen::VectorXd model = vec({2, 5, 2.5});
    // Lateral ties 0-1 with weight 1/9: (2 - 5)^2 / 9 = 1; a layered model has
    // no vertical constraint.
    const SparseMatrixCRS lateral = raw_csr(1, 3, {0, 2}, {0, 1}, {1.0 / 9, -1.0 / 9});
    const ParameterIndecies idx{{ParameterType::Res, {0, 1, 2}}};

    const Norms first = CalculateAllNorms(dObs, cObs, con_prior, dMod, kEmpty, vec({1}), nullptr, &lateral, mod_prior,
                                          idx, {}, model, 1, 2);
    EXPECT_NEAR(first.Data, 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(first.Prior, 2.0);
    EXPECT_EQ(first.Vertical, 0.0);
    EXPECT_NEAR(first.Lateral, 1.0, 1e-12);
    // Counts 2 (data), 2 (prior), 1 (lateral): sqrt((2*1 + 2*4 + 1*1) / 5).
    EXPECT_NEAR(first.Total, std::sqrt(11.0 / 5.0), 1e-12);
    // The combined record holds plain numbers, so a missing previous total shows as 0 here, not as
    // an unset value.
    EXPECT_EQ(first.RelativeChange, 0.0);
    EXPECT_EQ(first.IterationTime, 0.0);

    // The bound function holds its own copies of the fixed inputs.
    Eigen::VectorXd dObs_caller = dObs, con_caller = con_prior;
    const BoundNorm bound(dObs_caller, cObs, con_caller, mod_prior, idx, {}, 1, 2);
    // Overwrites the caller's vectors after binding. Had the bound function kept references, the
    // data norm would change and a constraint of all 999 would remove the prior term altogether.
    dObs_caller.setZero();
    con_caller.setConstant(999);
    // The previous total is passed as twice the first one, so the relative change is (2T - T) / 2T
    // = 0.5.
    const Norms again = bound(dMod, kEmpty, vec({1}), nullptr, &lateral, model, 2 * first.Total);
    EXPECT_EQ(again.Data, first.Data);
    EXPECT_EQ(again.Prior, first.Prior);
    EXPECT_EQ(again.Total, first.Total);
    EXPECT_NEAR(again.RelativeChange, 0.5, 1e-15);
}

TEST(FunctionsNorms, BindingReadsTheCollectionOnce) {
    // Stand-in for a collection: its index maps are computed at the first read.
    struct Settings {
        int NormType_VerticalCon = 1, NormType_LateralCon = 2;
    };
    struct Collection {
        int reads = 0;
        std::shared_ptr<Settings> Corvane_Settings = std::make_shared<Settings>();
        ParameterIndecies model_ParType_idx() {
            // Counting inside the getters shows how often binding calls them; a getter that
            // recomputes its map could be costly to call on every evaluation.
            ++reads;
            return {{ParameterType::Res, {0, 1}}};
        }
        ParameterIndecies Lcon_ModType_idx() {
            ++reads;
            return {};
        }
    } models;
    const BoundNorm bound = PartialCalculateNorm(vec({1}), vec({1}), vec({999, 999}), vec({0, 0}), models);
    // Changed after binding, so the old value 1 expected below proves that the norm type was
    // copied, not looked up again through the shared settings.
    models.Corvane_Settings->NormType_VerticalCon = 2;
    // Two reads in all, one for each index map.
    EXPECT_EQ(models.reads, 2);
    EXPECT_EQ(bound.NormType_Vcon(), 1);
    EXPECT_EQ(bound.NormType_Lcon(), 2);
    EXPECT_EQ(bound.model_par_idx().at(ParameterType::Res), (std::vector<std::int64_t>{0, 1}));
    // Only the data term is left: (1 - 3)^2 / 1^2 = 4 with a count of 1, root 2. Both prior
    // constraints are 999, and the vertical and lateral parts are empty.
    EXPECT_NEAR(bound(vec({3}), kEmpty, kEmpty, nullptr, nullptr, vec({0, 0})).Total, 2.0, 1e-15);
}

TEST(FunctionsNorms, InverseDataCovarianceIsDiagonal) {
    const SparseMatrixCRS cd = MakeCd_inv(vec({0.5, 2.0}));
    ASSERT_EQ(cd.rows(), 2);
    ASSERT_EQ(cd.cols(), 2);
    EXPECT_EQ(cd.nonZeros(), 2);
    // The input holds standard deviations, so each diagonal entry is 1 / sigma^2: 1 / 0.25 = 4 and
    // 1 / 4 = 0.25. These are powers of two, hence the exact comparison.
    EXPECT_EQ(cd.coeff(0, 0), 4.0);
    EXPECT_EQ(cd.coeff(1, 1), 0.25);
    // A zero deviation would put an infinite weight on the diagonal, so it is refused, as is NaN
    // below.
    EXPECT_THROW(MakeCd_inv(vec({0.5, 0.0})), ValueError);
    EXPECT_THROW(MakeCd_inv(vec({std::numeric_limits<double>::quiet_NaN()})), ValueError);
}

TEST(FunctionsNorms, OldPriorNormTakesFactorsPerType) {
    // Res in log space: f = e gives sigma 1, (2 - 1)^2 = 1. Thk linear:
    // f = 1.5 on prior 10 gives sigma 5, (10 - 20)^2 / 25 = 4. Index 2 has none.
    const ParameterIndecies idx{{ParameterType::Res, {0}}, {ParameterType::Thk, {1, 2}}};
    const std::vector<bool> in_log{true, false, true, true, false, true, false};
    // A linear factor scales the prior value, not the current one: with 20 in place of 10, sigma
    // would be 10 and the Thk term 1 instead of 4.
    const PartialNorm p =
        OLD_CalcPrioNorm(vec({std::exp(1.0), 1.5, 999}), vec({2, 10, 4}), idx, vec({1, 20, 0}), in_log);
    // (1 + 4) / 2 = 2.5 under the root, as the 999 entry is left out of the count.
    EXPECT_NEAR(p.value, std::sqrt(2.5), 1e-14);
    EXPECT_EQ(p.count, 2);

    const ParameterIndecies with_ip{{ParameterType::Res, {0}}, {ParameterType::IP_Cha, {1}}};
    try {
        OLD_CalcPrioNorm(vec({2, 2}), vec({1, 1}), with_ip, vec({1, 1}), in_log);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Ip parameters not supported");
    }
    // The index map names an Ip type and an index past the one-entry vectors, yet nothing is
    // thrown: when no entry is constrained, the result comes back as an empty term before either
    // is looked at.
    EXPECT_EQ(OLD_CalcPrioNorm(vec({999}), vec({1}), with_ip, vec({1}), in_log).count, 0);
    const ParameterIndecies outside{{ParameterType::Res, {5}}};
    // The only entry is constrained this time, so the map is used and its index 5 is caught.
    EXPECT_THROW(OLD_CalcPrioNorm(vec({2}), vec({1}), outside, vec({1}), in_log), IndexError);
}

// ------------------------------------------------------- norm table and log

namespace {

// Pads to the table's column width. The text must have at most 11 characters, because the unsigned
// subtraction would wrap round for a longer one.
std::string cell(const std::string& text) { return text + std::string(11 - text.size(), ' '); }

// Opened in binary so that line ends are compared byte for byte. A file that can't be opened reads
// as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The total (2.3456) comes before the relative change (0.012345) in the record, while the printed
// row puts the relative change first.
Norms record(double data) { return Norms{data, 0.5, 0.0, 12.3456, 2.3456, 0.012345, 15.678}; }

}  // namespace

TEST(FunctionsNormLog, RowCellsAreElevenWideFixedPoint) {
    EXPECT_EQ(NormTitleLine(), cell("Iteration") + cell("Data") + cell("Priori") + cell("Vertical") + cell("Lateral") +
                                   cell("RelChange") + cell("TotalAbs") + cell("Time(s)"));

    const std::string row = NormRow(3, record(1.23456));
    // Eight cells of 11 characters. The size is asserted first because the loop below cuts the row
    // at fixed offsets.
    ASSERT_EQ(row.size(), 88u);
    const std::vector<std::string> cells{"3", "1.23", "0.50", "0.00", "12.35", "0.0123", "2.35", "15.68"};
    for (std::size_t k = 0; k < cells.size(); ++k) EXPECT_EQ(row.substr(11 * k, 11), cell(cells[k])) << k;

    // A wide value is written whole and pushes the rest one place right.
    const std::string wide = NormRow(0, record(123456789.12));
    // The value takes 12 characters from offset 11, so the next cell starts at 23 instead of 22
    // and the row grows to 89.
    EXPECT_EQ(wide.substr(11, 12), "123456789.12");
    EXPECT_EQ(wide.substr(23, 11), cell("0.50"));
    EXPECT_EQ(wide.size(), 89u);

    // Exact binary ties go to the even digit; 2.675 lies below its tie; no exponent form.
    struct Case {
        double value;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The sign is kept on a small negative that rounds to zero and on minus infinity, but a NaN
    // prints the same whatever its sign bit.
    for (const Case c :
         {Case{0.125, "0.12"}, Case{0.375, "0.38"}, Case{2.675, "2.67"}, Case{1e-7, "0.00"}, Case{-1e-3, "-0.00"},
          Case{1e12, "1000000000000.00"}, Case{nan, "nan"}, Case{-nan, "nan"}, Case{inf, "inf"}, Case{-inf, "-inf"}}) {
        const std::string text = c.text;
        // Text of 11 characters or more gets no padding: 1e12 prints as 16 characters and is
        // compared as it stands.
        const std::string expected = text.size() < 11 ? cell(text) : text;
        EXPECT_EQ(NormRow(0, record(c.value)).substr(11, expected.size()), expected) << c.value;
    }
}

// Gives each test its own directory and a capturing handler, and keeps changes to the shared
// loggers from reaching the next test. The handlers and level are saved before anything is
// altered, and TearDown puts them back.
class FunctionsNormLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        saved_handlers_ = logging::root_logger().handlers();
        saved_level_ = logging::root_logger().level();
        // The process id and the test name together keep tests running at the same time out of
        // each other's files.
        dir_ = fs::temp_directory_path() / ("corvane_functions_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run may have left under the same name; a leftover iteration
        // log would be appended to and spoil the comparisons.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        capture_ = std::make_shared<logging::CaptureHandler>();
        logging::root_logger().set_level(logging::DEBUG);
    }
    void TearDown() override {
        // Handlers are put back before the directory is removed, so the root logger no longer
        // holds one whose file lies inside it.
        logging::root_logger().set_handlers(saved_handlers_);
        if (saved_level_) logging::root_logger().set_level(*saved_level_);
        // One test raises this logger's level to WARNING. The logger is found by name and outlives
        // the test, so the level has to be undone here.
        log().reset_level();
        fs::remove_all(dir_);
    }
    static logging::Logger& log() { return logging::get_logger("Corvane Functions Test"); }
    // Root handlers as program start-up sets them: the log file first.
    void use_log_file(const std::string& name) {
        // Order matters: the iteration log's path is derived from the first handler, so the file
        // handler must lead. The capture handler comes second and lets tests read what was logged.
        logging::root_logger().set_handlers({std::make_shared<logging::FileHandler>(dir_ / name), capture_});
    }

    fs::path dir_;
    std::shared_ptr<logging::CaptureHandler> capture_;

private:
    std::vector<std::shared_ptr<logging::Handler>> saved_handlers_;
    std::optional<int> saved_level_;
};

TEST_F(FunctionsNormLogFile, TableGoesToTheLogAndTheNewestRowToTheIterationLog) {
    use_log_file("area1.log");
    const fs::path ite = dir_ / "area1_ite.log";
    // The temporary stream closes at the end of this statement, so the title is on disk before the
    // row is appended.
    std::ofstream(ite) << NormTitleLine() << "\n";

    const std::vector<Norms> history{record(3.0), record(2.0), record(1.0)};
    Norms2Logfile(log(), history);
    // The whole table is one record with line breaks inside, not one record per row.
    ASSERT_EQ(capture_->lines().size(), 1u);
    EXPECT_EQ(capture_->lines()[0], "Norms:\n\t" + NormTitleLine() + "\n\t" + NormRow(0, history[0]) + "\n\t" +
                                        NormRow(1, history[1]) + "\n\t" + NormRow(2, history[2]));
    // Only the last record is appended, numbered by its position in the list: three records give
    // iteration 2.
    EXPECT_EQ(read_file(ite), NormTitleLine() + "\n" + NormRow(2, history[2]) + "\n");

    // A second inversion in the same process counts again from 0, below; a
    // single record is a list of one. Above INFO the table is not logged but
    // the row still is appended.
    log().set_level(logging::WARNING);
    Norms2Logfile(log(), record(9.0));
    EXPECT_EQ(capture_->lines().size(), 1u);
    EXPECT_EQ(read_file(ite), NormTitleLine() + "\n" + NormRow(2, history[2]) + "\n" + NormRow(0, record(9.0)) + "\n");
    EXPECT_EQ(NormRow(0, record(9.0)).substr(0, 11), cell("0"));
}

TEST_F(FunctionsNormLogFile, NormsWithALoggerAreReported) {
    // Only the last extension is taken off before _ite.log is added; the other dots belong to the
    // name.
    use_log_file("run.with.dots.log");
    const Eigen::VectorXd d = vec({1.0});
    // Observed and modelled data are the same vector, so the numbers are trivial. What is tested
    // is that passing a logger makes the call report its result.
    const Norms n = CalculateAllNorms(d, d, kEmpty, d, kEmpty, kEmpty, nullptr, nullptr, kEmpty, {}, {}, kEmpty, 2, 2,
                                      std::nullopt, &log());
    EXPECT_EQ(capture_->lines().size(), 1u);
    // The file did not exist before. It is created with the row alone, so the title line has to
    // come from elsewhere.
    EXPECT_EQ(read_file(dir_ / "run.with.dots_ite.log"), NormRow(0, n) + "\n");
}

// The iteration log is found through the first handler of the logger's parent, here the root
// logger. Each step breaks one link of that chain and expects its own kind of error.
TEST_F(FunctionsNormLogFile, NoIterationLogToLocateAppendsNothing) {
    // No handler at all.
    logging::root_logger().set_handlers({});
    EXPECT_THROW(Norms2Logfile(log(), record(1.0)), IndexError);
    // A first handler that writes no file; the table is logged before the failure.
    logging::root_logger().set_handlers({capture_});
    EXPECT_THROW(Norms2Logfile(log(), record(1.0)), AttributeError);
    // Only the second call could reach the capture handler, and it left its table there although
    // the call then failed.
    EXPECT_EQ(capture_->lines().size(), 1u);
    // The root logger has no parent.
    EXPECT_THROW(Norms2Logfile(logging::root_logger(), record(1.0)), AttributeError);

    // An empty list: the bare table is logged, nothing appended.
    use_log_file("a.log");
    // The calls above also wrote to this handler, so it is emptied to let the size below count the
    // next call alone.
    capture_->clear();
    EXPECT_THROW(Norms2Logfile(log(), std::vector<Norms>{}), std::runtime_error);
    ASSERT_EQ(capture_->lines().size(), 1u);
    EXPECT_EQ(capture_->lines()[0], "Norms:\n\t" + NormTitleLine());
    EXPECT_FALSE(fs::exists(dir_ / "a_ite.log"));

    // A folder that does not exist.
    auto missing =
        std::make_shared<logging::FileHandler>(dir_ / "gone" / "b.log", logging::FileHandler::Opening::at_first_record);
    // The handler opens its file only at its first record, and the table's record lies below
    // CRITICAL. It therefore never touches the missing folder, and the error must come from
    // appending to the iteration log.
    missing->set_level(logging::CRITICAL);
    logging::root_logger().set_handlers({missing});
    EXPECT_THROW(Norms2Logfile(log(), record(1.0)), fs::filesystem_error);
    // The failed append must not create the folder either.
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// ------------------------------------------------------- Delaunay neighbours

namespace {

using Side = std::pair<int, int>;

// Checks the result's invariants and returns its links as sides in input
// indices (smaller index first).
std::set<Side> links_in_input_indices(const DelaunayResult& r, std::size_t n) {
    EXPECT_EQ(r.reorder_idx.size(), n);
    std::vector<int> sorted = r.reorder_idx;
    std::sort(sorted.begin(), sorted.end());
    // Sorted, a permutation of the input indices is exactly 0 to n - 1. A repeated or missing
    // index would show up as a difference.
    std::vector<int> identity(n);
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity) << "reorder_idx is not a permutation";

    EXPECT_EQ(r.connections_rcm.size(), n);
    std::set<Side> sides;
    std::size_t links = 0;
    for (std::size_t k = 0; k < r.connections_rcm.size(); ++k) {
        const auto& list = r.connections_rcm[k];
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        for (int j : list) {
            // Lists hold places in the new order, and a link stands only with its earlier place. A
            // link from 2 to 5 is in list 2 and not in list 5.
            EXPECT_GT(j, static_cast<int>(k)) << "link not forward";
            EXPECT_LT(j, static_cast<int>(n));
            const int a = r.reorder_idx[k], b = r.reorder_idx[static_cast<std::size_t>(j)];
            // Mapping places back to input indices can reverse their order, so the pair is sorted
            // again to give each side one form.
            sides.insert({std::min(a, b), std::max(a, b)});
            ++links;
        }
    }
    // The set swallows repeats while the counter does not, so a difference means that some side
    // was stored twice.
    EXPECT_EQ(links, sides.size()) << "a side stands in more than one list";
    return sides;
}

}  // namespace

TEST(FunctionsDelaunay, OneTriangleLinksEveryPlaceForward) {
    const std::vector<double> x{0, 100, 0}, y{0, 0, 80};
    const DelaunayResult r = Delaunay_triangulation(x, y, 1000.0);
    // With all three places linked to each other the forward lists are the same whatever the
    // reordering, so they can be compared directly. The longest side is about 128, well inside the
    // limit.
    EXPECT_EQ(r.connections_rcm, (std::vector<std::vector<int>>{{1, 2}, {2}, {}}));
    EXPECT_EQ(links_in_input_indices(r, 3), (std::set<Side>{{0, 1}, {0, 2}, {1, 2}}));
}

TEST(FunctionsDelaunay, DistanceLimitKeepsSidesUpToItsLength) {
    // Sides 3, 4 and 5 m.
    const std::vector<double> x{0, 3, 0}, y{0, 0, 4};
    struct Case {
        double max_dist;
        std::set<Side> sides;
    };
    // The limit is inclusive: 4.0 keeps the side of length 4, and the next double below it drops
    // that side. Side 1-2 is the hypotenuse of length 5.
    for (const Case& c : {Case{5.0, {{0, 1}, {0, 2}, {1, 2}}}, Case{4.0, {{0, 1}, {0, 2}}},
                          Case{std::nextafter(4.0, 0.0), {{0, 1}}}, Case{2.9, {}}}) {
        const DelaunayResult r = Delaunay_triangulation(x, y, c.max_dist);
        EXPECT_EQ(links_in_input_indices(r, 3), c.sides) << c.max_dist;
    }
}

TEST(FunctionsDelaunay, SharedSideOfTwoTrianglesIsLinkedOnce) {
    // Opposite angles 67 and 103 degrees: the side 0-1 is the Delaunay diagonal.
    const std::vector<double> x{0, 2, 1, 1}, y{0, 0, 1.5, -0.8};
    const DelaunayResult r = Delaunay_triangulation(x, y);
    // Two triangles have six sides, and the shared one counts once, which leaves five. Side 2-3 is
    // the other diagonal and must be absent.
    EXPECT_EQ(links_in_input_indices(r, 4), (std::set<Side>{{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}}));
    // The last place has no later place to link to, so its list is empty.
    EXPECT_TRUE(r.connections_rcm.back().empty());
}

TEST(FunctionsDelaunay, PositionOfNoTriangleKeepsItsPlaceWithoutLinks) {
    // Positions 4 and 5 lie closer than the triangulation can resolve: one of
    // them becomes a vertex of no triangle.
    const std::vector<double> x{0, 100, 0, 100, 50, 50}, y{0, 0, 100, 110, 50, 50 + 1e-13};
    // 1e-13 is well above the spacing of doubles near 50, so the two positions differ and are not
    // rejected as duplicates.
    const std::set<Side> sides = links_in_input_indices(Delaunay_triangulation(x, y), 6);
    const auto linked = [&sides](int p) {
        return std::any_of(sides.begin(), sides.end(), [p](const Side& s) { return s.first == p || s.second == p; });
    };
    // Exactly one of the two is linked. Which one is left open, as that choice belongs to the
    // triangulation.
    EXPECT_NE(linked(4), linked(5));
    for (int p = 0; p < 4; ++p) EXPECT_TRUE(linked(p)) << p;
}

TEST(FunctionsDelaunay, RegularGridGivesItsCellSidesAndOneDiagonalPerCell) {
    // A 10 x 10 survey grid in UTM coordinates: every cell's corners lie on one
    // circle, so the triangulation has to split merged cells itself.
    constexpr int n = 10;
    const double spacing = 100.0, x0 = 612300.0, y0 = 6178400.0;
    std::vector<double> x, y;
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
            x.push_back(x0 + spacing * col);
            y.push_back(y0 + spacing * row);
        }
    // Must match the order of the loops above: row 4, column 7 is position 47.
    const auto id = [](int row, int col) { return row * n + col; };
    std::set<Side> grid;
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
            if (col + 1 < n) grid.insert({id(row, col), id(row, col + 1)});
            if (row + 1 < n) grid.insert({id(row, col), id(row + 1, col)});
        }

    // Sides exactly the spacing long are kept, the diagonals dropped.
    EXPECT_EQ(links_in_input_indices(Delaunay_triangulation(x, y, spacing), x.size()), grid);

    // A limit of 150 lies between the diagonal of about 141 and the next straight distance of 200,
    // so diagonals are let in and nothing longer.
    const std::set<Side> all = links_in_input_indices(Delaunay_triangulation(x, y, 1.5 * spacing), x.size());
    // The grid has 90 horizontal and 90 vertical sides, and its 9 x 9 cells add one diagonal each:
    // 180 + 81 = 261.
    EXPECT_EQ(all.size(), grid.size() + 81u);
    std::vector<int> diagonals_per_cell((n - 1) * (n - 1), 0);
    for (const Side& s : all) {
        if (grid.count(s)) continue;
        const int r0 = s.first / n, c0 = s.first % n, r1 = s.second / n, c1 = s.second % n;
        ASSERT_EQ(r1, r0 + 1);
        ASSERT_EQ(std::abs(c1 - c0), 1);
        // A cell is named by its lower row and smaller column, whichever way the diagonal leans.
        // Side 12-21 runs from row 1, column 2 to row 2, column 1, so it falls in cell 1 * 9 + 1 =
        // 10.
        ++diagonals_per_cell[static_cast<std::size_t>(r0 * (n - 1) + std::min(c0, c1))];
    }
    // Zero would be a cell left unsplit, and two would be diagonals that cross.
    for (int count : diagonals_per_cell) EXPECT_EQ(count, 1);
}

TEST(FunctionsDelaunay, UntriangulablePositionsAreValueErrorsAndPrintNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> x, y;
        const char* cause;
    };
    // The second straight line is vertical, where a test by slope would divide by zero. In the
    // duplicate case, positions 1 and 3 are both (1, 0).
    const std::vector<Case> cases{
        {{0, 1}, {0, 1}, "at least three positions"},
        {{}, {}, "at least three positions"},
        {{0, 1, 2, 3, 4}, {0, 2, 4, 6, 8}, "one straight line"},
        {{5, 5, 5}, {0, 1, 7}, "one straight line"},
        {{0, 1, 0, 1}, {0, 0, 1, 0}, "share the coordinates"},
        {{0, 1, nan}, {0, 0, 1}, "non-finite"},
        {{0, 1, 2}, {0, 1}, "differ in length"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        try {
            Delaunay_triangulation(c.x, c.y);
            // Unlike FAIL this does not return, so the capture is still ended below and the
            // remaining cases run. A capture left open would make the next CaptureStdout abort.
            ADD_FAILURE() << c.cause;
        } catch (const ValueError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.cause));
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }

    // Nearly on one line: Qhull either triangulates the sliver or says why not.
    ::testing::internal::CaptureStdout();
    // Either outcome is accepted, since it hangs on rounding. A returned result must still pass
    // the link checks, and an error must be a ValueError that names qhull.
    try {
        links_in_input_indices(
            Delaunay_triangulation(std::vector<double>{0, 1, 2, 1}, std::vector<double>{0, 0, 0, 1e-8}), 4);
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("qhull"));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ------------------------------------------------------- overlap and distance

TEST(FunctionsOverlap, LayersOfTwoPositionsByElevation) {
    struct Case {
        const char* name;
        std::vector<double> a_depth, b_depth;
        double a_elev, b_elev;
        std::vector<std::vector<int>> idx;
        std::vector<std::vector<double>> frac;
    };
    // Depths are layer bottoms, and a last layer twice as thick as the one above is added: 10, 30
    // gains 70. A fraction is the mean of the overlap's share of the A layer and of the B layer.
    // In the worked example, A's layer 10-30 meets B's 5-15 over 5, giving (5/20 + 5/10) / 2 =
    // 0.375. Fractions of one A layer therefore need not sum to 1.
    const std::vector<Case> cases{
        // Boundaries 0, 10, 30, 70; B shifted down by 5.
        {"worked example", {10, 30}, {10, 30}, 100, 95, {{0}, {0, 1}, {1, 2}}, {{0.5}, {0.375, 0.75}, {0.1875, 0.875}}},
        // Touching neighbours are not listed.
        {"equal", {10, 30}, {10, 30}, 50, 50, {{0}, {1}, {2}}, {{1.0}, {1.0}, {1.0}}},
        // Two layers, boundaries 0, 10, 30; B at 15, 25, 45.
        {"two layers, B lower", {10}, {10}, 20, 5, {{}, {0, 1}}, {{}, {0.75, 0.25}}},
        // B's surface exactly at A's added bottom, and B's bottom exactly at A's surface.
        {"below", {10}, {10}, 30, 0, {{}, {}}, {{}, {}}},
        {"above", {10}, {10}, 0, 30, {{}, {}}, {{}, {}}},
    };
    for (const Case& c : cases) {
        const OverlapResult r = Overlap_intervals_and_fractions(c.a_depth, c.b_depth, c.a_elev, c.b_elev);
        // The outer list has one entry per A layer, and a layer that meets nothing keeps an empty
        // list so that positions still match.
        EXPECT_EQ(r.overlap_idx_all, c.idx) << c.name;
        ASSERT_EQ(r.overlap_fractions_all.size(), c.frac.size()) << c.name;
        for (std::size_t i = 0; i < c.frac.size(); ++i) {
            ASSERT_EQ(r.overlap_fractions_all[i].size(), c.frac[i].size()) << c.name;
            for (std::size_t j = 0; j < c.frac[i].size(); ++j)
                EXPECT_NEAR(r.overlap_fractions_all[i][j], c.frac[i][j], 1e-15) << c.name;
        }
    }

    const std::vector<double> none, some{10};
    // Each position needs at least one boundary; an empty list is refused on either side.
    EXPECT_THROW(Overlap_intervals_and_fractions(none, some, 0, 0), IndexError);
    EXPECT_THROW(Overlap_intervals_and_fractions(some, none, 0, 0), IndexError);
}
