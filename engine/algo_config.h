// The algorithm configuration as the engine sees it: an 8-byte little-endian
// payload of four 16-bit values, split into the front end's half and the
// key-phrase decoder's half. Engine records hold copies, never pointers into
// the host's blob.
#pragma once

#include <cstddef>
#include <cstdint>

// Payload bytes 0..3.
struct AlgoConfigMfcc {
  uint16_t freq_range;   // 0: 20-8000 Hz, 2: 130-6800 Hz (obsolete range)
  uint16_t mel_filters;  // 0: 13 cepstra from 23 mel filters, 1: 40 log filter-bank energies
};

// Payload bytes 4..7.
struct AlgoConfigKpd {
  uint16_t dnn_frame_skipping_mode;  // 0: score every frame; 2, 3: one frame in three
  uint16_t feature_vector_size;      // read as unsigned by the decoder, as signed by the facade
};

struct AlgoConfig {
  AlgoConfigMfcc mfcc;
  AlgoConfigKpd kpd;
};

constexpr size_t kAlgoConfigPayloadSize = 8;

constexpr uint16_t kFreqRange20To8000Hz = 0;
constexpr uint16_t kFreqRange130To6800Hz = 2;
constexpr uint16_t kMelFiltersClassicMfcc = 0;
constexpr uint16_t kMelFilters40FilterBank = 1;

// What the engine uses when it is given no configuration.
constexpr AlgoConfig kDefaultAlgoConfig{{0, 0}, {2, 13}};

inline int16_t FeatureVectorSizeSigned(const AlgoConfigKpd& kpd) {
  return static_cast<int16_t>(kpd.feature_vector_size);
}

// Reads the payload's four values; false when fewer than 8 bytes are given.
inline bool ReadAlgoConfigPayload(const uint8_t* payload, size_t size, AlgoConfig* out) {
  if (payload == nullptr || out == nullptr || size < kAlgoConfigPayloadSize) return false;
  auto u16 = [payload](size_t offset) {
    return static_cast<uint16_t>(payload[offset] | (payload[offset + 1] << 8));
  };
  out->mfcc = {u16(0), u16(2)};
  out->kpd = {u16(4), u16(6)};
  return true;
}

// Writes the four values as the 8-byte payload.
inline void WriteAlgoConfigPayload(const AlgoConfig& config, uint8_t payload[kAlgoConfigPayloadSize]) {
  const uint16_t values[4] = {config.mfcc.freq_range, config.mfcc.mel_filters,
                              config.kpd.dnn_frame_skipping_mode, config.kpd.feature_vector_size};
  for (size_t i = 0; i < 4; ++i) {
    payload[2 * i] = static_cast<uint8_t>(values[i] & 0xFF);
    payload[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
  }
}
