// The digital linear filter of the Fourier cosine and sine transforms that
// take the frequency-domain response to the time domain (fourier_filter.cpp
// cites its source).
#pragma once

namespace murvik {

struct FourierFilterRow {
  double base, cos, sin;
};

inline constexpr int kFourierFilterLength = 81;
extern const FourierFilterRow kFourierFilter[kFourierFilterLength];

}  // namespace murvik
