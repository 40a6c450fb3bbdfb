// One detection session: its own copy of the SDK configuration, the engine
// behind the components facade, the output providers, and the key-phrase
// models with their thresholds. It resets and initialises components by id,
// adds models (cutting a DNN acoustic model down to the states in use),
// drains the pipeline at the end of a stream and serves the per-frame
// results.
//
// The decoder maps its records in place, so the records it was built over
// are replaced only once it has been rebuilt over new ones; a model that
// cannot be added leaves the session as it was.
//
// A session is driven by one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/session.h"
#include "sdk/components_facade.h"
#include "sdk/output_providers.h"
#include "sdk/sdk_configuration.h"
#include "sdk/tunable.h"

// Component ids of Reset and Init.
constexpr uint32_t kSdkComponentAll = 0;
constexpr uint32_t kSdkComponentFrontEnd = 1;
constexpr uint32_t kSdkComponentVadAndAccumulator = 2;
constexpr uint32_t kSdkComponentKpd = 4;

constexpr size_t kSdkMaxKeyPhraseModels = 100;

// An empty base that forbids copying.
using INonCopyable = tunable::NonCopyable;

class SdkSession : private INonCopyable {
 public:
  // Throws what the facade's constructor throws.
  explicit SdkSession(const SdkConfiguration& configuration);
  virtual ~SdkSession();

  // Ends flush mode, then resets the component; grv::invalid_argument for
  // an unknown id.
  void Reset(uint32_t component);
  // grv::not_allocated when a component fails, grv::invalid_argument for
  // component 1 and unknown ids. Initialising the key-phrase part drops every
  // model.
  void Init(uint32_t component);
  // Adds one key-phrase model record (type 4): grv::internal_error (the
  // record rule's refusal), grv::not_allocated (100 models),
  // grv::invalid_operation (cutting or the decoder failed; the session keeps
  // the models it had).
  void SetModel(const void* record);
  // The records a decoder is built over.
  struct CutRecords {
    std::vector<uint8_t> acoustic_model;
    std::vector<uint8_t> silence_states;
    std::vector<uint8_t> rejection_states;
    std::vector<std::vector<uint8_t>> kp_models;
  };

  // The steps of adding a model.
  void AddKeyPhraseModel(const void* record);
  // Cuts the configuration's records for the given models into new buffers
  // (the records whole for a T-DNN model or no model); false, with an ERR
  // line, when a record is missing or the cutting fails.
  bool PerformModelCutting(const std::vector<std::vector<uint8_t>>& models, CutRecords* out) const;
  // Adds every record of cut_.kp_models to the decoder with its threshold.
  void AddModelsToKpd();

  // The threshold of model i in the decoder and in the stored list, kept
  // through later rebuilds: grv::not_allocated without a decoder or a model,
  // grv::invalid_argument for an index beyond the models.
  void SetModelThreshold(uint16_t model_index, float threshold);

  // One frame through the facade, its status as the feed's exception:
  // grv::not_allocated (a component missing), grv::not_configured (no
  // models), grv::constraints_exceeded (no memory),
  // grv::session_unrecoverable_error (any other failure).
  void Feed(const int16_t* frame);

  // One draining step; true means call again.
  bool Flush();

  bool flush_mode() const { return flush_mode_; }
  const SdkConfiguration& configuration() const { return configuration_; }
  ZubComponentsFacade& components_facade() { return components_facade_; }
  ZubComponentOutputProviderContainer& output_providers() { return output_providers_; }
  const std::vector<std::vector<uint8_t>>& kp_models() const { return kp_models_; }
  const std::vector<float>& kp_thresholds() const { return kp_thresholds_; }
  // The records the decoder is built over.
  const std::vector<uint8_t>& cut_acoustic_model() const { return cut_.acoustic_model; }
  const std::vector<uint8_t>& cut_silence_states() const { return cut_.silence_states; }
  const std::vector<uint8_t>& cut_rejection_states() const { return cut_.rejection_states; }
  const std::vector<std::vector<uint8_t>>& cut_kp_models() const { return cut_.kp_models; }

 private:
  CutRecords TakeCutRecords();
  void PutCutRecords(CutRecords records);
  // The facade's InitKpd over cut_*.
  bool InitKpdOverCutRecords();
  // After a failed rebuild over new records: the decoder over the records
  // and thresholds it had; when that fails too, no decoder state and no
  // models at all, as after a failed initialisation.
  void RestoreDecoder(CutRecords previous);
  // Drops every model and pointer of the decoder the session context holds.
  void ClearDecoder();

  SdkConfiguration configuration_;
  std::unique_ptr<SessionContext> session_context_;
  std::unique_ptr<EndpointingContext> endpointing_context_;
  ZubComponentOutputProviderContainer output_providers_;
  ZubComponentsFacade components_facade_;
  std::vector<std::vector<uint8_t>> kp_models_;
  CutRecords cut_;
  std::vector<float> kp_thresholds_;
  bool flush_mode_ = false;
  int16_t flush_sample_counter_ = 0;
};

// A new session; null when memory runs out. Other construction failures
// pass to the caller.
SdkSession* CreateSdkSession(const SdkConfiguration& configuration);

// The result protocol of the output reads: on entry *size is the buffer's
// room; a null buffer asks only for the count. grv::invalid_argument (null
// size, unknown type), grv::incorrect_size (room below the count, *size set
// to it). The provider's answer; on true *size is the count written.
bool GetResults(SdkSession& session, uint32_t type, int32_t* buffer, uint32_t* size);
bool GetResults(IZubComponentFloatOutputProvider* provider, float* buffer, uint32_t* size);

// 160 zero samples shared by every session's flush.
const int16_t* SdkSilentFrame();
