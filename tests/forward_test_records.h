#pragma once
// JSON builders of small data sets shared by the forward-engine tests, and
// the forward response of an engine as one data vector.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "Corvane/forward/ForwardLibrary.h"
#include "Corvane/records/ArrayTypes.h"

namespace Corvane::test {

inline json waveform_json(double period, std::vector<double> times, std::vector<double> amps) {
    return {{"Time", times}, {"Amplitude", amps}, {"PeriodTime", period}};
}

// Gates of equal width in log time: the k-th opens at first * step^k. The loop
// of area `loop_area` flies at 30 m, the coil `rx_offset` m behind it at 32 m.
inline json gated_dataset_json(double first_open, int n_gates, double step, json waveform, double rx_offset = 5.0,
                               double loop_area = 314.16) {
    std::vector<double> open, close;
    for (int k = 0; k < n_gates; ++k) {
        open.push_back(first_open * std::pow(step, k));
        close.push_back(first_open * std::pow(step, k + 1));
    }
    return {
        {"dBdt_Inp", std::vector<double>(n_gates, 1e-9)},
        {"Std_Inp", std::vector<double>(n_gates, 0.05)},
        {"Time_Open", open},
        {"Time_Close", close},
        {"ResponseType", 2},
        {"GateShape", 0},
        {"LP_Filter", {{"N_Filt", 1}, {"CutOff", {3e5}}}},
        {"Waveform", std::move(waveform)},
        {"RxTxGeo",
         {{"RxCoil_XYZPos", {rx_offset, 0.0, 32.0}}, {"TxLoop_XYZPos", {0.0, 0.0, 30.0}}, {"TxLoop_Area", loop_area}}}};
}

// A serial engine of the forward road (Calc_Forward_G_AllModels_Serial and
// its variants).
using Engine = std::function<std::optional<SparseMatrixCRS>(ModelCollection&, int, const InversionSettings&, bool)>;

// An engine's forward response of slot 0, all gates in data-vector order.
inline Eigen::VectorXd forward_data(ModelCollection& c, const Engine& engine, const InversionSettings& settings) {
    EXPECT_FALSE(engine(c, 0, settings, false));
    std::vector<double> d;
    for (const auto& position : c.Model_position)
        for (const auto& data : *position->DataSet) {
            const Array& slot = data->dBdt_Fwr->slots[0];
            d.insert(d.end(), slot.begin(), slot.end());
        }
    return Eigen::Map<const Eigen::VectorXd>(d.data(), static_cast<Eigen::Index>(d.size()));
}

}  // namespace Corvane::test
