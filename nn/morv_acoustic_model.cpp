/*
 * Builds a scoring network from a binary blob and runs it over a stream of int16 rows.
 * MorvAcousticModelCreate copies the header, has ReadChunks fill the blocks and pass a copy of the
 * network chunk to LoadChunk, then lets Finalize check the sizes and allocate the buffers. After
 * that ProcessFrames runs the layers and copies their results into the slots GetScore reads.
 * Pushing, releasing and resetting share the window base and the frame counters, and the history
 * ring holds the rows a periodic reset feeds through the layers again.
 */
#include "nn/morv_acoustic_model.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common/sdk_logger.h"
#include "engine/fixed_point.h"
#include "nn/layer_record_checks.h"

namespace {

// ceil(historyFrames / S) rows of inputVectorSize values stay below this:
// the limits of 65535 alone would still allow 8 GB.
constexpr int64_t kMaxHistoryBytes = kMaxLayerBytes;

// A copy of size bytes whose data starts on the first 4096-byte boundary
// after the block's first 8 bytes, which keep the raw block's address.
uint8_t* NewChunkCopy(const uint8_t* source, uint32_t size) {
  // The slack covers the worst case, data starting 8 + 4095 bytes into the block. With raw at
  // 0x1000, first is 0x1008 and the data lands at 0x2000, 4096 bytes in.
  uint8_t* raw = new (std::nothrow) uint8_t[size_t{size} + kMorvChunkAlignment + 8];
  if (raw == nullptr) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(raw) + 8;
  const uintptr_t aligned = (first + kMorvChunkAlignment - 1) & ~uintptr_t{kMorvChunkAlignment - 1};
  uint8_t* data = raw + (aligned - reinterpret_cast<uintptr_t>(raw));
  // FreeChunkCopy needs this address: delete[] must get the pointer new[] returned, not the
  // aligned one.
  std::memcpy(data - 8, &raw, sizeof raw);
  std::memcpy(data, source, size);
  return data;
}

// Takes null or a pointer from NewChunkCopy; any other address has no block address stored before
// it.
void FreeChunkCopy(const uint8_t* data) {
  if (data == nullptr) return;
  uint8_t* raw = nullptr;
  std::memcpy(&raw, data - 8, sizeof raw);
  delete[] raw;
}

void StoreI32(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }
void StoreF32(uint8_t* p, float v) { std::memcpy(p, &v, sizeof v); }

// T must be a plain type, since memset writes its bytes. A count of 0 still allocates one element,
// so null means only that memory ran out.
template <typename T>
T* NewZeroed(size_t count) {
  T* p = new (std::nothrow) T[count == 0 ? 1 : count];
  if (p != nullptr) std::memset(p, 0, (count == 0 ? 1 : count) * sizeof(T));
  return p;
}

}  // namespace

MorvAcousticModel::MorvAcousticModel() {
  // The blocks a file without them gets.
  StoreF32(parameters_ + 0, 0.02f);
  StoreI32(parameters_ + 4, 5);
  StoreI32(parameters_ + 8, 5);
  StoreI32(parameters_ + 12, 23);
  // Without a parameter chunk there is no history, the negative period turns periodic resets off,
  // and S is 3.
  StoreI32(parameters_ + kMorvHistoryFramesOffset, 0);
  StoreI32(parameters_ + kMorvResetPeriodOffset, -1);
  StoreI32(parameters_ + kMorvSubsamplingFactorOffset, kMorvDefaultSubsamplingFactor);
  StoreI32(parameters_ + 28, 1);
  StoreI32(parameters_ + 32, 0);
  StoreF32(inputBlock_ + kMorvInputScalingOffset, 1.0f / 256.0f);
}

MorvAcousticModel::~MorvAcousticModel() {
  // The layers point into the network chunk, so the stack goes before the copy is freed. The
  // buffers may still be null here when creation failed halfway.
  LayerStack::Destroy(stack_);
  delete[] zeroFrame_;
  delete[] history_;
  for (uint8_t*& slot : outputSlots_) {
    delete[] slot;
    slot = nullptr;
  }
  FreeChunkCopy(networkChunk_);
}

float MorvAcousticModel::inputScalingFactor() const {
  return ReadRecordF32(inputBlock_, kMorvInputScalingOffset);
}

int32_t MorvAcousticModel::historyFrames() const {
  return ReadRecordI32(parameters_, kMorvHistoryFramesOffset);
}

int32_t MorvAcousticModel::resetPeriod() const {
  return ReadRecordI32(parameters_, kMorvResetPeriodOffset);
}

int32_t MorvAcousticModel::subsamplingFactor() const {
  return ReadRecordI32(parameters_, kMorvSubsamplingFactorOffset);
}

int32_t MorvAcousticModel::elementSize() const {
  return stack_ != nullptr && stack_->outputElementCode() == kElementI16 ? 2 : 4;
}

uint64_t MorvAcousticModel::OwnBytes() const {
  uint64_t bytes = sizeof *this;
  if (networkChunk_ != nullptr) bytes += uint64_t{networkChunkLength_} + kMorvChunkAlignment + 8;
  if (outputSlots_[0] != nullptr) {
    bytes += uint64_t{kMorvOutputSlots} * header_.output_count * uint64_t(elementSize());
  }
  if (zeroFrame_ != nullptr) bytes += uint64_t{header_.input_size} * 2u;
  if (history_ != nullptr) bytes += uint64_t(historyLength_) * header_.input_size * 2u;
  return bytes;
}

bool MorvAcousticModel::ReadChunks(const uint8_t* body, uint64_t size) {
  uint64_t position = 0;
  while (position < size) {
    if (size - position < kMorvChunkPrefixSize) return false;
    const uint32_t type = ReadRecordU32(body, position);
    const uint32_t length = ReadRecordU32(body, position + 4);
    position += kMorvChunkPrefixSize;
    // Keeps the copies below inside the body: with 20 bytes left after the prefix, a length of 21
    // fails the file.
    if (length > size - position) return false;
    const uint8_t* payload = body + position;
    position += length;

    if (type == kMorvChunkParameters) {
      if (length != kMorvParameterBlockSize) return false;
      std::memcpy(parameters_, payload, kMorvParameterBlockSize);
      continue;
    }
    if (type == kMorvChunkInput) {
      if (length != kMorvInputBlockSize) return false;
      std::memcpy(inputBlock_, payload, kMorvInputBlockSize);
      continue;
    }
    // Other types and empty chunks are skipped, not refused. If no network chunk loads, Finalize
    // refuses the model for want of a stack.
    if (!AcceptsChunkType(type) || length == 0) continue;
    uint8_t* copy = NewChunkCopy(payload, length);
    if (copy == nullptr) return false;
    const int32_t loaded = LoadChunk(type, copy, length);
    // On 0 the model owns the copy. On a negative result LoadChunk has not stored it, so it must
    // be freed here.
    if (loaded < 0 || loaded == 1) FreeChunkCopy(copy);
    if (loaded < 0) return false;
  }
  return true;
}

bool MorvAcousticModel::AcceptsChunkType(uint32_t type) { return type == kMorvChunkNetwork; }

int32_t MorvAcousticModel::LoadChunk(uint32_t type, const void* data, uint32_t length) {
  if (type != kMorvChunkNetwork) return -1;
  // The layers of an earlier network chunk point into its copy: both go.
  LayerStack::Destroy(stack_);
  stack_ = nullptr;
  FreeChunkCopy(networkChunk_);
  networkChunk_ = nullptr;
  networkChunkLength_ = 0;
  if (data == nullptr || length < kMorvNetworkRecordsOffset) return -1;
  const uint64_t available = uint64_t{length} - kMorvNetworkRecordsOffset;
  if (available > uint64_t(std::numeric_limits<int32_t>::max())) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  stack_ = LayerStack::Create(bytes + kMorvNetworkRecordsOffset,
                              ReadRecordI32(bytes, kMorvNetworkLayerCountOffset),
                              static_cast<int32_t>(available));
  if (stack_ == nullptr) return -1;
  // Stored only once the stack exists, so ownership passes to the model exactly when 0 is
  // returned.
  networkChunk_ = const_cast<uint8_t*>(bytes);
  networkChunkLength_ = length;
  return 0;
}

int32_t MorvAcousticModel::Finalize() {
  if (stack_ == nullptr || stack_->layerCount() < 1) return -1;
  const int32_t s = subsamplingFactor();
  const int32_t history = historyFrames();
  // Later divisions and remainders by S rely on S being at least 1. A negative history length
  // passes and counts as no history.
  if (s < 1 || history > kMorvMaxVectorSize || header_.input_size > kMorvMaxVectorSize ||
      header_.output_count > kMorvMaxVectorSize || header_.output_count == 0) {
    return -1;
  }
  const Layer* last = stack_->layer(stack_->layerCount() - 1);
  // ProcessFrames copies output_count values out of the last layer's row, so a larger count would
  // read past its end.
  if (int64_t{header_.output_count} > int64_t{last->outputSize}) return -1;
  // The ring holds scored rows only, hence the division rounded up: 10 history frames with S = 3
  // need 4 rows.
  const int64_t length = history > 0 ? (int64_t{history} + s - 1) / s : 0;
  if (length * header_.input_size * 2 > kMaxHistoryBytes) return -1;
  if (!WithinWorkBudget(length)) return -1;

  delete[] zeroFrame_;
  delete[] history_;
  history_ = nullptr;
  zeroFrame_ = NewZeroed<int16_t>(header_.input_size);
  if (zeroFrame_ == nullptr) return -1;
  historyLength_ = static_cast<int32_t>(length);
  historyWritePosition_ = 0;
  if (historyLength_ > 0) {
    history_ = NewZeroed<int16_t>(size_t(historyLength_) * header_.input_size);
    if (history_ == nullptr) return -1;
  }
  const size_t slotBytes = size_t{header_.output_count} * size_t(elementSize());
  for (uint8_t*& slot : outputSlots_) {
    delete[] slot;
    slot = NewZeroed<uint8_t>(slotBytes);
    if (slot == nullptr) return -2;
  }
  return 0;
}

bool MorvAcousticModel::WithinWorkBudget(int64_t historyRows) const {
  static constexpr const char* kFn = "MorvAcousticModel::Finalize";
  const int64_t perFrame = stack_->WorkPerFrame();
  // Reset primes with, and a periodic reset replays, one stack run per
  // history row; without history a frame runs the stack once.
  const int64_t work = WorkProduct(historyRows > 0 ? historyRows : 1, perFrame);
  // With 20 history rows the stack may cost at most 2^28 / 20, about 13.4 million operations per
  // frame.
  if (work <= kMorvMaxResetWork) return true;
  if (historyRows > 0) {
    SDK_LOG(kLogError, kLogKpd, kFn,
            "historyFrames %d: %lld history rows x %lld operations per frame = %lld operations "
            "per reset, more than the budget of %lld",
            historyFrames(), static_cast<long long>(historyRows), static_cast<long long>(perFrame),
            static_cast<long long>(work), static_cast<long long>(kMorvMaxResetWork));
  } else {
    SDK_LOG(kLogError, kLogKpd, kFn, "%lld operations per frame, more than the budget of %lld",
            static_cast<long long>(perFrame), static_cast<long long>(kMorvMaxResetWork));
  }
  return false;
}

void MorvAcousticModel::ResetLayers() {
  for (int32_t i = 0; i < stack_->layerCount(); ++i) stack_->layer(i)->Reset();
}

void* MorvAcousticModel::RunStack(const int16_t* row) {
  const int16_t* rows[1] = {row};
  void* outputs[1] = {nullptr};
  LayerStack::Forward(stack_, rows, outputs, 1, inputVectorSize());
  return outputs[0];
}

void MorvAcousticModel::ReplayHistory() {
  const size_t width = header_.input_size;
  // The write position is the oldest row, so rows run oldest to newest, as they first came: with 4
  // rows and position 1 the order is 1, 2, 3, 0. The outputs are dropped and the ring stays
  // unchanged.
  int32_t row = historyWritePosition_;
  for (int32_t k = 0; k < historyLength_; ++k) {
    RunStack(history_ + size_t(row) * width);
    row = row + 1 == historyLength_ ? 0 : row + 1;
  }
}

int32_t MorvAcousticModel::ProcessFrames(int64_t first, const int16_t* const* frames, int32_t n) {
  const int64_t s = subsamplingFactor();
  const int64_t windowEnd = windowBase_ + kMorvOutputSlots * s;
  if (first < windowBase_ || first >= windowEnd || n < 1 || frames == nullptr) return 0;
  if (stack_ == nullptr || outputSlots_[0] == nullptr) return 0;
  // Frames past the window are cut off, not refused: with S = 3, base 0, first 20 and n 10, end is
  // 24 and 4 frames are accepted.
  const int64_t end = first + n < windowEnd ? first + n : windowEnd;
  const size_t slotBytes = size_t{header_.output_count} * size_t(elementSize());
  const int32_t period = resetPeriod();
  int64_t slot = -1;
  for (int64_t f = first; f < end; ++f) {
    // Tested on each frame, scored or not, and before the frame itself runs. With a period of 5
    // and the last reset at 0, it fires at frame 6.
    if (period >= 1 && historyLength_ > 0 && f - lastResetFrame_ > period) {
      lastResetFrame_ = f;
      ResetLayers();
      ReplayHistory();
    }
    if (f % s != 0) continue;
    // The first scored frame picks its slot by run number modulo 8; later ones in the call take
    // the next slots without wrapping. With S = 3, a call for frames 3 to 26 fills slots 1 to 7
    // and stops at frame 24, with the frames before it already processed.
    slot = slot < 0 ? (f / s) % kMorvOutputSlots : slot + 1;
    if (slot >= kMorvOutputSlots) {
      framesPushed_ = f;
      return kMorvSlotOverflow;
    }
    const int16_t* row = frames[f - first];
    const void* out = RunStack(row);
    if (out != nullptr) std::memcpy(outputSlots_[slot], out, slotBytes);
    // The row is stored after its own run, so a replay at a later frame covers earlier rows only.
    if (history_ != nullptr) {
      std::memcpy(history_ + size_t(historyWritePosition_) * header_.input_size, row,
                  size_t{header_.input_size} * sizeof(int16_t));
      if (++historyWritePosition_ == historyLength_) historyWritePosition_ = 0;
    }
  }
  framesPushed_ = end;
  return static_cast<int32_t>(end - first);
}

int32_t MorvAcousticModel::GetScore(int64_t frame, int32_t i) {
  if (frame < 0 || i < 0 || int64_t{i} >= int64_t{header_.output_count} ||
      outputSlots_[0] == nullptr) {
    return 0;
  }
  // With S = 3, frame 7 reads slot 2, the scores of frame 6. Slots repeat every 8 S frames, so the
  // frame must lie in the current window: 24 maps to the same slot as 0.
  const uint8_t* slot = outputSlots_[(frame / subsamplingFactor()) % kMorvOutputSlots];
  if (elementSize() == 2) {
    int16_t v;
    std::memcpy(&v, slot + size_t(i) * 2u, sizeof v);
    return v;
  }
  int32_t v;
  std::memcpy(&v, slot + size_t(i) * 4u, sizeof v);
  return v;
}

void MorvAcousticModel::Reset() {
  // A second Reset with no frame pushed in between does nothing. The counter starts at -1, so the
  // first Reset on a new model does prime the network.
  if (framesPushed_ == 0 || stack_ == nullptr) return;
  ResetLayers();
  historyWritePosition_ = 0;
  // The priming calls below push frame 0 each time, which is accepted only with the window base at
  // 0; a last reset of 0 keeps them from setting off a periodic reset.
  lastResetFrame_ = framesPushed_ = windowBase_ = 0;
  const int64_t s = subsamplingFactor();
  const int16_t* const rows[1] = {zeroFrame_};
  // Each pass is one stack run, since frame 0 is a multiple of any S: 10 history frames with S = 3
  // give k = 0, 3, 6, 9.
  for (int64_t k = 0; k < historyFrames(); k += s) ProcessFrames(0, rows, 1);
  if (history_ != nullptr) {
    std::memset(history_, 0, size_t(historyLength_) * header_.input_size * sizeof(int16_t));
  }
  historyWritePosition_ = 0;
  // Priming moved the frame counter to 1; back at 0, the stream starts afresh and a repeated Reset
  // returns early.
  lastResetFrame_ = framesPushed_ = windowBase_ = 0;
}

void MorvAcousticModel::ReleaseFrames(int32_t n) { windowBase_ += n; }

bool MorvAcousticModel::CanAcceptFrames(int32_t n) {
  // Free room is 8 S less the frames pushed but not released: with S = 3, 20 pushed and base 10,
  // 14 more fit.
  return kMorvOutputSlots * int64_t{subsamplingFactor()} - framesPushed_ + windowBase_ >= n;
}

// A file's factor may be as large as int32 allows: the product saturates.
int32_t MorvAcousticModel::GetHalfWindowFrames() {
  return FxSaturateToInt32(int64_t{4} * subsamplingFactor());
}

MorvAcousticModel* MorvAcousticModelCreate(const void* blob, uint32_t size) {
  if (blob == nullptr || size < kAcousticModelHeaderSize) return nullptr;
  const uint8_t* bytes = static_cast<const uint8_t*>(blob);
  AcousticModelFileHeader header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.magic != kAcousticModelMagic || header.model_type != kAcousticModelTypeMorv) {
    return nullptr;
  }
  try {
    std::unique_ptr<MorvAcousticModel> model(new (std::nothrow) MorvAcousticModel());
    if (model == nullptr) return nullptr;
    model->header_ = header;
    // Set before the chunks are read, so that an input chunk in the file overrides it.
    StoreF32(model->inputBlock_ + 4, header.scale);
    if (!model->ReadChunks(bytes + kAcousticModelHeaderSize, size - kAcousticModelHeaderSize)) {
      return nullptr;
    }
    // On any refusal the unique_ptr destroys the model with whatever it has allocated so far.
    if (model->Finalize() != 0) return nullptr;
    return model.release();
  } catch (...) {
    return nullptr;
  }
}
