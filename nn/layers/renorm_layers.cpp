#include "nn/layers/renorm_layers.h"

#include <cmath>

using nn_layers::ElementwiseShape;
using nn_layers::kParamWords;
using nn_layers::RecordLoad;

namespace {

constexpr ElementwiseShape kFloatShape{700, "ReNormFloatImpl::Load", 0, 0, {0, 0}, {0, 0}, 4};
constexpr ElementwiseShape kI16Shape{711, "ReNormI16Impl::Load", 0, 0, {0, 0}, {0, 0}, 2};
constexpr size_t kNormFactorWord = 24;
// Floor of the mean square (and of the float sum): 2^-66.
constexpr double kFloor = 0x1p-66;

bool ReadNormFactor(RecordLoad& load, float* factor) {
  *factor = load.F32(kNormFactorWord);
  return true;
}

void SaveNormFactor(float factor, uint32_t (&params)[kParamWords]) {
  params[(kNormFactorWord - 24) / 4] = nn_layers::FloatWord(factor);
}

}  // namespace

ReNormFloatImpl::ReNormFloatImpl() : state_(kFloatShape) {}

bool ReNormFloatImpl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own,
                     [this](RecordLoad& load) { return ReadNormFactor(load, &normFactor_); });
}

// Unit Euclidean length; the norm factor is kept and saved but not used.
void ReNormFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const float floor = static_cast<float>(kFloor);
  state_.ForEachFrame<float, float>(*this, inputs, outputs, frames, [&](const float* x, float* dst) {
    float s = 0.0f;
    for (int32_t i = 0; i < inputSize; ++i) s += x[i] * x[i];
    const float d = floor > s ? floor : s;  // a NaN sum stays NaN
    const float inv = 1.0f / std::sqrt(d);
    for (int32_t i = 0; i < inputSize; ++i) dst[i] = inv * x[i];
  });
}

void ReNormFloatImpl::Reset() {}

bool ReNormFloatImpl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  SaveNormFactor(normFactor_, params);
  return state_.Save(*this, w, params);
}

uint32_t ReNormFloatImpl::GetRecordSize() { return state_.RecordSize(*this); }

ReNormI16Impl::ReNormI16Impl() : state_(kI16Shape) {}

// Fraction bits 0..30 keep 2^A and 2^B exact in float and the scale finite.
bool ReNormI16Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own, [this](RecordLoad& load) {
    if (!load.CheckRange("inputFractionBits", inputFractionBits, 0, 30) ||
        !load.CheckRange("outputFractionBits", outputFractionBits, 0, 30)) {
      return false;
    }
    ReadNormFactor(load, &normFactor_);
    inverseInputScale_ = 1.0f / std::ldexp(1.0f, inputFractionBits);
    outputScale_ = std::ldexp(1.0f, outputFractionBits) * inverseInputScale_;
    return true;
  });
}

// Scales the frame so that the root mean square of its real values
// (x / 2^A) becomes the norm factor, with B fraction bits.
void ReNormI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t n = inputSize;
  const float inv = inverseInputScale_;
  const float denominator = normFactor_ * normFactor_ * static_cast<float>(n);
  state_.ForEachFrame<int16_t, int16_t>(
      *this, inputs, outputs, frames, [&](const int16_t* x, int16_t* dst) {
        if (n < 1) return;  // no mean to take
        int64_t s = 0;
        for (int32_t i = 0; i < n; ++i) s += int64_t{x[i]} * x[i];
        const float m = (static_cast<float>(s) * inv * inv) / denominator;
        double d = m;
        if (!(d >= kFloor)) d = kFloor;
        const double scale = (1.0 / std::sqrt(d)) * static_cast<double>(outputScale_);
        for (int32_t i = 0; i < n; ++i) {
          const double y = static_cast<double>(x[i]) * scale;
          if (!(y <= 32767.0)) {
            dst[i] = 32767;
          } else if (y < -32768.0) {
            dst[i] = -32768;
          } else {
            dst[i] = static_cast<int16_t>(y);
          }
        }
      });
}

void ReNormI16Impl::Reset() {}

bool ReNormI16Impl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  SaveNormFactor(normFactor_, params);
  return state_.Save(*this, w, params);
}

uint32_t ReNormI16Impl::GetRecordSize() { return state_.RecordSize(*this); }

// A pass for the sum of squares, one for the scaling.
int64_t ReNormFloatImpl::WorkPerFrame() const { return nn_layers::RowWork(inputSize, 2); }
int64_t ReNormI16Impl::WorkPerFrame() const { return nn_layers::RowWork(inputSize, 2); }
