// Independent reference of the LSTM layers for the tests: the documented steps
// written out one value at a time in 64-bit arithmetic (double for the float
// class), without the engine's kernels.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "nn/kernels.h"
#include "tests/support/lstm_records.h"

namespace lstm_ref {

using test_support::Corrections;
using test_support::I8BlockData;
using test_support::LstmFloatData;
using test_support::LstmI16CData;
using test_support::LstmI16Data;
using test_support::LstmI8Data;

// Keeps the low 32 bits and reads them as two's complement, so 2^31 becomes -2^31. This stands in
// for int32 overflow, which is undefined for signed types in C++.
inline int64_t Wrap32(int64_t v) {
  v &= 0xFFFFFFFFll;
  return v >= 0x80000000ll ? v - 0x100000000ll : v;
}
inline int64_t Wrap16(int64_t v) {
  v &= 0xFFFFll;
  return v >= 0x8000ll ? v - 0x10000ll : v;
}
inline int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Divides by 2^s rounding toward minus infinity, where plain C++ division truncates toward zero:
// -5 with s = 1 gives -((5 + 1) / 2) = -3. s must not be negative.
inline int64_t Floor2(int64_t v, int s) {
  const int64_t d = int64_t{1} << s;
  return v >= 0 ? v / d : -((-v + d - 1) / d);
}
inline int64_t ClampShift(int64_t v, int64_t lo, int64_t hi, int s) {
  return Wrap16(Floor2(Clamp(v, lo, hi), s));
}
// Requantisation to `width` (15 or 31) bits with shift s.
inline int64_t Requantize(int64_t v, int64_t multiplier, int s, int width) {
  if (multiplier == 0) return 0;
  // The clamp leaves room for the shift: at width 15 and s = 3 the product is held to -4096..4095,
  // so the largest result is 4095 x 8 = 32760, not 32767. A negative s widens the bound instead,
  // since the right shift brings the value back into range.
  const int bits = width - s;
  const int64_t x =
      Clamp(multiplier == 1 ? v : v * multiplier, -(int64_t{1} << bits), (int64_t{1} << bits) - 1);
  const int64_t r = s > 0 ? x * (int64_t{1} << s) : (s < 0 ? Floor2(x, -s) : x);
  return width == 15 ? Wrap16(r) : Wrap32(r);
}
inline int64_t ToQ16(int64_t x, int inFrac) {
  return inFrac >= 16 ? Floor2(x, inFrac - 16) : x * (int64_t{1} << (16 - inFrac));
}
// k counts steps of 1/256. At outFrac 15 a full count of 256 would be 32768 and clamps to 32767;
// below 8 bits the floor applies, so k = -3 at outFrac 7 gives -2.
inline int64_t FromQ8(int64_t k, int outFrac) {
  return outFrac >= 8 ? Clamp(k * (int64_t{1} << (outFrac - 8)), -32768, 32767)
                      : Floor2(k, 8 - outFrac);
}
inline int64_t Count(const int32_t* table, int64_t x) {
  int64_t k = 0;
  while (k < 256 && table[k] <= x) ++k;
  return k;
}
inline int64_t Sigmoid(int64_t x, int F) {
  return FromQ8(Count(kSigmoidThresholdsQ16, ToQ16(x, 2 * F)), F);
}
// Looks up the magnitude, negated in 64 bits so that -2^31 has one, and puts the sign back before
// the rescaling. Floor and clamp thus act on the signed count: at F = 15 a full count gives 32767
// or -32768.
inline int64_t Tanh(int64_t x, int F) {
  const int64_t k = Count(kTanhThresholdsQ16, ToQ16(x < 0 ? -x : x, 2 * F));
  return FromQ8(x > 0 ? k : -k, F);
}
inline int64_t Sat32(int64_t v) { return Clamp(v, INT32_MIN, INT32_MAX); }
inline int64_t NarrowLo(int F) { return -(int64_t{1} << (F + 15)); }
inline int64_t NarrowHi(int F) { return (int64_t{1} << (F + 15)) - 1; }

// The clip with 2F fraction bits, capped so that it fits int16 after a shift by F. For clip 30, F
// = 10 gives 30 x 2^20 = 31457280, below the cap 2^25 - 1; F = 11 gives 125829120 and takes the
// cap 67108863.
inline int64_t ClipFixed(float clip, int F) {
  const float product = clip * static_cast<float>(int64_t{1} << (2 * F));
  const int64_t bound = NarrowHi(F);
  if (product >= 2147483648.0f) return bound;
  return static_cast<int64_t>(product) < bound ? static_cast<int64_t>(product) : bound;
}

// Dense weights of a compressed matrix: dense + 128 x every correction.
inline std::vector<int64_t> Expand(const std::vector<int8_t>& dense, const Corrections& list,
                                   int rows, int cols) {
  std::vector<int64_t> w(dense.begin(), dense.end());
  w.resize(static_cast<size_t>(rows) * cols);
  int64_t row = 0;
  for (size_t e = 0; e < list.indices.size(); ++e) {
    int64_t col = list.indices[e];
    // A negative index moves to row -col and corrects its column 0; other indices stay in the
    // current row, which starts at 0. Indices {2, -3, 5} therefore reach (0, 2), (3, 0) and (3,
    // 5), and repeated places add up.
    if (col < 0) {
      row = -col;
      col = 0;
    }
    w[static_cast<size_t>(row * cols + col)] += 128 * int64_t{list.values[e]};
  }
  return w;
}

// The fixed-point classes' state: cell state and recurrent output.
struct FixedState {
  std::vector<int64_t> cell, recurrent;
};

enum class Kind { k300, k303, k304 };

// One frame of 300, 303 (`weights` expanded) or 304.
class FixedReference {
 public:
  Kind kind;
  int n, u, c, p, F;
  int64_t ccf, bound30;
  int inputShift = 0;
  // Zero means that cell state and recurrent output are not requantised; 303 leaves it so.
  int64_t sm = 0;
  int ss = 0;
  int weightShift = 0;
  std::vector<int64_t> W, R, P;  // dense rows (300, 303)
  // Not owned: the data given to From304 must outlive this object, because Step reads the weight
  // blocks through it.
  const LstmI8Data* i8 = nullptr;
  std::vector<int64_t> gateBias, peep[3], projectionBias;
  FixedState state;

  void Reset() {
    // Needs kind, c, u and p, so the From functions call it last.
    state.cell.assign(c, 0);
    state.recurrent.assign(kind == Kind::k303 ? u : p, 0);
  }

  // Runs one frame and advances the state. g and h hold four runs of c values: the candidate, the
  // gate on the candidate, the gate on the old cell value and the output gate.
  std::vector<int64_t> Step(const std::vector<int16_t>& x) {
    std::vector<int64_t> g(4 * c), h(4 * c);
    for (int j = 0; j < 4 * c; ++j) {
      if (kind == Kind::k304) {
        const int gate = j / c, row = j % c;
        // The product is an int16 with F fraction bits; the factor 2^F lifts it to the 2F bits of
        // the accumulator.
        g[j] = Wrap32(gateBias[j] + I8Product(i8->inputBlocks[gate], row, x, n,
                                              F - i8->inputBlocks[gate].exponent - weightShift) *
                                        (int64_t{1} << F));
        g[j] = Wrap32(g[j] + I8Product(i8->recurrentBlocks[gate], row, state.recurrent, p,
                                       -i8->recurrentBlocks[gate].exponent) *
                                 (int64_t{1} << F));
        continue;
      }
      int64_t s = 0;
      for (int k = 0; k < n; ++k) s += W[j * n + k] * x[k];
      // 300 saturates the whole input sum and 303 wraps it; the bias is added afterwards and wraps
      // in both.
      g[j] = Wrap32(gateBias[j] + (kind == Kind::k300 ? Sat32(s) : Wrap32(s)));
      // The shift covers bias and input product only, so it has to come before the recurrent
      // product is added. A left shift clamps first to keep the result within 32 bits.
      if (inputShift > 0) g[j] = Floor2(g[j], inputShift);
      if (inputShift < 0) {
        const int sh = -inputShift;
        g[j] = Clamp(g[j], -(int64_t{1} << (31 - sh)), (int64_t{1} << (31 - sh)) - 1) *
               (int64_t{1} << sh);
      }
      s = 0;
      for (int k = 0; k < p; ++k) s += R[j * p + k] * state.recurrent[k];
      g[j] = Wrap32(g[j] + (kind == Kind::k300 ? Sat32(s) : Wrap32(s)));
    }
    // Refers to the previous frame's cell until the assignment near the end; the first two
    // peepholes need that old value, the third takes the new one.
    const std::vector<int64_t>& cPrev = state.cell;
    for (int k = 0; k < c; ++k) {
      g[c + k] = Wrap32(g[c + k] + cPrev[k] * peep[0][k]);
      g[2 * c + k] = Wrap32(g[2 * c + k] + cPrev[k] * peep[1][k]);
      h[k] = Tanh(g[k], F);
      h[c + k] = Sigmoid(g[c + k], F);
      h[2 * c + k] = Sigmoid(g[2 * c + k], F);
    }
    std::vector<int64_t> cell(c), tanhCell(c), m(c);
    for (int k = 0; k < c; ++k) {
      int64_t C = Wrap32(h[c + k] * h[k] + cPrev[k] * h[2 * c + k]);
      if (kind == Kind::k303) C = Clamp(C, -bound30, bound30);
      if (kind == Kind::k304) C = Clamp(C, -ccf, ccf);
      // Taken before the requantisation and the narrowing below, so 300 looks up the wrapped sum
      // with no clip applied.
      tanhCell[k] = Tanh(C, F);
      if (kind != Kind::k303 && sm != 0) C = Requantize(C, sm, -ss, 31);
      cell[k] = ClampShift(C, -ccf, ccf, F);
      g[3 * c + k] = Wrap32(g[3 * c + k] + cell[k] * peep[2][k]);
      h[3 * c + k] = Sigmoid(g[3 * c + k], F);
      const int64_t M = tanhCell[k] * h[3 * c + k];
      if (kind == Kind::k300) m[k] = ClampShift(M, -ccf, ccf - 1, F);
      if (kind == Kind::k303) m[k] = ClampShift(M, -bound30, bound30, F);
      if (kind == Kind::k304) m[k] = ClampShift(M, NarrowLo(F), NarrowHi(F), F);
    }
    std::vector<int64_t> Y(u), y(u);
    for (int r = 0; r < u; ++r) {
      const int64_t bias = projectionBias.empty() ? 0 : projectionBias[r];
      if (kind == Kind::k304) {
        Y[r] =
            Wrap32(bias + I8Product(i8->projectionBlock, r, m, c, -i8->projectionBlock.exponent) *
                              (int64_t{1} << F));
      } else {
        int64_t s = 0;
        for (int k = 0; k < c; ++k) s += P[r * c + k] * m[k];
        Y[r] = Wrap32(bias + (kind == Kind::k300 ? Sat32(s) : Wrap32(s)));
      }
      // 303 and 304 clip the first p outputs, the ones fed back, to ccf; their other outputs and
      // all of 300's may use the full int16 range.
      const bool clipped = kind != Kind::k300 && r < p;
      y[r] =
          clipped ? ClampShift(Y[r], -ccf, ccf, F) : ClampShift(Y[r], NarrowLo(F), NarrowHi(F), F);
    }
    state.cell = cell;
    if (kind == Kind::k303) {
      state.recurrent = y;
    } else {
      // Feeds back from the wide Y, not from the narrowed y, so that the state requantisation acts
      // on all its bits. p must not exceed u.
      for (int r = 0; r < p; ++r) {
        const int64_t v = sm != 0 ? Requantize(Y[r], sm, -ss, 31) : Y[r];
        state.recurrent[r] = ClampShift(v, -ccf, ccf, F);
      }
    }
    return y;
  }

 private:
  // Rows lie paddedColumns apart, and the padding at their ends is not read.
  template <typename V>
  static int64_t I8Product(const I8BlockData& b, int row, const V& in, int columns, int shift) {
    int64_t acc = 0;
    for (int k = 0; k < columns; ++k) {
      acc =
          Wrap32(acc + int64_t{b.weights[static_cast<size_t>(row) * b.paddedColumns + k]} * in[k]);
    }
    return Requantize(acc, b.multiplier, shift, 15);
  }
};

// Sizes, peepholes and projection bias, common to the three classes.
template <typename D>
FixedReference Common(Kind kind, const D& d) {
  FixedReference r;
  r.kind = kind;
  r.n = d.sizes.n, r.u = d.sizes.u, r.c = d.sizes.c, r.p = d.sizes.p,
  r.F = d.sizes.inputFractionBits;
  for (int k = 0; k < 3; ++k) r.peep[k].assign(d.peepholes[k].begin(), d.peepholes[k].end());
  r.projectionBias.assign(d.projectionBias.begin(), d.projectionBias.end());
  return r;
}

inline FixedReference From300(const LstmI16Data& d) {
  FixedReference r = Common(Kind::k300, d);
  r.ccf = ClipFixed(d.cellClip > 0 ? d.cellClip : 30.0f, r.F);
  r.inputShift = d.inputShift, r.sm = d.stateMultiplier, r.ss = d.stateShift;
  r.W.assign(d.inputWeights.begin(), d.inputWeights.end());
  r.R.assign(d.recurrentWeights.begin(), d.recurrentWeights.end());
  r.P.assign(d.projectionWeights.begin(), d.projectionWeights.end());
  r.gateBias.assign(d.gateBias.begin(), d.gateBias.end());
  r.Reset();
  return r;
}

inline FixedReference From303(const LstmI16CData& d) {
  FixedReference r = Common(Kind::k303, d);
  r.ccf = ClipFixed(30.0f, r.F);
  // Unlike ccf, this bound is capped at int32 and not at what fits int16 after the shift: at F =
  // 12 it is 30 x 2^24 = 503316480 while ccf is 134217727, so the tanh sees larger cell values
  // than the state keeps.
  r.bound30 = Clamp(int64_t{30} << (2 * r.F), 0, INT32_MAX);
  r.inputShift = d.inputShift;
  r.W = Expand(d.inputDense, d.inputCorrections, 4 * r.c, r.n);
  r.R = Expand(d.recurrentDense, d.recurrentCorrections, 4 * r.c, r.p);
  r.P = Expand(d.projectionDense, d.projectionCorrections, r.u, r.c);
  r.gateBias.assign(d.gateBias.begin(), d.gateBias.end());
  r.Reset();
  return r;
}

inline FixedReference From304(const LstmI8Data& d) {
  FixedReference r = Common(Kind::k304, d);
  r.ccf = ClipFixed(d.cellClip > 0.1f ? d.cellClip : 30.0f, r.F);
  r.sm = d.stateMultiplier, r.ss = d.stateShift, r.weightShift = d.weightShift;
  r.i8 = &d;
  // Joins the four gate biases so that the index gate x c + row works as in the other classes.
  for (int g = 0; g < 4; ++g)
    r.gateBias.insert(r.gateBias.end(), d.gateBias[g].begin(), d.gateBias[g].end());
  r.Reset();
  return r;
}

// The float class in double precision.
class FloatReference {
 public:
  // Keeps a reference to d, which must outlive this object.
  explicit FloatReference(const LstmFloatData& d) : d_(d) { Reset(); }
  void Reset() {
    cell_.assign(d_.sizes.c, 0.0);
    y_.assign(d_.sizes.u, 0.0);
  }
  std::vector<double> Step(const std::vector<float>& x) {
    const int n = d_.sizes.n, u = d_.sizes.u, c = d_.sizes.c, p = d_.sizes.p;
    const double clip = d_.cellClip;
    std::vector<double> g(4 * c);
    for (int j = 0; j < 4 * c; ++j) {
      double s = d_.gateBias[j];
      for (int k = 0; k < n; ++k) s += double{d_.inputWeights[j * n + k]} * x[k];
      for (int k = 0; k < p; ++k) s += double{d_.recurrentWeights[j * p + k]} * y_[k];
      g[j] = s;
    }
    std::vector<double> cell(c), m(c);
    for (int k = 0; k < c; ++k) {
      const double a = std::tanh(g[k]);
      const double i = 1.0 / (1.0 + std::exp(-(g[c + k] + cell_[k] * d_.peepholes[0][k])));
      const double f = 1.0 / (1.0 + std::exp(-(g[2 * c + k] + cell_[k] * d_.peepholes[1][k])));
      double C = i * a + cell_[k] * f;
      // Clipped before the output gate and the tanh, so both see the bounded cell.
      C = C < -clip ? -clip : (C > clip ? clip : C);
      const double o = 1.0 / (1.0 + std::exp(-(g[3 * c + k] + C * d_.peepholes[2][k])));
      cell[k] = C;
      m[k] = std::tanh(C) * o;
    }
    std::vector<double> y(u);
    for (int r = 0; r < u; ++r) {
      double s = d_.projectionBias.empty() ? 0.0 : d_.projectionBias[r];
      for (int k = 0; k < c; ++k) s += double{d_.projectionWeights[r * c + k]} * m[k];
      y[r] = s < -clip ? -clip : (s > clip ? clip : s);
    }
    cell_ = cell;
    y_ = y;
    return y;
  }

 private:
  const LstmFloatData& d_;
  std::vector<double> cell_, y_;
};

}  // namespace lstm_ref
