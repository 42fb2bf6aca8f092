#pragma once
// One-dimensional interpolation of stacks of rows that share one abscissa.
//
// Every interpolant here is a piecewise cubic Hermite curve: on [x_j, x_j+1] it
// is fixed by the node values y_j, y_j+1 and the node slopes s_j, s_j+1. The
// interpolants differ only in how the node slopes are found (a global
// not-a-knot spline, secant slopes, the local-spline end rule, high-order
// polynomial slopes). The interval
// search and the basis weights of a query point depend on the abscissa alone,
// so they are computed once per point and applied to every row of a stack;
// the spline's linear system is likewise factorised once per abscissa.
//
// Stacks are Eigen::MatrixXd with one row per function and one column per node.
#include <Eigen/Core>
#include <vector>

namespace Corvane {

// Throws ValueError unless x has at least two values, all finite and strictly
// increasing.
void check_abscissa(const Eigen::VectorXd& x);

// Where one query point falls on an abscissa, and the cubic Hermite basis
// weights there: value = y0 * y_j + y1 * y_j+1 + s0 * s_j + s1 * s_j+1.
struct HermiteWeights {
    Eigen::Index j = -1;  // interval index; -1 when the point lies outside [x_0, x_n-1]
    double y0 = 0.0, y1 = 0.0, s0 = 0.0, s1 = 0.0;
    bool inside() const { return j >= 0; }
};

// The interval is the number of nodes not greater than xq, minus one, clipped
// to 0 .. n-2 (a point on the last node uses the last interval). Both ends of
// the abscissa belong to the range; a NaN point lies outside. The weights are
// exact at the nodes, so a point on a node returns that node's value.
// `x` must have passed check_abscissa.
HermiteWeights hermite_weights(const Eigen::VectorXd& x, double xq);
// The same, searching from the interval `hint` (updated to the interval
// found): amortised constant time for points that move steadily in one
// direction, such as delayed copies of an increasing time axis.
HermiteWeights hermite_weights(const Eigen::VectorXd& x, double xq, Eigen::Index& hint);

// out[r] += scale * (value of row r of the Hermite curve (y, s) at the point
// with weights w), for all rows; `out` holds y.rows() values and w is inside.
inline void hermite_add(const HermiteWeights& w, double scale, const Eigen::MatrixXd& y, const Eigen::MatrixXd& s,
                        double* out) {
    // A column of a stack holds all rows' values at one node, contiguously.
    const double* y0 = y.col(w.j).data();
    const double* y1 = y.col(w.j + 1).data();
    const double* s0 = s.col(w.j).data();
    const double* s1 = s.col(w.j + 1).data();
    for (Eigen::Index r = 0; r < y.rows(); ++r) {
        out[r] += scale * (w.y0 * y0[r] + w.y1 * y1[r] + w.s0 * s0[r] + w.s1 * s1[r]);
    }
}

// Values of every row of the Hermite curve (y, s) at the points xq
// (rows x xq.size()); `outside` at points outside [x_0, x_n-1].
Eigen::MatrixXd hermite_evaluate(const Eigen::VectorXd& x, const Eigen::MatrixXd& y, const Eigen::MatrixXd& s,
                                 const Eigen::VectorXd& xq, double outside);

// Node slopes of every row: at an inner node the secant over its two
// neighbours, (y_j+1 - y_j-1) / (x_j+1 - x_j-1); at the first and last node
// the difference quotient with the single neighbour.
Eigen::MatrixXd secant_node_slopes(const Eigen::VectorXd& x, const Eigen::MatrixXd& y);

// Inner nodes as secant_node_slopes; an end node takes twice the slope of its
// interval minus the slope of its inner neighbour, which continues the
// neighbour's slope trend to the end. With two nodes both ends take the
// interval's slope (a straight line).
Eigen::MatrixXd local_spline_node_slopes(const Eigen::VectorXd& x, const Eigen::MatrixXd& y);

// Node slopes of every row from the derivative, at each node, of the
// polynomial through the seven nearest nodes (the window kept inside the
// abscissa; all nodes when there are fewer than seven). On equal steps an
// inner node gets the sixth-order central difference; exact for polynomials
// up to degree 6. A value that is not finite reaches only the slopes of the
// nodes whose window holds it.
Eigen::MatrixXd polynomial_node_slopes(const Eigen::VectorXd& x, const Eigen::MatrixXd& y);

// Global C2 cubic spline with the not-a-knot end condition at both ends (the
// third derivative is continuous at x_1 and at x_n-2, so the first two and the
// last two intervals are each one cubic). It reproduces any cubic exactly from
// four nodes on. With three nodes the curve is the parabola through them, with
// two the straight line. Not extrapolated: NaN outside [x_0, x_n-1].
class NotAKnotSpline {
public:
    // Checks the abscissa (check_abscissa) and factorises the tridiagonal
    // system for the node slopes once.
    explicit NotAKnotSpline(Eigen::VectorXd x);

    const Eigen::VectorXd& x() const { return x_; }

    // Node slopes of every row of y (rows x n). Throws ValueError when y does
    // not have one column per node or holds a value that is not finite.
    Eigen::MatrixXd node_slopes(const Eigen::MatrixXd& y) const;

    // Values of every row at xq (rows x xq.size()), NaN outside the abscissa.
    Eigen::MatrixXd evaluate(const Eigen::MatrixXd& y, const Eigen::VectorXd& xq) const;

private:
    Eigen::VectorXd x_;
    // LU factors with partial pivoting of the tridiagonal slope system: the
    // multipliers, the diagonal of U, its two upper diagonals and the row swaps.
    std::vector<double> dl_, d_, du_, du2_;
    std::vector<char> swapped_;
};

}  // namespace Corvane
