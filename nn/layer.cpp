// The type table of the layer records and the writer that Save uses.
#include "nn/layer.h"

#include <new>

namespace {

constexpr std::align_val_t kRowAlignment{64};

}  // namespace

int32_t GetLayerOutputElementSize(int32_t typeId) {
  switch (typeId) {
    case 2:
    case 11:
    case 40:
    case 300:
    case 303:
    case 304:
    case 402:
    case 403:
    case 502:
    case 601:
    case 711:
      return kElementI16;
    case 4:
    case 8:
    case 31:
    case 101:
    case 103:
    case 104:
    case 105:
    case 201:
      return kElementI32;
    case 3:
    case 9:
    case 32:
    case 42:
    case 102:
    case 202:
    case 302:
    case 400:
    case 600:
    case 700:
      return kElementF32;
    default:  // 666 and the ids without a class
      return kElementNone;
  }
}

uint32_t LayerHeaderSizeForType(int32_t typeId) {
  return typeId >= 300 && typeId <= 304 ? kLstmLayerHeaderSize : kLayerHeaderSize;
}

bool LayerRecordWriter::Write(const void* data, size_t size) {
  if (file == nullptr) return false;
  if (size == 0) return true;
  const size_t written = std::fwrite(data, 1, size, file);
  bytesWritten += static_cast<uint32_t>(written);
  return written == size;
}

bool LayerRecordWriter::WriteZeros(size_t size) {
  static const uint8_t kZeros[256] = {};
  if (file == nullptr) return false;
  while (size > 0) {
    const size_t chunk = size < sizeof kZeros ? size : sizeof kZeros;
    if (!Write(kZeros, chunk)) return false;
    size -= chunk;
  }
  return true;
}

void* NewZeroedAlignedBlock(size_t size) {
  if (size == 0) size = 64;
  void* block = ::operator new(size, kRowAlignment, std::nothrow);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void FreeAlignedBlock(void* block) {
  if (block != nullptr) ::operator delete(block, kRowAlignment);
}
