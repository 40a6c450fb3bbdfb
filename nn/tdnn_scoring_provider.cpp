/*
 * Connects the acoustic model to a decoder that knows only a table of callbacks and an opaque
 * context. PrepareScoringDescriptor opens the model briefly to check it and fill in the
 * descriptor, then stores the callbacks and an empty cell as the context. TdnnInit builds the
 * lasting model into that cell, TdnnScore moves it on by one frame per call, and TdnnRelease frees
 * everything. Preparation must come first, and scoring fails until TdnnInit has filled the cell.
 */
#include "nn/tdnn_scoring_provider.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/sdk_logger.h"
#include "engine/engine_status.h"
#include "engine/fixed_point.h"

namespace {

constexpr const char* kPrepareFn = "KpdTdnnScoringProvider::PrepareScoringDescriptor";
constexpr const char* kInitFn = "TdnnScoringProvider::TdnnInit";
constexpr const char* kScoreFn = "TdnnScoringProvider::TdnnScore";
constexpr const char* kResetFn = "TdnnScoringProvider::TdnnReset";
constexpr const char* kReleaseFn = "TdnnScoringProvider::TdnnRelease";

// The decoder's window holds at most this many feature vectors.
constexpr int64_t kMaxWindowVectors = 11;
// Input rows are five feature vectors.
constexpr int32_t kTdnnInputVectors = 5;

// A null handle, a wrong tag and a missing network are all refused, so callers may dereference
// network after this check alone.
bool IsValid(const MorvHandle* handle) {
  return handle != nullptr && handle->tag == kMorvHandleTag && handle->network != nullptr;
}

// The context is a small block holding a handle pointer. The extra step lets TdnnInit swap the
// handle while the context address the decoder keeps stays the same.
MorvHandle** Cell(void* cell) { return static_cast<MorvHandle**>(cell); }

MorvHandle* HandleIn(void* cell) { return cell == nullptr ? nullptr : *Cell(cell); }

// Releases the handle a cell holds (if valid) and empties the cell.
void EmptyCell(void* cell) {
  if (cell == nullptr) return;
  // The result is ignored on purpose: a cell that is already empty gives false, which is no error
  // here.
  MorvHandleRelease(*Cell(cell));
  *Cell(cell) = nullptr;
}

// Fraction bits an input scaling factor stands for: its integer part must
// be 1 or a power of two. -1 otherwise (NaN and values beyond int32 too).
int32_t ScalingFractionBits(float factor) {
  // The negated comparison also catches NaN, and the upper bound keeps the conversion below in
  // range. A factor of 256.0 gives 8 and 1.5 gives 0; the 1/256 of a model without an input chunk
  // gives -1.
  if (!(factor >= 1.0f) || factor >= 2147483648.0f) return -1;
  const uint32_t k = static_cast<uint32_t>(factor);
  return k == 1 ? 0 : Log2OfPowerOfTwo(k);
}

// Releases the model on every return path of PrepareScoringDescriptor. Copying is deleted because
// two owners would release the same handle twice.
class TemporaryHandle {
 public:
  TemporaryHandle(const void* blob, uint32_t size) : handle_(MorvHandleCreate(blob, size)) {}
  ~TemporaryHandle() { MorvHandleRelease(handle_); }
  TemporaryHandle(const TemporaryHandle&) = delete;
  TemporaryHandle& operator=(const TemporaryHandle&) = delete;
  MorvHandle* get() const { return handle_; }

 private:
  MorvHandle* handle_;
};

}  // namespace

MorvHandle* MorvHandleCreate(const void* blob, uint32_t size) {
  if (blob == nullptr || size == 0) return nullptr;
  // The memory comes from malloc with its fields unset, and MorvHandleRelease gives it back with
  // free. The network inside is a C++ object and goes through delete.
  MorvHandle* handle = static_cast<MorvHandle*>(std::malloc(sizeof(MorvHandle)));
  if (handle == nullptr) return nullptr;
  MorvAcousticModel* network = MorvAcousticModelCreate(blob, size);
  if (network == nullptr) {
    std::free(handle);
    return nullptr;
  }
  handle->network = network;
  handle->frame = 0;
  handle->tag = kMorvHandleTag;
  return handle;
}

bool MorvHandleRelease(MorvHandle* handle) {
  if (!IsValid(handle)) return false;
  delete handle->network;
  handle->network = nullptr;
  handle->tag = 0;
  std::free(handle);
  return true;
}

KpdTdnnScoringProvider* KpdTdnnScoringProviderCreate() {
  // The zeroed memory matters: PrepareScoringDescriptor takes a non-null context for an earlier
  // cell and would free it. TdnnRelease frees the provider itself.
  return static_cast<KpdTdnnScoringProvider*>(std::calloc(1, sizeof(KpdTdnnScoringProvider)));
}

bool KpdTdnnScoringProvider::PrepareScoringDescriptor(KpdTdnnScoringProvider* provider,
                                                      const void* payload, uint32_t payload_size,
                                                      uint32_t feature_vector_size,
                                                      int32_t input_fraction_bits) {
  if (provider == nullptr) return false;
  // A second preparation must not leak the first one's cell.
  if (provider->scoring_provider.context != nullptr) {
    // The handle goes before the cell, which holds the only pointer to it. Clearing the context
    // afterwards keeps a failed preparation from leaving a dangling one.
    EmptyCell(provider->scoring_provider.context);
    std::free(provider->scoring_provider.context);
    provider->scoring_provider.context = nullptr;
  }

  ScoringDescriptorRecord& r = provider->record;
  std::memset(&r, 0, sizeof r);
  r.header.magic = kTlvMagic;
  r.header.type = kTlvTypeScoringDescriptor;
  r.header.version = kScoringDescriptorRecordVersion;
  r.header.length = sizeof(ScoringDataDescriptor);
  // These widths match TdnnScore, which reads int16 inputs and writes int32 scores.
  r.descriptor.feature_bit_width = 16;
  r.descriptor.score_bit_width = 32;
  r.descriptor.score_fraction_bits = 24;
  r.descriptor.mode_flag = 1;

  // This model serves only to read sizes and the scaling factor and is gone on return; TdnnInit
  // builds its own from the payload it is given.
  TemporaryHandle handle(payload, payload_size);
  if (handle.get() == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kPrepareFn, "Getting input vector size failed, status = %d",
            static_cast<int>(kEngineInvalidMorvHandle));
    return false;
  }
  const MorvAcousticModel& network = *handle.get()->network;

  const int32_t in = network.inputVectorSize();
  const int64_t fs = feature_vector_size;
  // A mismatch here is only logged. The division drops remainders, so 203 inputs also pass for a
  // vector size of 40; the remainder test below reports them.
  if (in / kTdnnInputVectors != fs) {
    SDK_LOG(kLogError, kLogKpd, kPrepareFn,
            "Input vector size is incorrect! NN Input size: %d MFCC vector size provided by Algo "
            "Config: %d",
            static_cast<int>(in / kTdnnInputVectors), static_cast<int>(feature_vector_size));
  }
  // The zero test stands first because the remainder would otherwise divide by zero.
  if (fs == 0 || in > kMaxWindowVectors * fs || in % fs != 0) {
    SDK_LOG(kLogError, kLogKpd, kPrepareFn,
            "Input vector size is incorrect! Value = %d feature_vector_size = %d, Value expected "
            "to be <= %d and divisible by %d",
            static_cast<int>(in), static_cast<int>(feature_vector_size),
            static_cast<int>(kMaxWindowVectors * fs), static_cast<int>(feature_vector_size));
    // Nothing divides by a zero vector size.
    if (fs == 0) return false;
  }
  // Finalize refuses input sizes above 65535, so the 16-bit field holds the full value.
  r.descriptor.feature_vector_length = static_cast<uint16_t>(in);

  const int32_t derived = ScalingFractionBits(network.inputScalingFactor());
  if (derived < 0) {
    SDK_LOG(kLogError, kLogKpd, kPrepareFn, "Getting input scaling factor failed, status = %d", -1);
  }
  // A factor of 256.0 requires the caller to pass 8.
  if (derived != input_fraction_bits) {
    SDK_LOG(kLogError, kLogKpd, kPrepareFn,
            "Input fraction bits count is incorrect, value = %d, expected = %d",
            static_cast<int>(derived), static_cast<int>(input_fraction_bits));
    return false;
  }
  // A caller's -1 must not match a factor that gives no fraction bits.
  if (derived < 0) return false;
  r.descriptor.feature_fraction_bits = static_cast<uint8_t>(input_fraction_bits);

  const int32_t out = network.outputVectorSize();
  if (out > static_cast<int32_t>(kTdnnMaxOutputs)) {
    SDK_LOG(kLogError, kLogKpd, kPrepareFn,
            "Output vector size is over the limit, value = %d, expected <= %d ",
            static_cast<int>(out), static_cast<int>(kTdnnMaxOutputs));
    return false;
  }
  r.descriptor.output_vector_length = static_cast<uint16_t>(out);

  // Allocated after the last check, so no refusal above has to free it. The cell stays empty until
  // TdnnInit.
  void* cell = std::malloc(sizeof(MorvHandle*));
  if (cell == nullptr) return false;
  *Cell(cell) = nullptr;
  provider->scoring_provider.context = cell;
  provider->scoring_provider.init = TdnnScoringProvider::TdnnInit;
  provider->scoring_provider.score = TdnnScoringProvider::TdnnScore;
  provider->scoring_provider.reset = TdnnScoringProvider::TdnnResetCallback;
  return true;
}

namespace TdnnScoringProvider {

int TdnnInit(void* cell, const void* payload, uint32_t size,
             const ScoringDataDescriptor* descriptor) {
  if (cell != nullptr) {
    // The old model is freed before the new one is built, so a repeated init never holds both, and
    // a failed one leaves the cell empty.
    EmptyCell(cell);
    MorvHandle* handle = MorvHandleCreate(payload, size);
    *Cell(cell) = handle;
    if (handle != nullptr && descriptor != nullptr) {
      const ScoringDataDescriptor d = *descriptor;
      // The decoder sized its input and score buffers from the descriptor.
      if (handle->network->inputVectorSize() != int32_t{d.feature_vector_length} ||
          handle->network->outputVectorSize() != int32_t{d.output_vector_length}) {
        SDK_LOG(kLogError, kLogKpd, kInitFn, "TdnnScoringProvider returned %d! TdnnInit failed!",
                static_cast<int>(kEngineInvalidMorvHandle));
        EmptyCell(cell);
        return 1;
      }
    }
  }
  // Also reports a failed creation or a null cell: TdnnReset finds no valid handle, logs it and
  // returns -1, which becomes 1 here. On success it primes the network before the first frame.
  return TdnnReset(cell) != 0 ? 1 : 0;
}

int TdnnScore(void* cell, const int16_t* input, int32_t* output) {
  if (input == nullptr || output == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kScoreFn, "TdnnScoringProvider returned %d! TdnnScore failed!",
            static_cast<int>(kEngineNullScoreBuffer));
    return 1;
  }
  MorvHandle* handle = HandleIn(cell);
  if (!IsValid(handle)) {
    SDK_LOG(kLogError, kLogKpd, kScoreFn, "TdnnScoringProvider returned %d! TdnnScore failed!",
            static_cast<int>(kEngineInvalidMorvHandle));
    return 1;
  }
  MorvAcousticModel* network = handle->network;
  const int16_t* const rows[1] = {input};
  // The frame index equals the model's window base: TdnnReset sets both to 0 and each scored frame
  // moves both by one. The frame thus lies inside the window, and a single frame cannot run past
  // the last slot.
  const int32_t accepted = network->ProcessFrames(handle->frame, rows, 1);
  if (accepted != 1) {
    SDK_LOG(kLogError, kLogKpd, kScoreFn, "TdnnScoringProvider returned %d! TdnnScore failed!",
            static_cast<int>(accepted));
    return 1;
  }
  const int32_t outputs = network->outputVectorSize();
  // The output buffer must hold outputVectorSize() values. Frames the network skips repeat the
  // last scores: with S = 3, frames 0, 1 and 2 all return those of frame 0.
  for (int32_t i = 0; i < outputs; ++i) output[i] = network->GetScore(handle->frame, i);
  network->ReleaseFrames(1);
  handle->frame += 1;
  return 0;
}

// Turns the -1 of TdnnReset into 1, the failure value of the other callbacks.
int TdnnResetCallback(void* cell) { return TdnnReset(cell) != 0 ? 1 : 0; }

int TdnnReset(void* cell) {
  MorvHandle* handle = HandleIn(cell);
  if (!IsValid(handle)) {
    SDK_LOG(kLogError, kLogKpd, kResetFn, "TdnnScoringProvider returned %d! TdnnReset failed!",
            static_cast<int>(kEngineInvalidMorvHandle));
    return -1;
  }
  // Must go back together with the network's window, or the next TdnnScore would push a frame at
  // the wrong place in it.
  handle->frame = 0;
  handle->network->Reset();
  return 0;
}

void TdnnRelease(KpdTdnnScoringProvider* provider) noexcept {
  if (provider == nullptr) return;
  void* cell = provider->scoring_provider.context;
  if (cell != nullptr) {
    // A provider that was prepared but never initialised has an empty cell; that is logged as an
    // error, yet the cell and the provider are still freed.
    if (!MorvHandleRelease(*Cell(cell))) {
      SDK_LOG(kLogError, kLogKpd, kReleaseFn,
              "TdnnScoringProvider returned %d! TdnnRelease failed!",
              static_cast<int>(kEngineInvalidMorvHandle));
    }
    std::free(cell);
  }
  std::free(provider);
}

}  // namespace TdnnScoringProvider
