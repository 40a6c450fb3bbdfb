// The decoder's external scorer over a Morv time-delay network: a tagged
// handle around the model, the provider record the facade hands to KpdInit
// (callbacks plus a whole scoring-descriptor record), and the callbacks.
//
//   KpdTdnnScoringProvider* p = KpdTdnnScoringProviderCreate();
//   if (KpdTdnnScoringProvider::PrepareScoringDescriptor(p, payload, size, 13, 8))
//     KpdInit(kpd, &p->scoring_provider, ..., p->descriptor_record(), ...);
//   ...
//   TdnnScoringProvider::TdnnRelease(p);
//
// Lines go to component KPD at level ERR.
#pragma once

#include <cstdint>

#include "common/tlv.h"
#include "engine/scoring_provider.h"
#include "nn/morv_acoustic_model.h"

constexpr uint32_t kMorvHandleTag = 0xfeedbeafu;
constexpr uint32_t kTdnnMaxOutputs = 7000;

// malloc'ed; valid while tag is kMorvHandleTag.
struct MorvHandle {
  uint32_t tag;
  MorvAcousticModel* network;  // owned
  int64_t frame;               // index of the next frame to score
};

// Null for a null blob, size 0, no memory or a file the model refuses.
MorvHandle* MorvHandleCreate(const void* blob, uint32_t size);
// Destroys the network, clears the tag and frees the handle; false (nothing
// done) for a null or invalid handle.
bool MorvHandleRelease(MorvHandle* handle);

// The scoring-provider descriptor record: a TLV header and the descriptor.
struct __attribute__((packed)) ScoringDescriptorRecord {
  TlvHeader header;
  ScoringDataDescriptor descriptor;
};
static_assert(sizeof(ScoringDescriptorRecord) == 32, "the descriptor record is 32 bytes");

struct KpdTdnnScoringProvider {
  // context: an owned 8-byte cell holding the MorvHandle* (null until init).
  ScoringProviderContext scoring_provider;
  ScoringDescriptorRecord record;

  const TlvHeader* descriptor_record() const { return &record.header; }

  // Loads the network once to check it against the front end (fs values per
  // feature vector, q input fraction bits), fills the descriptor record,
  // the callbacks and an empty cell. Run again, it releases the earlier cell
  // and its handle first.
  static bool PrepareScoringDescriptor(KpdTdnnScoringProvider* provider, const void* payload,
                                       uint32_t payload_size, uint32_t feature_vector_size,
                                       int32_t input_fraction_bits);
};

// A zeroed provider (calloc), or null; TdnnRelease frees it.
KpdTdnnScoringProvider* KpdTdnnScoringProviderCreate();

namespace TdnnScoringProvider {

// The init callback: the cell receives a new handle over the payload (any
// valid handle it held is released). 0, or 1 when the handle is missing or
// its network's input or output count differs from the descriptor's.
int TdnnInit(void* cell, const void* payload, uint32_t size,
             const ScoringDataDescriptor* descriptor);
// The score callback: pushes the input row as the next frame and writes
// outputVectorSize scores. 0, or 1 on failure.
int TdnnScore(void* cell, const int16_t* input, int32_t* output);
// The reset callback: 0, or 1 when TdnnReset fails.
int TdnnResetCallback(void* cell);
// Frame index back to 0 and the network's Reset: 0, or -1 for an invalid
// handle.
int TdnnReset(void* cell);
// The provider's deleter (null: nothing). Never throws.
void TdnnRelease(KpdTdnnScoringProvider* provider) noexcept;

}  // namespace TdnnScoringProvider
