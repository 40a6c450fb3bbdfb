/*
 * Multiplies each frame, value by value, with the scale vector named by the record: int16 input
 * into int32 rows, or float into float. Both classes leave loading, the frame loop and saving to
 * their ElementwiseState, adding only the shape given at construction and the kernel that Forward
 * runs per frame. Load must succeed before Forward, which takes the scale vector from the loaded
 * state.
 */
#include "nn/layers/rescale_layers.h"

#include "nn/kernels.h"

using nn_layers::ElementwiseShape;
using nn_layers::kParamWords;
using nn_layers::RecordLoad;

namespace {

// The scale vector's offset is the word at 24; type 8 widens to int32 rows.
constexpr ElementwiseShape kI16Shape{8, "RescaleLayerI16Impl::Load", 0, 1, {24, 0}, {2, 0}, 4};
constexpr ElementwiseShape kFloatShape{9, "RescaleLayerFloatImpl::Load", 0, 1, {24, 0}, {4, 0}, 4};
constexpr uint32_t kNoParams[kParamWords] = {};

// Hook that state_.Load calls for layer-specific fields. Returning false would refuse the record;
// these layers have no further field to check.
bool NoParams(RecordLoad&) { return true; }

}  // namespace

RescaleLayerI16Impl::RescaleLayerI16Impl() : state_(kI16Shape) {}

bool RescaleLayerI16Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  if (!state_.Load(*this, record, frames, own, NoParams)) return false;
  Reset();
  return true;
}

// Widening: without own rows the caller's row must be distinct from the input.
void RescaleLayerI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int16_t* scale = state_.vector(0).As<int16_t>();
  // The largest product, -32768 * -32768 = 1073741824, still fits int32, which is why the output
  // row is wider than the input.
  state_.ForEachFrame<int16_t, int32_t>(
      *this, inputs, outputs, frames,
      [&](const int16_t* in, int32_t* dst) { MulI16(in, scale, dst, outputSize); });
}

void RescaleLayerI16Impl::Reset() { state_.ZeroRows(); }
bool RescaleLayerI16Impl::Save(LayerRecordWriter& w) { return state_.Save(*this, w, kNoParams); }
uint32_t RescaleLayerI16Impl::GetRecordSize() { return state_.RecordSize(*this); }

RescaleLayerFloatImpl::RescaleLayerFloatImpl() : state_(kFloatShape) {}

bool RescaleLayerFloatImpl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own, NoParams);
}

void RescaleLayerFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const float* scale = state_.vector(0).As<float>();
  state_.ForEachFrame<float, float>(*this, inputs, outputs, frames, [&](const float* in, float* dst) {
    MulF32(in, scale, dst, outputSize);
  });
}

// Nothing carries over between frames: an output depends on its own input and the scale alone.
void RescaleLayerFloatImpl::Reset() {}
bool RescaleLayerFloatImpl::Save(LayerRecordWriter& w) { return state_.Save(*this, w, kNoParams); }
uint32_t RescaleLayerFloatImpl::GetRecordSize() { return state_.RecordSize(*this); }

int64_t RescaleLayerI16Impl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 1); }
int64_t RescaleLayerFloatImpl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 1); }
