#include "tests/support/scenario_configuration.h"

#include <string>

#include "common/tlv.h"
#include "engine/accumulator.h"
#include "engine/engine_status.h"
#include "engine/kpd.h"
#include "sdk/sdk_configuration_handler.h"
#include "tests/support/morv_scenario.h"
#include "tests/support/sdk_records.h"

namespace test_support {

namespace {

const TlvHeader* AsRecord(const std::vector<uint8_t>& bytes) {
  return bytes.empty() ? nullptr : reinterpret_cast<const TlvHeader*>(bytes.data());
}

void SetNumber(SdkConfigurationHandler& handler, uint32_t id, int64_t value) {
  handler.SetAttribute(id, std::to_string(value).c_str());
}

}  // namespace

namespace {

// The record as a package child: a leaf of version 0, as packages hold them.
TlvRecord PackageChild(const std::vector<uint8_t>& record) {
  const TlvHeader header = TlvLoadHeader(record.data());
  std::vector<uint8_t> payload(record.begin() + kTlvHeaderSize,
                               record.begin() + kTlvHeaderSize + header.length);
  return TlvRecord::Leaf(header.type, 0, std::move(payload));
}

}  // namespace

std::vector<uint8_t> ScenarioAcousticModelPackage(const EngineModelRecords& records) {
  return AcousticModelPackageBuilder()
      .Version(0)
      .Model(PackageChild(records.acoustic_model))
      .Silence(PackageChild(records.silence_states))
      .Rejection(PackageChild(records.rejection_states))
      .Bytes();
}

SdkConfiguration MakeScenarioConfiguration(const EngineModelRecords& records,
                                           const ScenarioChannelConfig& config) {
  SdkConfiguration configuration;
  SdkConfigurationHandler handler(&configuration);
  SetNumber(handler, kAttrVadThreshold, config.vad.threshold);
  SetNumber(handler, kAttrVadShortMeanFrames, config.vad.short_mean_frames);
  SetNumber(handler, kAttrVadLongMeanFrames, config.vad.long_mean_frames);
  SetNumber(handler, kAttrVadLongMeanRampFrames, config.vad.long_mean_ramp_frames);
  SetNumber(handler, kAttrVadLongMeanSpeechUpdateFrames, config.vad.long_mean_speech_update_frames);
  SetNumber(handler, kAttrVadRange, config.vad.range);
  SetNumber(handler, kAttrVadMinSpeech, config.min_speech_frames);
  SetNumber(handler, kAttrVadMaxSilence, config.max_silence_frames);
  SetNumber(handler, kAttrVadLeader, config.leader_frames);
  SetNumber(handler, kAttrAccuBuffering, config.accumulator_buffering ? 1 : 0);
  SetNumber(handler, kAttrEndpointTimeout, config.endpoint_timeout_ms);
  SetNumber(handler, kAttrEndpointScoreStability, config.endpoint_stability_frames);
  SetNumber(handler, kAttrEndpointCompensation, config.endpoint_compensation_frames);
  SetNumber(handler, kAttrResetKpd, config.reset_kpd_on_utterance_end ? 1 : 0);

  const std::vector<uint8_t> package = ScenarioAcousticModelPackage(records);
  handler.SetAttribute(kBinAttrAcousticModel, static_cast<const void*>(package.data()));
  const std::vector<uint8_t> algo_config =
      AlgoConfigRecord(AlgoConfig{config.mfcc, config.kpd}).RecordBytes();
  handler.SetAttribute(kBinAttrAlgoConfig, static_cast<const void*>(algo_config.data()));
  return configuration.SessionCopy();
}

ScenarioChannel::ScenarioChannel(const EngineModelRecords& records,
                                 const ScenarioChannelConfig& config)
    : configuration_(MakeScenarioConfiguration(records, config)),
      phrases_(records.phrases),
      thresholds_(records.thresholds),
      session_(new SessionContext()),
      endpointing_(new EndpointingContext()) {
  status_ = Build(config);
}

// The facade goes before the provider it may score through.
ScenarioChannel::~ScenarioChannel() { facade_.reset(); }

int32_t ScenarioChannel::Build(const ScenarioChannelConfig& config) {
  if (config.wrap_scorer) {
    // The facade keeps a configured external scorer: a TDNN provider
    // prepared here, behind the test's wrapper, with its descriptor.
    wrapped_provider_ = std::make_unique<PreparedTdnnProvider>(configuration_.acoustic_model);
    if (!wrapped_provider_->prepared()) return kEngineFailure;
    configuration_.external_scoring_provider = config.wrap_scorer(*wrapped_provider_->scorer());
    const auto* descriptor = reinterpret_cast<const uint8_t*>(wrapped_provider_->descriptor_record());
    configuration_.scoring_descriptor.assign(descriptor, descriptor + sizeof(::ScoringDescriptorRecord));
  }
  outputs_ = std::make_unique<ZubComponentOutputProviderContainer>(session_.get(), &configuration_);
  facade_ = std::make_unique<ZubComponentsFacade>(&configuration_, session_.get(),
                                                  endpointing_.get(), outputs_.get());
  const SdkConfiguration& c = configuration_;
  if (!facade_->InitVad(c.vad_threshold, c.vad_short_mean_frames, c.vad_long_mean_frames,
                        c.vad_long_mean_ramp_frames, c.vad_long_mean_speech_update_frames,
                        c.vad_range) ||
      !facade_->InitAccumulator(c.vad_min_speech, c.vad_max_silence, c.vad_leader,
                                c.accu_buffering) ||
      !facade_->InitKpd(AsRecord(c.acoustic_model), AsRecord(c.silence_states),
                        AsRecord(c.rejection_states), AsRecord(c.scoring_descriptor))) {
    return kEngineFailure;
  }
  for (size_t i = 0; i < phrases_.size(); ++i) {
    const int32_t status = KpdAddModel(facade_->kpd_context(), AsRecord(phrases_[i]));
    if (status != kEngineSuccess) return status;
    const float threshold = i < thresholds_.size() ? thresholds_[i] : 1.0f;
    if (!facade_->SetKpdKeyPhraseThreshold(static_cast<uint16_t>(i), threshold)) {
      return kEngineFailure;
    }
  }
  return kEngineSuccess;
}

void ScenarioChannel::ResetAll() {
  if (facade_->front_end() != nullptr) facade_->front_end()->Reset();
  if (facade_->vad_context() != nullptr) VadReset(facade_->vad_context());
  AccumulatorReset(facade_->acc_context());
  if (facade_->kpd_context() != nullptr) KpdReset(facade_->kpd_context());
  SessionContextReset(session_.get());
}


MorvHandle* TdnnProviderHandle(const ZubComponentsFacade& facade) {
  const KpdTdnnScoringProvider* provider = facade.tdnn_scoring_provider();
  if (provider == nullptr || provider->scoring_provider.context == nullptr) return nullptr;
  return *static_cast<MorvHandle* const*>(provider->scoring_provider.context);
}

}  // namespace test_support
