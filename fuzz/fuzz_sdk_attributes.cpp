// One text attribute on a fresh configuration: the first byte picks the id
// (0..39, 19 and 37 among them), the rest is the value text; an input
// starting with 0xFF passes a null value. A refused attribute must leave the
// configuration exactly as it was, and nothing but the SDK's refusals may
// escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tuple>

#include "common/sdk_logger.h"
#include "sdk/sdk_configuration_handler.h"
#include "sdk/sdk_errors.h"

namespace {

// Two absent constraints count as equal and one absent against one present as different; the
// dereferences below rely on both being present by then.
bool SameConstraints(const SdkConfiguration& a, const SdkConfiguration& b) {
  if (!a.platform_constraints || !b.platform_constraints) {
    return !a.platform_constraints && !b.platform_constraints;
  }
  const PlatformConstraints& x = *a.platform_constraints;
  const PlatformConstraints& y = *b.platform_constraints;
  return x.pms == y.pms && x.kpmc == y.kpmc && x.mps == y.mps;
}

bool Same(const SdkConfiguration& a, const SdkConfiguration& b) {
  // The tie holds references into a and b, so nothing is copied and both must outlive the
  // comparison. A field left out of this list can change on a refused attribute without being
  // noticed.
  auto fields = [](const SdkConfiguration& c) {
    return std::tie(c.reset_kpd, c.accu_buffering, c.vad_threshold, c.vad_short_mean_frames, c.vad_long_mean_frames,
                    c.vad_long_mean_ramp_frames, c.vad_long_mean_speech_update_frames, c.vad_range, c.vad_min_speech,
                    c.vad_max_silence, c.vad_leader, c.audio_quality_normalizator,
                    c.audio_quality_min_utterance_duration, c.max_phrase_length, c.silence_scoring_weight,
                    c.endpoint_timeout, c.kpd_threshold, c.endpoint_score_stability, c.endpoint_compensation,
                    c.acoustic_model, c.has_acoustic_model_uid, c.acoustic_model_uid,
                    c.acoustic_model_package_version, c.rejection_states, c.silence_states,
                    c.z_norm_population.items, c.z_norm_population.feature_size,
                    c.z_norm_population.fraction_bits, c.scoring_descriptor, c.algo_config);
  };
  // The external provider is compared by presence alone, so swapping one provider for another
  // would still count as the same.
  return fields(a) == fields(b) && SameConstraints(a, b) &&
         a.external_scoring_provider.has_value() == b.external_scoring_provider.has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Byte 59 gives id 19, for example.
  const uint32_t id = data[0] % 40;
  // The marker is the byte after the id: 05 FF passes null to attribute 5. The size test keeps a
  // one-byte input, whose text is empty, from reading past its end.
  const bool null_value = size > 1 && data[1] == 0xFF;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // may hold zeros: cut there

  // The logger is shared by the whole process, so its level and mask are saved here and put back
  // at the end; otherwise one input's logging attribute would carry over into later inputs.
  SdkLogger& logger = SdkLogger::GetInstance();
  const uint16_t level = logger.MaxLevel();
  const uint64_t mask = logger.ComponentMask();

  SdkConfiguration configuration;
  // Copied before the handler gets the configuration, as the reference for both refusal checks.
  const SdkConfiguration before = configuration;
  SdkConfigurationHandler handler(&configuration);
  try {
    handler.SetAttribute(id, null_value ? static_cast<const char*>(nullptr) : text.c_str());
    // Reached only when SetAttribute returned normally, so these two checks apply to accepted
    // values.
    if (id == kAttrAlgoConfigText && configuration.algo_config.size() != 8) std::abort();
    if (id == kAttrPlatformConstraints && !configuration.platform_constraints) std::abort();
  } catch (const grv::invalid_argument&) {
    if (!Same(configuration, before)) std::abort();
  } catch (const grv::internal_error&) {
    if (!Same(configuration, before)) std::abort();
  }
  logger.ExchangeMaxLevel(level);
  logger.ExchangeComponentMask(mask);
  return 0;
}
