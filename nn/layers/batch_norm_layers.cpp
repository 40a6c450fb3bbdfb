#include "nn/layers/batch_norm_layers.h"

#include "nn/kernels.h"

using nn_layers::ElementwiseShape;
using nn_layers::kParamWords;
using nn_layers::RecordLoad;

namespace {

// Offset vector (word 24) first, scale vector (word 28) second; when either
// is -1 the layer makes both. Type 601 keeps int32 intermediates in its rows.
constexpr ElementwiseShape kFloatShape{
    600, "BatchNormFloatImpl::Load", 0, 2, {24, 28}, {4, 4}, 4};
constexpr ElementwiseShape kI16Shape{601, "BatchNormI16Impl::Load", 0, 2, {24, 28}, {4, 2}, 4};
constexpr size_t kShiftWord = 32;
constexpr uint32_t kNoParams[kParamWords] = {};

bool NoParams(RecordLoad&) { return true; }

}  // namespace

BatchNormFloatImpl::BatchNormFloatImpl() : state_(kFloatShape) {}

bool BatchNormFloatImpl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own, NoParams);
}

void BatchNormFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const float* offset = state_.vector(0).As<float>();
  const float* scale = state_.vector(1).As<float>();
  state_.ForEachFrame<float, float>(*this, inputs, outputs, frames, [&](const float* in, float* dst) {
    MulF32(in, scale, dst, outputSize);
    AddF32(dst, offset, dst, outputSize);
  });
}

void BatchNormFloatImpl::Reset() {}
bool BatchNormFloatImpl::Save(LayerRecordWriter& w) { return state_.Save(*this, w, kNoParams); }
uint32_t BatchNormFloatImpl::GetRecordSize() { return state_.RecordSize(*this); }

BatchNormI16Impl::BatchNormI16Impl() : state_(kI16Shape) {}

bool BatchNormI16Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own, [this](RecordLoad& load) {
    return nn_layers::ReadNarrowingShift(load, kShiftWord, &shift_, &bounds_);
  });
}

// Widening: without own rows the caller's row must be distinct from the input
// and hold outputSize int32 values.
void BatchNormI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t* offset = state_.vector(0).As<int32_t>();
  const int16_t* scale = state_.vector(1).As<int16_t>();
  state_.ForEachFrame<int16_t, int32_t>(
      *this, inputs, outputs, frames, [&](const int16_t* in, int32_t* wide) {
        MulI16(in, scale, wide, outputSize);
        AddI32(wide, offset, wide, outputSize);
        // Narrows in place over the start of the row.
        ClampShiftI32ToI16(wide, reinterpret_cast<int16_t*>(wide), bounds_.lo, bounds_.hi,
                           static_cast<int32_t>(shift_), outputSize);
      });
}

void BatchNormI16Impl::Reset() {}

bool BatchNormI16Impl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  params[(kShiftWord - 24) / 4] = shift_;
  return state_.Save(*this, w, params);
}

uint32_t BatchNormI16Impl::GetRecordSize() { return state_.RecordSize(*this); }

// Product and sum per value; the int16 form narrows too.
int64_t BatchNormFloatImpl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 2); }
int64_t BatchNormI16Impl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 3); }
