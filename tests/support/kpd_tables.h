// Hand-computed key-phrase decoder frames for tiny phrase models (N = 1 to
// 3), and the harness that sets a decoder up around a scripted scorer (or a
// DNN file) to replay them.
//
// Scores in the tables are chosen so that the emission weighting is exact:
// with a Morv network (weight 1, shift 16) one unit is 2^16, otherwise
// (weight 204, shift 28) one unit is 2^26 and weighs 51. F is the chain
// floor -2^28. Outputs 0 and 1 are the silence and rejection states.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "engine/kpd.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/scripted_scorer.h"

namespace test_support {

struct KpdTableFrame {
  std::vector<int32_t> scores;  // the scorer's row, 24 fraction bits
  std::vector<int32_t> chain;   // C after the frame's Viterbi step
  int32_t frame_max;            // M
  int32_t kp_score;             // raw key-phrase score
  int32_t normalized;           // with the table's normalisation
  int32_t final_state_best;     // format 1337 tables; -1 where not checked
};

struct KpdHandTable {
  const char* name;
  bool morv;  // the scorer runs a Morv network
  std::vector<int16_t> phrase_outputs;
  std::vector<int16_t> opt_silences;
  std::vector<int16_t> jumps_to_0;
  uint16_t version;
  int32_t normalization_offset;
  int32_t normalization_scale;
  std::vector<KpdTableFrame> frames;
};

// Acoustic outputs the tables use.
constexpr uint16_t kKpdTableOutputs = 5;

const std::vector<KpdHandTable>& KpdHandTables();

// A decoder context with its own pool, records and scorer.
class KpdTestContext {
 public:
  struct Options {
    bool external = true;  // scripted scorer; otherwise the built-in DNN of dnn_file
    bool morv = false;     // the scorer's payload is a Morv network
    uint16_t outputs = kKpdTableOutputs;
    uint16_t feature_vector_length = 13;
    uint8_t score_fraction_bits = 24;
    AlgoConfigKpd config{0, 13};
    bool default_config = false;  // pass no configuration
    std::vector<int16_t> rejection{1};
    std::vector<int16_t> silence{0};
    std::vector<uint8_t> dnn_file;
    uint32_t pool_size = kSessionMemoryPoolSize;
    bool check_uid = false;
    uint32_t uid = 0;
  };

  explicit KpdTestContext(const Options& options, std::vector<std::vector<int32_t>> rows = {});
  ~KpdTestContext();
  KpdTestContext(const KpdTestContext&) = delete;
  KpdTestContext& operator=(const KpdTestContext&) = delete;

  int32_t Init();
  int32_t AddModel(const KpModelBuilder& builder);
  int32_t AddRecord(std::vector<uint8_t> record);
  // One KpdScoreModels call with a constant feature vector (or the given one)
  // at the next position (100, 101, ...).
  int32_t Frame();
  int32_t Frame(const std::vector<int16_t>& features);

  KpdContext* context() { return context_.get(); }
  KpModel& model(uint16_t index) { return context_->models[index]; }
  ScriptedScorer& scorer() { return scorer_; }
  MemoryPool& pool() { return pool_; }
  uint32_t next_position() const { return position_; }
  void set_next_position(uint32_t position) { position_ = position; }
  // Pool bytes in use.
  uint64_t pool_used() const { return pool_.cursor - pool_.base; }

 private:
  const uint8_t* Keep(std::vector<uint8_t> bytes);

  Options options_;
  ScriptedScorer scorer_;
  ScoringProviderContext provider_{};
  std::vector<uint8_t> pool_memory_;
  MemoryPool pool_{};
  std::unique_ptr<KpdContext> context_;
  std::deque<std::vector<uint8_t>> kept_;
  const TlvHeader* acoustic_ = nullptr;
  const TlvHeader* silence_ = nullptr;
  const TlvHeader* rejection_ = nullptr;
  const TlvHeader* descriptor_ = nullptr;
  uint32_t position_ = 100;
};

// An int16 list record (rejection type 102, silence type 101).
std::vector<uint8_t> KpdStateListRecord(uint16_t type, const std::vector<int16_t>& states);

}  // namespace test_support
