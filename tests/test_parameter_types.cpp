/*
 * Pins the facts that PARAMETER_INFO returns for a parameter type: how many values a model of a
 * given layer count holds, the unit, the log-space flag and the derivative step. The names and
 * integer indices are held fixed as well, together with the checked conversion from an integer
 * back to a type.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Corvane/records/ParameterTypes.h"

using namespace Corvane;

TEST(ParameterTypes, ValueCountsPerModel) {
    // A one-layer model has no thickness; a five-layer model with Res and Thk carries 9 values.
    EXPECT_EQ(PARAMETER_INFO(ParameterType::Thk).GetN_Par_ParType(1), 0);
    for (ParameterType t : {ParameterType::Res, ParameterType::TxHeight, ParameterType::RxTxDist, ParameterType::IP_Cha,
                            ParameterType::IP_Tau, ParameterType::IP_Pow})
        EXPECT_EQ(PARAMETER_INFO(t).GetN_Par_ParType(1), 1) << to_string(t);
    EXPECT_EQ(PARAMETER_INFO(ParameterType::Res).GetN_Par_ParType(5) +
                  PARAMETER_INFO(ParameterType::Thk).GetN_Par_ParType(5),
              9);
}

TEST(ParameterTypes, NamesIndicesAndTable) {
    EXPECT_EQ(to_string(ParameterType::IP_Tau), "IP_Tau");
    EXPECT_EQ(index(ParameterType::IP_Pow), 6);
    EXPECT_EQ(index(ParameterType::Res), 0);
    EXPECT_EQ(PARAMETER_INFO(ParameterType::Res).unit, "[\xE2\x84\xA6m]");  // ohm sign U+2126
    // Counts bytes, not characters: two brackets, the letter m and three UTF-8 bytes for the sign
    // make 6.
    EXPECT_EQ(PARAMETER_INFO(ParameterType::Res).unit.size(), 6u);
    // IP_Tau alone of the IP types is carried in log space.
    EXPECT_TRUE(PARAMETER_INFO(ParameterType::IP_Tau).Log_space);
    EXPECT_FALSE(PARAMETER_INFO(ParameterType::IP_Cha).Log_space);
    EXPECT_DOUBLE_EQ(PARAMETER_INFO(ParameterType::IP_Pow).perturbation_deriv, 0.01);
    for (ParameterType t : ALL_PARAMETER_TYPES) EXPECT_EQ(is_ip_parameter(t), index(t) >= 4) << to_string(t);
    ParameterType t;
    EXPECT_TRUE(parameter_type_from_int(5, t));
    EXPECT_EQ(t, ParameterType::IP_Tau);
    // Index 6 is the last, so 7 is the first value past the end.
    EXPECT_FALSE(parameter_type_from_int(7, t));
    EXPECT_FALSE(parameter_type_from_int(-1, t));
}
