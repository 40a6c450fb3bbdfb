// Public interface of the key-phrase detector library.
//
// The host implements ISorbikConfig, IZubDetectionConfig, ISorbikLogger and
// IZubDetectionEvent; the library implements ISorbik. A host obtains a
// detector from SorbikVerification::GetInstance, feeds it interleaved 16 kHz
// 16-bit PCM in whole frames of 160 samples per channel, reads the events of
// each call, and returns the detector to SorbikVerification::ReleaseInstance
// (never deletes it itself). The virtual slot orders below are part of the
// binary interface.
//
// Threads: the library starts none and runs on the caller's thread. All
// detectors share one process-wide SDK, so every call is serialised by one
// process-wide lock: GetInstance, ReleaseInstance and each ISorbik operation
// hold it from start to end. Detectors may be used from several threads at
// once; each gets the statuses and events it would get alone, and calls of
// different detectors wait for each other. One detector may be called from
// several threads too, but its events are those of its latest Feed or Flush,
// whichever thread made it, so the host orders such calls itself. The host's
// logger, configuration and event sink are called with the lock held and must
// not call back into the library (the call would never return). GetApiVersion
// and GetBuildVersion return constants and take no lock.
#ifndef SORBIK_H_
#define SORBIK_H_

#include <cstdint>
#include <vector>

#if defined(SORBIK_BUILDING_LIBRARY)
#define SORBIK_API __attribute__((visibility("default")))
#else
#define SORBIK_API
#endif

// Result of GetInstance and of every ISorbik operation.
enum ESorbikStatusCode : int32_t {
  kSorbikSuccess = 0,            // also: delayed update, nothing to change, every Reset
  kSorbikBadInput = 1,           // bad buffer or index; a general SDK setting refused
  kSorbikConfigRejected = 2,     // the configuration failed validation
  kSorbikConfigNotApplied = 3,   // the SDK refused part of the configuration; creation failed
  kSorbikProcessingFailure = 4,  // version mismatch, a failed frame, metrics or handler
};

// A buffer crossing the host interfaces: size counts elements of T, not bytes.
template <typename T>
struct DataBufferTemplate {
  T* data;
  uint32_t size;
};

class IZubDetectionConfig {
 public:
  virtual ~IZubDetectionConfig() = default;
  // The key-phrase model record (record type 4).
  virtual DataBufferTemplate<const unsigned char> GetKeyPhraseModel() const = 0;
  virtual float GetThreshold() const = 0;
  // Frames added to the phrase's begin and end frames.
  virtual int32_t GetStartCompensation() const = 0;
  virtual int32_t GetEndCompensation() const = 0;
};

class ISorbikConfig {
 public:
  virtual ~ISorbikConfig() = default;
  // The acoustic-model package record (record type 203).
  virtual DataBufferTemplate<const unsigned char> GetAcousticModel() const = 0;
  // The algorithm-configuration artifact record (record type 107).
  virtual DataBufferTemplate<const unsigned char> GetAlgoConfig() const = 0;
  virtual uint16_t GetSdkLogLevel() const = 0;
  virtual uint16_t GetSdkLogMask() const = 0;
  virtual uint8_t GetDetectionConfigsCount() const = 0;
  // 0 and *out set when configuration `index` exists; any other value when not.
  // The index is the configuration id of every event.
  virtual uint32_t GetDetectionConfig(uint8_t index, const IZubDetectionConfig** out) const = 0;
  virtual bool IsVadEnabled() const = 0;
};

class ISorbikLogger {
 public:
  virtual ~ISorbikLogger() = default;  // never called by the library
  // printf semantics; levels 1 (error), 3 (information), 4 (detail). Every
  // format starts with "%s:%d: " (function name and source line).
  virtual void Log(uint32_t level, const char* format, ...) = 0;
};

// The host's sink for one event; the pointers are valid only during the call.
class IZubDetectionEvent {
 public:
  virtual ~IZubDetectionEvent() = default;  // never called by the library
  virtual void SetEventType(uint32_t type) = 0;  // 0 start of phrase, 2 end of phrase
  virtual void SetChannel(uint8_t channel) = 0;
  virtual void SetConfigId(uint8_t configId) = 0;
  virtual void SetScores(const float* values, uint64_t count) = 0;
  virtual void SetSegmentation(uint32_t beginFrame, uint32_t endFrame) = 0;
  virtual void SetRms(const float* values, uint64_t count) = 0;
};

// An event as the detector keeps it until the host reads it.
struct DetectionEvent {
  uint32_t type = 0;        // 0 start of phrase, 2 end of phrase
  uint8_t channel = 0;      // the channel that scored best
  uint8_t configId = 0;     // index of the detection configuration
  std::vector<float> scores;  // one per channel
  uint32_t beginFrame = 0;  // absolute frame index, start compensation added
  uint32_t endFrame = 0;    // absolute frame index, end compensation added
  std::vector<float> rms;   // one per channel, over the phrase
};

class ISorbik {
 public:
  virtual ESorbikStatusCode Feed(const DataBufferTemplate<const short>& audio) = 0;
  virtual uint64_t GetDetectedEventsCount() = 0;
  virtual ESorbikStatusCode GetDetectedEvent(uint8_t index, IZubDetectionEvent* sink) = 0;
  virtual ESorbikStatusCode GetMaxScore(uint8_t channel, float* out) = 0;
  virtual ESorbikStatusCode Flush() = 0;
  virtual ESorbikStatusCode Reset() = 0;
  virtual ESorbikStatusCode UpdateConfiguration(const ISorbikConfig* config) = 0;
  virtual ~ISorbik() = default;
};

namespace SorbikVerification {
// Creates and configures a detector for `channels` interleaved channels.
SORBIK_API ESorbikStatusCode GetInstance(const ISorbikConfig* config, ISorbikLogger* logger,
                                         unsigned char channels, ISorbik*& instance);
// Destroys a detector; null is ignored.
SORBIK_API void ReleaseInstance(ISorbik* instance);
}  // namespace SorbikVerification

namespace sorbik {
SORBIK_API const char* GetApiVersion();    // "2.5"
SORBIK_API const char* GetBuildVersion();  // "2.5.900.25"
}  // namespace sorbik

#endif  // SORBIK_H_
