// Reading the host's configuration object, which stays outside input even
// after validation: the host may answer a later call differently.
#pragma once

#include <cstdint>

#include "include/sorbik.h"

// Detection configuration `index`, or null when the host reports a failure
// or hands out a null object.
inline const IZubDetectionConfig* FetchDetectionConfig(const ISorbikConfig& config, uint8_t index) {
  const IZubDetectionConfig* detection_config = nullptr;
  if (config.GetDetectionConfig(index, &detection_config) != 0) return nullptr;
  return detection_config;
}
