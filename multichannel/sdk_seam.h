// The SDK operations the front calls, behind one small interface so that a
// test can stand in for the SDK. By default every call goes to the
// process-wide SDK object. Internal to the library.
#pragma once

#include <cstdint>

class SdkSeam {
 public:
  virtual ~SdkSeam() = default;

  virtual int32_t IZubSetAttribute(uint32_t attribute_id, const char* value) = 0;
  virtual int32_t IZubGetAttribute(uint32_t attribute_id, const char** value) = 0;
  virtual int32_t IZubSetBinAttribute(uint32_t attribute_id, const void* record) = 0;
  virtual int32_t IZubInitSession(uint32_t* session_id) = 0;
  virtual void IZubDestroySession(uint32_t session_id) = 0;
  virtual int32_t IZubReset(uint32_t session_id, uint32_t component) = 0;
  virtual int32_t IZubInit(uint32_t session_id, uint32_t component) = 0;
  virtual int32_t IZubSetModel(uint32_t session_id, const void* record) = 0;
  virtual int32_t IZubSetModelThreshold(uint32_t session_id, uint16_t model_index,
                                        float threshold) = 0;
  // frame: 160 samples.
  virtual int32_t IZubFeedAudioFrame(uint32_t session_id, const int16_t* frame) = 0;
  virtual int32_t IZubGetScores(uint32_t session_id, float* buffer, uint32_t* size) = 0;
  virtual int32_t IZubGetIntOutput(uint32_t session_id, uint32_t type, int32_t* buffer,
                                   uint32_t* size) = 0;
  virtual int32_t IZubGetFloatOutput(uint32_t session_id, uint32_t type, float* buffer,
                                     uint32_t* size) = 0;
  virtual int32_t IZubFlush(uint32_t session_id) = 0;
};

// The SDK the front calls now: the installed replacement, else the real one.
SdkSeam& Sdk();

// Forwards every operation to the process-wide SDK object.
SdkSeam& RealSdk();

// Installs a replacement (null restores the real SDK); returns the previous
// replacement, null when the real SDK was in place. Not for use while the
// front is running on another thread.
SdkSeam* SetSdk(SdkSeam* replacement);
