/*
 * Slides a bank of filters along the bands of each input row and leaves the filter sums plus bias
 * in rows the layer owns. Load derives positions, filter count and patch length from the record,
 * checks them together with the data blocks and the memory and work limits, and only then
 * allocates; Forward relies on these derived values without checking them again. Weights and bias
 * point either into the record, which must then outlive the layer, or into one block the layer
 * creates. The int16 and float forms share all this code, with ConvTraits and the FilterProducts
 * overloads supplying what differs.
 */
#include "nn/layers/conv_layers.h"

#include "nn/kernels.h"
#include "nn/layer_record_checks.h"

namespace {

// Left undefined, so an element type without a specialisation fails to compile.
template <typename T>
struct ConvTraits;
template <>
struct ConvTraits<int16_t> {
  static constexpr int32_t kType = 201;
  static constexpr int32_t kInputCode = kElementI16;
  static constexpr const char* kLoad = "ConvLayerI16Impl::Load";
};
template <>
struct ConvTraits<float> {
  static constexpr int32_t kType = 202;
  static constexpr int32_t kInputCode = kElementF32;
  static constexpr const char* kLoad = "ConvLayerFloatImpl::Load";
};

// Filter products of one position: rows of the weights times the patch,
// added to the bias already in out.
void FilterProducts(const int16_t* patch, const int16_t* weights, int32_t* out, int32_t length,
                    int32_t filters) {
  // The kernel takes arrays of row pointers; the addresses of the two pointer parameters serve as
  // arrays of length one.
  MatVecI16(&patch, weights, &out, length, filters, 1);
}
void FilterProducts(const float* patch, const float* weights, float* out, int32_t length,
                    int32_t filters) {
  MatVecF32(&patch, weights, &out, length, filters, 1);
}

// Every position copies one patch and multiplies it by every filter;
// without a filter, Forward visits no position.
int64_t ConvWork(int64_t positions, int32_t patchLength, int32_t filters) {
  // For 10 positions, 40 patch values and 8 filters the factors are 10, 41 and 9. The added ones
  // charge for copying the patch and keep an empty patch from making the whole product zero.
  return filters <= 0 ? 0 : WorkProduct(positions, int64_t{patchLength} + 1, int64_t{filters} + 1);
}

}  // namespace

template <typename T>
int32_t ConvLayerImpl<T>::InputElementCode() const {
  return ConvTraits<T>::kInputCode;
}

template <typename T>
void ConvLayerImpl<T>::Release() {
  rows_.Release();
  patches_.Release();
  DeleteAligned(owned_);
  ownsData_ = false;
  weights_ = nullptr;
  bias_ = nullptr;
  maxFrames = 0;
}

template <typename T>
bool ConvLayerImpl<T>::Load(const uint8_t* record, int32_t frames, bool /*ownOutputs*/) {
  // Dropping the old state first means a refused reload cannot leave earlier weights or rows in
  // use.
  Release();
  constexpr int32_t kType = ConvTraits<T>::kType;
  const char* const function = ConvTraits<T>::kLoad;
  int64_t dataBytes = 0;
  if (!LoadLayerHeader(*this, record, kType, frames, function, dataBytes)) return false;
  stride_ = ReadRecordI32(record, 24);
  patchWidth_ = ReadRecordI32(record, 28);
  bandWidth_ = ReadRecordI32(record, 32);
  if (bandWidth_ <= 0)
    return RefuseLayerField(function, kType, "bandWidth", bandWidth_, "not positive");
  if (stride_ <= 0) return RefuseLayerField(function, kType, "stride", stride_, "not positive");
  // Together with the positive stride this keeps positions_ at 1 or more, so the division that
  // gives the filter count never divides by zero.
  if (patchWidth_ < 0 || patchWidth_ > bandWidth_) {
    return RefuseLayerField(function, kType, "patchWidth", patchWidth_,
                            "negative or above bandWidth");
  }
  // With bandWidth 40, patchWidth 8 and stride 4 there are 32 / 4 + 1 = 9 positions; an outputSize
  // of 100 then gives 11 filters and leaves one output value unused. An outputSize below the
  // position count gives no filters.
  positions_ = (int64_t{bandWidth_} - patchWidth_) / stride_ + 1;
  filters_ = static_cast<int32_t>(outputSize / positions_);
  // An inputSize of 120 over bands of 40 makes 3 bands, so patchWidth 8 gives 24 values. Input
  // values beyond the last whole band are ignored. The product stays in 64 bits until it is known
  // to fit.
  const int64_t patchLength = int64_t{inputSize / bandWidth_} * patchWidth_;
  if (patchLength > INT32_MAX) {
    return RefuseLayerField(function, kType, "patchWidth", patchWidth_,
                            "patch length above 2^31 - 1");
  }
  patchLength_ = static_cast<int32_t>(patchLength);

  static const LayerOffsetWord kOffsetWords[] = {{36, "weightsOffset", true},
                                                 {40, "biasOffset", true}};
  bool created = false;
  if (!ReadLayerOffsetWords(function, kType, record, kOffsetWords, &created)) return false;
  const int32_t weightsOffset = ReadRecordI32(record, 36);
  const int32_t biasOffset = ReadRecordI32(record, 40);
  const int64_t weightBytes = CappedProduct(filters_, patchLength_, sizeof(T));
  const int64_t biasBytes = int64_t{filters_} * 4;
  // A layer that creates its data never reads the offsets, so there is no block to check.
  if (!created &&
      (!CheckBlock(weightsOffset, weightBytes, dataBytes, kType, function, "weightsOffset") ||
       !CheckBlock(biasOffset, biasBytes, dataBytes, kType, function, "biasOffset"))) {
    return false;
  }
  const int64_t createdBytes = created ? weightBytes + biasBytes : 0;
  if (!CheckLayerBytes(LayerRows<Out>::Bytes(frames, outputSize) +
                           LayerRows<T>::Bytes(frames, patchLength_) + createdBytes,
                       kLayerHeaderSize + weightBytes + biasBytes, kType, function)) {
    return false;
  }
  if (ConvWork(positions_, patchLength_, filters_) > kMaxLayerWorkPerFrame) {
    return RefuseLayerField(function, kType, "outputSize", outputSize,
                            "work per frame above 2^24");
  }
  if (created) {
    if (!AllocateOwned(owned_, createdBytes, kType, function)) return false;
    ownsData_ = true;
    weights_ = reinterpret_cast<const T*>(owned_);
    // The bias follows the weights without padding: three int16 weights put it at byte 6, which is
    // no int32 boundary. That is why bias_ stays a byte pointer and is copied rather than
    // dereferenced.
    bias_ = owned_ + weightBytes;
  } else {
    weights_ = reinterpret_cast<const T*>(record + kLayerHeaderSize + weightsOffset);
    bias_ = record + kLayerHeaderSize + biasOffset;
  }
  if (!rows_.Allocate(frames, outputSize) || !patches_.Allocate(frames, patchLength_)) {
    // Also frees the created data block and whichever of the two row sets was obtained.
    Release();
    return RefuseLayerField(function, kType, "allocation",
                            LayerRows<Out>::Bytes(frames, outputSize), "no memory");
  }
  maxFrames = frames;
  // Set whatever the caller asked for, because Forward always hands out rows_.
  ownOutputs = true;
  Reset();
  return true;
}

template <typename T>
void ConvLayerImpl<T>::Forward(void** inputs, void** outputs, int32_t frames) {
  if (!FramesInRange(*this, frames)) return;
  const int32_t bands = inputSize / bandWidth_;
  // Without a filter no position writes anything (and P may reach 2^31).
  const int64_t positions = filters_ > 0 ? positions_ : 0;
  for (int32_t f = 0; f < frames; ++f) {
    const T* x = static_cast<const T*>(inputs[f]);
    T* patch = patches_[f];
    Out* y = rows_[f];
    for (int64_t p = 0; p < positions; ++p) {
      // The last start plus patchWidth_ never passes bandWidth_: in the example of Load, 8 x 4 + 8
      // = 40.
      const int64_t start = p * stride_;
      for (int32_t g = 0; g < bands; ++g) {
        const T* band = x + int64_t{g} * bandWidth_ + start;
        // Bands are packed one behind the other, so with patchWidth 8 the second band begins at
        // patch[8]. The weights of each filter follow this order.
        T* to = patch + int64_t{g} * patchWidth_;
        for (int32_t t = 0; t < patchWidth_; ++t) to[t] = band[t];
      }
      Out* out = y + p * filters_;
      // Must come before the products, which add to what out already holds.
      CopyBias(out, bias_, int64_t{filters_} * 4);
      FilterProducts(patch, weights_, out, patchLength_, filters_);
    }
  }
  // Runs without filters too; the rows then still hold the zeros they were made with.
  for (int32_t f = 0; f < frames; ++f) outputs[f] = rows_[f];
}

template <typename T>
bool ConvLayerImpl<T>::Save(LayerRecordWriter& writer) {
  const int64_t weightBytes = int64_t{filters_} * patchLength_ * static_cast<int64_t>(sizeof(T));
  // The two offset words are rewritten as 0 and weightBytes, so the saved record has the bias
  // straight after the weights, wherever the loaded record kept them.
  const int32_t words[10] = {stride_, patchWidth_, bandWidth_, 0,
                             static_cast<int32_t>(weightBytes)};
  return SaveWeightsAndBias(writer, *this, GetRecordSize(), words, weights_, weightBytes, bias_,
                            int64_t{filters_} * 4);
}

template <typename T>
uint32_t ConvLayerImpl<T>::GetRecordSize() {
  return static_cast<uint32_t>(WeightsAndBiasRecordSize(filters_, patchLength_, sizeof(T)));
}

template <typename T>
int64_t ConvLayerImpl<T>::WorkPerFrame() const {
  return ConvWork(positions_, patchLength_, filters_);
}

// The member bodies live in this source file, so other files can link only against the
// instantiations made here.
template class ConvLayerImpl<int16_t>;
template class ConvLayerImpl<float>;
