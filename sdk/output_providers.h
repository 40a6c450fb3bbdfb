// Per-frame results of one session, served as numbered outputs. Each output
// type has a small provider that reads the session's engine state (the
// SessionContext and the contexts it points to) after the latest frame and
// converts it; the session's container owns them all and passes the
// facade's events on to the providers that listen.
//
// A caller asks GetResultsSize(false) for a size query and
// GetResultsSize(true) before copying into a buffer of that many values;
// GetResults reports whether the values are meaningful. Some failures are
// grv exceptions, which the SDK operation maps to its status.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/session.h"
#include "sdk/sdk_configuration.h"

// Output types.
constexpr uint32_t kOutputRawMfcc = 0;
constexpr uint32_t kOutputVadClassification = 2;
constexpr uint32_t kOutputAccumulatorClassification = 3;
constexpr uint32_t kOutputProcessingDelay = 4;
constexpr uint32_t kOutputInputFrameSize = 5;
constexpr uint32_t kOutputAudioQuality = 6;
constexpr uint32_t kOutputEnrollmentDuration = 7;
constexpr uint32_t kOutputEnrollmentQuality = 8;
constexpr uint32_t kOutputEndpoints = 9;
constexpr uint32_t kOutputSegmentation = 10;
constexpr uint32_t kOutputFrameIndex = 11;
constexpr uint32_t kOutputFrameEnergy = 12;
constexpr uint32_t kOutputDetectionEvents = 13;
constexpr uint32_t kOutputNnScores = 15;
constexpr uint32_t kOutputStateScores = 16;
constexpr uint32_t kOutputNoiseCondition = 17;

// Samples a Morv network holds back beyond the pipeline's own delay.
constexpr uint32_t kMorvProcessingDelaySamples = 4800;

class IZubEventsListener {
 public:
  virtual ~IZubEventsListener() = default;
  // 0 detection; 1 and 2 are enrollment modes this system never enters.
  virtual void OnModeChanged(uint32_t mode) = 0;
  virtual void OnFrameProcessed() = 0;
};

class IZubComponentIntegerOutputProvider {
 public:
  virtual ~IZubComponentIntegerOutputProvider() = default;
  virtual uint32_t GetResultsSize(bool checked) = 0;
  virtual bool GetResults(int32_t* out) = 0;
};

class IZubComponentFloatOutputProvider {
 public:
  virtual ~IZubComponentFloatOutputProvider() = default;
  virtual uint32_t GetResultsSize(bool checked) = 0;
  virtual bool GetResults(float* out) = 0;
};

// Base of the providers: the session's context, not owned.
class SessionOutputProvider {
 public:
  explicit SessionOutputProvider(SessionContext* session_context)
      : session_context_(session_context) {}

 protected:
  SessionContext* session_context_;
};

class SingleIntegerOutputProvider : public IZubComponentIntegerOutputProvider,
                                    protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool) override { return 1; }
};

// Type 0: the latest feature vector, int16 with 8 fraction bits as float.
class RawMfccComponentOutputProvider : public IZubComponentFloatOutputProvider,
                                       protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool checked) override;
  bool GetResults(float* out) override;
};

// Type 2: 0 speech, 1 non-speech.
class VadClassifiactionComponentOutputProvider : public SingleIntegerOutputProvider {
 public:
  using SingleIntegerOutputProvider::SingleIntegerOutputProvider;
  bool GetResults(int32_t* out) override;
};

// Type 3: 0 inside an utterance, 1 outside.
class AccumulatorClassifiactionComponentOutputProvider : public SingleIntegerOutputProvider {
 public:
  using SingleIntegerOutputProvider::SingleIntegerOutputProvider;
  bool GetResults(int32_t* out) override;
};

// Type 4: the samples the pipeline holds back; the session's flush drains
// that many.
class ProcessingDelayInSamplesOutputProvider : public SingleIntegerOutputProvider {
 public:
  using SingleIntegerOutputProvider::SingleIntegerOutputProvider;
  bool GetResults(int32_t* out) override;
};

// Type 5: 160.
class InputFrameSizeInSamplesOutputProvider : public SingleIntegerOutputProvider {
 public:
  using SingleIntegerOutputProvider::SingleIntegerOutputProvider;
  bool GetResults(int32_t* out) override;
};

// Type 6: audio quality 0..100 from the VAD's ratio.
class VadAudioQualityStatusProvider : public SingleIntegerOutputProvider {
 public:
  VadAudioQualityStatusProvider(SessionContext* session_context, uint16_t normalizator)
      : SingleIntegerOutputProvider(session_context), normalizator_(normalizator) {}
  bool GetResults(int32_t* out) override;
  // The quality of a VAD ratio (24 fraction bits); 0 for a normalizator of 0.
  static int32_t AudioQuality(int32_t ratio, uint16_t normalizator);

 private:
  uint16_t normalizator_;
};

// Type 7: only meaningful in an enrollment mode, which is never entered.
class EnrollmentUtteranceDurationStatusProvider : public SingleIntegerOutputProvider,
                                                  public IZubEventsListener {
 public:
  EnrollmentUtteranceDurationStatusProvider(SessionContext* session_context,
                                            uint16_t min_duration_ms)
      : SingleIntegerOutputProvider(session_context), min_duration_ms_(min_duration_ms) {}
  bool GetResults(int32_t* out) override;
  void OnModeChanged(uint32_t mode) override;
  void OnFrameProcessed() override {}
  uint16_t min_duration_ms() const { return min_duration_ms_; }

 private:
  uint16_t min_duration_ms_;
  std::unique_ptr<uint32_t> counter_;  // null when inactive
  bool active_ = false;
};

// Type 8: only meaningful in an enrollment mode, which is never entered.
class EnrollmentUtteranceQualityStatusProvider : public SingleIntegerOutputProvider,
                                                 public IZubEventsListener {
 public:
  EnrollmentUtteranceQualityStatusProvider(SessionContext* session_context, uint16_t normalizator)
      : SingleIntegerOutputProvider(session_context), quality_(session_context, normalizator) {}
  bool GetResults(int32_t* out) override;
  void OnModeChanged(uint32_t mode) override;
  void OnFrameProcessed() override {}

 private:
  VadAudioQualityStatusProvider quality_;
  int64_t sum_ = 0;
  uint32_t count_ = 0;
  std::unique_ptr<int32_t> result_;  // null when none
  uint32_t mode_ = 0;
};

// Type 9: per model the end point's begin and end frames.
class EndpointsProvider : public IZubComponentIntegerOutputProvider,
                          protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool checked) override;
  bool GetResults(int32_t* out) override;
};

// Type 10: per model the key phrase's segment, -1 where unknown.
class KpdSegmentationProvider : public IZubComponentIntegerOutputProvider,
                                protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool checked) override;
  bool GetResults(int32_t* out) override;
};

// Type 11: the accumulator's input and processed frame ids.
class FrameIndexProvider : public IZubComponentIntegerOutputProvider,
                           protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool) override { return 2; }
  bool GetResults(int32_t* out) override;
};

// Type 12: the latest frame's energy.
class VadAudioFrameEnergyProvider : public IZubComponentFloatOutputProvider,
                                    protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool) override { return 1; }
  bool GetResults(float* out) override;
};

// Type 13: per model whether it has detected.
class KpdKeyPhraseDetectionEventsProvider : public IZubComponentIntegerOutputProvider,
                                            protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool checked) override;
  bool GetResults(int32_t* out) override;
};

// Type 15: the exported network scores (the engine never fills them).
class NNScoresOutputProvider : public IZubComponentFloatOutputProvider,
                               protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool checked) override;
  bool GetResults(float* out) override;
};

// Type 16: the exported state scores (the engine never fills them).
class KPStateScoresOutputProvider : public IZubComponentIntegerOutputProvider,
                                    protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool checked) override;
  bool GetResults(int32_t* out) override;
};

// Type 17: the VAD's long-term mean.
class VadNoiseConditionOutputProvider : public SingleIntegerOutputProvider {
 public:
  using SingleIntegerOutputProvider::SingleIntegerOutputProvider;
  bool GetResults(int32_t* out) override;
};

// The per-model normalised scores.
class KpdComponentOutputProvider : public IZubComponentFloatOutputProvider,
                                   protected SessionOutputProvider {
 public:
  using SessionOutputProvider::SessionOutputProvider;
  uint32_t GetResultsSize(bool checked) override;
  bool GetResults(float* out) override;
};

class ZubComponentOutputProviderContainer : public IZubEventsListener {
 public:
  ZubComponentOutputProviderContainer(SessionContext* session_context,
                                      const SdkConfiguration* configuration);
  ~ZubComponentOutputProviderContainer() override;
  ZubComponentOutputProviderContainer(const ZubComponentOutputProviderContainer&) = delete;
  ZubComponentOutputProviderContainer& operator=(const ZubComponentOutputProviderContainer&) = delete;

  void OnModeChanged(uint32_t mode) override;
  void OnFrameProcessed() override;

  // Null for a type that is not registered.
  IZubComponentIntegerOutputProvider* GetIntegerProvider(uint32_t type) const;
  IZubComponentFloatOutputProvider* GetFloatProvider(uint32_t type) const;
  IZubComponentFloatOutputProvider* GetScoreProvider() const { return score_provider_.get(); }

 private:
  std::map<uint32_t, std::unique_ptr<IZubComponentFloatOutputProvider>> float_providers_;
  std::map<uint32_t, std::unique_ptr<IZubComponentIntegerOutputProvider>> integer_providers_;
  std::unique_ptr<KpdComponentOutputProvider> score_provider_;
  std::vector<IZubEventsListener*> listeners_;  // not owned
};
