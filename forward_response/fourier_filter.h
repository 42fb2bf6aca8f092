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

// The longer, more accurate filter, for spectra whose time response is a
// small remainder of their size (time_transform.h).
inline constexpr int kLongFourierFilterLength = 201;
extern const FourierFilterRow kLongFourierFilter[kLongFourierFilterLength];

}  // namespace murvik
