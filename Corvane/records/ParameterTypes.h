#pragma once
// The invertible parameter types and their table.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Corvane {

// A member's value is its index in every per-type settings array, and its name
// is the name of the model field that holds the type's values.
enum class ParameterType : int { Res = 0, Thk = 1, TxHeight = 2, RxTxDist = 3, IP_Cha = 4, IP_Tau = 5, IP_Pow = 6 };
inline constexpr int N_PARAMETER_TYPES = 7;

enum class ParCountType : int { One = 0, Layer_N = 1, Layer_N_Minus1 = 2 };

struct ParameterInfo {
    std::string name;
    std::string unit;
    bool Log_space;             // the inversion carries ln(value)
    double perturbation_deriv;  // relative step in log space, absolute in linear space
    ParCountType par_count_type;

    // Number of values of this type in a model of `layers` layers.
    int GetN_Par_ParType(int layers) const;
    bool operator==(const ParameterInfo&) const = default;
};

inline constexpr std::array<ParameterType, N_PARAMETER_TYPES> ALL_PARAMETER_TYPES = {
    ParameterType::Res,    ParameterType::Thk,    ParameterType::TxHeight, ParameterType::RxTxDist,
    ParameterType::IP_Cha, ParameterType::IP_Tau, ParameterType::IP_Pow};

inline constexpr std::array<ParameterType, 3> IP_PARAMETERS = {ParameterType::IP_Cha, ParameterType::IP_Tau,
                                                               ParameterType::IP_Pow};

// Row of a parameter type; defined for every member.
const ParameterInfo& PARAMETER_INFO(ParameterType type);

inline constexpr int index(ParameterType type) { return static_cast<int>(type); }
bool is_ip_parameter(ParameterType type);
// The member's name ("IP_Tau"), never its number.
std::string_view to_string(ParameterType type);
// The member with this integer value, or false when there is none.
bool parameter_type_from_int(long long value, ParameterType& out);

// True when t is one of the types (a collection's ParTypes_InUse, say).
inline bool in_use(const std::vector<ParameterType>& types, ParameterType t) {
    for (ParameterType u : types)
        if (u == t) return true;
    return false;
}

// Index map: for each parameter type in use, the positions of its values in a longer vector.
using ParameterIndecies = std::map<ParameterType, std::vector<std::int64_t>>;

// 0: layered model (thicknesses inverted), 1: smooth model (thicknesses of the start model kept).
using ModelType = int;
inline constexpr ModelType MODEL_TYPE_LAYERED = 0;
inline constexpr ModelType MODEL_TYPE_SMOOTH = 1;

}  // namespace Corvane
