#include <gtest/gtest.h>

#include <random>

#include "Corvane/inversion/SparseSolver.h"

using namespace Corvane;

namespace {
// A banded, diagonally dominant matrix like a normal matrix of a line of positions.
SparseMatrix banded(int n, double diagonal, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Eigen::Triplet<double>> t;
    for (int i = 0; i < n; ++i) {
        t.emplace_back(i, i, diagonal + u(rng));
        for (int d : {1, 5}) {
            if (i + d < n) {
                const double v = u(rng);
                t.emplace_back(i, i + d, v);
                t.emplace_back(i + d, i, v);
            }
        }
    }
    SparseMatrix A(n, n);
    A.setFromTriplets(t.begin(), t.end());
    return A;
}
}  // namespace

TEST(SparseSolver, AgreesWithADenseSolveAndReusesThePattern) {
    const int n = 60;
    SparseMatrix A = banded(n, 4.0, 1);
    Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, -1.0, 2.0);
    SuperLUSolver lu;
    lu.factorize(A);
    const Eigen::VectorXd x = lu.solve(b);
    const Eigen::VectorXd dense = Eigen::MatrixXd(A).partialPivLu().solve(b);
    EXPECT_LT((x - dense).norm() / dense.norm(), 1e-12);

    // Damping trials change only the diagonal: the same pattern, new values.
    for (double damping : {0.5, 10.0, 1000.0}) {
        SparseMatrix D = A;
        for (int i = 0; i < n; ++i) D.coeffRef(i, i) += damping;
        lu.factorize(D);
        const Eigen::VectorXd xd = lu.solve(b);
        EXPECT_LT((Eigen::MatrixXd(D) * xd - b).norm(), 1e-10 * b.norm()) << damping;
    }
    // Several right-hand sides at once: unit vectors give columns of the inverse.
    lu.factorize(A);
    const Eigen::MatrixXd columns = lu.solve(Eigen::MatrixXd(Eigen::MatrixXd::Identity(n, n).leftCols(4)));
    EXPECT_LT((columns - Eigen::MatrixXd(A).inverse().leftCols(4)).norm(), 1e-10);
}

TEST(SparseSolver, SingularMatricesAreAnError) {
    SparseMatrix A(3, 3);
    A.insert(0, 0) = 1.0;
    A.insert(1, 1) = 2.0;  // row and column 2 empty
    EXPECT_THROW(sparse_solve(A, Eigen::VectorXd::Ones(3)), LinAlgError);
    A.insert(2, 2) = 0.0;  // a stored zero: numerically singular
    EXPECT_THROW(sparse_solve(A, Eigen::VectorXd::Ones(3)), LinAlgError);
    A.coeffRef(2, 2) = 3.0;  // and once regular, the same solver solves again
    SuperLUSolver lu;
    EXPECT_THROW(lu.factorize(SparseMatrix(A.transpose() * 0.0)), LinAlgError);
    lu.factorize(A);
    EXPECT_NEAR(lu.solve(Eigen::VectorXd(Eigen::VectorXd::Ones(3)))[2], 1.0 / 3.0, 1e-15);
    SparseMatrix rect(2, 3);
    EXPECT_THROW(sparse_solve(rect, Eigen::VectorXd::Ones(2)), ValueError);
    EXPECT_EQ(sparse_solve(SparseMatrix(0, 0), Eigen::VectorXd()).size(), 0);
}
