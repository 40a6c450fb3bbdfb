/*
 * Thins out the work of a wrapped layer. Forward takes the frames one by one, asks RunsFrame
 * whether the stream position in frameCounter_ is due, and either passes the frame on or leaves
 * zeros as its output. Load reads the schedule and compares sizes with the wrapped layer, so that
 * layer has to be loaded first. Save writes the wrapped layer's record before the wrapper's own.
 */
#include "nn/layers/subsampling_layer_wrapper.h"

#include <cstring>
#include <new>

#include "common/sdk_logger.h"
#include "nn/layer_record_checks.h"

namespace {

constexpr const char* kLoad = "SubsamplingLayerWrapper::Load";

}  // namespace

SubsamplingLayerWrapper::SubsamplingLayerWrapper(Layer* wrapped) : wrapped_(wrapped) {}

SubsamplingLayerWrapper::~SubsamplingLayerWrapper() {
  FreeZeroRow();
  delete wrapped_;
}

// The pointer is nulled because Load can run again and the destructor calls this too; a stale
// pointer would be freed twice.
void SubsamplingLayerWrapper::FreeZeroRow() {
  FreeAlignedBlock(zeroRow_);
  zeroRow_ = nullptr;
}

bool SubsamplingLayerWrapper::Load(const uint8_t* record, int32_t maxFramesIn, bool ownOutputsIn) {
  const uint32_t type = ReadRecordU32(record, 0);
  if (type != static_cast<uint32_t>(kTypeId)) {
    SDK_LOG(kLogError, kLogKpd, kLoad, "record type %u is not %d", type, kTypeId);
    return false;
  }
  typeId = kTypeId;
  maxFrames = maxFramesIn;
  ownOutputs = ownOutputsIn;
  FreeZeroRow();
  outputSize = ReadRecordI32(record, 8);
  inputSize = ReadRecordI32(record, 12);
  inputFractionBits = ReadRecordI32(record, 16);
  outputFractionBits = ReadRecordI32(record, 20);
  offset = ReadRecordI32(record, 24);
  period = ReadRecordI32(record, 28);
  mask = ReadRecordU32(record, 32);

  // The wrapper hands out the wrapped layer's rows, and Save writes the
  // wrapped layer's sizes: other sizes would misstate the rows' length.
  if (wrapped_ != nullptr && outputSize != wrapped_->outputSize) {
    SDK_LOG(kLogError, kLogKpd, kLoad,
            "type 666: outputSize %d differs from the wrapped layer's %d", outputSize,
            wrapped_->outputSize);
    return false;
  }
  if (wrapped_ != nullptr && inputSize != wrapped_->inputSize) {
    SDK_LOG(kLogError, kLogKpd, kLoad, "type 666: inputSize %d differs from the wrapped layer's %d",
            inputSize, wrapped_->inputSize);
    return false;
  }
  if (outputSize < 0) {
    SDK_LOG(kLogError, kLogKpd, kLoad, "type 666: outputSize %d is negative", outputSize);
    return false;
  }
  if (ownOutputs) {
    // Room for maxFrames rows at 4 bytes per value, and for one row at least; Forward clears and
    // hands out only the first.
    const int64_t rows = maxFrames > 1 ? maxFrames : 1;
    const int64_t bytes = CappedProduct(rows, outputSize, 4);
    if (bytes > kMaxLayerBytes) {
      SDK_LOG(kLogError, kLogKpd, kLoad, "type 666: a zero row of %lld bytes passes %lld",
              static_cast<long long>(bytes), static_cast<long long>(kMaxLayerBytes));
      return false;
    }
    zeroRow_ = NewZeroedAlignedBlock(static_cast<size_t>(bytes));
    if (zeroRow_ == nullptr) {
      SDK_LOG(kLogError, kLogKpd, kLoad, "type 666: no memory for a zero row of %lld bytes",
              static_cast<long long>(bytes));
      return false;
    }
  }
  return true;
}

bool SubsamplingLayerWrapper::RunsFrame(int64_t c) const {
  // Period 0 means a start delay, not a cycle: offset 4 runs frames 5, 6, 7 and on, while offset 0
  // runs from frame 0. Returning here also keeps the remainder below from dividing by zero.
  if (period == 0) return offset == 0 || c > offset;
  // With period 3, offset 2 and mask 1, frame 1 gives -1 % 3 = -1 and is skipped; frames 2, 5 and
  // 8 give 0 and run. Past 31 the mask bits repeat, so r = 33 tests bit 1.
  const int64_t r = (c - offset) % period;
  return r >= 0 && ((mask >> (r & 31)) & 1u) != 0;
}

void SubsamplingLayerWrapper::Forward(void** inputs, void** outputs, int32_t frames) {
  const int32_t code =
      wrapped_ != nullptr ? GetLayerOutputElementSize(wrapped_->typeId) : kElementI32;
  const int64_t product = int64_t{outputSize} * code;
  const size_t bytes = static_cast<size_t>(product < 0 ? -product : product);
  if (ownOutputs) {
    // The skipped frames of a call share this one row. Clearing it on each call keeps values that
    // a consumer wrote into it from lasting.
    if (zeroRow_ != nullptr) std::memset(zeroRow_, 0, bytes);
  } else {
    // Caller rows are cleared up front, so a skipped frame needs no further step in the loop
    // below.
    for (int32_t f = 0; f < frames; ++f) std::memset(outputs[f], 0, bytes);
  }
  if (wrapped_ == nullptr) {
    if (ownOutputs) {
      for (int32_t f = 0; f < frames; ++f) outputs[f] = zeroRow_;
    }
    return;
  }
  for (int32_t f = 0; f < frames; ++f) {
    if (RunsFrame(frameCounter_)) {
      wrapped_->Forward(inputs + f, outputs + f, 1);
    } else if (ownOutputs) {
      outputs[f] = zeroRow_;
    }
    // Skipped frames count too: the schedule follows the stream position, so splitting frames over
    // several calls does not move it.
    ++frameCounter_;
  }
}

void SubsamplingLayerWrapper::Reset() {
  if (wrapped_ != nullptr) wrapped_->Reset();
  frameCounter_ = 0;
}

bool SubsamplingLayerWrapper::Save(LayerRecordWriter& writer) {
  if (wrapped_ != nullptr && !wrapped_->Save(writer)) return false;
  const Layer& sizes = wrapped_ != nullptr ? *wrapped_ : static_cast<const Layer&>(*this);
  const int32_t words[9] = {kTypeId,
                            static_cast<int32_t>(kLayerHeaderSize),
                            sizes.outputSize,
                            sizes.inputSize,
                            sizes.inputFractionBits,
                            sizes.outputFractionBits,
                            offset,
                            period,
                            static_cast<int32_t>(mask)};
  uint8_t header[kLayerHeaderSize] = {};
  std::memcpy(header, words, sizeof words);
  return writer.Write(header, sizeof header);
}

uint32_t SubsamplingLayerWrapper::GetRecordSize() {
  return (wrapped_ != nullptr ? wrapped_->GetRecordSize() : 0) + kLayerHeaderSize;
}

int32_t SubsamplingLayerWrapper::InputElementCode() const {
  return wrapped_ != nullptr ? wrapped_->InputElementCode() : kElementNone;
}

int64_t SubsamplingLayerWrapper::WorkPerFrame() const {
  return wrapped_ != nullptr ? wrapped_->WorkPerFrame() : 0;
}
