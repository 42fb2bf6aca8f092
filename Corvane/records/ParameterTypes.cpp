/*
 * Describes the parameter types through two tables whose rows follow the order of the enum, so a
 * type's integer value picks its row. The lookups index without a range check, so a type must be
 * valid beforehand; parameter_type_from_int ensures this for raw integers.
 */
#include "Corvane/records/ParameterTypes.h"

#include <algorithm>

namespace Corvane {

int ParameterInfo::GetN_Par_ParType(int layers) const {
    switch (par_count_type) {
        case ParCountType::One: return 1;
        case ParCountType::Layer_N: return layers;
        // One layer gives 0 values and five give 4; the clamp keeps zero layers from giving -1.
        case ParCountType::Layer_N_Minus1: return std::max(layers - 1, 0);
    }
    return 0;
}

// The table is built on the first call and lives until program exit, so the returned reference
// stays valid.
const ParameterInfo& PARAMETER_INFO(ParameterType type) {
    // "[\u2126m]": the ohm sign U+2126, not the Greek capital omega.
    static const std::array<ParameterInfo, N_PARAMETER_TYPES> table = {{
        {"Resistivity", "[\u2126m]", true, 0.03, ParCountType::Layer_N},
        {"Layer thickness", "[m]", true, 0.03, ParCountType::Layer_N_Minus1},
        {"Tx Height (Rx-Height follows)", "[m]", true, 0.03, ParCountType::One},
        {"Rx-Rx Distance", "[m]", true, 0.03, ParCountType::One},
        {"IP_Cha, col-col model", "[V/V]", false, 0.01, ParCountType::Layer_N},
        {"IP_Tau, col-col model", "[s]", true, 0.03, ParCountType::Layer_N},
        {"IP_Pow, col-col model", "[Unitless]", false, 0.01, ParCountType::Layer_N},
    }};
    return table[static_cast<std::size_t>(index(type))];
}

bool is_ip_parameter(ParameterType type) {
    return std::find(IP_PARAMETERS.begin(), IP_PARAMETERS.end(), type) != IP_PARAMETERS.end();
}

std::string_view to_string(ParameterType type) {
    static constexpr std::array<std::string_view, N_PARAMETER_TYPES> names = {
        "Res", "Thk", "TxHeight", "RxTxDist", "IP_Cha", "IP_Tau", "IP_Pow"};
    return names[static_cast<std::size_t>(index(type))];
}

bool parameter_type_from_int(long long value, ParameterType& out) {
    // Tested at full width before the cast, so 4294967296 cannot wrap to 0; on failure `out` keeps
    // its value.
    if (value < 0 || value >= N_PARAMETER_TYPES) return false;
    out = static_cast<ParameterType>(value);
    return true;
}

}  // namespace Corvane
