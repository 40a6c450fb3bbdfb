// Type 303: compressed input, recurrent and projection weights (int8 dense
// part plus corrections), int32 biases, int16 peepholes; a fixed clip of 30.
#include <cstring>

#include "nn/kernels.h"
#include "nn/layer_record_checks.h"
#include "nn/layers/lstm_common.h"
#include "nn/layers/lstm_layers.h"
#include "nn/weight_formats.h"

using namespace lstm_detail;

namespace {

constexpr int32_t kTypeId = 303;
constexpr const char* kLoad = "LstmLayerI16CImpl::Load";

// The three matrices: header words of the dense part, count, indices, values.
struct MatrixWords {
  // Byte positions in the header. Load reads all three counts before it takes any matrix, because
  // the record size and the created memory depend on them.
  int32_t dense, count, indices, values;
  const char *denseName, *countName, *indexName;
};
// Input, recurrent, projection: the same order as the arrays matrices, rows and cols in Load and
// matrices in Save, which are walked with one index.
constexpr MatrixWords kMatrixWords[3] = {
    {36, 68, 72, 76, "inputWeightsOffset", "inputCorrectionCount", "inputCorrectionIndex"},
    {40, 80, 84, 88, "recurrentWeightsOffset", "recurrentCorrectionCount",
     "recurrentCorrectionIndex"},
    {60, 92, 96, 100, "projectionWeightsOffset", "projectionCorrectionCount",
     "projectionCorrectionIndex"}};

// The correction lists' offsets: read only from a record that holds the
// data, for a list with entries.
constexpr LayerOffsetWord kListOffsetWords[] = {
    {72, "inputIndicesOffset", false},      {76, "inputValuesOffset", false},
    {84, "recurrentIndicesOffset", false},  {88, "recurrentValuesOffset", false},
    {96, "projectionIndicesOffset", false}, {100, "projectionValuesOffset", false}};

// A correction list as written: indices, values, one zero byte when N is odd.
int64_t CorrectionListBytes(int64_t n) { return 2 * n + ((n + 1) & ~int64_t{1}); }

// Load checks this size and GetRecordSize returns it, so the two cannot drift apart. A list of 3
// entries takes 6 bytes of indices and 4 of values with the zero byte, 10 in all; a total of 1210
// rounds up to 1216.
int64_t RecordBytes(const DenseBlockSizes& sizes, const int64_t counts[3]) {
  int64_t total = kLstmLayerHeaderSize + sizes.Sum(kDenseBlocks);
  for (int32_t m = 0; m < 3; ++m) total += CorrectionListBytes(counts[m]);
  return RoundUpTo(total, 16);
}

// Points `matrix` at its dense part and correction list in the record and
// refuses corrections that would read or write outside it.
bool TakeMatrix(const RecordReader& r, const MatrixWords& w, int32_t rows, int32_t cols,
                int64_t count, CompressedMatrix& matrix) {
  const uint8_t* dense = nullptr;
  const uint8_t* indices = nullptr;
  const uint8_t* values = nullptr;
  if (!r.Block(r.I32(w.dense), SizeProduct(rows, cols), w.denseName, dense)) return false;
  // An empty list leaves both pointers null and its offset words unused, whatever position they
  // give.
  if (count > 0) {
    if (!r.Block(r.I32(w.indices), 2 * count, w.countName, indices) ||
        !r.Block(r.I32(w.values), count, w.countName, values)) {
      return false;
    }
    // Checked once here for the whole list, so that the products in Forward can apply the
    // corrections without testing each one. A result below 0 means that no entry was refused.
    const int64_t bad =
        FindBadCorrection(reinterpret_cast<const int16_t*>(indices), count, rows, cols);
    if (bad >= 0) {
      int16_t index;
      // Copied out bytewise, which needs no alignment, so that the refusal can show the index
      // itself and not its place in the list.
      std::memcpy(&index, indices + 2 * bad, sizeof index);
      return r.Refuse(w.indexName, index, "outside the matrix");
    }
  }
  // Filled in after the last check, so a refused matrix keeps its former, empty value.
  matrix.rows = rows;
  matrix.cols = cols;
  matrix.correctionCount = static_cast<int32_t>(count);
  matrix.dense = reinterpret_cast<const int8_t*>(dense);
  matrix.indices = reinterpret_cast<const int16_t*>(indices);
  matrix.values = reinterpret_cast<const int8_t*>(values);
  return true;
}

}  // namespace

LstmLayerI16CImpl::~LstmLayerI16CImpl() { Release(); }

void LstmLayerI16CImpl::Release() {
  rows_.Free();
  // Matrices from a record only point at its bytes and must not be freed. After a Load that stops
  // halfway, some of the three are still empty here. The test has to come before the members are
  // cleared, which would lose the pointers.
  if (ownsData_) {
    FreeCompressedMatrix(input_);
    FreeCompressedMatrix(recurrent_);
    FreeCompressedMatrix(projection_);
  }
  input_ = recurrent_ = projection_ = CompressedMatrix{};
  gateBias_ = projectionBias_ = nullptr;
  peepholes_[0] = peepholes_[1] = peepholes_[2] = nullptr;
  ReleaseShared();
}

bool LstmLayerI16CImpl::Load(const uint8_t* record, int32_t maxFrames, bool ownOutputs) {
  Release();
  RecordReader r;
  if (!OpenRecord(record, kTypeId, maxFrames, kLoad, r)) return false;
  const int32_t storedP = r.I32(28);
  const int32_t storedC = r.I32(32);
  // The compressed matrices keep the stored sizes: both must be real.
  if (storedC < 1) return r.Refuse("cellCount", storedC, "below 1");
  if (storedP < 1) return r.Refuse("projectionSize", storedP, "below 1");
  LstmShape s;
  if (!ReadShape(r, storedP, storedC, false, true, s)) return false;
  const int32_t F = r.I32(16);
  const int32_t inputShift = r.I32(24);
  if (!CheckShift(r, "inputShift", inputShift, -31, 31, "outside -31..31")) return false;
  int64_t counts[3];
  for (int32_t m = 0; m < 3; ++m) {
    counts[m] = r.I32(kMatrixWords[m].count);
    // The counts scale the size sums below, where a negative one would make the record look
    // smaller than it is. They are held as int64, so 3 * n cannot overflow.
    if (counts[m] < 0) return r.Refuse(kMatrixWords[m].countName, counts[m], "negative");
  }

  const DenseBlockSizes sizes(s, 1, 2);
  bool create = false;
  // The list offsets are checked for values below -1 but do not take part in the choice to create
  // data, hence the null pointer.
  if (!ReadDenseOffsetWords(r, create) || !r.OffsetWords(kListOffsetWords, nullptr)) return false;
  const BatchedRowBytes rowBytes(s, maxFrames);
  int64_t createdBytes = 0;
  if (create) {
    createdBytes = sizes.Sum(kProjectionBiasBlock);
    // A created correction takes 3 bytes, two for the index and one for the value; 5 corrections
    // add 15 bytes. The zero byte that evens out a list is part of the record alone.
    for (int64_t n : counts) createdBytes += 3 * n;
  }
  if (!CheckSizes(r, RecordBytes(sizes, counts), rowBytes.Total() + createdBytes)) {
    return false;
  }

  // The size checks keep 4c within int32.
  const int32_t rows[3] = {4 * s.c, 4 * s.c, s.u};
  const int32_t cols[3] = {s.n, s.p, s.c};
  const uint8_t* blocks[kDenseBlocks] = {};
  // The three weight matrices are skipped here and set up in the loop below, so just the biases
  // and peepholes of blocks are used afterwards.
  if (!TakeDenseBlocks(r, sizes, create, true, created_, blocks)) return false;
  // Has to be set before the loop: if the second matrix fails, Release frees the first one only
  // when ownsData_ is already true.
  ownsData_ = create;
  CompressedMatrix* matrices[3] = {&input_, &recurrent_, &projection_};
  for (int32_t m = 0; m < 3; ++m) {
    // Created corrections sit at column 0, which a matrix without columns
    // lacks (the walk would read past the input row).
    if (create && counts[m] > 0 && cols[m] < 1) {
      Release();
      return r.Refuse(kMatrixWords[m].countName, counts[m],
                      "corrections in a matrix without columns");
    }
    const bool ok =
        create
            ? AllocCompressedMatrix(*matrices[m], rows[m], cols[m], static_cast<int32_t>(counts[m]))
            : TakeMatrix(r, kMatrixWords[m], rows[m], cols[m], counts[m], *matrices[m]);
    if (!ok) {
      Release();
      // TakeMatrix has already reported its own refusal; a failed allocation still needs its line.
      return create ? r.Refuse("createdBytes", createdBytes, "no memory") : false;
    }
  }
  if (!rows_.Allocate(rowBytes)) {
    Release();
    return r.Refuse("rowBytes", rowBytes.Total(), "no memory");
  }

  gateBias_ = reinterpret_cast<const int32_t*>(blocks[2]);
  for (int32_t k = 0; k < 3; ++k) peepholes_[k] = reinterpret_cast<const int16_t*>(blocks[3 + k]);
  projectionBias_ = reinterpret_cast<const int32_t*>(blocks[7]);

  SetLoaded(r, s, maxFrames, ownOutputs);
  inputShift_ = inputShift;
  // 30 with 2F fraction bits. F = 11 gives 125829120 and F = 13 gives 2013265920, but F = 14 would
  // give 8053063680, so the shift is done in 64 bits and the result held at INT32_MAX.
  const int64_t bound = int64_t{30} << (2 * F);
  sumBound_ = static_cast<int32_t>(bound > INT32_MAX ? INT32_MAX : bound);
  // Up to F = 10 this is a true 30: 30 x 2^20 = 31457280, which narrows to 30720. From F = 11 on,
  // the int16 range sets the lower limit.
  cellClipFixed_ = CellClipFixed(30.0f, F);
  Reset();
  return true;
}

void LstmLayerI16CImpl::Reset() {
  framesSinceReset_ = 0;
  rows_.Zero();
}

void LstmLayerI16CImpl::Forward(void** inputs, void** outputs, int32_t frames) {
  if (frames < 1 || frames > maxFrames || rows_.g.As<int32_t>() == nullptr) return;
  const LstmShape& s = shape_;
  const int32_t c = s.c, u = s.u, p = s.p, F = inputFractionBits;
  const int64_t stride = s.RowStride();
  int32_t* const G0 = rows_.g.As<int32_t>();
  int16_t* const H0 = rows_.h.As<int16_t>();

  BatchedInputSums(inputs, frames, s, gateBias_, inputShift_, G0,
                   [&](const int16_t* const* x, int32_t* const* g, int32_t count) {
                     CompressedMatVecBatch(input_, x, g, count);
                   });

  for (int32_t f = 0; f < frames; ++f) {
    int32_t* G = G0 + f * stride;
    int16_t* H = H0 + f * stride;
    int16_t* ringRow = rows_.ring.As<int16_t>();
    const int16_t* cPrev = ringRow;
    // The ring row holds c cell values and then y; the matrix has p columns, so it reads the first
    // p values of y.
    CompressedMatVec(recurrent_, ringRow + c, G);
    GateActivations(s, F, cPrev, peepholes_, G, H);
    CellSum(s, cPrev, G, H);
    int32_t* cell = G + kCellBlock * c;
    // Limits the sum that tanh and the narrowing step both read. At F = 11 a sum of 100000000
    // passes here, below 125829120, and is then held at 67108863 when it is narrowed to the stored
    // state.
    ClampI32(cell, cell, -sumBound_, sumBound_, c);
    TanhLutI32ToI16(cell, 2 * F, H + kTanhBlock * c, F, c);
    ClampShiftI32ToI16(cell, H + kCellBlock * c, -cellClipFixed_, cellClipFixed_, F, c);
    OutputGateAndCellOutputs(s, F, peepholes_[2], -sumBound_, sumBound_, G, H);

    int32_t* Y = G + kProjectionBlock * c;
    int16_t* y = H + kProjectionBlock * c;
    CopyOrZero(Y, projectionBias_, u);
    CompressedMatVec(projection_, H + kOutputBlock * c, Y);
    // The first p outputs feed the next frame and get the cell clip; the other u - p are limited
    // by the int16 range alone. ReadShape keeps p at most u, so the second count is not negative,
    // and it is 0 when p equals u.
    ClampShiftI32ToI16(Y, y, -cellClipFixed_, cellClipFixed_, F, p);
    ClampShiftI32ToI16(Y + p, y + p, NarrowLo(F), NarrowHi(F), F, u - p);
    // The ring row keeps the cell state and all of y; the next frame reads
    // the first p values of y.
    std::memcpy(ringRow, H + kCellBlock * c, static_cast<size_t>(c) * sizeof(int16_t));
    // Copies u values, so the ring row needs room for c + u and not just c + p.
    std::memcpy(ringRow + c, y, static_cast<size_t>(u) * sizeof(int16_t));
    if (framesSinceReset_ < INT64_MAX) ++framesSinceReset_;
  }

  rows_.HandOut(outputs, frames, ownOutputs, s);
}

uint32_t LstmLayerI16CImpl::GetRecordSize() {
  const int64_t counts[3] = {input_.correctionCount, recurrent_.correctionCount,
                             projection_.correctionCount};
  return static_cast<uint32_t>(RecordBytes(DenseBlockSizes(shape_, 1, 2), counts));
}

// Writes the header, the eight dense blocks, the three correction lists and zeros up to a multiple
// of 16. The offsets are computed first, in the same order as the writes below; a change to one
// order must be made in the other.
bool LstmLayerI16CImpl::Save(LayerRecordWriter& writer) {
  if (writer.file == nullptr) return false;
  const DenseBlockSizes sizes(shape_, 1, 2);
  const uint32_t recordSize = GetRecordSize();
  HeaderWriter header(*this, recordSize);
  header.I32(24, inputShift_);
  header.I32(28, shape_.p);
  header.I32(32, shape_.c);
  // The end of the dense blocks is where the first correction list starts.
  int64_t offset = SetDenseOffsets(header, sizes);
  const CompressedMatrix* matrices[3] = {&input_, &recurrent_, &projection_};
  for (int32_t m = 0; m < 3; ++m) {
    const int64_t n = matrices[m]->correctionCount;
    header.I32(kMatrixWords[m].count, static_cast<int32_t>(n));
    header.I32(kMatrixWords[m].indices, static_cast<int32_t>(offset));
    // Values follow their indices directly: at offset 1000 with 3 entries, the indices start at
    // 1000, the values at 1006 and the next list at 1010. An empty list gets offsets too, which
    // Load does not follow.
    header.I32(kMatrixWords[m].values, static_cast<int32_t>(offset + 2 * n));
    offset += CorrectionListBytes(n);
  }
  const void* const data[kDenseBlocks] = {input_.dense,      recurrent_.dense, gateBias_,
                                          peepholes_[0],     peepholes_[1],    peepholes_[2],
                                          projection_.dense, projectionBias_};
  if (!header.Write(writer) || !WriteDenseBlocks(writer, sizes, data)) return false;
  for (const CompressedMatrix* m : matrices) {
    const int64_t n = m->correctionCount;
    // The last write is the zero byte that CorrectionListBytes counts for an odd list; without it
    // the later lists would start one byte before their offsets.
    if (!WriteBlock(writer, m->indices, 2 * n) || !WriteBlock(writer, m->values, n) ||
        !WriteBlock(writer, nullptr, (n & 1) != 0 ? 1 : 0)) {
      return false;
    }
  }
  // offset counts from the end of the header and now stands behind the last list, so this is the
  // 0..15 bytes that RecordBytes added by rounding up.
  return WriteBlock(writer, nullptr, int64_t{recordSize} - kLstmLayerHeaderSize - offset);
}

// Each correction counts as one step on top of the base class's figure for the layer.
int64_t LstmLayerI16CImpl::WorkPerFrame() const {
  return WorkSum(LstmLayerBase::WorkPerFrame(),
                 WorkSum(input_.correctionCount, recurrent_.correctionCount),
                 projection_.correctionCount);
}
