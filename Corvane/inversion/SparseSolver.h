#pragma once
// Sparse direct solution of the damped normal equations by LU factorisation (SuperLU).
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Sparse>

#include "Corvane/support/Errors.h"
#include "Corvane/support/LinearAlgebra.h"

namespace Corvane {

// The matrix is exactly singular (a zero pivot) or its factorisation failed.
class LinAlgError : public CorvaneError {
public:
    using CorvaneError::CorvaneError;
    const char* kind() const noexcept override { return "LinAlgError"; }
};

// LU factorisation of a square sparse matrix with column ordering by COLAMD and
// partial pivoting. A matrix with the pattern of the previous factorisation
// reuses its column ordering, as every damping trial of one iteration does.
class SuperLUSolver {
public:
    SuperLUSolver() = default;
    SuperLUSolver(const SuperLUSolver&) = delete;
    SuperLUSolver& operator=(const SuperLUSolver&) = delete;
    ~SuperLUSolver();

    void factorize(const SparseMatrix& input);
    Eigen::VectorXd solve(const Eigen::VectorXd& b) const;
    // One solve per column of B.
    Eigen::MatrixXd solve(const Eigen::MatrixXd& B) const;

private:
    struct Factors;
    void release();
    bool same_pattern(const SparseMatrix& A) const;

    int n_ = 0;
    std::vector<int> pattern_outer_, pattern_inner_;
    std::vector<int> perm_c_, perm_r_, etree_;
    Factors* factors_ = nullptr;
};

// Solves A x = b once.
Eigen::VectorXd sparse_solve(const SparseMatrix& A, const Eigen::VectorXd& b);

}  // namespace Corvane
