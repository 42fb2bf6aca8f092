/*
 * Checks piecewise cubic interpolation through node tables, in which each row of y is a separate
 * curve over shared nodes x. Expected values come from polynomials with known derivatives, from
 * small cases worked by hand, or from conditions the curve must meet where its pieces join. Node
 * slopes are either solved for by a spline object built once per node set, or computed by free
 * slope functions whose result is passed on to the Hermite evaluation. The remaining tests cover
 * queries outside the nodes, the interval search and the errors raised for bad input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Corvane/support/Errors.h"
#include "Corvane/forward/Interpolation.h"

using namespace Corvane;

namespace {

// The Map is only a view of v's storage; returning by value as VectorXd copies the numbers out
// before v is destroyed.
Eigen::VectorXd vec(std::vector<double> v) {
    return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Rows of cubic polynomials p(x) = c0 + c1 x + c2 x^2 + c3 x^3 sampled at x.
Eigen::MatrixXd sample_cubics(const std::vector<std::vector<double>>& coeffs, const Eigen::VectorXd& x,
                              int derivative) {
    Eigen::MatrixXd y(static_cast<Eigen::Index>(coeffs.size()), x.size());
    for (std::size_t r = 0; r < coeffs.size(); ++r) {
        const auto& c = coeffs[r];
        for (Eigen::Index i = 0; i < x.size(); ++i) {
            const double t = x[i];
            // Both branches use nested multiplication, and a nonzero derivative gives the first
            // derivative. For c = {1, -2, 0.5, 0.25} at t = 2 the value is 1 - 4 + 2 + 2 = 1 and
            // the slope is -2 + 2 + 3 = 3.
            y(static_cast<Eigen::Index>(r), i) =
                derivative == 0 ? c[0] + t * (c[1] + t * (c[2] + t * c[3])) : c[1] + t * (2.0 * c[2] + 3.0 * t * c[3]);
        }
    }
    return y;
}

// Third derivative of the Hermite cubic on interval j, and its second
// derivative at the left (end = 0) or right (end = 1) end of the interval.
double third_derivative(const Eigen::VectorXd& x, const Eigen::VectorXd& y, const Eigen::VectorXd& s, Eigen::Index j) {
    const double h = x[j + 1] - x[j];
    const double m = (y[j + 1] - y[j]) / h;
    // A cubic has one third derivative over the whole interval, so no end needs to be chosen. For
    // x^3 on [0, 1], s = 0 and 3 and m = 1, giving 6 * (3 - 2) = 6.
    return 6.0 * (s[j] + s[j + 1] - 2.0 * m) / (h * h);
}
double second_derivative(const Eigen::VectorXd& x, const Eigen::VectorXd& y, const Eigen::VectorXd& s, Eigen::Index j,
                         int end) {
    const double h = x[j + 1] - x[j];
    const double m = (y[j + 1] - y[j]) / h;
    // For x^3 on [0, 1] this gives 6 - 0 - 6 = 0 at the left end and 12 - 6 = 6 at the right,
    // matching 6x.
    return end == 0 ? (6.0 * m - 4.0 * s[j] - 2.0 * s[j + 1]) / h : (2.0 * s[j] + 4.0 * s[j + 1] - 6.0 * m) / h;
}

}  // namespace

// A single cubic already meets all the conditions of a not-a-knot spline, and with four or more
// nodes that spline is unique, so it must return the cubic itself up to rounding.
TEST(Interpolation, NotAKnotSplineReproducesCubicsOnAnySpacing) {
    const std::vector<std::vector<double>> cubics = {
        {1.0, -2.0, 0.5, 0.25}, {0.0, 0.0, 0.0, 1.0}, {3.0, 1.0, -4.0, 0.0}, {-7.0, 0.0, 0.0, 0.0}};
    const std::vector<Eigen::VectorXd> abscissae = {
        vec({0.0, 1.0, 2.5, 3.0}),                        // fewest nodes for a cubic
        vec({-3.0, -2.9, -1.0, 0.0, 0.2, 4.0}),           // irregular
        vec({0.0, 1.0, 2.0, 10.0, 100.0, 101.0, 400.0}),  // growing spacing: row swaps in the factorisation
        vec({0.0, 50.0, 51.0, 51.5, 51.6, 51.61}),        // shrinking spacing
    };
    for (const Eigen::VectorXd& x : abscissae) {
        const NotAKnotSpline spline(x);
        const Eigen::MatrixXd y = sample_cubics(cubics, x, 0);
        // Inside every interval, on the nodes and at both ends.
        std::vector<double> q;
        for (Eigen::Index i = 0; i + 1 < x.size(); ++i) {
            // The fraction 0.0 places a query on each interval's left node; the last node is no
            // interval's left end, so it is added after the loop.
            for (double f : {0.0, 0.13, 0.5, 0.91}) q.push_back(x[i] + f * (x[i + 1] - x[i]));
        }
        q.push_back(x[x.size() - 1]);
        const Eigen::VectorXd xq = vec(q);
        const Eigen::MatrixXd expected = sample_cubics(cubics, xq, 0);
        const Eigen::MatrixXd got = spline.evaluate(y, xq);
        // One scale serves all four rows, so the largest curve sets the tolerance. With nodes up
        // to 400, x^3 reaches 6.4e7 and the allowed error is 6.4e-4, even for the constant row.
        const double scale = expected.cwiseAbs().maxCoeff();
        EXPECT_LT((got - expected).cwiseAbs().maxCoeff(), 1e-11 * scale) << x.transpose();
        const Eigen::MatrixXd slopes = spline.node_slopes(y);
        const Eigen::MatrixXd exact_slopes = sample_cubics(cubics, x, 1);
        EXPECT_LT((slopes - exact_slopes).cwiseAbs().maxCoeff(), 1e-9 * exact_slopes.cwiseAbs().maxCoeff())
            << x.transpose();
    }
}

// Works from the node slopes alone: they fix each cubic piece, so smoothness can be checked
// without evaluating the spline.
TEST(Interpolation, NotAKnotSplineIsC2WithContinuousThirdDerivativeAtSecondAndPenultimateNode) {
    const Eigen::VectorXd x = vec({0.0, 0.3, 1.1, 1.5, 2.8, 3.0, 4.7});
    Eigen::MatrixXd y(2, x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        y(0, i) = std::sin(2.0 * x[i]);
        y(1, i) = std::exp(-x[i]) + (i % 2 ? 0.4 : 0.0);  // rough data
    }
    const NotAKnotSpline spline(x);
    const Eigen::MatrixXd s = spline.node_slopes(y);
    const Eigen::Index n = x.size();
    for (Eigen::Index r = 0; r < y.rows(); ++r) {
        const Eigen::VectorXd yr = y.row(r).transpose(), sr = s.row(r).transpose();
        for (Eigen::Index i = 1; i + 1 < n; ++i) {
            // Compares the right end of interval i - 1 with the left end of interval i, which are
            // the same node. Values and first derivatives agree there by construction, since both
            // pieces share y and s.
            EXPECT_NEAR(second_derivative(x, yr, sr, i - 1, 1), second_derivative(x, yr, sr, i, 0), 1e-9)
                << r << " " << i;
        }
        EXPECT_NEAR(third_derivative(x, yr, sr, 0), third_derivative(x, yr, sr, 1), 1e-8) << r;
        // With seven nodes the intervals run from 0 to 5, so n - 3 = 4 and n - 2 = 5 are the last
        // two, meeting at the penultimate node.
        EXPECT_NEAR(third_derivative(x, yr, sr, n - 3), third_derivative(x, yr, sr, n - 2), 1e-8) << r;
    }
}

TEST(Interpolation, NotAKnotSplineWithThreeAndTwoNodes) {
    // Three nodes: the parabola through them; two nodes: the straight line.
    const Eigen::VectorXd x3 = vec({1.0, 1.5, 4.0});
    Eigen::MatrixXd y3(1, 3);
    for (Eigen::Index i = 0; i < 3; ++i) y3(0, i) = 2.0 - x3[i] + 0.5 * x3[i] * x3[i];
    const Eigen::VectorXd q = vec({1.0, 1.2, 2.0, 3.3, 4.0});
    const Eigen::MatrixXd v3 = NotAKnotSpline(x3).evaluate(y3, q);
    for (Eigen::Index i = 0; i < q.size(); ++i) EXPECT_NEAR(v3(0, i), 2.0 - q[i] + 0.5 * q[i] * q[i], 1e-13);

    const Eigen::VectorXd x2 = vec({-1.0, 3.0});
    Eigen::MatrixXd y2(1, 2);
    y2 << 5.0, -3.0;
    // The line falls from 5 to -3 over a width of 4, a slope of -2, so at 0 it has reached 5 - 2 =
    // 3.
    const Eigen::MatrixXd v2 = NotAKnotSpline(x2).evaluate(y2, vec({-1.0, 0.0, 3.0}));
    EXPECT_DOUBLE_EQ(v2(0, 0), 5.0);
    EXPECT_DOUBLE_EQ(v2(0, 1), 3.0);
    EXPECT_DOUBLE_EQ(v2(0, 2), -3.0);
}

TEST(Interpolation, NoValueOutsideTheNodesAndExactNodeValues) {
    const Eigen::VectorXd x = vec({0.0, 1.0, 2.0, 4.0, 7.0});
    Eigen::MatrixXd y(2, 5);
    y << 1.0, -2.0, 0.5, 9.0, 3.0,  //
        0.0, 0.1, 0.2, 0.3, 0.4;
    const NotAKnotSpline spline(x);
    // The first two queries miss the range by only 1e-12, so a search that tolerates rounding at
    // the ends would fail here.
    const Eigen::MatrixXd v = spline.evaluate(y, vec({-1e-12, 7.0 + 1e-12, std::nan(""), 0.0, 4.0, 7.0}));
    for (Eigen::Index c = 0; c < 3; ++c) {
        // NaN never compares equal to itself, so isnan is needed in place of EXPECT_EQ.
        EXPECT_TRUE(std::isnan(v(0, c)) && std::isnan(v(1, c))) << c;
    }
    EXPECT_EQ(v(0, 3), 1.0);
    EXPECT_EQ(v(0, 4), 9.0);
    EXPECT_EQ(v(0, 5), 3.0);
    EXPECT_EQ(v(1, 5), 0.4);

    const Eigen::MatrixXd s = secant_node_slopes(x, y);
    // The last argument is the value returned outside the nodes; -1 and 8 lie outside [0, 7],
    // while 2 is a node and must give its y exactly.
    const Eigen::MatrixXd h = hermite_evaluate(x, y, s, vec({-1.0, 2.0, 8.0}), -5.0);
    EXPECT_EQ(h(0, 0), -5.0);
    EXPECT_EQ(h(0, 1), 0.5);
    EXPECT_EQ(h(1, 2), -5.0);
}

TEST(Interpolation, SearchFromAHintFindsTheSameInterval) {
    // Points moving up, jumping back, on nodes and outside: the walk from the
    // previous interval must agree with the binary search every time.
    const Eigen::VectorXd x = vec({1.0, 2.0, 2.5, 4.0, 4.1, 8.0, 9.0});
    // The step from 9.0 to 1.2 crosses the whole table backwards, the repeated 2.0 needs no move,
    // and 0.5 and 9.5 lie outside, so the points after them search following a miss.
    const std::vector<double> points = {1.0, 1.5, 2.0, 2.0, 3.9, 8.5, 9.0, 1.2, 0.5, 4.05, 9.5, 2.5, 4.1, 1.0};
    Eigen::Index hint = 3;
    for (double p : points) {
        const HermiteWeights walked = hermite_weights(x, p, hint);
        const HermiteWeights searched = hermite_weights(x, p);
        EXPECT_EQ(walked.j, searched.j) << p;
        // This also runs for the points outside the nodes, so the weights there must be equal
        // numbers, not NaN.
        EXPECT_EQ(walked.y0, searched.y0) << p;
        EXPECT_EQ(walked.s1, searched.s1) << p;
    }
    EXPECT_EQ(hermite_weights(x, 2.0).j, 1);  // a point on an inner node starts the next interval
    EXPECT_EQ(hermite_weights(x, 9.0).j, 5);  // the last node uses the last interval
    EXPECT_FALSE(hermite_weights(x, 0.999).inside());
}

TEST(Interpolation, NodeSlopeRules) {
    // Hand-computed on x = 0, 1, 3 with y = 0, 2, 8: interval slopes 2 and 3,
    // inner secant 8/3; local-spline ends 2*2 - 8/3 and 2*3 - 8/3.
    const Eigen::VectorXd x = vec({0.0, 1.0, 3.0});
    Eigen::MatrixXd y(1, 3);
    y << 0.0, 2.0, 8.0;
    const Eigen::MatrixXd secant = secant_node_slopes(x, y);
    EXPECT_DOUBLE_EQ(secant(0, 0), 2.0);
    // The inner slope joins the two neighbours directly, (8 - 0) / (3 - 0), without weighting by
    // interval width; the parabola through the three points would have slope 7/3 here.
    EXPECT_DOUBLE_EQ(secant(0, 1), 8.0 / 3.0);
    EXPECT_DOUBLE_EQ(secant(0, 2), 3.0);
    // The end rule makes the mean of an end interval's two slopes equal its secant, (4/3 + 8/3) /
    // 2 = 2, so the cubic term vanishes and the end piece is a parabola.
    const Eigen::MatrixXd local = local_spline_node_slopes(x, y);
    EXPECT_DOUBLE_EQ(local(0, 0), 4.0 / 3.0);
    EXPECT_DOUBLE_EQ(local(0, 1), 8.0 / 3.0);
    EXPECT_DOUBLE_EQ(local(0, 2), 10.0 / 3.0);

    // With secant slopes a straight line is exact everywhere in range.
    const Eigen::VectorXd xl = vec({0.0, 0.5, 2.0, 2.1, 6.0});
    const Eigen::MatrixXd line = (Eigen::MatrixXd(1, 5) << 1.0, 0.0, -3.0, -3.2, -11.0).finished();  // 1 - 2x
    const Eigen::VectorXd q = vec({0.1, 0.7, 2.05, 5.9, 6.0});
    // All secants equal -2, which reduces each Hermite piece to the line. The queries stay within
    // [0, 6], so the fill value 0.0 must not appear.
    const Eigen::MatrixXd v = hermite_evaluate(xl, line, secant_node_slopes(xl, line), q, 0.0);
    for (Eigen::Index i = 0; i < q.size(); ++i) EXPECT_NEAR(v(0, i), 1.0 - 2.0 * q[i], 1e-14);
}

TEST(Interpolation, PolynomialNodeSlopesAreExactToDegreeSix) {
    // Uneven nodes, two rows: a degree-6 polynomial and a quadratic; with
    // three nodes the window is the whole table (a parabola).
    const Eigen::VectorXd x = vec({-1.0, -0.4, 0.1, 0.5, 1.3, 1.7, 2.6, 3.0, 3.9});
    auto p = [](double v) { return 0.5 + v * (1.0 + v * (-0.3 + v * (0.2 + v * (0.05 + v * (-0.02 + 0.003 * v))))); };
    // Derivative of p, term by term; change the two together, for example 0.003 * 6 = 0.018 in the
    // leading term.
    auto dp = [](double v) { return 1.0 + v * (-0.6 + v * (0.6 + v * (0.2 + v * (-0.1 + 0.018 * v)))); };
    Eigen::MatrixXd y(2, x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        y(0, i) = p(x[i]);
        y(1, i) = 2.0 - x[i] * x[i];
    }
    const Eigen::MatrixXd s = polynomial_node_slopes(x, y);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(s(0, i), dp(x[i]), 1e-10) << i;
        EXPECT_NEAR(s(1, i), -2.0 * x[i], 1e-12) << i;
    }
    // Only the quadratic row is passed, because a parabola through three nodes cannot reproduce
    // the slopes of the degree-6 row.
    const Eigen::MatrixXd three = polynomial_node_slopes(x.head(3), y.leftCols(3).bottomRows(1));
    for (Eigen::Index i = 0; i < 3; ++i) EXPECT_NEAR(three(0, i), -2.0 * x[i], 1e-12) << i;
}

TEST(Interpolation, RejectsBadNodesAndValues) {
    // The messages tell which check fired: NaN must be reported as not finite rather than as out
    // of order, and {-INFINITY, 0, 3} is increasing, so only the finiteness check can reject it.
    const std::vector<std::pair<Eigen::VectorXd, std::string>> bad_nodes = {
        {vec({1.0}), "Interpolation needs at least two nodes, got 1"},
        {vec({0.0, 1.0, 1.0, 2.0}), "Interpolation nodes must be strictly increasing"},
        {vec({0.0, 2.0, 1.0, 3.0}), "Interpolation nodes must be strictly increasing"},
        {vec({0.0, std::nan(""), 3.0}), "Interpolation nodes must be finite"},
        {vec({-INFINITY, 0.0, 3.0}), "Interpolation nodes must be finite"},
    };
    for (const auto& [x, message] : bad_nodes) {
        try {
            NotAKnotSpline spline(x);
            // Reached only if the constructor did not throw; without it, accepted bad nodes would
            // pass unnoticed. It does not stop the loop, so the remaining cases still run.
            ADD_FAILURE() << "accepted " << x.transpose();
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    const NotAKnotSpline spline(vec({0.0, 1.0, 2.0, 3.0}));
    // Three columns of values do not match the four nodes.
    EXPECT_THROW(spline.evaluate(Eigen::MatrixXd::Zero(2, 3), vec({0.5})), ValueError);
    Eigen::MatrixXd y = Eigen::MatrixXd::Zero(1, 4);
    // The infinite value sits at node 2 while the query 0.5 lies between nodes 0 and 1, so the
    // whole table must be checked, not just the values next to the query.
    y(0, 2) = INFINITY;
    EXPECT_THROW(spline.evaluate(y, vec({0.5})), ValueError);
}
