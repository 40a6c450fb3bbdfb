// The only file of the front that names the SDK object itself.
#include "multichannel/sdk_seam.h"

#include <atomic>

#include "sdk/sdk_api.h"

namespace {

class ForwardingSdk final : public SdkSeam {
 public:
  int32_t IZubSetAttribute(uint32_t attribute_id, const char* value) override {
    return SdkApiImpl::GetInstance().IZubSetAttribute(attribute_id, value);
  }
  int32_t IZubGetAttribute(uint32_t attribute_id, const char** value) override {
    return SdkApiImpl::GetInstance().IZubGetAttribute(attribute_id, value);
  }
  int32_t IZubSetBinAttribute(uint32_t attribute_id, const void* record) override {
    return SdkApiImpl::GetInstance().IZubSetBinAttribute(attribute_id, record);
  }
  int32_t IZubInitSession(uint32_t* session_id) override {
    return SdkApiImpl::GetInstance().IZubInitSession(session_id);
  }
  void IZubDestroySession(uint32_t session_id) override {
    SdkApiImpl::GetInstance().IZubDestroySession(session_id);
  }
  int32_t IZubReset(uint32_t session_id, uint32_t component) override {
    return SdkApiImpl::GetInstance().IZubReset(session_id, component);
  }
  int32_t IZubInit(uint32_t session_id, uint32_t component) override {
    return SdkApiImpl::GetInstance().IZubInit(session_id, component);
  }
  int32_t IZubSetModel(uint32_t session_id, const void* record) override {
    return SdkApiImpl::GetInstance().IZubSetModel(session_id, record);
  }
  int32_t IZubSetModelThreshold(uint32_t session_id, uint16_t model_index,
                                float threshold) override {
    return SdkApiImpl::GetInstance().IZubSetModelThreshold(session_id, model_index, threshold);
  }
  int32_t IZubFeedAudioFrame(uint32_t session_id, const int16_t* frame) override {
    return SdkApiImpl::GetInstance().IZubFeedAudioFrame(session_id, frame);
  }
  int32_t IZubGetScores(uint32_t session_id, float* buffer, uint32_t* size) override {
    return SdkApiImpl::GetInstance().IZubGetScores(session_id, buffer, size);
  }
  int32_t IZubGetIntOutput(uint32_t session_id, uint32_t type, int32_t* buffer,
                           uint32_t* size) override {
    return SdkApiImpl::GetInstance().IZubGetIntOutput(session_id, type, buffer, size);
  }
  int32_t IZubGetFloatOutput(uint32_t session_id, uint32_t type, float* buffer,
                             uint32_t* size) override {
    return SdkApiImpl::GetInstance().IZubGetFloatOutput(session_id, type, buffer, size);
  }
  int32_t IZubFlush(uint32_t session_id) override {
    return SdkApiImpl::GetInstance().IZubFlush(session_id);
  }
};

std::atomic<SdkSeam*> g_replacement{nullptr};

}  // namespace

SdkSeam& RealSdk() {
  static ForwardingSdk real;
  return real;
}

SdkSeam& Sdk() {
  SdkSeam* const replacement = g_replacement.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : RealSdk();
}

SdkSeam* SetSdk(SdkSeam* replacement) {
  return g_replacement.exchange(replacement, std::memory_order_acq_rel);
}
