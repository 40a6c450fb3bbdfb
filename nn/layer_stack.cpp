// The factory that turns a run of layer records into a stack, and the
// stack's forward pass.
#include <cstring>
#include <memory>
#include <new>

#include "common/sdk_logger.h"
#include "nn/layer.h"
#include "nn/layer_record_checks.h"
#include "nn/layers/subsampling_layer_wrapper.h"

namespace {

constexpr const char* kCreate = "LayerStack::Create";
constexpr int32_t kFirstLayerCapacity = 1024;
constexpr int32_t kWrapperType = SubsamplingLayerWrapper::kTypeId;

int64_t Round16(int64_t n) { return (n + 15) / 16 * 16; }

}  // namespace

LayerStack::~LayerStack() {
  for (int32_t i = 0; i < layerCount_; ++i) delete layers_[i];
  delete[] layers_;
  FreeAlignedBlock(batchBlock_);
}

void LayerStack::Destroy(LayerStack* stack) { delete stack; }

bool LayerStack::AddLayer(LayerStack* stack, Layer* layer) {
  if (stack == nullptr || layer == nullptr) return false;
  if (stack->layerCount_ == stack->layerCapacity_) {
    if (stack->layerCapacity_ > INT32_MAX / 2) return false;
    const int32_t capacity =
        stack->layerCapacity_ == 0 ? kFirstLayerCapacity : stack->layerCapacity_ * 2;
    Layer** grown = new (std::nothrow) Layer*[static_cast<size_t>(capacity)];
    if (grown == nullptr) return false;
    for (int32_t i = 0; i < stack->layerCount_; ++i) grown[i] = stack->layers_[i];
    delete[] stack->layers_;
    stack->layers_ = grown;
    stack->layerCapacity_ = capacity;
  }
  stack->layers_[stack->layerCount_++] = layer;
  return true;
}

Layer* LayerStack::ReplaceLastLayer(Layer* layer) {
  Layer* previous = layers_[layerCount_ - 1];
  layers_[layerCount_ - 1] = layer;
  return previous;
}

bool LayerStack::MakeBatchRows(const char* function) {
  if (layerCount_ == 0 || batchBlock_ != nullptr) return true;
  const Layer* first = layers_[0];
  if (first->inputSize < 0) {
    SDK_LOG(kLogError, kLogKpd, function, "layer 0 (type %d): inputSize %d is negative",
            first->typeId, first->inputSize);
    return false;
  }
  const int64_t rowValues = Round16(first->inputSize);
  const int64_t bytes = rowValues * int64_t{sizeof(int16_t)} * kBatchSize;
  if (bytes > kMaxLayerBytes) {
    SDK_LOG(kLogError, kLogKpd, function,
            "layer 0 (type %d): inputSize %d needs batch rows of %lld bytes, more than %lld",
            first->typeId, first->inputSize, static_cast<long long>(bytes),
            static_cast<long long>(kMaxLayerBytes));
    return false;
  }
  batchBlock_ = NewZeroedAlignedBlock(static_cast<size_t>(bytes));
  if (batchBlock_ == nullptr) {
    SDK_LOG(kLogError, kLogKpd, function, "no memory for batch rows of %lld bytes",
            static_cast<long long>(bytes));
    return false;
  }
  int16_t* rows = static_cast<int16_t*>(batchBlock_);
  for (int32_t f = 0; f < kBatchSize; ++f) batchRows_[f] = rows + f * rowValues;
  return true;
}

LayerStack* LayerStack::Create(const uint8_t* records, int32_t layerCount, int32_t bound) {
  LayerStack* stack = new (std::nothrow) LayerStack;
  if (stack == nullptr) {
    SDK_LOG(kLogError, kLogKpd, kCreate, "no memory for a layer stack");
    return nullptr;
  }
  bool built = false;
  try {
    built = stack->Fill(records, layerCount, bound) && stack->MakeBatchRows(kCreate);
  } catch (...) {
    SDK_LOG(kLogError, kLogKpd, kCreate, "a layer failed while loading");
    built = false;
  }
  if (!built) {
    Destroy(stack);
    return nullptr;
  }
  return stack;
}

bool LayerStack::Fill(const uint8_t* records, int32_t layerCount, int32_t bound) {
  if (bound < 0) {
    SDK_LOG(kLogError, kLogKpd, kCreate, "bound %d is negative", bound);
    return false;
  }
  if (layerCount < 1) return true;
  if (records == nullptr && bound > 0) {
    SDK_LOG(kLogError, kLogKpd, kCreate, "no records for a bound of %d", bound);
    return false;
  }
  int64_t offset = 0;
  int32_t read = 0;
  // Element code of the rows the next layer reads: the batch rows first.
  int32_t previousCode = kElementI16;
  bool previousIsWrapper = false;
  for (;;) {
    if (offset == bound) return true;  // the run ended early: the layers so far
    const int64_t remaining = int64_t{bound} - offset;
    if (remaining < kLayerHeaderSize) {
      SDK_LOG(kLogError, kLogKpd, kCreate,
              "record %d: a header of %u bytes at offset %lld passes the bound %d", read,
              kLayerHeaderSize, static_cast<long long>(offset), bound);
      return false;
    }
    const uint8_t* record = records + offset;
    const uint32_t type = ReadRecordU32(record, 0);
    const int32_t typeId = static_cast<int32_t>(type);
    const uint32_t size = ReadRecordU32(record, 4);
    const uint32_t headerSize = LayerHeaderSizeForType(typeId);
    if (remaining < headerSize) {
      SDK_LOG(kLogError, kLogKpd, kCreate,
              "record %d (type %u): a header of %u bytes at offset %lld passes the bound %d", read,
              type, headerSize, static_cast<long long>(offset), bound);
      return false;
    }
    if (size < headerSize) {
      SDK_LOG(kLogError, kLogKpd, kCreate, "record %d (type %u): size %u is below its header's %u",
              read, type, size, headerSize);
      return false;
    }
    if (size > remaining) {
      SDK_LOG(kLogError, kLogKpd, kCreate,
              "record %d (type %u): size %u at offset %lld passes the bound %d", read, type, size,
              static_cast<long long>(offset), bound);
      return false;
    }

    if (typeId == kWrapperType) {
      if (layerCount_ == 0) {
        SDK_LOG(kLogError, kLogKpd, kCreate, "record %d (type 666): no layer before it to wrap",
                read);
        return false;
      }
      if (previousIsWrapper) {
        SDK_LOG(kLogError, kLogKpd, kCreate,
                "record %d (type 666): directly follows another of type 666", read);
        return false;
      }
      SubsamplingLayerWrapper* wrapper =
          new (std::nothrow) SubsamplingLayerWrapper(layers_[layerCount_ - 1]);
      if (wrapper == nullptr) {
        SDK_LOG(kLogError, kLogKpd, kCreate, "record %d (type 666): no memory for a wrapper", read);
        return false;
      }
      // From here the wrapper owns the wrapped layer.
      ReplaceLastLayer(wrapper);
      if (!wrapper->Load(record, kBatchSize, true)) return false;
      previousIsWrapper = true;
    } else {
      const int32_t inputSize = ReadRecordI32(record, 12);
      if (layerCount_ > 0 && layers_[layerCount_ - 1]->outputSize < inputSize) {
        SDK_LOG(kLogError, kLogKpd, kCreate,
                "record %d (type %u): inputSize %d exceeds the previous outputSize %d", read, type,
                inputSize, layers_[layerCount_ - 1]->outputSize);
        return false;
      }
      outputElementCode_ = GetLayerOutputElementSize(typeId);
      std::unique_ptr<Layer> layer(NewLayerOfType(typeId));
      if (layer == nullptr) {
        if (GetLayerOutputElementSize(typeId) == kElementNone) {
          SDK_LOG(kLogError, kLogKpd, kCreate, "record %d: type %u has no layer class", read, type);
        } else {
          SDK_LOG(kLogError, kLogKpd, kCreate, "record %d: no layer of type %u could be made", read,
                  type);
        }
        return false;
      }
      if (layer->InputElementCode() != previousCode) {
        SDK_LOG(kLogError, kLogKpd, kCreate,
                "record %d (type %u): input element code %d differs from the previous output's %d",
                read, type, layer->InputElementCode(), previousCode);
        return false;
      }
      // A refusing Load logs its own line.
      if (!layer->Load(record, kBatchSize, true)) return false;
      if (!AddLayer(this, layer.get())) {
        SDK_LOG(kLogError, kLogKpd, kCreate, "record %d (type %u): no memory for the layer array",
                read, type);
        return false;
      }
      layer.release();
      previousCode = GetLayerOutputElementSize(typeId);
      previousIsWrapper = false;
    }

    offset += size;
    ++read;
    if (read == layerCount) return true;  // size was checked against the bound
  }
}

int64_t LayerStack::WorkPerFrame() const {
  int64_t work = 0;
  for (int32_t i = 0; i < layerCount_; ++i) work = WorkSum(work, layers_[i]->WorkPerFrame());
  return work;
}

void LayerStack::Forward(LayerStack* stack, const int16_t* const* frames, void** outputs,
                         int32_t frameCount, int32_t featureCount) {
  if (stack == nullptr || frameCount < 1 || frameCount > kBatchSize) return;
  if (stack->layerCount_ == 0) {
    for (int32_t f = 0; f < frameCount; ++f) outputs[f] = nullptr;
    return;
  }
  // Create made the batch rows; only a stack whose first layer was added
  // by hand makes them here, once.
  if (!stack->MakeBatchRows("LayerStack::Forward")) {
    for (int32_t f = 0; f < frameCount; ++f) outputs[f] = nullptr;
    return;
  }
  Layer* first = stack->layers_[0];
  const int32_t values = featureCount < first->inputSize ? featureCount : first->inputSize;
  if (values > 0) {
    for (int32_t f = 0; f < frameCount; ++f) {
      std::memcpy(stack->batchRows_[f], frames[f], static_cast<size_t>(values) * sizeof(int16_t));
    }
  }
  first->Forward(stack->batchRows_, stack->outputRows_, frameCount);
  for (int32_t i = 1; i < stack->layerCount_; ++i) {
    stack->layers_[i]->Forward(stack->outputRows_, stack->outputRows_, frameCount);
  }
  for (int32_t f = 0; f < frameCount; ++f) outputs[f] = stack->outputRows_[f];
}
