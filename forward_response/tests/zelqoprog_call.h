// A ZELQOPROG call with all 39 arguments held in one place, defaults for a
// central circular loop on the surface of a 100 ohm m half-space.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Murvik.h"

namespace murvik_test {

struct ZelqoprogCall {
  int32_t IMLM = 0;
  std::vector<double> RHON{100.0};
  std::vector<double> DEPN{0.0};
  int32_t IMODIP = 0;
  std::vector<double> CHAIP{0.0}, TAUIP{1e-3}, POWIP{0.5};
  double TXAREA = 1600.0;
  double RTXRX = 0.0;
  int32_t IZEROPOS = 0;
  int32_t ISHTX1 = 1, ISHTX2 = 0, ISHRX1 = 1, ISHRX2 = 0;
  double HTX1 = 0.0, HTX2 = 0.0, HRX1 = 0.0, HRX2 = 0.0;
  std::vector<double> XPOLY, YPOLY;  // NPOLY is their length...
  int32_t NPOLY_OVERRIDE = 0;        // ...unless this is negative
  double X0RX = 0.0, Y0RX = 0.0;
  int32_t IRESPTYPE = 0, IDERIV = 0, IREP = 0, IWCONV = 0;
  std::vector<double> FILTFREQ;
  double REPFREQ = 25.0;
  std::vector<double> TWAVE{-1e-6, 0.0}, AWAVE{1.0, 0.0};

  // Outputs, pre-filled with a marker to show what was written.
  static constexpr double kMarker = -777.0;
  int32_t NTOUT = -1;
  std::vector<double> TIMESOUT = std::vector<double>(512, kMarker);
  std::vector<double> RESPOUT = std::vector<double>(512, kMarker);
  std::vector<double> DRESPOUT = std::vector<double>(512 * 512, kMarker);
  std::array<char, 256> ERR{};

  int32_t nlay() const { return static_cast<int32_t>(RHON.size()); }
  double deriv(int p, int t) const { return DRESPOUT[static_cast<size_t>(p) * 512 + t]; }
  std::string err() const { return std::string(ERR.data(), ERR.size()); }
  // ERR without its blank padding.
  std::string message() const {
    std::string s = err();
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  }

  void run(ZELQOPROG_Function f = ZELQOPROG) {
    const int32_t nlay_ = nlay();
    const int32_t npoly = NPOLY_OVERRIDE < 0 ? NPOLY_OVERRIDE : static_cast<int32_t>(XPOLY.size());
    const int32_t nfilt = static_cast<int32_t>(FILTFREQ.size());
    const int32_t nwave = static_cast<int32_t>(TWAVE.size());
    static const double kNone = 0.0;
    f(&IMLM, &nlay_, RHON.data(), DEPN.data(), &IMODIP, CHAIP.data(), TAUIP.data(), POWIP.data(),
      &TXAREA, &RTXRX, &IZEROPOS, &ISHTX1, &ISHTX2, &ISHRX1, &ISHRX2, &HTX1, &HTX2, &HRX1, &HRX2,
      &npoly, XPOLY.empty() ? &kNone : XPOLY.data(), YPOLY.empty() ? &kNone : YPOLY.data(), &X0RX,
      &Y0RX, &IRESPTYPE, &IDERIV, &IREP, &IWCONV, &nfilt, &REPFREQ,
      FILTFREQ.empty() ? &kNone : FILTFREQ.data(), &nwave, TWAVE.data(), AWAVE.data(), &NTOUT,
      TIMESOUT.data(), RESPOUT.data(), DRESPOUT.data(), ERR.data());
  }

  // Cole-Cole parameters of every layer (IMODIP 1); nothing when cha is
  // empty.
  void set_cole_cole(const std::vector<double>& cha, const std::vector<double>& tau,
                     const std::vector<double>& c) {
    if (cha.empty()) return;
    IMODIP = 1;
    CHAIP = cha;
    TAUIP = tau;
    POWIP = c;
  }

  // Layered model from resistivities and thicknesses (IP parameters zero).
  void set_layers(const std::vector<double>& rho, const std::vector<double>& thk) {
    RHON = rho;
    DEPN.assign(rho.size(), 0.0);
    for (size_t i = 1; i < rho.size(); ++i) DEPN[i] = DEPN[i - 1] + thk[i - 1];
    CHAIP.assign(rho.size(), 0.0);
    TAUIP.assign(rho.size(), 1e-3);
    POWIP.assign(rho.size(), 0.5);
  }
};

}  // namespace murvik_test
