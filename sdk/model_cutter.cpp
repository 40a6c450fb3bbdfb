/*
 * Shrinks an acoustic model to the outputs that the key phrases, silence list and rejection list
 * use, then rewrites all of those references to match. Old ids are gathered as each input arrives,
 * merged into one sorted list, and an id's position in that list becomes its new id. The package
 * trimmer edits the cutter's own silence and rejection vectors through pointers, so the records
 * built from them are right only after Trim has run. Nothing is rolled back: an exception part way
 * leaves the finished steps in place.
 */
#include "sdk/model_cutter.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/int_to_string.h"
#include "engine/engine_status.h"

namespace {

// The u16 ids of a silence or rejection record.
std::vector<uint16_t> ReadStateIds(const TlvHeader* record) {
  if (record == nullptr) throw std::runtime_error("State list record cannot be null object");
  // The division drops an odd last byte, so a length of 5 yields two ids. An empty list skips the
  // copy because data() may then be null.
  const uint32_t length = TlvLoadHeader(record).length;
  std::vector<uint16_t> ids(length / 2u);
  if (!ids.empty()) std::memcpy(ids.data(), TlvPayload(record), ids.size() * sizeof(uint16_t));
  return ids;
}

}  // namespace

// ---- Key-phrase trimmer --------------------------------------------------------

void KeyPhraseLinearModelTrimmer::AddModel(LinearModel* mapping) {
  // Pairs each position with the id stored there now. RemapStates looks up these saved ids, so the
  // record must still hold its original numbering when it is added. A negative count records
  // nothing.
  ModelStates entry{mapping, {}};
  const int16_t count = mapping->header->states_count;
  for (int32_t i = 0; i < count; ++i) {
    const uint16_t id =
        static_cast<uint16_t>(LinearModelEntry(mapping->states, static_cast<uint32_t>(i)));
    entry.states.push_back({i, id});
    used_states_.push_back(id);
  }
  models.push_back(std::move(entry));
}

// Translates from the ids saved by AddModel, not from the record's present contents, so a record
// added twice before trimming simply receives the same new values twice. On false, entries handled
// earlier stay rewritten.
bool KeyPhraseLinearModelTrimmer::RemapStates(
    const std::unordered_map<uint16_t, uint16_t>& new_ids) {
  for (ModelStates& model : models) {
    const int16_t count = model.mapping->header->states_count;
    for (const StateRef& state : model.states) {
      // The count is read again from the record, so a write stays inside the states array even if
      // the header changed after AddModel.
      if (state.index < 0 || state.index >= count) return false;
      const auto found = new_ids.find(state.id);
      if (found == new_ids.end()) return false;
      // The mapping points into the caller's writable record.
      const int16_t value = static_cast<int16_t>(found->second);
      std::memcpy(const_cast<int16_t*>(model.mapping->states) + state.index, &value, sizeof value);
    }
  }
  return true;
}

// ---- Package trimmer -------------------------------------------------------------

AcousticModelPackageTrimmer::AcousticModelPackageTrimmer(DnnAcousticModel* model_,
                                                         std::vector<uint16_t>* silence_states,
                                                         std::vector<uint16_t>* rejection_states)
    : model(model_), silence_states_(silence_states), rejection_states_(rejection_states) {}

// For example, used {7, 3, 7}, silence {0} and rejection {3} give {0, 3, 7}. The assignment
// discards the result of an earlier call.
void AcousticModelPackageTrimmer::CollectKeptStates(const std::vector<uint16_t>& used) {
  kept_states_ = used;
  kept_states_.insert(kept_states_.end(), silence_states_->begin(), silence_states_->end());
  kept_states_.insert(kept_states_.end(), rejection_states_->begin(), rejection_states_->end());
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(kept_states_.begin(), kept_states_.end());
  kept_states_.erase(std::unique(kept_states_.begin(), kept_states_.end()), kept_states_.end());
}

// The model is trimmed with old ids before any reference changes, so a refusal by the engine
// leaves the records and lists as they were.
void AcousticModelPackageTrimmer::Trim(IKeyPhraseModelTrimmer* key_phrase_trimmer) {
  if (key_phrase_trimmer == nullptr) {
    throw std::runtime_error("Key phrase model trimmer cannot be null object");
  }
  CollectKeptStates(key_phrase_trimmer->GetUsedStates());
  const int32_t status = DnnAcousticModelTrimOutputs(model, kept_states_.data(),
                                                     static_cast<int32_t>(kept_states_.size()));
  if (status == kEngineNoMemory) {
    throw std::runtime_error(
        "Error during Acoustic model trimming: Given key phrase model doesn't fit to the model.");
  }
  if (status == kEngineFailure) {
    throw std::runtime_error("Error during Acoustic model trimming: Model already trimmed.");
  }
  if (status != kEngineSuccess) {
    throw std::runtime_error("Error during Acoustic model trimming: Status code = " +
                             IntToString(status));
  }

  // With kept states {0, 3, 7} the map is 0 to 0, 3 to 1 and 7 to 2. The ids are distinct 16-bit
  // values, so there are at most 65536 of them and k fits the cast.
  std::unordered_map<uint16_t, uint16_t> new_ids;
  for (size_t k = 0; k < kept_states_.size(); ++k) {
    new_ids[kept_states_[k]] = static_cast<uint16_t>(k);
  }
  if (!key_phrase_trimmer->RemapStates(new_ids)) {
    throw std::runtime_error("Error during key phrase models trimming.");
  }
  // Both lists went into kept_states_, so their ids are in the map. They must be two separate
  // vectors, since a shared one would be renumbered twice.
  if (!RemapStateList(*silence_states_, new_ids)) {
    throw std::runtime_error("Error during silence states renumeration.");
  }
  if (!RemapStateList(*rejection_states_, new_ids)) {
    throw std::runtime_error("Error during rejection states renumeration.");
  }
}

bool RemapStateList(std::vector<uint16_t>& ids,
                    const std::unordered_map<uint16_t, uint16_t>& new_ids) {
  // Each id is looked up once, before it is overwritten, so new ids may equal other old ones: with
  // 3 to 1 and 7 to 3, {3, 7} becomes {1, 3}. Ids ahead of a miss keep their new values.
  for (uint16_t& id : ids) {
    const auto found = new_ids.find(id);
    if (found == new_ids.end()) return false;
    id = found->second;
  }
  return true;
}

// ---- Artifacts -------------------------------------------------------------------

void BuildAcousticModelArtifact(const DnnAcousticModel* model, std::vector<uint8_t>* out) {
  std::ostringstream stream(std::ios::out | std::ios::binary);
  uint32_t size = 0;
  const int32_t status = DnnAcousticModelWrite(model, stream, &size);
  if (status != kEngineSuccess) {
    throw std::runtime_error("Could not write the cut acoustic model. Status code = " +
                             IntToString(status));
  }
  const std::string bytes = stream.str();
  // The header's length comes from the writer's own count, so that count must equal the bytes that
  // really reached the stream.
  if (bytes.size() != size) {
    throw std::runtime_error("Could not write the cut acoustic model. Status code = " +
                             IntToString(kEngineFailure));
  }
  // The length covers the payload alone; the buffer is larger by kTlvHeaderSize.
  const TlvHeader header{kTlvMagic, kTlvTypeDnnModel, 0, size, 0};
  out->resize(kTlvHeaderSize + bytes.size());
  std::memcpy(out->data(), &header, kTlvHeaderSize);
  if (!bytes.empty()) std::memcpy(out->data() + kTlvHeaderSize, bytes.data(), bytes.size());
}

void BuildRenumberedStatesArtifact(const TlvHeader* source, const std::vector<uint16_t>& ids,
                                   std::vector<uint8_t>* out) {
  const uint32_t length = TlvLoadHeader(source).length;
  // Renumbering changes values but not how many there are, so three ids must still match a length
  // of 6. Only then is the copied header valid for the new payload. The product is formed in 64
  // bits so that it cannot wrap before the comparison.
  const uint64_t renumbered_length = uint64_t{2} * ids.size();
  if (renumbered_length != length) {
    throw std::runtime_error(
        "Renumeration of states failed! Expected equality between: renumerated_states_length = " +
        std::to_string(renumbered_length) + " and states_original_tlv->length = " +
        std::to_string(length));
  }
  out->resize(kTlvHeaderSize + renumbered_length);
  std::memcpy(out->data(), source, kTlvHeaderSize);
  if (!ids.empty()) std::memcpy(out->data() + kTlvHeaderSize, ids.data(), renumbered_length);
}

// ---- Cutter ----------------------------------------------------------------------

ModelCutter::ModelCutter(const TlvHeader* model_record, const TlvHeader* silence,
                         const TlvHeader* rejection)
    : silence_record_(silence), rejection_record_(rejection) {
  if (model_record == nullptr) throw std::runtime_error("Could not load AM");
  MemoryReader reader(TlvPayload(model_record), TlvLoadHeader(model_record).length);
  model.reset(DnnAcousticModelLoad(&reader));
  if (model == nullptr) throw std::runtime_error("Could not load AM");
  // If either list is rejected here, the model loaded above is released by its smart pointer as
  // the constructor unwinds.
  silence_states_ = ReadStateIds(silence);
  rejection_states_ = ReadStateIds(rejection);
  key_phrase_trimmer_.reset(new KeyPhraseLinearModelTrimmer());
  // The trimmer keeps the model pointer and the addresses of two members, so the model must
  // already be loaded and the cutter must stay where it is.
  package_trimmer_.reset(
      new AcousticModelPackageTrimmer(model.get(), &silence_states_, &rejection_states_));
}

// Members are destroyed in reverse order of declaration, so both trimmers go before the model,
// mappings and lists they point to.
ModelCutter::~ModelCutter() = default;

void ModelCutter::AddKeyPhraseModel(TlvHeader* keyPhraseModel) {
  LinearModel mapping{};
  // A null record keeps this status and so fails with the same message as a malformed one.
  int32_t status = kEngineModelFormat;
  if (keyPhraseModel != nullptr) {
    const TlvHeader header = TlvLoadHeader(keyPhraseModel);
    status = KpLinearModelMapperInit(&mapping, TlvPayload(keyPhraseModel), header.length,
                                     header.version);
  }
  if (status != kEngineSuccess) {
    throw std::runtime_error("Could not load KP model. Status code = " + IntToString(status));
  }
  // The trimmer keeps the element's address, and a std::list never moves its elements as it grows;
  // a vector could leave earlier pointers dangling. A failed mapping never gets this far, so the
  // cutter is unchanged by it.
  key_phrase_models_.push_back(mapping);
  key_phrase_trimmer_->AddModel(&key_phrase_models_.back());
}

void ModelCutter::Cut(std::vector<uint8_t>* acoustic_model, std::vector<uint8_t>* silence_states,
                      std::vector<uint8_t>* rejection_states) {
  // Must come first, because the three builders below read the model and lists that it changes.
  package_trimmer_->Trim(key_phrase_trimmer_.get());
  BuildAcousticModelArtifact(model.get(), acoustic_model);
  BuildRenumberedStatesArtifact(silence_record_, silence_states_, silence_states);
  BuildRenumberedStatesArtifact(rejection_record_, rejection_states_, rejection_states);
}
