/*
 * Holds the steps LSTM layers share: opening a record, checking its shape and sizes, taking or
 * creating the weight blocks, the fixed-point gate arithmetic and writing the record back. On
 * load, OpenRecord must succeed before ReadShape and TakeDenseBlocks read through the reader.
 * Within a frame, GateActivations, CellSum and OutputGateAndCellOutputs work in that order on G,
 * which holds 32-bit sums, and H, which holds 16-bit results. On save, SetDenseOffsets and
 * WriteDenseBlocks go through the blocks in the same order, so offsets and data agree.
 */
#include "nn/layers/lstm_common.h"

#include <cmath>
#include <cstring>
#include <new>

#include "nn/kernels.h"
#include "nn/layer_record_checks.h"

namespace lstm_detail {

bool AlignedBlock::Allocate(int64_t bytes) {
  Free();
  if (bytes < 0) return false;
  // An empty request still takes 64 bytes, so a null data_ after Allocate means failure only;
  // bytes_ keeps the 0 that was asked for.
  const size_t size = static_cast<size_t>(bytes > 0 ? bytes : 64);
  data_ = ::operator new (size, std::align_val_t{64}, std::nothrow);
  if (data_ == nullptr) return false;
  bytes_ = bytes;
  std::memset(data_, 0, size);
  return true;
}

void AlignedBlock::Free() {
  // The block came from the aligned operator new, so it must go back through the delete with the
  // same alignment.
  if (data_ != nullptr) ::operator delete (data_, std::align_val_t{64});
  data_ = nullptr;
  bytes_ = 0;
}

void AlignedBlock::Zero() {
  if (data_ != nullptr && bytes_ > 0) std::memset(data_, 0, static_cast<size_t>(bytes_));
}

// memcpy lets the value sit at any address; a cast pointer would need an aligned record.
int16_t RecordReader::I16(int32_t at) const {
  int16_t v;
  std::memcpy(&v, record + at, sizeof v);
  return v;
}

float RecordReader::F32(int32_t at) const { return ReadRecordF32(record, static_cast<size_t>(at)); }

bool RecordReader::Refuse(const char* field, int64_t value, const char* why) const {
  return RefuseLayerField(function, typeId, field, value, why);
}

// offset counts from the end of the header, so offset 64 is byte 192 of the record. out points
// into the record itself, which must outlive its use, and is left untouched on refusal.
bool RecordReader::Block(int32_t offset, int64_t length, const char* field,
                         const uint8_t*& out) const {
  if (!BlockWithinRecord(offset, length, dataBytes))
    return Refuse(field, offset, "block outside the record");
  out = record + kLstmLayerHeaderSize + offset;
  return true;
}

bool OpenRecord(const uint8_t* record, int32_t typeId, int32_t maxFrames, const char* function,
                RecordReader& reader) {
  // Set before any check, because Refuse logs both.
  reader.function = function;
  reader.typeId = typeId;
  if (record == nullptr) return reader.Refuse("record", 0, "no record");
  const int32_t stored = ReadRecordI32(record, 0);
  if (stored != typeId) return reader.Refuse("typeId", stored, "not this class");
  reader.record = record;
  reader.dataBytes = LayerRecordDataBytes(record, kLstmLayerHeaderSize);
  if (reader.dataBytes < 0)
    return reader.Refuse("recordSize", ReadRecordU32(record, 4),
                         "shorter than the 128-byte header");
  if (maxFrames < 1) return reader.Refuse("maxFrames", maxFrames, "below 1");
  return true;
}

// Without substitute, zero cells or a zero projection is accepted; c and p are stored only after
// every check has passed.
bool ReadShape(const RecordReader& reader, int32_t storedP, int32_t storedC, bool substitute,
               bool fixedPoint, LstmShape& shape) {
  shape.u = reader.I32(8);
  shape.n = reader.I32(12);
  const int32_t F = reader.I32(16);
  if (shape.u < 0) return reader.Refuse("outputSize", shape.u, "negative");
  if (shape.n < 0) return reader.Refuse("inputSize", shape.n, "negative");
  // 2F feeds the lookups and 2^(F+15) must fit 32 bits.
  if (fixedPoint && (F < 0 || F > 15))
    return reader.Refuse("inputFractionBits", F, "outside 0..15");
  // One missing value replaces both: u = 32 with storedP = 0 and storedC = 64 gives p = 32 and c =
  // 32, not 64.
  if (substitute && (storedP < 1 || storedC < 1)) {
    storedP = shape.u;
    storedC = shape.u;
  }
  if (storedC < 0) return reader.Refuse("cellCount", storedC, "negative");
  if (storedP < 0) return reader.Refuse("projectionSize", storedP, "negative");
  // The ring row and the output row hold c + u and u values.
  if (storedP > shape.u) return reader.Refuse("projectionSize", storedP, "above outputSize");
  shape.c = storedC;
  shape.p = storedP;
  return true;
}

// Turns the clip into the cell sum's scale of 2 x fractionBits, limited to the narrowing bound.
// With fractionBits 12, a clip of 0.5 becomes 0.5 x 2^24 = 8388608.
int32_t CellClipFixed(float clip, int32_t fractionBits) {
  const int32_t bound = NarrowHi(fractionBits);
  const float product = clip * static_cast<float>(int64_t{1} << (2 * fractionBits));
  // The negated comparisons also catch NaN, and they keep the cast below within int32: a clip of
  // 3.0 at fractionBits 15 gives 3 x 2^30, above 2^31, so the bound is used.
  if (!(product < 2147483648.0f) || !(product > -2147483648.0f)) return bound;
  const int32_t truncated = static_cast<int32_t>(product);
  return truncated < bound ? truncated : bound;
}

// The inverse of CellClipFixed: 8388608 at fractionBits 12 gives 0.5 again. A result not above
// threshold is replaced by the next float towards 1, so for a threshold below 1 the saved clip
// stays above it.
float SavedCellClip(int32_t cellClipFixed, int32_t fractionBits, float threshold) {
  const float clip =
      static_cast<float>(cellClipFixed) / static_cast<float>(int64_t{1} << (2 * fractionBits));
  return clip > threshold ? clip : std::nextafter(threshold, 1.0f);
}

int64_t SizeProduct(int64_t a, int64_t b) {
  constexpr int64_t kCap = int64_t{1} << 40;
  if (a <= 0 || b <= 0) return 0;
  // Dividing first avoids an overflowing multiplication: for b = 2^31 the quotient is 512, so a
  // larger a returns the cap. The cap of 2^40 is far above both limits in CheckSizes, so a capped
  // size is still refused there.
  if (a > kCap / b) return kCap;
  return a * b;
}

bool CheckSizes(const RecordReader& reader, int64_t recordBytes, int64_t ownBytes) {
  if (recordBytes > INT32_MAX) return reader.Refuse("recordBytes", recordBytes, "above 2^31 - 1");
  if (ownBytes > kMaxLayerBytes)
    return reader.Refuse("layerBytes", ownBytes, "above the 16 MiB layer limit");
  return true;
}

bool CheckShift(const RecordReader& reader, const char* field, int64_t s, int64_t lo, int64_t hi,
                const char* range) {
  return (s >= lo && s <= hi) || reader.Refuse(field, s, range);
}

// The input and forget gates look at the previous cell through their peepholes. Those products
// have to be added before the lookups read G, and they must carry 2 x fractionBits fraction bits
// like the sums they join. The double-length sigmoid call relies on kGateF directly following
// kGateI.
void GateActivations(const LstmShape& shape, int32_t fractionBits, const int16_t* cPrev,
                     const int16_t* const peepholes[3], int32_t* G, int16_t* H) {
  const int32_t c = shape.c;
  MulAccI16(cPrev, peepholes[0], G + kGateI * c, c);
  MulAccI16(cPrev, peepholes[1], G + kGateF * c, c);
  // i and f lie side by side.
  SigmoidLutI32ToI16(G + kGateI * c, 2 * fractionBits, H + kGateI * c, fractionBits, 2 * c);
  TanhLutI32ToI16(G + kGateA * c, 2 * fractionBits, H + kGateA * c, fractionBits, c);
}

// New cell = i x a + f x previous cell, still at the double scale. MulI16 starts the sum and
// MulAccI16 adds to it, so the two can't be swapped.
void CellSum(const LstmShape& shape, const int16_t* cPrev, int32_t* G, const int16_t* H) {
  const int32_t c = shape.c;
  MulI16(H + kGateI * c, H + kGateA * c, G + kCellBlock * c, c);
  MulAccI16(cPrev, H + kGateF * c, G + kCellBlock * c, c);
}

// Unlike the other two gates, the output gate's peephole takes the cell block of H. That block and
// the tanh block must be filled before this call, as no step here writes them. The last product is
// narrowed back: at fractionBits 12, tanh 2048 (0.5) x gate 2048 (0.5) = 4194304, and the shift by
// 12 leaves 1024 (0.25).
void OutputGateAndCellOutputs(const LstmShape& shape, int32_t fractionBits,
                              const int16_t* outputPeephole, int32_t lo, int32_t hi, int32_t* G,
                              int16_t* H) {
  const int32_t c = shape.c;
  MulAccI16(H + kCellBlock * c, outputPeephole, G + kGateO * c, c);
  SigmoidLutI32ToI16(G + kGateO * c, 2 * fractionBits, H + kGateO * c, fractionBits, c);
  MulI16(H + kTanhBlock * c, H + kGateO * c, G + kOutputBlock * c, c);
  ClampShiftI32ToI16(G + kOutputBlock * c, H + kOutputBlock * c, lo, hi, fractionBits, c);
}

void CopyOrZero(int32_t* dst, const int32_t* src, int32_t count) {
  if (count <= 0) return;
  const size_t bytes = static_cast<size_t>(count) * sizeof(int32_t);
  if (src == nullptr) {
    std::memset(dst, 0, bytes);
  } else {
    std::memcpy(dst, src, bytes);
  }
}

// Works in place. A shift of 2 turns 20 into 5, a shift of -3 turns 5 into 40, and 0 leaves the
// sums alone.
void ShiftInputSums(int32_t* sums, int32_t shift, int32_t n) {
  if (shift > 0) ShiftRightI32(sums, sums, shift, n);
  if (shift < 0) SaturatingShiftLeftI32(sums, sums, -shift, n);
}

// Capped: a caller's frame count near 2^31 times rows of 2^34 values would
// pass 2^63.
BatchedRowBytes::BatchedRowBytes(const LstmShape& s, int32_t maxFrames)
    : g(CappedProduct(maxFrames, s.RowStride(), 4)),
      h(CappedProduct(maxFrames, s.RowStride(), 2)),
      ring(s.RingStride() * 2) {}

// Stops at the first failure and keeps the blocks already made; Free releases them.
bool BatchedRows::Allocate(const BatchedRowBytes& bytes) {
  return g.Allocate(bytes.g) && h.Allocate(bytes.h) && ring.Allocate(bytes.ring);
}

void BatchedRows::Free() {
  g.Free();
  h.Free();
  ring.Free();
}

// g is not cleared here, only the 16-bit rows and the ring.
void BatchedRows::Zero() {
  h.Zero();
  ring.Zero();
}

void BatchedRows::HandOut(void** outputs, int32_t frames, bool ownOutputs,
                          const LstmShape& s) const {
  const int64_t stride = s.RowStride();
  int16_t* const H0 = h.As<int16_t>();
  for (int32_t f = 0; f < frames; ++f) {
    // The output values start after kProjectionBlock blocks of c values within the frame's row, so
    // own outputs point into h and become invalid when it is freed.
    HandOutRow(outputs, f, ownOutputs, H0 + f * stride + kProjectionBlock * s.c,
               int64_t{s.u} * sizeof(int16_t));
  }
}

// Own outputs replace the caller's pointer without a copy; otherwise outputs[f] must already point
// to at least rowBytes writable bytes.
void HandOutRow(void** outputs, int32_t f, bool ownOutputs, void* row, int64_t rowBytes) {
  if (ownOutputs) {
    outputs[f] = row;
  } else if (rowBytes > 0) {
    std::memcpy(outputs[f], row, static_cast<size_t>(rowBytes));
  }
}

HeaderWriter::HeaderWriter(const Layer& layer, uint32_t recordSize) {
  I32(0, layer.typeId);
  std::memcpy(bytes_ + 4, &recordSize, sizeof recordSize);
  I32(8, layer.outputSize);
  I32(12, layer.inputSize);
  I32(16, layer.inputFractionBits);
  I32(20, layer.outputFractionBits);
}

void HeaderWriter::I32(int32_t at, int32_t value) { std::memcpy(bytes_ + at, &value, 4); }
void HeaderWriter::I16(int32_t at, int16_t value) { std::memcpy(bytes_ + at, &value, 2); }
void HeaderWriter::F32(int32_t at, float value) { std::memcpy(bytes_ + at, &value, 4); }

bool HeaderWriter::Write(LayerRecordWriter& writer) const {
  return writer.Write(bytes_, sizeof bytes_);
}

// The order here is the block index used throughout: DenseBlockSizes::bytes, IsWeightBlock (0, 1
// and 6) and kProjectionBiasBlock depend on it, so reordering an entry means changing them too.
const LayerOffsetWord kDenseOffsetWords[kDenseBlocks] = {
    {36, "inputWeightsOffset", true},      {40, "recurrentWeightsOffset", true},
    {44, "gateBiasOffset", true},          {48, "inputPeepholeOffset", true},
    {52, "forgetPeepholeOffset", true},    {56, "outputPeepholeOffset", true},
    {60, "projectionWeightsOffset", true}, {64, "projectionBiasOffset", false}};

// The first two blocks and the gate bias cover four gates, hence 4c rows and 16 bytes per cell.
// With n = 40, c = 64, p = u = 32, 1-byte weights and 2-byte peepholes the sizes are 10240, 8192,
// 1024, three times 128, 2048 and 128.
DenseBlockSizes::DenseBlockSizes(const LstmShape& s, int64_t weightBytes, int64_t peepholeBytes) {
  bytes[0] = weightBytes * SizeProduct(4 * int64_t{s.c}, s.n);
  bytes[1] = weightBytes * SizeProduct(4 * int64_t{s.c}, s.p);
  bytes[2] = 16 * int64_t{s.c};
  bytes[3] = bytes[4] = bytes[5] = peepholeBytes * s.c;
  bytes[6] = weightBytes * SizeProduct(s.u, s.c);
  bytes[7] = 4 * int64_t{s.u};
}

int64_t DenseBlockSizes::Sum(int32_t count) const {
  int64_t total = 0;
  for (int32_t i = 0; i < count; ++i) total += bytes[i];
  return total;
}

bool ReadDenseOffsetWords(const RecordReader& reader, bool& create) {
  return reader.OffsetWords(kDenseOffsetWords, &create);
}

namespace {
bool IsWeightBlock(int32_t b) { return b == 0 || b == 1 || b == 6; }
}  // namespace

// Fills blocks with pointers either into one zeroed allocation or into the record. With
// skipWeights the three weight entries are not written, so the caller must not read them from
// here.
bool TakeDenseBlocks(const RecordReader& reader, const DenseBlockSizes& sizes, bool create,
                     bool skipWeights, AlignedBlock& created, const uint8_t* blocks[]) {
  if (create) {
    int64_t total = 0;
    for (int32_t b = 0; b < kProjectionBiasBlock; ++b) {
      if (!(skipWeights && IsWeightBlock(b))) total += sizes.bytes[b];
    }
    if (!created.Allocate(total)) return reader.Refuse("createdBytes", total, "no memory");
    uint8_t* at = created.As<uint8_t>();
    for (int32_t b = 0; b < kProjectionBiasBlock; ++b) {
      if (skipWeights && IsWeightBlock(b)) continue;
      blocks[b] = at;
      at += sizes.bytes[b];
    }
  } else {
    for (int32_t b = 0; b < kProjectionBiasBlock; ++b) {
      if (skipWeights && IsWeightBlock(b)) continue;
      const LayerOffsetWord& word = kDenseOffsetWords[b];
      if (!reader.Block(reader.I32(word.position), sizes.bytes[b], word.field, blocks[b])) {
        return false;
      }
    }
  }
  // The projection bias is optional in both modes: it comes from the record even when the other
  // blocks were created, and an absent one leaves a null pointer.
  const LayerOffsetWord& biasWord = kDenseOffsetWords[kProjectionBiasBlock];
  const int32_t biasOffset = reader.I32(biasWord.position);
  blocks[kProjectionBiasBlock] = nullptr;
  return biasOffset == kBlockNotInRecord ||
         reader.Block(biasOffset, sizes.bytes[kProjectionBiasBlock],
                      biasWord.field, blocks[kProjectionBiasBlock]);
}

// Returns the total data bytes. For block sizes 10240, 8192 and 1024 the first offsets are 0,
// 10240 and 18432. Offsets are cast to int32, so the record size has to pass CheckSizes first.
int64_t SetDenseOffsets(HeaderWriter& header, const DenseBlockSizes& sizes) {
  int64_t offset = 0;
  for (int32_t b = 0; b < kDenseBlocks; ++b) {
    header.I32(kDenseOffsetWords[b].position, static_cast<int32_t>(offset));
    offset += sizes.bytes[b];
  }
  return offset;
}

// A null entry is written as zeros of its full size, which keeps the offsets of later blocks
// right; an absent projection bias is therefore saved as a real block of zeros.
bool WriteDenseBlocks(LayerRecordWriter& writer, const DenseBlockSizes& sizes,
                      const void* const data[kDenseBlocks]) {
  for (int32_t b = 0; b < kDenseBlocks; ++b) {
    if (!WriteBlock(writer, data[b], sizes.bytes[b])) return false;
  }
  return true;
}

bool WriteBlock(LayerRecordWriter& writer, const void* data, int64_t bytes) {
  // Tested before the size, so even an empty block reports a writer without a file.
  if (writer.file == nullptr) return false;
  if (bytes <= 0) return true;
  if (data == nullptr) return writer.WriteZeros(static_cast<size_t>(bytes));
  return writer.Write(data, static_cast<size_t>(bytes));
}

}  // namespace lstm_detail

void LstmLayerBase::SetLoaded(const lstm_detail::RecordReader& reader,
                              const lstm_detail::LstmShape& shape, int32_t maxFrames,
                              bool ownOutputs) {
  shape_ = shape;
  // The parameters hide the members of the same name, so this-> is needed here and for ownOutputs.
  this->maxFrames = maxFrames;
  typeId = reader.typeId;
  this->ownOutputs = ownOutputs;
  outputSize = shape.u;
  inputSize = shape.n;
  inputFractionBits = reader.I32(16);
  outputFractionBits = reader.I32(20);
}

// With c = 64, n = 40 and p = u = 32, the matrix products come to 256 x 72 + 32 x 64 = 20480; the
// element steps, lookups and output row are added to that.
int64_t LstmLayerBase::WorkPerFrame() const {
  const lstm_detail::LstmShape& s = shape_;
  const int64_t products =
      WorkSum(WorkProduct(4 * int64_t{s.c}, WorkSum(s.n, s.p)), WorkProduct(s.u, s.c));
  // Per cell about 20 element steps and 5 lookups (a, i, f, o, the cell's tanh).
  return WorkSum(products, WorkProduct(s.c, 20 + 5 * kActivationWork), WorkProduct(s.u, 4));
}
