#include "nn/layers/max_pooling_layers.h"

#include <algorithm>

using nn_layers::ElementwiseShape;
using nn_layers::kParamWords;
using nn_layers::RecordLoad;

namespace {

constexpr ElementwiseShape kI32Shape{
    31, "MaxPoolingLayerI32Impl::Load", -1, 0, {0, 0}, {0, 0}, 4};
constexpr ElementwiseShape kFloatShape{
    32, "MaxPoolingLayerFloatImpl::Load", -1, 0, {0, 0}, {0, 0}, 4};

// Every output value compares one value of each window block.
int64_t PoolingWork(const Layer& layer, const MaxPoolingWords& words) {
  return WorkProduct(layer.outputSize, std::max(words.window, 1));
}

// Reads step, window and width and checks that the blocks fit the rows: a
// width below 1 never advances, and every input block read lies below
// inputSize, every output block below outputSize.
bool ReadPooling(const Layer& layer, RecordLoad& load, MaxPoolingWords* words) {
  words->step = load.I32(24);
  words->window = load.I32(28);
  words->width = load.I32(32);
  if (words->width < 1) return load.Refuse("width", words->width, "below 1");
  if (words->step < 0) return load.Refuse("step", words->step, "negative");
  if (words->window < 0) return load.Refuse("window", words->window, "negative");
  if (layer.outputSize % words->width != 0) {
    return load.Refuse("outputSize", layer.outputSize, "not a multiple of width %d",
                       words->width);
  }
  const int64_t blocks = layer.outputSize / words->width;
  if (blocks > 0) {
    const int64_t needed =
        ((blocks - 1) * words->step + std::max(words->window, 1)) * int64_t{words->width};
    if (layer.inputSize < needed) {
      return load.Refuse("inputSize", layer.inputSize, "below the %lld values the blocks read",
                         static_cast<long long>(needed));
    }
    if (PoolingWork(layer, *words) > kMaxLayerWorkPerFrame) {
      return load.Refuse("window", words->window, "work per frame above 2^24");
    }
  }
  return true;
}

// Output block b is the value-by-value maximum of the window input blocks
// that start at (b x step + k) x width; keep(kept, next) decides each pair.
template <typename T, typename Keep>
void PoolFrame(const T* in, T* out, int32_t outputSize, const MaxPoolingWords& p, Keep keep) {
  const size_t width = static_cast<size_t>(p.width);
  const size_t advance = static_cast<size_t>(p.step) * width;
  size_t start = 0;
  for (size_t pos = 0; pos < static_cast<size_t>(outputSize); pos += width, start += advance) {
    for (size_t j = 0; j < width; ++j) {
      T kept = in[start + j];
      for (int32_t k = 1; k < p.window; ++k) {
        kept = keep(kept, in[start + static_cast<size_t>(k) * width + j]);
      }
      out[pos + j] = kept;
    }
  }
}

void SavePooling(const MaxPoolingWords& p, uint32_t (&params)[kParamWords]) {
  params[0] = static_cast<uint32_t>(p.step);
  params[1] = static_cast<uint32_t>(p.window);
  params[2] = static_cast<uint32_t>(p.width);
}

}  // namespace

MaxPoolingLayerI32Impl::MaxPoolingLayerI32Impl() : state_(kI32Shape) {}

bool MaxPoolingLayerI32Impl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own,
                     [this](RecordLoad& load) { return ReadPooling(*this, load, &pool_); });
}

void MaxPoolingLayerI32Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  state_.ForEachFrame<int32_t, int32_t>(
      *this, inputs, outputs, frames, [&](const int32_t* in, int32_t* dst) {
        PoolFrame(in, dst, outputSize, pool_,
                  [](int32_t kept, int32_t next) { return std::max(kept, next); });
      });
}

void MaxPoolingLayerI32Impl::Reset() {}

bool MaxPoolingLayerI32Impl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  SavePooling(pool_, params);
  return state_.Save(*this, w, params);
}

uint32_t MaxPoolingLayerI32Impl::GetRecordSize() { return state_.RecordSize(*this); }

MaxPoolingLayerFloatImpl::MaxPoolingLayerFloatImpl() : state_(kFloatShape) {}

bool MaxPoolingLayerFloatImpl::Load(const uint8_t* record, int32_t frames, bool own) {
  return state_.Load(*this, record, frames, own,
                     [this](RecordLoad& load) { return ReadPooling(*this, load, &pool_); });
}

void MaxPoolingLayerFloatImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  // The compared value replaces the kept one unless the kept one is greater:
  // a NaN met later wins, a kept NaN gives way to the next value.
  state_.ForEachFrame<float, float>(*this, inputs, outputs, frames, [&](const float* in, float* dst) {
    PoolFrame(in, dst, outputSize, pool_,
              [](float kept, float next) { return kept > next ? kept : next; });
  });
}

void MaxPoolingLayerFloatImpl::Reset() {}

bool MaxPoolingLayerFloatImpl::Save(LayerRecordWriter& w) {
  uint32_t params[kParamWords] = {};
  SavePooling(pool_, params);
  return state_.Save(*this, w, params);
}

uint32_t MaxPoolingLayerFloatImpl::GetRecordSize() { return state_.RecordSize(*this); }

int64_t MaxPoolingLayerI32Impl::WorkPerFrame() const { return PoolingWork(*this, pool_); }
int64_t MaxPoolingLayerFloatImpl::WorkPerFrame() const { return PoolingWork(*this, pool_); }
