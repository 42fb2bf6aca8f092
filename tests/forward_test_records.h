#pragma once
// JSON builders of small data sets shared by the forward-engine tests.
#include <cmath>
#include <vector>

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

}  // namespace Corvane::test
