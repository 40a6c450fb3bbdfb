// The time-delay acoustic model read from a Morv file: the 116-byte acoustic
// model header, then typed chunks (parameter block, input block, network).
// The network runs on every S-th frame only; its outputs go to eight slots,
// one per run, so that any frame of the current window of 8 S frames can be
// read. Layers can be reset periodically, replaying a short history of
// input rows; Reset primes the network's delays with zero frames.
//
// Everything is allocated at creation (non-throwing); no frame allocates.
// The model never throws. Its refusals surface through the scoring provider
// that wraps it; only a network too slow for its reset logs a line of its own
// (ERR, KPD), since that figure is nowhere else to be seen.
#pragma once

#include <cstdint>

#include "engine/dnn_acoustic_model.h"
#include "nn/layer.h"

constexpr uint32_t kMorvChunkParameters = 0x40000u;
constexpr uint32_t kMorvChunkInput = 0x40001u;
constexpr uint32_t kMorvChunkNetwork = 0x30000u;
constexpr uint32_t kMorvChunkPrefixSize = 8;
constexpr uint32_t kMorvParameterBlockSize = 256;
constexpr uint32_t kMorvInputBlockSize = 56;
// The network chunk: 44 bytes not read, the layer count, then the records.
constexpr uint32_t kMorvNetworkLayerCountOffset = 44;
constexpr uint32_t kMorvNetworkRecordsOffset = 48;
// Chunk copies start on this boundary, for the weights' alignment.
constexpr uint32_t kMorvChunkAlignment = 4096;

// Parameter block fields.
constexpr uint32_t kMorvHistoryFramesOffset = 16;
constexpr uint32_t kMorvResetPeriodOffset = 20;
constexpr uint32_t kMorvSubsamplingFactorOffset = 24;
// Input block field.
constexpr uint32_t kMorvInputScalingOffset = 0;

constexpr int32_t kMorvOutputSlots = 8;
// ProcessFrames: one call's scored frames would run past the last slot.
constexpr int32_t kMorvSlotOverflow = -5;
constexpr int32_t kMorvDefaultSubsamplingFactor = 3;
// The scoring descriptor holds sizes in 16 bits; larger history lengths
// would only let a file make a reset replay millions of frames.
constexpr int64_t kMorvMaxVectorSize = 65535;
// Operations (Layer::WorkPerFrame) one Reset or periodic reset may cost: the
// history rows times the stack's work per frame, or one frame without
// history. At most about a fifth of a second on the scalar kernels
// (bench_morv's BM_ResetAtTheBudget), a hundred times what the networks of
// the tests and benchmarks need, so a small file cannot stall a channel.
constexpr int64_t kMorvMaxResetWork = int64_t{1} << 28;

// The scorer interface the engine reaches the network through.
class AcousticModel {
 public:
  virtual ~AcousticModel() = default;
  // Pushes n frames starting at frame index first (frames[k] is the int16
  // row of frame first + k). The count accepted, 0 when first lies outside
  // the window, -5 when one call would run past the last output slot.
  virtual int32_t ProcessFrames(int64_t first, const int16_t* const* frames, int32_t n) = 0;
  // Output i of frame `frame` (the last scored frame at or before it).
  virtual int32_t GetScore(int64_t frame, int32_t i) = 0;
  virtual void Reset() = 0;
  // Slides the window by n frames.
  virtual void ReleaseFrames(int32_t n) = 0;
  virtual bool CanAcceptFrames(int32_t n) = 0;
  virtual int32_t GetHalfWindowFrames() = 0;
  virtual float GetScoreScale() { return 1.0f; }
  virtual bool AcceptsChunkType(uint32_t type) = 0;
  // 0: the data must stay alive; 1: it may be freed; negative: failure.
  virtual int32_t LoadChunk(uint32_t type, const void* data, uint32_t length) = 0;
  virtual int32_t Finalize() { return 0; }
};

class MorvAcousticModel : public AcousticModel {
 public:
  ~MorvAcousticModel() override;

  int32_t ProcessFrames(int64_t first, const int16_t* const* frames, int32_t n) override;
  // 0 for an index outside the outputs or a negative frame.
  int32_t GetScore(int64_t frame, int32_t i) override;
  void Reset() override;
  void ReleaseFrames(int32_t n) override;
  bool CanAcceptFrames(int32_t n) override;
  int32_t GetHalfWindowFrames() override;
  bool AcceptsChunkType(uint32_t type) override;
  // Takes a network chunk copied by creation (its raw block address in the
  // 8 bytes before data); a second one replaces the first with its stack.
  int32_t LoadChunk(uint32_t type, const void* data, uint32_t length) override;
  // Refuses a model without layers, S below 1, sizes over 65535, an output
  // count of 0 or beyond the last layer's, a reset beyond kMorvMaxResetWork;
  // then allocates every buffer.
  int32_t Finalize() override;

  // The file header's input size (int16 values per frame) and score count.
  int32_t inputVectorSize() const { return static_cast<int32_t>(header_.input_size); }
  int32_t outputVectorSize() const { return static_cast<int32_t>(header_.output_count); }
  float inputScalingFactor() const;
  int32_t historyFrames() const;
  int32_t resetPeriod() const;
  int32_t subsamplingFactor() const;
  int32_t historyLength() const { return historyLength_; }
  int64_t framesPushed() const { return framesPushed_; }
  int64_t windowBase() const { return windowBase_; }
  int64_t lastResetFrame() const { return lastResetFrame_; }

  const AcousticModelFileHeader& header() const { return header_; }
  const uint8_t* parameterBlock() const { return parameters_; }
  const uint8_t* inputBlock() const { return inputBlock_; }
  const LayerStack* stack() const { return stack_; }
  // The kept network chunk (null before one loaded) and its length.
  const uint8_t* networkChunk() const { return networkChunk_; }
  uint32_t networkChunkLength() const { return networkChunkLength_; }
  // Bytes allocated for the model: object, chunk copy, slots, rings (the
  // layers' own rows not included).
  uint64_t OwnBytes() const;

 private:
  friend MorvAcousticModel* MorvAcousticModelCreate(const void* blob, uint32_t size);
  MorvAcousticModel();
  MorvAcousticModel(const MorvAcousticModel&) = delete;
  MorvAcousticModel& operator=(const MorvAcousticModel&) = delete;

  bool ReadChunks(const uint8_t* body, uint64_t size);
  void ResetLayers();
  // Runs one row through the stack; the last layer's row, or null.
  void* RunStack(const int16_t* row);
  void ReplayHistory();
  // Whether historyRows stack runs (one without history) stay within
  // kMorvMaxResetWork; logs the refusal.
  bool WithinWorkBudget(int64_t historyRows) const;
  int32_t elementSize() const;

  AcousticModelFileHeader header_{};
  uint8_t parameters_[kMorvParameterBlockSize] = {};
  uint8_t inputBlock_[kMorvInputBlockSize] = {};
  LayerStack* stack_ = nullptr;
  int64_t framesPushed_ = -1;
  int64_t windowBase_ = 0;
  uint8_t* outputSlots_[kMorvOutputSlots] = {};
  int64_t lastResetFrame_ = -1;
  int16_t* zeroFrame_ = nullptr;
  int32_t historyLength_ = 0;
  int16_t* history_ = nullptr;
  int32_t historyWritePosition_ = 0;
  uint8_t* networkChunk_ = nullptr;  // aligned data of the kept copy
  uint32_t networkChunkLength_ = 0;
};

// The model a Morv file describes, or null (never throws; nothing is left
// behind on failure).
MorvAcousticModel* MorvAcousticModelCreate(const void* blob, uint32_t size);
