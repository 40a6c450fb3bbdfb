// Acoustic-model cutting: a DNN acoustic model usually has far more outputs
// than the key phrases in use need. Before the decoder is built, the model is
// cut down to the states the key-phrase models, the silence list and the
// rejection list refer to; those states are renumbered densely (old id
// kept[k] becomes k, kept ascending) and every reference is rewritten: the
// key-phrase records in place, the silence and rejection lists and the model
// as new records.
//
// Calling order: construct the cutter; AddKeyPhraseModel per record in the
// session's order; package_trimmer_->Trim(key_phrase_trimmer_);
// BuildAcousticModelArtifact(model); BuildRenumberedStatesArtifact for the
// silence and the rejection list. Every failure is a std::runtime_error
// whose text the session logs.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/tlv.h"
#include "engine/dnn_acoustic_model.h"
#include "engine/linear_model.h"

// The states a set of key-phrase models uses, and their renumbering.
class IKeyPhraseModelTrimmer {
 public:
  virtual const std::vector<uint16_t>& GetUsedStates() = 0;
  // Rewrites every recorded state through new_ids; false when a state cannot
  // be rewritten.
  virtual bool RemapStates(const std::unordered_map<uint16_t, uint16_t>& new_ids) = 0;

 protected:
  // Destroyed through its implementation's own type only.
  ~IKeyPhraseModelTrimmer() = default;
};

class KeyPhraseLinearModelTrimmer final : public IKeyPhraseModelTrimmer {
 public:
  struct StateRef {
    int32_t index;  // position in the model's states array
    uint16_t id;    // the acoustic output it named when added
  };
  struct ModelStates {
    LinearModel* mapping;  // points into a writable key-phrase record
    std::list<StateRef> states;
  };

  KeyPhraseLinearModelTrimmer() = default;
  KeyPhraseLinearModelTrimmer(const KeyPhraseLinearModelTrimmer&) = delete;
  KeyPhraseLinearModelTrimmer& operator=(const KeyPhraseLinearModelTrimmer&) = delete;

  // Records every state of the mapped model (states_count entries).
  void AddModel(LinearModel* mapping);
  const std::vector<uint16_t>& GetUsedStates() override { return used_states_; }
  bool RemapStates(const std::unordered_map<uint16_t, uint16_t>& new_ids) override;

 private:
  std::vector<ModelStates> models;
  std::vector<uint16_t> used_states_;  // every state of every model, duplicates kept
};

class IAcousticModelTrimmer {
 public:
  virtual void Trim(IKeyPhraseModelTrimmer* key_phrase_trimmer) = 0;
  virtual ~IAcousticModelTrimmer() = default;
};

class AcousticModelPackageTrimmer : public IAcousticModelTrimmer {
 public:
  AcousticModelPackageTrimmer(DnnAcousticModel* model, std::vector<uint16_t>* silence_states,
                              std::vector<uint16_t>* rejection_states);

  // Keeps the outputs that any key-phrase model, the silence or the rejection
  // list uses and renumbers all of them.
  void Trim(IKeyPhraseModelTrimmer* key_phrase_trimmer) override;
  // kept_states_ = used, silence and rejection ids, ascending, unique.
  void CollectKeptStates(const std::vector<uint16_t>& used);
  const std::vector<uint16_t>& kept_states() const { return kept_states_; }

 private:
  std::vector<uint16_t> kept_states_;
  DnnAcousticModel* model;
  std::vector<uint16_t>* silence_states_;
  std::vector<uint16_t>* rejection_states_;
};

// Replaces every id by its new id; false at the first id missing from the map.
bool RemapStateList(std::vector<uint16_t>& ids, const std::unordered_map<uint16_t, uint16_t>& new_ids);

// out = a DNN model record (type 2, version 0) holding the model as the
// writer writes it.
void BuildAcousticModelArtifact(const DnnAcousticModel* model, std::vector<uint8_t>* out);

// out = the source record's header bytes unchanged, then ids as little-endian
// u16; the ids must fill exactly the source's length.
void BuildRenumberedStatesArtifact(const TlvHeader* source, const std::vector<uint16_t>& ids,
                                   std::vector<uint8_t>* out);

class ModelCutter {
 public:
  // The model record (type 2) is loaded into buffers of the cutter's own;
  // the silence and rejection records must outlive the cutter.
  ModelCutter(const TlvHeader* model_record, const TlvHeader* silence, const TlvHeader* rejection);
  ~ModelCutter();
  ModelCutter(const ModelCutter&) = delete;
  ModelCutter& operator=(const ModelCutter&) = delete;

  // Maps a key-phrase record whose states the trimming rewrites in place;
  // the record must outlive the cutter.
  void AddKeyPhraseModel(TlvHeader* keyPhraseModel);

  // The calling order above, in one call.
  void Cut(std::vector<uint8_t>* acoustic_model, std::vector<uint8_t>* silence_states,
           std::vector<uint8_t>* rejection_states);

  DnnAcousticModel* acoustic_model() { return model.get(); }
  IAcousticModelTrimmer* package_trimmer() { return package_trimmer_.get(); }
  KeyPhraseLinearModelTrimmer* key_phrase_trimmer() { return key_phrase_trimmer_.get(); }
  const TlvHeader* silence_record() const { return silence_record_; }
  const TlvHeader* rejection_record() const { return rejection_record_; }
  const std::vector<uint16_t>& silence_states() const { return silence_states_; }
  const std::vector<uint16_t>& rejection_states() const { return rejection_states_; }

 private:
  struct ModelDestroyer {
    void operator()(DnnAcousticModel* m) const { DnnAcousticModelDestroy(m); }
  };

  std::unique_ptr<DnnAcousticModel, ModelDestroyer> model;
  std::list<LinearModel> key_phrase_models_;
  const TlvHeader* silence_record_;
  const TlvHeader* rejection_record_;
  std::vector<uint16_t> silence_states_;
  std::vector<uint16_t> rejection_states_;
  std::unique_ptr<IAcousticModelTrimmer> package_trimmer_;
  std::unique_ptr<KeyPhraseLinearModelTrimmer> key_phrase_trimmer_;
};
