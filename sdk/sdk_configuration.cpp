/*
 * Copies the configuration and puts it back to its defaults. Assignment and the session copy both
 * go through the hand-written copy constructor, so that one member list decides what a copy holds.
 * Resetting starts from a default-constructed object and puts a few saved values back.
 */
#include "sdk/sdk_configuration.h"


namespace {

std::unique_ptr<PlatformConstraints> CopyConstraints(const std::unique_ptr<PlatformConstraints>& source) {
  return source ? std::make_unique<PlatformConstraints>(*source) : nullptr;
}

}  // namespace

// Written out because the unique_ptr member rules out a generated copy. A field left off this list
// would still compile and take its in-class default in the copy, so a new field has to be added
// here too.
SdkConfiguration::SdkConfiguration(const SdkConfiguration& other)
    : reset_kpd(other.reset_kpd),
      accu_buffering(other.accu_buffering),
      vad_threshold(other.vad_threshold),
      vad_short_mean_frames(other.vad_short_mean_frames),
      vad_long_mean_frames(other.vad_long_mean_frames),
      vad_long_mean_ramp_frames(other.vad_long_mean_ramp_frames),
      vad_long_mean_speech_update_frames(other.vad_long_mean_speech_update_frames),
      vad_range(other.vad_range),
      vad_min_speech(other.vad_min_speech),
      vad_max_silence(other.vad_max_silence),
      vad_leader(other.vad_leader),
      audio_quality_normalizator(other.audio_quality_normalizator),
      audio_quality_min_utterance_duration(other.audio_quality_min_utterance_duration),
      max_phrase_length(other.max_phrase_length),
      silence_scoring_weight(other.silence_scoring_weight),
      endpoint_timeout(other.endpoint_timeout),
      kpd_threshold(other.kpd_threshold),
      endpoint_score_stability(other.endpoint_score_stability),
      endpoint_compensation(other.endpoint_compensation),
      acoustic_model(other.acoustic_model),
      has_acoustic_model_uid(other.has_acoustic_model_uid),
      acoustic_model_uid(other.acoustic_model_uid),
      acoustic_model_package_version(other.acoustic_model_package_version),
      rejection_states(other.rejection_states),
      silence_states(other.silence_states),
      z_norm_population(other.z_norm_population),
      platform_constraints(CopyConstraints(other.platform_constraints)),
      external_scoring_provider(other.external_scoring_provider),
      scoring_descriptor(other.scoring_descriptor),
      algo_config(other.algo_config) {}

SdkConfiguration& SdkConfiguration::operator=(const SdkConfiguration& other) {
  if (this != &other) {
    // Memory is allocated while the copy is built, before this object changes, so a failed
    // allocation leaves the old values in place.
    SdkConfiguration copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SdkConfiguration SdkConfiguration::SessionCopy() const {
  SdkConfiguration copy(*this);
  // A stored 400 becomes 240 in the session, while this object keeps 400.
  copy.max_phrase_length = kSdkDefaultMaxPhraseLength;
  return copy;
}

void SdkConfiguration::Reset() {
  // Saved first, as the assignment overwrites them. The population's items are not saved and go
  // with the models and constraints.
  const bool kept_reset_kpd = reset_kpd;
  const uint16_t kept_min_utterance = audio_quality_min_utterance_duration;
  const uint32_t kept_feature_size = z_norm_population.feature_size;
  const uint32_t kept_fraction_bits = z_norm_population.fraction_bits;
  *this = SdkConfiguration();
  reset_kpd = kept_reset_kpd;
  audio_quality_min_utterance_duration = kept_min_utterance;
  z_norm_population.feature_size = kept_feature_size;
  z_norm_population.fraction_bits = kept_fraction_bits;
}
