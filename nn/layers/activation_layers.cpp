/*
 * Applies a sigmoid, tanh or ReLU to a row of values, in one layer from int32 to int16 and in the
 * other on floats. Load hands the record to state_ together with a lambda that reads the kind and,
 * for int16, checks the fraction bits and derives the ReLU's clamp and shift. Forward branches on
 * the kind that Load stored, so a successful Load has to come first. Save puts the kind back at
 * the place Load reads it from.
 */
#include "nn/layers/activation_layers.h"

#include <cmath>

#include "nn/kernels.h"

using nn_layers::ElementwiseShape;
using nn_layers::kParamWords;
using nn_layers::RecordLoad;

namespace {

constexpr ElementwiseShape kI16Shape{
    40, "ActivationFunctionLayerI16Impl::Load", 1, 0, {0, 0}, {0, 0}, 2};
constexpr ElementwiseShape kFloatShape{
    42, "ActivationFunctionLayerFloatImpl::Load", 1, 0, {0, 0}, {0, 0}, 4};
constexpr size_t kKindWord = 24;
constexpr int32_t kSigmoid = 0;
constexpr int32_t kTanh = 1;
constexpr int32_t kRelu = 2;

// Kinds outside 0..2 would leave the output pointers unset.
bool ReadKind(RecordLoad& load, int32_t* kind) {
  *kind = load.I32(kKindWord);
  // The kind is stored before it is checked, so kind_ is usable only after a Load that returned
  // true.
  return load.CheckRange("kind", *kind, kSigmoid, kRelu);
}

void SaveKind(int32_t kind, uint32_t (&params)[kParamWords]) {
  // Parameter words are 4 bytes each and start at byte 24 of the record, so the kind lands in
  // params[0]. The callers zero the array first, which leaves the other words 0.
  params[(kKindWord - 24) / 4] = static_cast<uint32_t>(kind);
}

}  // namespace

ActivationFunctionLayerI16Impl::ActivationFunctionLayerI16Impl() : state_(kI16Shape) {}

bool ActivationFunctionLayerI16Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own, [this](RecordLoad& load) {
    if (!ReadKind(load, &kind_)) return false;
    // Sigmoid and tanh return without touching reluShift_ and reluHi_, which Forward reads for
    // ReLU alone.
    if (kind_ != kRelu) {
      return load.CheckRange("inputFractionBits", inputFractionBits, 0, 47) &&
             load.CheckRange("outputFractionBits", outputFractionBits, 0, 23);
    }
    // Taken in 64 bits, since two extreme int32 values could overflow the subtraction. Inputs with
    // 15 fraction bits and outputs with 12 give a shift of 3.
    const int64_t d = int64_t{inputFractionBits} - outputFractionBits;
    if (d < 0 || d > 31) {
      return load.Refuse("inputFractionBits", inputFractionBits,
                         "less outputFractionBits %d gives a shift of %lld, outside 0..31",
                         outputFractionBits, static_cast<long long>(d));
    }
    reluShift_ = static_cast<int32_t>(d);
    // The largest input that still fits int16 after the shift. With d = 3 it is 32767 * 8 =
    // 262136, and 262136 >> 3 is 32767 again. From d = 16 on, INT32_MAX >> d is at most 32767, so
    // the whole positive range may pass, while 32767 << d would no longer fit int32.
    reluHi_ = d < 16 ? 32767 * (int32_t{1} << d) : INT32_MAX;
    return true;
  });
}

void ActivationFunctionLayerI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  state_.ForEachFrame<int32_t, int16_t>(
      *this, inputs, outputs, frames, [&](const int32_t* in, int16_t* dst) {
        if (kind_ == kSigmoid) {
          SigmoidLutI32ToI16(in, inputFractionBits, dst, outputFractionBits, outputSize);
        } else if (kind_ == kTanh) {
          TanhLutI32ToI16(in, inputFractionBits, dst, outputFractionBits, outputSize);
        } else {
          ClampShiftI32ToI16(in, dst, 0, reluHi_, reluShift_, outputSize);
        }
      });
}

void ActivationFunctionLayerI16Impl::Reset() {}

bool ActivationFunctionLayerI16Impl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  SaveKind(kind_, params);
  return state_.Save(*this, w, params);
}

uint32_t ActivationFunctionLayerI16Impl::GetRecordSize() { return state_.RecordSize(*this); }

ActivationFunctionLayerFloatImpl::ActivationFunctionLayerFloatImpl() : state_(kFloatShape) {}

bool ActivationFunctionLayerFloatImpl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own,
                     [this](RecordLoad& load) { return ReadKind(load, &kind_); });
}

void ActivationFunctionLayerFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  state_.ForEachFrame<float, float>(*this, inputs, outputs, frames, [&](const float* in, float* dst) {
    if (kind_ == kSigmoid) {
      // For inputs far below zero the exp overflows to infinity and the quotient becomes 0, so the
      // loop needs no special case.
      for (int32_t i = 0; i < outputSize; ++i) dst[i] = 1.0f / (std::exp(-in[i]) + 1.0f);
    } else if (kind_ == kTanh) {
      for (int32_t i = 0; i < outputSize; ++i) dst[i] = std::tanh(in[i]);
    } else {
      // The float ReLU caps at 65535 too and passes NaN.
      ClampF32(in, dst, 0.0f, 65535.0f, outputSize);
    }
  });
}

void ActivationFunctionLayerFloatImpl::Reset() {}

bool ActivationFunctionLayerFloatImpl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  SaveKind(kind_, params);
  return state_.Save(*this, w, params);
}

uint32_t ActivationFunctionLayerFloatImpl::GetRecordSize() { return state_.RecordSize(*this); }

// A lookup (or exp, tanh) per value, or a ReLU's clamp.
int64_t ActivationFunctionLayerI16Impl::WorkPerFrame() const {
  return nn_layers::RowWork(outputSize, kind_ == kRelu ? 1 : kActivationWork);
}
int64_t ActivationFunctionLayerFloatImpl::WorkPerFrame() const {
  return nn_layers::RowWork(outputSize, kind_ == kRelu ? 1 : kActivationWork);
}
