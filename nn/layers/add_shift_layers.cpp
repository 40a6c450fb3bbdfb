/*
 * Adds a bias vector to the row of each frame, in int16, float and int32 forms. Load passes the
 * record to state_, whose shape constant says where the bias offset lies, and NoParams stands in
 * for the parameter check. Forward fetches the bias once through state_.vector(0) and adds it
 * inside the ForEachFrame lambda. The int16 and int32 layers also call Reset at the end of Load to
 * zero their rows; the float layer does not.
 */
#include "nn/layers/add_shift_layers.h"

#include <cstring>

#include "nn/kernels.h"

using nn_layers::ElementwiseShape;
using nn_layers::kParamWords;
using nn_layers::RecordLoad;

namespace {

// The bias vector's offset is the word at 24.
constexpr ElementwiseShape kI16Shape{2, "AddShiftLayerI16Impl::Load", 0, 1, {24, 0}, {2, 0}, 2};
constexpr ElementwiseShape kFloatShape{
    3, "AddShiftLayerFloatImpl::Load", 0, 1, {24, 0}, {4, 0}, 4};
constexpr ElementwiseShape kI32Shape{4, "AddShiftLayerI32Impl::Load", 0, 1, {24, 0}, {4, 0}, 4};
// Handed to state_.Save, as these layers have no parameter words of their own to store.
constexpr uint32_t kNoParams[kParamWords] = {};

// Accepts the record as it stands, because there is no parameter to check.
bool NoParams(RecordLoad&) { return true; }

}  // namespace

AddShiftLayerI16Impl::AddShiftLayerI16Impl() : state_(kI16Shape) {}

bool AddShiftLayerI16Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  if (!state_.Load(*this, record, frames, own, NoParams)) return false;
  // Runs only once state_.Load has succeeded; a refused record returns before the rows are
  // touched.
  Reset();
  return true;
}

void AddShiftLayerI16Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  // The bias may lie at any address inside the record.
  const uint8_t* bias = state_.vector(0).bytes();
  state_.ForEachFrame<int16_t, int16_t>(
      *this, inputs, outputs, frames, [&](const int16_t* in, int16_t* dst) {
        // The sum keeps its low 16 bits: 32000 + 1000 = 33000 comes out as 33000 - 65536 = -32536.
        for (int32_t i = 0; i < outputSize; ++i) {
          int16_t b;
          // Copies the two bytes, because reading through an int16_t pointer would be undefined at
          // an odd address.
          std::memcpy(&b, bias + 2 * static_cast<size_t>(i), sizeof b);
          // 16-bit wrap, no saturation.
          dst[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(in[i]) +
                                                              static_cast<uint16_t>(b)));
        }
      });
}

void AddShiftLayerI16Impl::Reset() { state_.ZeroRows(); }
bool AddShiftLayerI16Impl::Save(LayerRecordWriter& w) { return state_.Save(*this, w, kNoParams); }
uint32_t AddShiftLayerI16Impl::GetRecordSize() { return state_.RecordSize(*this); }

AddShiftLayerFloatImpl::AddShiftLayerFloatImpl() : state_(kFloatShape) {}

bool AddShiftLayerFloatImpl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own, NoParams);
}

void AddShiftLayerFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  const float* bias = state_.vector(0).As<float>();
  state_.ForEachFrame<float, float>(*this, inputs, outputs, frames, [&](const float* in, float* dst) {
    AddF32(in, bias, dst, outputSize);
  });
}

// Empty, which is why Load above can return the result of state_.Load directly.
void AddShiftLayerFloatImpl::Reset() {}
bool AddShiftLayerFloatImpl::Save(LayerRecordWriter& w) {
  return state_.Save(*this, w, kNoParams);
}
uint32_t AddShiftLayerFloatImpl::GetRecordSize() { return state_.RecordSize(*this); }

AddShiftLayerI32Impl::AddShiftLayerI32Impl() : state_(kI32Shape) {}

bool AddShiftLayerI32Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  if (!state_.Load(*this, record, frames, own, NoParams)) return false;
  Reset();
  return true;
}

void AddShiftLayerI32Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t* bias = state_.vector(0).As<int32_t>();
  state_.ForEachFrame<int32_t, int32_t>(
      *this, inputs, outputs, frames,
      [&](const int32_t* in, int32_t* dst) { AddI32(in, bias, dst, outputSize); });
}

void AddShiftLayerI32Impl::Reset() { state_.ZeroRows(); }
bool AddShiftLayerI32Impl::Save(LayerRecordWriter& w) { return state_.Save(*this, w, kNoParams); }
uint32_t AddShiftLayerI32Impl::GetRecordSize() { return state_.RecordSize(*this); }

// One unit of work per value, for its single addition.
int64_t AddShiftLayerI16Impl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 1); }
int64_t AddShiftLayerFloatImpl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 1); }
int64_t AddShiftLayerI32Impl::WorkPerFrame() const { return nn_layers::RowWork(outputSize, 1); }
