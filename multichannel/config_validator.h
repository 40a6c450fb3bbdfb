// Checks a host configuration in place before the detector takes it: the
// acoustic-model package, the algorithm configuration and every key-phrase
// model must be well-formed records of their types and versions within the
// size limit, the package's CRC trailer must match, and every key-phrase
// model must name the package it was built for. Logs the values it checks
// to the host's logger. Looks no deeper than headers, trailers and the
// key-phrase model's own mapping: the SDK checks the records again.
#pragma once

#include <cstdint>

#include "include/sorbik.h"

class SorbikConfigValidator {
 public:
  static constexpr uint32_t kMaxRegionSize = 20000000;
  static constexpr uint32_t kStatusAccepted = 0;
  static constexpr uint32_t kStatusRejected = 2;

  SorbikConfigValidator(const ISorbikConfig* config, ISorbikLogger* logger)
      : config_(config), logger_(logger) {}

  // Sets status() to 0 when the whole configuration passes; it stays 2 otherwise.
  void ValidateConfiguration();
  uint32_t status() const { return status_; }

  bool ValidateGeneralParameters();
  bool ValidateDetectionConfig(const IZubDetectionConfig* detection_config);
  // `model` has passed ValidateTlvContainer.
  bool ValidateKpdModelsCompatibility(DataBufferTemplate<const unsigned char> model);
  bool ValidateTlvContainer(DataBufferTemplate<const unsigned char> region, uint16_t expected_type,
                            const char* name);
  // The acoustic_model_uid of a whole key-phrase model record whose payload
  // is readable: 0, or -8 when the mapping refuses the payload (its message
  // goes to the SDK logger).
  static int32_t GetKeyPhraseModelUid(const unsigned char* record, uint32_t* uid);

 private:
  const ISorbikConfig* config_;
  ISorbikLogger* logger_;
  uint32_t status_ = kStatusRejected;
};
