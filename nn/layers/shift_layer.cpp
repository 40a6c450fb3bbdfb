/*
 * Narrows int32 frames to int16 by clamping and shifting each value. Load gets the shift and its
 * clamp bounds in one step, Forward applies both to each frame, and Save writes only the shift,
 * since the next Load obtains the bounds again from that word.
 */
#include "nn/layers/shift_layer.h"

#include "nn/kernels.h"

using nn_layers::ElementwiseShape;
using nn_layers::kParamWords;
using nn_layers::RecordLoad;

namespace {

constexpr ElementwiseShape kShape{11, "ShiftLayerI16Impl::Load", 0, 0, {0, 0}, {0, 0}, 2};
constexpr size_t kShiftWord = 24;

}  // namespace

ShiftLayerI16Impl::ShiftLayerI16Impl() : state_(kShape) {}

bool ShiftLayerI16Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  const bool loaded = state_.Load(*this, record, frames, own, [this](RecordLoad& load) {
    return nn_layers::ReadNarrowingShift(load, kShiftWord, &shift_, &bounds_);
  });
  if (!loaded) return false;
  Reset();
  return true;
}

void ShiftLayerI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  state_.ForEachFrame<int32_t, int16_t>(
      *this, inputs, outputs, frames, [&](const int32_t* in, int16_t* dst) {
        ClampShiftI32ToI16(in, dst, bounds_.lo, bounds_.hi, static_cast<int32_t>(shift_),
                           outputSize);
      });
}

void ShiftLayerI16Impl::Reset() { state_.ZeroRows(); }

bool ShiftLayerI16Impl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  // Parameter words start at record offset 24, so the shift lands in params[(24 - 24) / 4] =
  // params[0], the word Load reads it from.
  params[(kShiftWord - 24) / 4] = shift_;
  return state_.Save(*this, w, params);
}

uint32_t ShiftLayerI16Impl::GetRecordSize() { return state_.RecordSize(*this); }

int64_t ShiftLayerI16Impl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 1); }
