/*
 * Factorises a square sparse matrix with SuperLU and solves dense right-hand sides with the kept
 * factors. factorize works on a copy of its input, drops the old factors, reuses or computes the
 * column ordering, and stores L, U and the two permutations that solve reads later. It must
 * therefore run before solve, and again whenever the matrix values change. The solver owns the
 * factors, and release frees them.
 */
#include "Corvane/inversion/SparseSolver.h"

#include <slu_ddefs.h>

#include "Corvane/support/NumberText.h"

namespace Corvane {

struct SuperLUSolver::Factors {
    SuperMatrix L{};
    SuperMatrix U{};
};

SuperLUSolver::~SuperLUSolver() { release(); }

// L is stored by supernodes and U by columns, so they need different destroy calls. The null
// pointer left behind makes a second call do nothing.
void SuperLUSolver::release() {
    if (!factors_) return;
    Destroy_SuperNode_Matrix(&factors_->L);
    Destroy_CompCol_Matrix(&factors_->U);
    delete factors_;
    factors_ = nullptr;
}

bool SuperLUSolver::same_pattern(const SparseMatrix& A) const {
    if (A.rows() != n_ || pattern_outer_.empty()) return false;
    // Equal column offsets mean equal entry counts, so the row indices are compared only when both
    // arrays have the same length.
    return std::equal(pattern_outer_.begin(), pattern_outer_.end(), A.outerIndexPtr()) &&
           std::equal(pattern_inner_.begin(), pattern_inner_.end(), A.innerIndexPtr());
}

void SuperLUSolver::factorize(const SparseMatrix& input) {
    if (input.rows() != input.cols()) throw ValueError("The matrix to factorise must be square");
    SparseMatrix A = input;
    A.makeCompressed();
    const int n = static_cast<int>(A.rows());
    release();
    if (n == 0) {
        n_ = 0;
        return;
    }

    // SuperLU's pivot search writes out of bounds on a column without any
    // stored entry; such a matrix is singular anyway.
    for (int j = 0; j < n; ++j)
        if (A.outerIndexPtr()[j + 1] == A.outerIndexPtr()[j])
            throw LinAlgError(cat("Matrix is exactly singular: column ", j + 1, " is empty"));

    // Must come before n_ and the stored pattern change, since it compares A with the previous
    // factorisation.
    const bool reuse = same_pattern(A);
    // SuperLU reads the arrays but the interface takes them non-const.
    std::vector<double> values(A.valuePtr(), A.valuePtr() + A.nonZeros());
    std::vector<int> rows(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros());
    std::vector<int> cols(A.outerIndexPtr(), A.outerIndexPtr() + n + 1);

    SuperMatrix SA{};
    dCreate_CompCol_Matrix(&SA, n, n, static_cast<int>(A.nonZeros()), values.data(), rows.data(), cols.data(), SLU_NC,
                           SLU_D, SLU_GE);
    superlu_options_t options;
    set_default_options(&options);
    if (reuse) {
        // The column ordering and elimination tree of the previous factorisation serve again.
        options.Fact = SamePattern;
    } else {
        perm_c_.assign(static_cast<std::size_t>(n), 0);
        etree_.assign(static_cast<std::size_t>(n), 0);
        get_perm_c(COLAMD, &SA, perm_c_.data());
        pattern_outer_ = cols;
        pattern_inner_ = rows;
    }
    perm_r_.assign(static_cast<std::size_t>(n), 0);

    SuperMatrix AC{};
    // For a new pattern this also fills etree_ and may reorder perm_c_, so the pair kept for reuse
    // is the one left by this call.
    sp_preorder(&options, &SA, perm_c_.data(), etree_.data(), &AC);
    SuperLUStat_t stat;
    StatInit(&stat);
    auto* f = new Factors;
    GlobalLU_t glu{};
    int info = 0;
    dgstrf(&options, &AC, sp_ienv(2), sp_ienv(1), etree_.data(), nullptr, 0, perm_c_.data(), perm_r_.data(), &f->L,
           &f->U, &glu, &stat, &info);
    StatFree(&stat);
    Destroy_CompCol_Permuted(&AC);
    // Frees SuperLU's header alone; the arrays belong to the vectors above.
    Destroy_SuperMatrix_Store(&SA);
    // info from 1 to n is the column of a zero pivot. Above n it is n plus a byte count: n = 100
    // and info = 5100 report 5000 bytes.
    if (info != 0) {
        if (info <= n) {
            // L and U were allocated; free them before reporting.
            Destroy_SuperNode_Matrix(&f->L);
            Destroy_CompCol_Matrix(&f->U);
        }
        delete f;
        n_ = 0;
        // An empty stored pattern makes the next call compute a fresh ordering.
        pattern_outer_.clear();
        if (info <= n) throw LinAlgError(cat("Matrix is exactly singular: zero pivot in column ", info));
        throw LinAlgError(cat("Sparse LU factorisation ran out of memory after ", info - n, " bytes"));
    }
    factors_ = f;
    n_ = n;
}

Eigen::MatrixXd SuperLUSolver::solve(const Eigen::MatrixXd& B) const {
    if (B.rows() != n_) throw ValueError(cat("Right-hand side has ", B.rows(), " rows, the matrix ", n_));
    Eigen::MatrixXd X = B;
    if (n_ == 0 || X.cols() == 0) return X;
    if (!factors_) throw LinAlgError("No factorisation to solve with");
    SuperMatrix SB{};
    // SB wraps X's own column-major storage, so dgstrs overwrites the copy of B with the solution.
    dCreate_Dense_Matrix(&SB, n_, static_cast<int>(X.cols()), X.data(), n_, SLU_DN, SLU_D, SLU_GE);
    SuperLUStat_t stat;
    StatInit(&stat);
    int info = 0;
    // dgstrs does not change the permutations; the interface takes them non-const.
    auto& self = const_cast<SuperLUSolver&>(*this);
    dgstrs(NOTRANS, &self.factors_->L, &self.factors_->U, self.perm_c_.data(), self.perm_r_.data(), &SB, &stat, &info);
    StatFree(&stat);
    Destroy_SuperMatrix_Store(&SB);
    if (info != 0) throw LinAlgError(cat("Sparse triangular solve failed (", info, ")"));
    return X;
}

Eigen::VectorXd SuperLUSolver::solve(const Eigen::VectorXd& b) const { return solve(Eigen::MatrixXd(b)).col(0); }

Eigen::VectorXd sparse_solve(const SparseMatrix& A, const Eigen::VectorXd& b) {
    SuperLUSolver lu;
    lu.factorize(A);
    return lu.solve(b);
}

}  // namespace Corvane
