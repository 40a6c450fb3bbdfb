// One session's detection engine behind an object: the facade owns the
// engine's per-session contexts (VAD, accumulator and its ring, front end,
// key-phrase decoder, memory pool and, for a T-DNN acoustic model, the TDNN
// scoring provider), initialises them from the session's configuration and
// runs the engine on each 160-sample frame, notifying the session's output
// providers after it. It borrows the session's SessionContext,
// EndpointingContext, configuration copy and events listener.
//
// All engine memory is fixed at construction; nothing allocates per frame.
#pragma once

#include <cstdint>
#include <memory>

#include "common/tlv.h"
#include "engine/engine_status.h"
#include "engine/memory_pool.h"
#include "engine/session.h"
#include "sdk/output_providers.h"
#include "sdk/sdk_configuration.h"

struct KpdTdnnScoringProvider;

class ZubComponentsFacade {
 public:
  // Throws grv::session_unrecoverable_error (no or misaligned session
  // context, no configuration) and grv::invalid_argument (a T-DNN model
  // without an algorithm configuration, a front end or accumulator the
  // engine refuses). A throwing constructor frees what it allocated.
  ZubComponentsFacade(const SdkConfiguration* configuration, SessionContext* session_context,
                      EndpointingContext* endpointing_context, IZubEventsListener* listener);
  ~ZubComponentsFacade();
  ZubComponentsFacade(const ZubComponentsFacade&) = delete;
  ZubComponentsFacade& operator=(const ZubComponentsFacade&) = delete;

  bool InitVad(uint16_t threshold, uint16_t short_mean_frames, uint16_t long_mean_frames,
               uint16_t long_mean_ramp_frames, uint16_t long_mean_speech_update_frames,
               uint16_t range);
  bool InitAccumulator(uint16_t min_speech_frames, uint16_t max_silence_frames,
                       uint16_t leader_frames, bool buffering);
  bool InitMfcc(bool force_default);
  // Rebuilds the decoder over the records (which must outlive it) in a
  // restarted pool; the decoder then has no model. descriptor may be null.
  bool InitKpd(const TlvHeader* acoustic_model, const TlvHeader* silence_states,
               const TlvHeader* rejection_states, const TlvHeader* descriptor);
  // Throws grv::invalid_argument for an index beyond the added models.
  bool SetKpdKeyPhraseThreshold(uint16_t model_index, float threshold);
  // An engine status code.
  int32_t ProcessFrame(const int16_t* frame, bool flush);

  // The contexts and per-frame sinks, for the session and for tests.
  VadContext* vad_context() const { return vad_context_.get(); }
  AccumulatorContext* acc_context() const { return acc_context_.get(); }
  front_end::FrontEndInterface* front_end() const { return front_end_ ? *front_end_ : nullptr; }
  KpdContext* kpd_context() const { return kpd_context_.get(); }
  SessionContext* session_context() const { return session_context_; }
  EndpointingContext* endpointing_context() const { return endpointing_context_; }
  const BestScores& best_scores() const { return best_scores_; }
  EndpointingResult* endpointing_results() { return endpointing_results_; }
  // Result of the latest SessionVerifyEndpointing of ProcessFrame, 1 when
  // none ran.
  int32_t last_endpointing_result() const { return last_endpointing_result_; }
  const ScoringProviderContext* external_scoring_provider_context() const {
    return external_scoring_provider_context_;
  }
  // The facade's own TDNN provider; null without a T-DNN model.
  const KpdTdnnScoringProvider* tdnn_scoring_provider() const { return tdnn_scoring_provider_.get(); }
  uint32_t feature_vector_size() const { return feature_vector_size_; }
  int32_t feature_fraction_bits() const { return feature_fraction_bits_; }

 private:
  struct FrontEndCellDeleter {
    void operator()(front_end::FrontEndInterface** cell) const;
  };
  struct TdnnProviderDeleter {
    void operator()(KpdTdnnScoringProvider* provider) const;
  };
  using TdnnProviderPtr = std::unique_ptr<KpdTdnnScoringProvider, TdnnProviderDeleter>;

  // A new provider checked against the front end; false when the model
  // does not fit it or memory ran out.
  bool PrepareTdnnProvider(const TlvHeader* acoustic_model, TdnnProviderPtr* prepared);
  // The facade's own provider as a scorer and its descriptor record; null
  // without one.
  const ScoringProviderContext* TdnnScorer() const;
  const TlvHeader* TdnnDescriptorRecord() const;
  bool EndpointingEnabled() const;
  // True when the end-point result ends the frame at once.
  static bool EndpointingFailed(int32_t result);

  std::unique_ptr<VadContext> vad_context_;
  std::unique_ptr<AccumulatorContext> acc_context_;
  std::unique_ptr<front_end::FrontEndInterface*, FrontEndCellDeleter> front_end_;
  std::unique_ptr<KpdContext> kpd_context_;
  SessionContext* session_context_;
  EndpointingContext* endpointing_context_;
  std::unique_ptr<MemoryPool> memory_pool_;
  std::unique_ptr<uint8_t[]> pool_memory_;
  IZubEventsListener* listener_;
  BestScores best_scores_{};
  EndpointingResult endpointing_results_[kSessionMaxModels] = {};
  int32_t last_endpointing_result_ = kEngineNo;
  uint32_t mode_ = 0;
  std::unique_ptr<int16_t[]> accumulator_ring_;
  const ScoringProviderContext* external_scoring_provider_context_ = nullptr;
  TdnnProviderPtr tdnn_scoring_provider_;
  uint32_t feature_vector_size_ = 0;
  int32_t feature_fraction_bits_ = 0;
  const SdkConfiguration* configuration_;
};
