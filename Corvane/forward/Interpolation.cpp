#include "Corvane/forward/Interpolation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Corvane/support/Errors.h"
#include "Corvane/support/NumberText.h"

namespace Corvane {

void check_abscissa(const Eigen::VectorXd& x) {
    if (x.size() < 2) throw ValueError(cat("Interpolation needs at least two nodes, got ", x.size()));
    if (!x.allFinite()) throw ValueError("Interpolation nodes must be finite");
    for (Eigen::Index i = 1; i < x.size(); ++i) {
        if (!(x[i] > x[i - 1])) throw ValueError("Interpolation nodes must be strictly increasing");
    }
}

namespace {

void check_values(const Eigen::VectorXd& x, const Eigen::MatrixXd& y) {
    if (y.cols() != x.size()) {
        throw ValueError(
            cat("Interpolation values have ", y.cols(), " samples per row, expected one per node (", x.size(), ")"));
    }
}

HermiteWeights weights_on_interval(const Eigen::VectorXd& x, Eigen::Index j, double xq) {
    HermiteWeights w;
    const double h = x[j + 1] - x[j];
    const double t = (xq - x[j]) / h;  // 0 at x_j, exactly 1 at x_j+1
    const double r = 1.0 - t;
    w.j = j;
    w.y0 = (1.0 + 2.0 * t) * r * r;
    w.y1 = t * t * (3.0 - 2.0 * t);
    w.s0 = h * t * r * r;
    w.s1 = -h * t * t * r;
    return w;
}

bool in_range(const Eigen::VectorXd& x, double xq) { return xq >= x[0] && xq <= x[x.size() - 1]; }

}  // namespace

HermiteWeights hermite_weights(const Eigen::VectorXd& x, double xq) {
    if (!in_range(x, xq)) return {};
    const Eigen::Index n = x.size();
    const double* first = x.data();
    const Eigen::Index above = std::upper_bound(first, first + n, xq) - first;
    return weights_on_interval(x, std::clamp<Eigen::Index>(above - 1, 0, n - 2), xq);
}

HermiteWeights hermite_weights(const Eigen::VectorXd& x, double xq, Eigen::Index& hint) {
    if (!in_range(x, xq)) return {};
    const Eigen::Index last = x.size() - 2;
    Eigen::Index j = std::clamp<Eigen::Index>(hint, 0, last);
    while (j < last && x[j + 1] <= xq) ++j;
    while (j > 0 && x[j] > xq) --j;
    hint = j;
    return weights_on_interval(x, j, xq);
}

Eigen::MatrixXd hermite_evaluate(const Eigen::VectorXd& x, const Eigen::MatrixXd& y, const Eigen::MatrixXd& s,
                                 const Eigen::VectorXd& xq, double outside) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(y.rows(), xq.size());
    for (Eigen::Index q = 0; q < xq.size(); ++q) {
        const HermiteWeights w = hermite_weights(x, xq[q]);
        if (w.inside()) {
            hermite_add(w, 1.0, y, s, out.col(q).data());
        } else {
            out.col(q).setConstant(outside);
        }
    }
    return out;
}

// Node slopes are formed node by node for all rows at once: a column of a
// stack holds the rows' values at one node, contiguously.
Eigen::MatrixXd secant_node_slopes(const Eigen::VectorXd& x, const Eigen::MatrixXd& y) {
    check_values(x, y);
    const Eigen::Index n = x.size(), P = y.rows();
    Eigen::MatrixXd s(P, n);
    auto quotient = [&](Eigen::Index col, Eigen::Index hi, Eigen::Index lo) {
        const double dx = x[hi] - x[lo];
        const double* a = y.col(hi).data();
        const double* b = y.col(lo).data();
        double* out = s.col(col).data();
        for (Eigen::Index r = 0; r < P; ++r) out[r] = (a[r] - b[r]) / dx;
    };
    quotient(0, 1, 0);
    for (Eigen::Index j = 1; j + 1 < n; ++j) quotient(j, j + 1, j - 1);
    quotient(n - 1, n - 1, n - 2);
    return s;
}

Eigen::MatrixXd local_spline_node_slopes(const Eigen::VectorXd& x, const Eigen::MatrixXd& y) {
    Eigen::MatrixXd s = secant_node_slopes(x, y);
    const Eigen::Index n = x.size();
    if (n > 2) {
        // secant_node_slopes left the interval slopes at both ends.
        s.col(0) = 2.0 * s.col(0) - s.col(1);
        s.col(n - 1) = 2.0 * s.col(n - 1) - s.col(n - 2);
    }
    return s;
}

Eigen::MatrixXd polynomial_node_slopes(const Eigen::VectorXd& x, const Eigen::MatrixXd& y) {
    check_values(x, y);
    const Eigen::Index n = x.size(), P = y.rows();
    const Eigen::Index width = std::min<Eigen::Index>(n, 7);
    Eigen::MatrixXd s(P, n);
    double w[7];
    for (Eigen::Index k = 0; k < n; ++k) {
        const Eigen::Index lo = std::clamp<Eigen::Index>(k - width / 2, 0, n - width);
        // Lagrange derivative weights at x_k, which serve every row: node
        // j != k weighs prod_(i != j, k) (x_k - x_i) / prod_(i != j) (x_j - x_i),
        // node k itself sum_(i != k) 1 / (x_k - x_i).
        double own = 0.0;
        for (Eigen::Index j = lo; j < lo + width; ++j) {
            double& wj = w[j - lo];
            if (j == k) continue;
            own += 1.0 / (x[k] - x[j]);
            wj = 1.0 / (x[j] - x[k]);
            for (Eigen::Index i = lo; i < lo + width; ++i) {
                if (i != j && i != k) wj *= (x[k] - x[i]) / (x[j] - x[i]);
            }
        }
        w[k - lo] = own;
        double* out = s.col(k).data();
        for (Eigen::Index r = 0; r < P; ++r) out[r] = 0.0;
        for (Eigen::Index j = lo; j < lo + width; ++j) {
            const double* in = y.col(j).data();
            const double wj = w[j - lo];
            for (Eigen::Index r = 0; r < P; ++r) out[r] += wj * in[r];
        }
    }
    return s;
}

// The node slopes s of the spline solve one tridiagonal system per row.
// Inner node i (C2 continuity), with dx_k = x_k+1 - x_k and interval slopes m_k:
//   dx_i s_i-1 + 2 (dx_i-1 + dx_i) s_i + dx_i-1 s_i+1 = 3 (dx_i m_i-1 + dx_i-1 m_i).
// Not-a-knot at x_1 (equal third derivatives on the first two intervals),
// with s_2 eliminated through the row of node 1 so the system stays tridiagonal:
//   dx_1 s_0 + (dx_0 + dx_1) s_1 = (dx_1 (3 dx_0 + 2 dx_1) m_0 + dx_0^2 m_1) / (dx_0 + dx_1),
// and the mirror image at x_n-2.
NotAKnotSpline::NotAKnotSpline(Eigen::VectorXd x) : x_(std::move(x)) {
    check_abscissa(x_);
    const Eigen::Index n = x_.size();
    if (n < 4) return;  // closed forms, see node_slopes
    const auto N = static_cast<std::size_t>(n);
    dl_.assign(N - 1, 0.0);
    d_.assign(N, 0.0);
    du_.assign(N - 1, 0.0);
    du2_.assign(N - 2, 0.0);
    swapped_.assign(N - 1, 0);
    auto dx = [&](std::size_t k) { return x_[static_cast<Eigen::Index>(k + 1)] - x_[static_cast<Eigen::Index>(k)]; };
    d_[0] = dx(1);
    du_[0] = dx(0) + dx(1);
    for (std::size_t i = 1; i + 1 < N; ++i) {
        dl_[i - 1] = dx(i);
        d_[i] = 2.0 * (dx(i - 1) + dx(i));
        du_[i] = dx(i - 1);
    }
    dl_[N - 2] = dx(N - 2) + dx(N - 3);
    d_[N - 1] = dx(N - 3);

    // LU with partial pivoting by rows; a swap moves fill-in into du2_.
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (std::abs(d_[i]) >= std::abs(dl_[i])) {
            const double f = dl_[i] / d_[i];
            dl_[i] = f;
            d_[i + 1] -= f * du_[i];
        } else {
            const double f = d_[i] / dl_[i];
            d_[i] = dl_[i];
            dl_[i] = f;
            const double upper = du_[i];
            du_[i] = d_[i + 1];
            d_[i + 1] = upper - f * d_[i + 1];
            if (i + 2 < N) {
                du2_[i] = du_[i + 1];
                du_[i + 1] = -f * du_[i + 1];
            }
            swapped_[i] = 1;
        }
    }
}

Eigen::MatrixXd NotAKnotSpline::node_slopes(const Eigen::MatrixXd& y) const {
    check_values(x_, y);
    if (!y.allFinite()) throw ValueError("Interpolation values must be finite");
    const auto n = static_cast<std::size_t>(x_.size());
    const Eigen::Index P = y.rows();
    std::vector<double> dx(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k)
        dx[k] = x_[static_cast<Eigen::Index>(k + 1)] - x_[static_cast<Eigen::Index>(k)];
    Eigen::MatrixXd m(P, static_cast<Eigen::Index>(n - 1));  // interval slopes
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const auto c = static_cast<Eigen::Index>(k);
        m.col(c) = (y.col(c + 1) - y.col(c)) / dx[k];
    }

    // Columns are nodes; every operation below acts on all rows of the stack.
    Eigen::MatrixXd s(P, static_cast<Eigen::Index>(n));
    auto S = [&](std::size_t i) { return s.col(static_cast<Eigen::Index>(i)); };
    auto M = [&](std::size_t k) { return m.col(static_cast<Eigen::Index>(k)); };
    if (n == 2) {
        S(0) = M(0);
        S(1) = M(0);
        return s;
    }
    if (n == 3) {
        // The parabola through the three nodes: its slope is the interval
        // slope at each interval's midpoint and changes by c per unit of x.
        const Eigen::VectorXd c = (M(1) - M(0)) / (dx[0] + dx[1]);
        S(0) = M(0) - dx[0] * c;
        S(1) = M(0) + dx[0] * c;
        S(2) = M(1) + dx[1] * c;
        return s;
    }
    S(0) = (dx[1] * (3.0 * dx[0] + 2.0 * dx[1]) * M(0) + dx[0] * dx[0] * M(1)) / (dx[0] + dx[1]);
    for (std::size_t i = 1; i + 1 < n; ++i) S(i) = 3.0 * (dx[i] * M(i - 1) + dx[i - 1] * M(i));
    S(n - 1) = (dx[n - 2] * dx[n - 2] * M(n - 3) + dx[n - 3] * (3.0 * dx[n - 2] + 2.0 * dx[n - 3]) * M(n - 2)) /
               (dx[n - 2] + dx[n - 3]);

    // Forward substitution with the row swaps, then back substitution.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (swapped_[i]) S(i).swap(S(i + 1));
        S(i + 1) -= dl_[i] * S(i);
    }
    S(n - 1) /= d_[n - 1];
    S(n - 2) = (S(n - 2) - du_[n - 2] * S(n - 1)) / d_[n - 2];
    for (std::size_t i = n - 2; i-- > 0;) S(i) = (S(i) - du_[i] * S(i + 1) - du2_[i] * S(i + 2)) / d_[i];
    return s;
}

Eigen::MatrixXd NotAKnotSpline::evaluate(const Eigen::MatrixXd& y, const Eigen::VectorXd& xq) const {
    const Eigen::MatrixXd s = node_slopes(y);
    return hermite_evaluate(x_, y, s, xq, std::numeric_limits<double>::quiet_NaN());
}

}  // namespace Corvane
