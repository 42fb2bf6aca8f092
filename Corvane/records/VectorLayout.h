#pragma once
// Small helpers of the model-vector layout that the records and the
// constraint algebra share: vector views and copies, and the number of values
// a parameter type has in a model of a given number of layers.
#include <span>
#include <vector>

#include <Eigen/Dense>

#include "Corvane/support/NumberText.h"
#include "Corvane/records/ParameterTypes.h"
#include "Corvane/support/Errors.h"

namespace Corvane::vector_layout {

inline std::span<const double> view(const Eigen::VectorXd& v) { return {v.data(), static_cast<std::size_t>(v.size())}; }

inline Eigen::VectorXd to_vector(const std::vector<double>& v) {
    return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline bool valid_type(ParameterType t) { return index(t) >= 0 && index(t) < N_PARAMETER_TYPES; }

inline const ParameterInfo& info_of(ParameterType t) {
    if (!valid_type(t)) throw ValueError(cat("No parameter type with value ", index(t)));
    return PARAMETER_INFO(t);
}

// Values of type t in a model of `layers` layers.
inline int value_count(ParameterType t, int layers) {
    if (layers < 0) throw ValueError(cat("Number of layers must not be negative, was ", layers));
    return info_of(t).GetN_Par_ParType(layers);
}

}  // namespace Corvane::vector_layout
