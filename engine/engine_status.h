// Status codes returned by every engine function that can fail (int32).
// Callers pass a failure from a lower layer up unchanged.
#ifndef KWS_ENGINE_ENGINE_STATUS_H_
#define KWS_ENGINE_ENGINE_STATUS_H_

#include <cstdint>

// Success.
constexpr int32_t kEngineSuccess = 0;
// "No": non-speech frame, outside an utterance, no window, no endpoint, TDNN callback failed.
constexpr int32_t kEngineNo = 1;
// General failure: model already trimmed, copy failed, scorer callback failed, bad state.
constexpr int32_t kEngineFailure = -1;
// Memory pool exhausted or a size limit (layers, nodes, model or state limits) exceeded.
constexpr int32_t kEngineNoMemory = -2;
// Not ready: no full window, feature ring not yet full, segmentation not ready.
constexpr int32_t kEngineNotReady = -3;
// Invalid parameter: null pointer, value out of range, zero allocation size.
constexpr int32_t kEngineInvalidParameter = -4;
// Not initialised: memory pool not set up, no key-phrase models.
constexpr int32_t kEngineNotInitialized = -5;
// A session component is missing in the facade.
constexpr int32_t kEngineComponentMissing = -6;
// Linear phrase model format error.
constexpr int32_t kEngineModelFormat = -8;
// DNN file format error, or a state index beyond the acoustic outputs.
constexpr int32_t kEngineDnnFormat = -9;
// Endpointing not active.
constexpr int32_t kEngineEndpointingInactive = -15;
// Acoustic-model identifier mismatch.
constexpr int32_t kEngineModelIdMismatch = -16;
// Memory alignment check (VerifyMemoryAlignment) failed.
constexpr int32_t kEngineAlignment = -18;
// Segment end not ready.
constexpr int32_t kEngineSegmentNotReady = -19;
// Unsupported scoring-provider descriptor version.
constexpr int32_t kEngineDescriptorVersion = -21;
// Score-buffer guard damaged by the external scorer.
constexpr int32_t kEngineGuardDamaged = -22;
// Invalid MorvHandle.
constexpr int32_t kEngineInvalidMorvHandle = -256;
// Null buffer given to the TDNN score callback.
constexpr int32_t kEngineNullScoreBuffer = -257;

#endif  // KWS_ENGINE_ENGINE_STATUS_H_
