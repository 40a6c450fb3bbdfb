/*
 * Multiplies input rows by a weight matrix and adds a bias, for five record types: dense int16 and
 * float, int8 with a correction list, and two int8 block forms that requantise. Load drops the old
 * state, then checks header, offsets, shifts and sizes before it allocates. Weights and bias are
 * either created by the layer or pointed at inside the record, which must then outlive the layer's
 * use of it. Forward computes into rows the layer owns and hands out their addresses, so results
 * last only until the next Forward, Load or Release.
 */
#include "nn/layers/affine_layers.h"

#include <cstring>
#include <new>

#include "engine/fixed_point.h"
#include "nn/layer_record_checks.h"

namespace {

// Type words of the five layers; each Load passes its own to LoadLayerHeader and to the refusals
// it reports.
constexpr int32_t kTypeI16 = 101;
constexpr int32_t kTypeFloat = 102;
constexpr int32_t kTypeI16C = 103;
constexpr int32_t kTypeI8 = 104;
constexpr int32_t kTypeI8Ext = 105;

// Shift ranges of the requantisers and of AccumulateShiftedI16.
constexpr int64_t kRequantizeI16MinShift = -48;
constexpr int64_t kRequantizeI16MaxShift = 15;
constexpr int64_t kRequantizeI32MinShift = -32;
constexpr int64_t kRequantizeI32MaxShift = 31;
// Serves for both signs: the int8 layer accepts -31..31.
constexpr int64_t kAccumulateMaxShift = 31;

// Turns a failed allocation into a refusal that names the bytes asked for. It frees nothing
// itself, so callers run Release when it returns false.
template <typename T>
bool AllocateRows(LayerRows<T>& rows, int32_t frames, int64_t stride, int32_t typeId,
                  const char* function) {
  if (rows.Allocate(frames, stride)) return true;
  return RefuseLayerField(function, typeId, "allocation", LayerRows<T>::Bytes(frames, stride),
                          "no memory");
}

template <typename T>
bool AllocateInputRows(const T**& rows, int32_t frames, int32_t typeId, const char* function) {
  // The nothrow form returns null instead of throwing, so a lack of memory ends as a refused Load.
  // The array belongs to the layer, whose Release deletes it.
  rows = new (std::nothrow) const T*[static_cast<size_t>(frames)];
  if (rows != nullptr) return true;
  return RefuseLayerField(function, typeId, "allocation", frames, "no memory");
}

// The two data offsets of the dense layers; `created` when either is -1.
struct DenseOffsets {
  int32_t weights = 0;
  int32_t bias = 0;
  bool created = false;
};

// The weightsField argument is the name a refusal shows. The int8 block layers keep their block
// offset in the same word and pass "blockOffset" here.
bool ReadDenseOffsets(const uint8_t* record, size_t weightsAt, size_t biasAt, int32_t typeId,
                      const char* function, const char* weightsField, DenseOffsets& offsets) {
  const LayerOffsetWord words[] = {{static_cast<uint32_t>(weightsAt), weightsField, true},
                                   {static_cast<uint32_t>(biasAt), "biasOffset", true}};
  if (!ReadLayerOffsetWords(function, typeId, record, words, &offsets.created)) return false;
  offsets.weights = ReadRecordI32(record, weightsAt);
  offsets.bias = ReadRecordI32(record, biasAt);
  return true;
}

// Both limits are inclusive. The shift comes in as int64_t so that callers can test it before they
// narrow it to int32_t.
bool CheckShift(int64_t shift, int64_t lo, int64_t hi, int32_t typeId, const char* function,
                const char* field, const char* range) {
  if (shift < lo || shift > hi) return RefuseLayerField(function, typeId, field, shift, range);
  return true;
}

// Frames' input rows into the pointer array the batch kernels take, and
// each frame's bias into its row.
template <typename In, typename Out>
void PrepareFrames(void** inputs, int32_t frames, const In** inputRows, const LayerRows<Out>& rows,
                   const uint8_t* bias, int32_t outputSize) {
  for (int32_t f = 0; f < frames; ++f) {
    inputRows[f] = static_cast<const In*>(inputs[f]);
    // A bias value takes 4 bytes in both forms, int32 or float. It has to be in the row before the
    // products run, because no later step of these layers adds it.
    CopyBias(rows[f], bias, int64_t{outputSize} * 4);
  }
}

template <typename Out>
void HandOutRows(void** outputs, int32_t frames, const LayerRows<Out>& rows) {
  // Stores addresses, not values: the caller's array ends up pointing into the layer's own rows.
  for (int32_t f = 0; f < frames; ++f) outputs[f] = rows[f];
}

}  // namespace

// ---- 101 and 102 -------------------------------------------------------------

namespace {

// Holds what differs between the two dense layers. The general template has no body, so any other
// element type fails to compile.
template <typename T>
struct DenseTraits;
template <>
struct DenseTraits<int16_t> {
  static constexpr int32_t kType = kTypeI16;
  static constexpr int32_t kInputCode = kElementI16;
  // Pads the row stride to a multiple of 16 values: 20 outputs get a stride of 32.
  static constexpr int64_t kRowMultiple = 16;
  static constexpr const char* kLoad = "AffineLayerI16Impl::Load";
};
template <>
struct DenseTraits<float> {
  static constexpr int32_t kType = kTypeFloat;
  static constexpr int32_t kInputCode = kElementF32;
  // A multiple of 1 leaves the stride equal to outputSize.
  static constexpr int64_t kRowMultiple = 1;
  static constexpr const char* kLoad = "AffineLayerFloatImpl::Load";
};

// The two overloads let the shared Forward pick its kernel by element type. Int16 products sum
// into int32 rows, float products into float rows.
void DenseProducts(const int16_t* const* inputs, const int16_t* weights, int32_t* const* outputs,
                   int32_t columns, int32_t rows, int32_t frames) {
  MatVecI16(inputs, weights, outputs, columns, rows, frames);
}
void DenseProducts(const float* const* inputs, const float* weights, float* const* outputs,
                   int32_t columns, int32_t rows, int32_t frames) {
  MatVecF32(inputs, weights, outputs, columns, rows, frames);
}

}  // namespace

template <typename T>
int32_t DenseAffineLayer<T>::InputElementCode() const {
  return DenseTraits<T>::kInputCode;
}

template <typename T>
void DenseAffineLayer<T>::Release() {
  this->ReleaseShared();
  // Deleting and then clearing the pointer lets Release run again, as it does on entry to the next
  // Load. The weights_ pointer is only cleared, since it leads into the record or into owned_ and
  // is no allocation of its own.
  delete[] inputRows_;
  inputRows_ = nullptr;
  weights_ = nullptr;
}

template <typename T>
bool DenseAffineLayer<T>::Load(const uint8_t* record, int32_t frames, bool /*ownOutputs*/) {
  // Comes before the checks, so a refused record also drops whatever an earlier Load had set up.
  Release();
  constexpr int32_t kType = DenseTraits<T>::kType;
  const char* const function = DenseTraits<T>::kLoad;
  int64_t dataBytes = 0;
  DenseOffsets offsets;
  // Must run first: the header supplies outputSize, inputSize and dataBytes, on which the sizes
  // and checks below depend.
  if (!LoadLayerHeader(*this, record, kType, frames, function, dataBytes) ||
      !ReadDenseOffsets(record, 24, 28, kType, function, "weightsOffset", offsets)) {
    return false;
  }
  const int32_t rows = this->outputSize;
  const int64_t rowStride = RoundUpTo(rows, DenseTraits<T>::kRowMultiple);
  // Two sizes near 2^31 times 4 bytes would pass the int64_t range, so this goes through
  // CappedProduct rather than a plain multiplication.
  const int64_t weightBytes = CappedProduct(rows, this->inputSize, sizeof(T));
  const int64_t biasBytes = int64_t{rows} * 4;
  // Offsets count from the end of the header, so the blocks are checked against dataBytes. Created
  // data has no place in the record, and the check is skipped.
  if (!offsets.created &&
      (!CheckBlock(offsets.weights, weightBytes, dataBytes, kType, function, "weightsOffset") ||
       !CheckBlock(offsets.bias, biasBytes, dataBytes, kType, function, "biasOffset"))) {
    return false;
  }
  // Weights and bias cost the layer memory only when it creates them; otherwise they stay in the
  // record.
  const int64_t createdBytes = offsets.created ? weightBytes + biasBytes : 0;
  // Tests both what the layer will allocate and the size of the record it would save.
  // GetRecordSize and Save later cast such sums to 32 bits with no check of their own.
  if (!CheckLayerBytes(LayerRows<Out>::Bytes(frames, rowStride) + createdBytes,
                       kLayerHeaderSize + weightBytes + biasBytes, kType, function)) {
    return false;
  }
  if (offsets.created) {
    if (!this->CreateData(createdBytes, function)) return false;
    // One buffer holds both parts, weights first. With 3 outputs and 4 int16 inputs the weights
    // take 24 bytes and the bias starts at byte 24.
    weights_ = reinterpret_cast<const T*>(this->owned_);
    this->bias_ = this->owned_ + weightBytes;
  } else {
    const uint8_t* data = record + kLayerHeaderSize;
    weights_ = reinterpret_cast<const T*>(data + offsets.weights);
    this->bias_ = data + offsets.bias;
  }
  // The rows may have been allocated when the pointer array fails, so Release has to clear up
  // after either one.
  if (!AllocateRows(this->rows_, frames, rowStride, kType, function) ||
      !AllocateInputRows(inputRows_, frames, kType, function)) {
    Release();
    return false;
  }
  return this->Loaded(frames);
}

template <typename T>
void DenseAffineLayer<T>::Forward(void** inputs, void** outputs, int32_t frames) {
  // The rows and the pointer array were sized for the frame count given to Load. If the check
  // fails, outputs keeps its old contents.
  if (!FramesInRange(*this, frames)) return;
  PrepareFrames(inputs, frames, inputRows_, this->rows_, this->bias_, this->outputSize);
  DenseProducts(inputRows_, weights_, this->rows_.Pointers(), this->inputSize, this->outputSize,
                frames);
  HandOutRows(outputs, frames, this->rows_);
}

template <typename T>
bool DenseAffineLayer<T>::Save(LayerRecordWriter& writer) {
  const int64_t weightBytes =
      int64_t{this->outputSize} * this->inputSize * static_cast<int64_t>(sizeof(T));
  // Weights go at data offset 0 and the bias right behind them: 3 outputs by 4 int16 inputs give 0
  // and 24. A layer with created data therefore saves real offsets, not -1.
  const int32_t words[10] = {0, static_cast<int32_t>(weightBytes)};
  return SaveWeightsAndBias(writer, *this, GetRecordSize(), words, weights_, weightBytes,
                            this->bias_, int64_t{this->outputSize} * 4);
}

template <typename T>
uint32_t DenseAffineLayer<T>::GetRecordSize() {
  return static_cast<uint32_t>(
      WeightsAndBiasRecordSize(this->outputSize, this->inputSize, sizeof(T)));
}

// The products and the bias.
template <typename T>
int64_t DenseAffineLayer<T>::WorkPerFrame() const {
  return WorkSum(WorkProduct(this->outputSize, this->inputSize), this->outputSize);
}

// The member definitions live in this .cpp file, so the two forms must be instantiated here for
// other files to link against them.
template class DenseAffineLayer<int16_t>;
template class DenseAffineLayer<float>;

// ---- 103 ---------------------------------------------------------------------

void AffineLayerI16CImpl::Release() {
  delete[] inputRows_;
  inputRows_ = nullptr;
  if (ownsData_) {
    FreeCompressedMatrix(matrix_);
  }
  matrix_ = CompressedMatrix{};
  // Holds copies of the pointers in matrix_, so it is cleared and not freed on its own.
  product_ = CompressedMatrix{};
  ReleaseShared();
}

bool AffineLayerI16CImpl::Load(const uint8_t* record, int32_t frames, bool /*ownOutputs*/) {
  Release();
  static const char* const kFunction = "AffineLayerI16CImpl::Load";
  int64_t dataBytes = 0;
  DenseOffsets offsets;
  int32_t valuesOffset = 0;
  int32_t indicesOffset = 0;
  // The correction list is read only from a record that holds the data and
  // has corrections; its offsets below -1 are refused all the same.
  static const LayerOffsetWord kListWords[] = {{36, "valuesOffset", false},
                                               {40, "indicesOffset", false}};
  if (!LoadLayerHeader(*this, record, kTypeI16C, frames, kFunction, dataBytes) ||
      !ReadDenseOffsets(record, 24, 28, kTypeI16C, kFunction, "weightsOffset", offsets) ||
      !ReadLayerOffsetWords(kFunction, kTypeI16C, record, kListWords, nullptr)) {
    return false;
  }
  // Read unsigned, so that a word with its top bit set is refused as too large and not taken for a
  // negative count.
  const uint32_t storedCount = ReadRecordU32(record, 32);
  if (storedCount > static_cast<uint32_t>(INT32_MAX)) {
    return RefuseLayerField(kFunction, kTypeI16C, "correctionCount", storedCount, "above 2^31 - 1");
  }
  const int32_t corrections = static_cast<int32_t>(storedCount);
  // One byte per weight. Two int32 sizes multiply to less than 2^62, so int64_t holds this without
  // a cap.
  const int64_t denseBytes = int64_t{outputSize} * inputSize;
  const int64_t biasBytes = int64_t{outputSize} * 4;
  const uint8_t* data = record + kLayerHeaderSize;
  if (offsets.created && corrections > 0 && denseBytes == 0) {
    // The created list corrects (0, 0) with zeros; an empty matrix has no such
    // place, and the saved record would not load again.
    return RefuseLayerField(kFunction, kTypeI16C, "correctionCount", corrections,
                            "corrections of an empty matrix");
  }
  if (!offsets.created) {
    if (!CheckBlock(offsets.weights, denseBytes, dataBytes, kTypeI16C, kFunction,
                    "weightsOffset") ||
        !CheckBlock(offsets.bias, biasBytes, dataBytes, kTypeI16C, kFunction, "biasOffset")) {
      return false;
    }
    if (corrections > 0) {
      valuesOffset = ReadRecordI32(record, 36);
      indicesOffset = ReadRecordI32(record, 40);
      // An index takes 2 bytes and a value 1, so 10 corrections need blocks of 20 and 10 bytes.
      if (!CheckBlock(indicesOffset, 2 * int64_t{corrections}, dataBytes, kTypeI16C, kFunction,
                      "indicesOffset") ||
          !CheckBlock(valuesOffset, corrections, dataBytes, kTypeI16C, kFunction, "valuesOffset")) {
        return false;
      }
      WeightFormatFault fault;
      // Reads the indices themselves, so it may run only after the check above has shown that they
      // lie inside the record.
      if (!CheckCorrectionList(data + indicesOffset, corrections, outputSize, inputSize, fault)) {
        return RefuseLayerField(kFunction, kTypeI16C, fault.field, fault.value, fault.why);
      }
    }
  }
  const int64_t rowStride = RoundUpTo(outputSize, 16);
  // The 3 bytes per correction are its 2-byte index and 1-byte value.
  const int64_t createdBytes =
      offsets.created ? denseBytes + biasBytes + 3 * int64_t{corrections} : 0;
  // The second sum is the one GetRecordSize returns, with the same rounding up to 16.
  if (!CheckLayerBytes(
          LayerRows<int32_t>::Bytes(frames, rowStride) + createdBytes,
          RoundUpTo(kLayerHeaderSize + denseBytes + biasBytes + 3 * int64_t{corrections}, 16),
          kTypeI16C, kFunction)) {
    return false;
  }
  if (offsets.created) {
    // Set before the allocations, so that Release takes the freeing branch if one of them fails.
    ownsData_ = true;
    if (!AllocCompressedMatrix(matrix_, outputSize, inputSize, corrections)) {
      Release();
      return RefuseLayerField(kFunction, kTypeI16C, "allocation", createdBytes, "no memory");
    }
    if (!AllocateOwned(owned_, biasBytes, kTypeI16C, kFunction)) {
      Release();
      return false;
    }
    bias_ = owned_;
    // The two copies differ on purpose: matrix_ keeps the count, which Save and GetRecordSize need
    // to write the list out again, while Forward works from product_ and skips it.
    product_ = matrix_;
    product_.correctionCount = 0;  // zero values: nothing to walk
  } else {
    matrix_.rows = outputSize;
    matrix_.cols = inputSize;
    matrix_.correctionCount = corrections;
    matrix_.dense = reinterpret_cast<const int8_t*>(data + offsets.weights);
    // Without corrections the two list offsets were neither read nor checked, so the pointers stay
    // as the cleared matrix_ left them.
    if (corrections > 0) {
      matrix_.indices = reinterpret_cast<const int16_t*>(data + indicesOffset);
      matrix_.values = reinterpret_cast<const int8_t*>(data + valuesOffset);
    }
    bias_ = data + offsets.bias;
    product_ = matrix_;
  }
  if (!AllocateRows(rows_, frames, rowStride, kTypeI16C, kFunction) ||
      !AllocateInputRows(inputRows_, frames, kTypeI16C, kFunction)) {
    Release();
    return false;
  }
  return Loaded(frames);
}

void AffineLayerI16CImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  if (!FramesInRange(*this, frames)) return;
  PrepareFrames(inputs, frames, inputRows_, rows_, bias_, outputSize);
  // A single frame passes its row pointers directly; otherwise the kernel takes the pointer arrays
  // and the frame count.
  if (frames == 1) {
    CompressedMatVec(product_, inputRows_[0], rows_[0]);
  } else {
    CompressedMatVecBatch(product_, inputRows_, rows_.Pointers(), frames);
  }
  HandOutRows(outputs, frames, rows_);
}

bool AffineLayerI16CImpl::Save(LayerRecordWriter& writer) {
  const uint32_t size = GetRecordSize();
  const int64_t denseBytes = int64_t{outputSize} * inputSize;
  const int64_t biasBytes = int64_t{outputSize} * 4;
  const int64_t n = matrix_.correctionCount;
  // The words name the values offset before the indices offset, though the indices are written
  // first. A 2 by 3 matrix with 2 corrections has 6 weight bytes and 8 bias bytes, so the indices
  // start at 14 and the values at 14 + 4 = 18.
  const int32_t words[10] = {0, static_cast<int32_t>(denseBytes), static_cast<int32_t>(n),
                             static_cast<int32_t>(denseBytes + biasBytes + 2 * n),
                             static_cast<int32_t>(denseBytes + biasBytes)};
  // The record size is rounded up to a multiple of 16, so 0 to 15 bytes remain after the data. The
  // last write below covers them and has no source buffer.
  const int64_t written = kLayerHeaderSize + denseBytes + biasBytes + 3 * n;
  return WriteLayerHeader(writer, *this, size, words) &&
         WriteRecordBytes(writer, matrix_.dense, denseBytes) &&
         WriteRecordBytes(writer, bias_, biasBytes) &&
         WriteRecordBytes(writer, matrix_.indices, 2 * n) &&
         WriteRecordBytes(writer, matrix_.values, n) &&
         WriteRecordBytes(writer, nullptr, int64_t{size} - written);
}

uint32_t AffineLayerI16CImpl::GetRecordSize() {
  return static_cast<uint32_t>(RoundUpTo(kLayerHeaderSize + int64_t{outputSize} * inputSize +
                                             int64_t{outputSize} * 4 +
                                             3 * int64_t{matrix_.correctionCount},
                                         16));
}

// The dense products, the corrections walked and the bias.
int64_t AffineLayerI16CImpl::WorkPerFrame() const {
  // Uses the count in product_, so corrections that Forward skips in created data are not charged.
  return WorkSum(WorkProduct(outputSize, inputSize), product_.correctionCount, outputSize);
}

// ---- 104 and 105: int8 blocks -------------------------------------------------

namespace {

// Offsets and weightShift of the int8 layers.
struct BlockWords {
  int32_t block = 0;
  int32_t bias = 0;
  int32_t weightShift = 0;
  bool created = false;
};

// The common steps of the int8 layers' Load and their type words.
bool LoadBlockLayerHeader(Layer& layer, const uint8_t* record, int32_t typeId, int32_t frames,
                          const char* function, int64_t& dataBytes, BlockWords& words) {
  DenseOffsets offsets;
  if (!LoadLayerHeader(layer, record, typeId, frames, function, dataBytes) ||
      !ReadDenseOffsets(record, 24, 28, typeId, function, "blockOffset", offsets)) {
    return false;
  }
  words.block = offsets.weights;
  words.bias = offsets.bias;
  words.created = offsets.created;
  words.weightShift = ReadRecordI32(record, 32);
  return true;
}

// Reads an in-record block with `reader` after checking its header lies in
// the record; refuses with the reader's field otherwise.
template <typename Block, typename Reader>
bool ReadRecordBlock(const uint8_t* record, int64_t dataBytes, const BlockWords& words,
                     int64_t headerBytes, const Layer& layer, const char* function, Block& block,
                     Reader reader) {
  // Only the block's header can be checked here, as the full size depends on what that header
  // says. The reader is given the bytes left from the block on: with 100 data bytes and a block at
  // 16, that is 84.
  if (!CheckBlock(words.block, headerBytes, dataBytes, layer.typeId, function, "blockOffset") ||
      !CheckBlock(words.bias, int64_t{layer.outputSize} * 4, dataBytes, layer.typeId, function,
                  "biasOffset")) {
    return false;
  }
  WeightFormatFault fault;
  // Runs after CheckBlock, without which the remaining length could be negative.
  if (!reader(record + kLayerHeaderSize + words.block, dataBytes - words.block, layer.outputSize,
              layer.inputSize, block, fault)) {
    return RefuseLayerField(function, layer.typeId, fault.field, fault.value, fault.why);
  }
  return true;
}

}  // namespace

void AffineLayerI8Impl::Release() {
  DeleteAligned(requantized_);
  // Freed before product_ is cleared, or the pointer would be lost. The weights in product_ are
  // those of block_ and are not freed here.
  DeleteAligned(product_.accumulators);
  block_ = Int8MatrixBlock{};
  product_ = Int8MatrixBlock{};
  ReleaseShared();
}

bool AffineLayerI8Impl::Load(const uint8_t* record, int32_t frames, bool /*ownOutputs*/) {
  Release();
  static const char* const kFunction = "AffineLayerI8Impl::Load";
  int64_t dataBytes = 0;
  BlockWords words;
  if (!LoadBlockLayerHeader(*this, record, kTypeI8, frames, kFunction, dataBytes, words)) {
    return false;
  }
  weightShift_ = words.weightShift;
  const int64_t biasBytes = int64_t{outputSize} * 4;
  int64_t createdBytes = 0;
  if (words.created) {
    // Rows are padded to a multiple of 8 columns: 13 inputs take 16. Rounding 2147483647 up gives
    // 2147483648, which no longer fits int32_t, hence the 64-bit value and the test.
    const int64_t paddedColumns = RoundUpTo(inputSize, 8);
    if (paddedColumns > INT32_MAX) {
      return RefuseLayerField(kFunction, kTypeI8, "inputSize", inputSize,
                              "padded columns above 2^31 - 1");
    }
    block_.rows = outputSize;
    block_.paddedColumns = static_cast<int32_t>(paddedColumns);
    createdBytes = int64_t{outputSize} * paddedColumns + biasBytes;
  } else if (!ReadRecordBlock(record, dataBytes, words, kI8BlockHeaderBytes, *this, kFunction,
                              block_, ReadI8MatrixBlock)) {
    return false;
  }
  const int64_t blockBytes = int64_t{block_.rows} * block_.paddedColumns;
  // Accumulators carry weightShift + exponent more fraction bits than the
  // input; h of the output's fraction bits go through int16, the rest (s2)
  // into the shifted add.
  const int64_t b = outputFractionBits;
  // Half of the output's fraction bits, rounded up. With b = 15, h is 16 >> 1 = 8 and s2 is 7; a
  // weightShift of 7 and an exponent of 0 then make s1 = 8 - 7 - 0 = 1. The arithmetic shift also
  // covers negative b: -3 gives h = -1 and s2 = -2.
  const int64_t h = FxShiftRightArith64(b + 1, 1);
  const int64_t s1 = h - weightShift_ - int64_t{block_.exponent};
  const int64_t s2 = b - h;
  // The sums are in 64 bits, so extreme words from the record reach these tests without overflow
  // and are narrowed only afterwards.
  if (!CheckShift(s1, kRequantizeI16MinShift, kRequantizeI16MaxShift, kTypeI8, kFunction,
                  "requantizeShift", "outside -48..15") ||
      !CheckShift(s2, -kAccumulateMaxShift, kAccumulateMaxShift, kTypeI8, kFunction,
                  "accumulateShift", "outside -31..31") ||
      !CheckLayerBytes(
          LayerRows<int32_t>::Bytes(frames, outputSize) + 6 * int64_t{outputSize} + createdBytes,
          80 + blockBytes + biasBytes, kTypeI8, kFunction)) {
    return false;
  }
  requantizeShift_ = static_cast<int32_t>(s1);
  accumulateShift_ = static_cast<int32_t>(s2);
  if (words.created) {
    if (!CreateData(createdBytes, kFunction)) return false;
    block_.weights = reinterpret_cast<const int8_t*>(owned_);
    bias_ = owned_ + blockBytes;
  } else {
    bias_ = record + kLayerHeaderSize + words.bias;
  }
  // The kernel's shift is outFrac - exponent - inFrac: fold everything into
  // outFrac so no 32-bit intermediate can overflow.
  product_ = block_;
  // The exponent is already taken off in s1 and would count twice if it stayed. Save writes
  // block_, which keeps the original.
  product_.exponent = 0;
  // Scratch space that the frames share: 4 bytes here and 2 in requantized_ make the 6 bytes per
  // output in the size check.
  product_.accumulators = NewAlignedZeroed<int32_t>(outputSize);
  requantized_ = NewAlignedZeroed<int16_t>(outputSize);
  // One of the two may have been allocated, so Release runs before the refusal.
  if (product_.accumulators == nullptr || requantized_ == nullptr) {
    Release();
    return RefuseLayerField(kFunction, kTypeI8, "allocation", 6 * int64_t{outputSize}, "no memory");
  }
  if (!AllocateRows(rows_, frames, outputSize, kTypeI8, kFunction)) {
    Release();
    return false;
  }
  return Loaded(frames);
}

void AffineLayerI8Impl::Forward(void** inputs, void** outputs, int32_t frames) {
  if (!FramesInRange(*this, frames)) return;
  for (int32_t f = 0; f < frames; ++f) {
    const int16_t* x = static_cast<const int16_t*>(inputs[f]);
    int32_t* y = rows_[f];
    // The bias goes in first because the last step adds onto y. In between, the products become
    // int16 values with h fraction bits, and accumulateShift_ then brings them to the output's
    // format: with 15 output bits, from 8 up by 7.
    CopyBias(y, bias_, int64_t{outputSize} * 4);
    MatVecI8Requantize(product_, x, inputSize, 0, requantized_, requantizeShift_);
    AccumulateShiftedI16(requantized_, accumulateShift_, y, outputSize);
  }
  HandOutRows(outputs, frames, rows_);
}

bool AffineLayerI8Impl::Save(LayerRecordWriter& writer) {
  const int64_t blockBytes = int64_t{block_.rows} * block_.paddedColumns;
  // The bias follows the whole block, so its offset is the block header plus the padded weights.
  // For 4 rows of 16 columns that is the header size plus 64.
  const int32_t words[10] = {0, static_cast<int32_t>(kI8BlockHeaderBytes + blockBytes),
                             weightShift_};
  return WriteLayerHeader(writer, *this, GetRecordSize(), words) &&
         WriteI8MatrixBlock(block_, writer) &&
         WriteRecordBytes(writer, bias_, int64_t{outputSize} * 4);
}

uint32_t AffineLayerI8Impl::GetRecordSize() {
  return static_cast<uint32_t>(80 + int64_t{block_.rows} * block_.paddedColumns +
                               int64_t{outputSize} * 4);
}

void AffineLayerI8ExtImpl::Release() {
  DeleteAligned(discarded_);
  block_ = Int8ExtMatrixBlock{};
  // Owns nothing: its weights belong to block_, and its accumulators point into a row of rows_.
  sums_ = Int8MatrixBlock{};
  ReleaseShared();
}

bool AffineLayerI8ExtImpl::Load(const uint8_t* record, int32_t frames, bool /*ownOutputs*/) {
  Release();
  static const char* const kFunction = "AffineLayerI8ExtImpl::Load";
  int64_t dataBytes = 0;
  BlockWords words;
  if (!LoadBlockLayerHeader(*this, record, kTypeI8Ext, frames, kFunction, dataBytes, words)) {
    return false;
  }
  weightShift_ = words.weightShift;
  const int64_t biasBytes = int64_t{outputSize} * 4;
  // The created block is empty: the layer outputs its zero bias.
  if (!words.created && !ReadRecordBlock(record, dataBytes, words, kI8ExtBlockHeaderBytes, *this,
                                         kFunction, block_, ReadI8ExtMatrixBlock)) {
    return false;
  }
  // The sums carry weightShift + exponent more fraction bits than the input, and one shift settles
  // the difference. With 12 output bits, a weightShift of 7 and an exponent of 2 it is 3.
  const int64_t s = int64_t{outputFractionBits} - weightShift_ - int64_t{block_.exponent};
  if (!CheckShift(s, kRequantizeI32MinShift, kRequantizeI32MaxShift, kTypeI8Ext, kFunction,
                  "requantizeShift", "outside -32..31") ||
      !CheckLayerBytes(
          LayerRows<int32_t>::Bytes(frames, outputSize) + 2 * int64_t{outputSize} +
              (words.created ? biasBytes : 0),
          I8ExtMatrixBlockBytes(block_.rows, block_.paddedColumns, block_.correctionCount) +
              kLayerHeaderSize + biasBytes,
          kTypeI8Ext, kFunction)) {
    return false;
  }
  shift_ = static_cast<int32_t>(s);
  if (words.created) {
    if (!CreateData(biasBytes, kFunction)) return false;
    bias_ = owned_;
  } else {
    bias_ = record + kLayerHeaderSize + words.bias;
  }
  // Describes the same weights in the form MatVecI8Requantize takes. Here that kernel is wanted
  // only for its raw sums, and Forward sets the accumulators pointer for each frame.
  sums_.rows = block_.rows;
  sums_.paddedColumns = block_.paddedColumns;
  sums_.weights = block_.weights;
  // The kernel needs somewhere to put its int16 results, which this layer does not read. One value
  // per block row is enough.
  discarded_ = NewAlignedZeroed<int16_t>(block_.rows);
  if (discarded_ == nullptr) {
    Release();
    return RefuseLayerField(kFunction, kTypeI8Ext, "allocation", 2 * int64_t{block_.rows},
                            "no memory");
  }
  if (!AllocateRows(rows_, frames, outputSize, kTypeI8Ext, kFunction)) {
    Release();
    return false;
  }
  return Loaded(frames);
}

void AffineLayerI8ExtImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  if (!FramesInRange(*this, frames)) return;
  const uint8_t* indices = reinterpret_cast<const uint8_t*>(block_.indices);
  for (int32_t f = 0; f < frames; ++f) {
    const int16_t* x = static_cast<const int16_t*>(inputs[f]);
    int32_t* acc = rows_[f];
    // All outputSize sums start at zero (rows equals outputSize except for
    // the empty block, whose sums then stay zero instead of stale).
    std::memset(acc, 0, static_cast<size_t>(outputSize) * sizeof(int32_t));
    // Lets the kernel sum straight into the output row, where the corrections, requantisation and
    // bias then follow in place.
    sums_.accumulators = acc;
    MatVecI8Requantize(sums_, x, inputSize, 0, discarded_, 0);
    int32_t row = 0;
    for (int32_t e = 0; e < block_.correctionCount; ++e) {
      int16_t index;
      // Copied bytewise, so the indices need no 2-byte alignment in the record.
      std::memcpy(&index, indices + 2 * int64_t{e}, sizeof index);
      int32_t col = index;
      // An index of 0 or more is a column in the current row, starting with row 0. A negative one
      // moves to row -index and corrects its column 0. The list 3, -2, 5 therefore corrects (0,
      // 3), (2, 0) and (2, 5).
      if (index < 0) {
        row = -int32_t{index};
        col = 0;
      }
      // A value counts 128 times in the sum: x = 100 with a value of 2 adds 25600. The wrapping
      // add avoids signed overflow, which would be undefined.
      acc[row] = FxAddWrap32(acc[row], int32_t{x[col]} * block_.values[e] * 128);
    }
    // Has to follow the corrections, which are in the scale of the raw products, and precede the
    // bias, which is already in the output's format.
    RequantizeI32(acc, block_.multiplier, shift_, acc, outputSize);
    AddI32(acc, reinterpret_cast<const int32_t*>(bias_), acc, outputSize);
  }
  HandOutRows(outputs, frames, rows_);
}

bool AffineLayerI8ExtImpl::Save(LayerRecordWriter& writer) {
  // The block size here includes the corrections, so the bias offset lies behind them.
  const int32_t words[10] = {0,
                             static_cast<int32_t>(I8ExtMatrixBlockBytes(
                                 block_.rows, block_.paddedColumns, block_.correctionCount)),
                             weightShift_};
  return WriteLayerHeader(writer, *this, GetRecordSize(), words) &&
         WriteI8ExtMatrixBlock(block_, writer) &&
         WriteRecordBytes(writer, bias_, int64_t{outputSize} * 4);
}

uint32_t AffineLayerI8ExtImpl::GetRecordSize() {
  return static_cast<uint32_t>(
      kLayerHeaderSize +
      I8ExtMatrixBlockBytes(block_.rows, block_.paddedColumns, block_.correctionCount) +
      int64_t{outputSize} * 4);
}

// The block's products; bias, requantisation and the shifted add.
int64_t AffineLayerI8Impl::WorkPerFrame() const {
  // Counts inputSize, not the padded columns, and 3 more units per output for the steps around the
  // product.
  return WorkSum(WorkProduct(product_.rows, inputSize), WorkProduct(outputSize, 3));
}

// The rows' products, the corrections; clearing, requantisation and bias.
int64_t AffineLayerI8ExtImpl::WorkPerFrame() const {
  // Uses block_.rows, so the empty created block is charged no products, just the 3 units per
  // output.
  return WorkSum(WorkProduct(block_.rows, inputSize), block_.correctionCount,
                 WorkProduct(outputSize, 3));
}
