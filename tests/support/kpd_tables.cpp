/*
 * Supplies expected decoder frames and runs a real decoder context against them. The harness
 * constructor builds the pool and the records; Init then hands them to the decoder, models are
 * added, and each Frame call scores one feature vector at the next position. Decoder calls take
 * raw pointers into the harness, so records, pool memory and options live as long as the harness
 * does.
 */
#include "tests/support/kpd_tables.h"

#include <utility>

#include "common/tlv.h"

namespace test_support {

namespace {

// Unreached chain states sit at or just above this value; F + 2 in a table is the floor plus one
// emission of 2.
constexpr int32_t F = -(1 << 28);

// Morv rows: one unit is 2^16, weighted by 1 >> 16.
std::vector<int32_t> MorvRow(std::vector<int32_t> units) {
  // Units must stay within -32768 to 32767 to fit an int32_t. A unit of -5 becomes -327680, and
  // the 16-bit shift brings it back to -5.
  for (int32_t& u : units) u *= 1 << 16;
  return units;
}

// Rows for weight 204 and shift 28: one unit is 2^26 and weighs 51.
std::vector<int32_t> DnnWeightRow(std::vector<int32_t> units) {
  // Only units from -32 to 31 fit here. A unit of 3 becomes 3 x 2^26, and 204 times that, shifted
  // right by 28, is 153.
  for (int32_t& u : units) u *= 1 << 26;
  return units;
}

}  // namespace

// Each chain row holds N + 2 values. Normalised scores are (raw - offset) x scale / 2^24: in the
// first table 26 gives (26 - 10) / 2 = 8, and in the second 14 x 0.75 = 10.5 gives 11. Raw scores
// still around 2 * F are expected back unchanged, with neither offset nor scale applied. The
// tables are built on the first call and shared by all callers.
const std::vector<KpdHandTable>& KpdHandTables() {
  static const std::vector<KpdHandTable> tables = {
      // N = 2: the phrase path climbs one state per frame.
      {"n2_morv",
       true,
       {2, 3},
       {},
       {},
       6,
       10,
       1 << 23,  // (KP - 10) x 0.5
       {
           {MorvRow({-5, -3, 2, -10, 0}), {-3, -3, F + 2, F}, -3, 2 * F + 10, 2 * F + 10, -1},
           {MorvRow({-5, -3, 4, -1, 0}), {-3, 4, 4, F + 4}, 4, 14, 2, -1},
           {MorvRow({-5, -3, -6, 3, 0}), {-10, -6, 3, 3}, 3, 26, 8, -1},
           {MorvRow({-1, -2, -8, -8, 0}), {-14, -14, -8, -1}, -1, 12, 1, -1},
       }},
      // N = 1 with an optional silence on state 1 and a jump from it back to
      // the filler.
      {"n1_morv_silence_jump",
       true,
       {2},
       {1},
       {1},
       6,
       0,
       3 << 22,  // KP x 0.75, halves rounded upwards
       {
           {MorvRow({-5, -3, 2, -10, 0}), {-3, -3, F + 2}, -3, 0, 0, -1},
           {MorvRow({-5, -3, 4, -1, 0}), {-3, 4, 4}, 4, 14, 11, -1},
           {MorvRow({-5, -3, -6, 3, 0}), {-3, -5, -3}, -3, -4, -3, -1},
           {MorvRow({-1, -2, -8, -8, 0}), {-1, -1, -1}, -1, 0, 0, -1},
       }},
      // N = 3, format 1337, weight 204 >> 28: state 3 leads the chain only
      // in the last frame.
      {"n3_weighted_1337",
       false,
       {2, 3, 4},
       {},
       {},
       1337,
       -100,
       1 << 24,  // KP + 100
       {
           {DnnWeightRow({0, -1, 3, -2, -4}), {0, 0, F + 153, F, F}, 0, 2 * F, 2 * F, 0},
           {DnnWeightRow({-1, -2, 1, 4, -3}),
            {-51, 51, 51, F + 357, F},
            51,
            2 * F + 816,
            2 * F + 816,
            0},
           {DnnWeightRow({-1, -2, -3, 2, 5}), {-153, -153, 102, 102, F + 561}, 102, 510, 610, 0},
           {DnnWeightRow({-2, -3, -4, -4, 6}), {-357, -357, -204, 306, 306}, 306, 1326, 1426, 1},
       }},
  };
  return tables;
}

// Writes each state low byte first, so 258 becomes 02 01. An empty list still yields a record,
// with an empty payload.
std::vector<uint8_t> KpdStateListRecord(uint16_t type, const std::vector<int16_t>& states) {
  std::vector<uint8_t> payload;
  for (int16_t s : states) {
    payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
    payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return TlvRecord::Leaf(type, 1, payload).RecordBytes();
}

// Only prepares the inputs; nothing reaches the decoder before Init, so a test can still adjust
// the pool or context in between.
KpdTestContext::KpdTestContext(const Options& options, std::vector<std::vector<int32_t>> rows)
    : options_(options),
      scorer_(std::move(rows)),
      pool_memory_(options.pool_size, 0),
      context_(new KpdContext()) {
  // The pool works directly in this vector's storage, which therefore must not be resized
  // afterwards.
  MemoryPoolSetUp(&pool_, pool_memory_.data(), options.pool_size);
  provider_ = scorer_.Provider();
  // With the scripted scorer, acoustic_ stays null unless a Morv payload is wanted, and a scoring
  // descriptor is built. With the built-in DNN it is the reverse: the DNN file becomes the
  // acoustic record and descriptor_ stays null.
  if (options.external) {
    std::vector<uint8_t> payload = options.morv ? MorvPayloadStub() : std::vector<uint8_t>{};
    if (!payload.empty()) {
      acoustic_ = reinterpret_cast<const TlvHeader*>(
          Keep(TlvRecord::Leaf(kTlvTypeTdnnModel, 1, payload).RecordBytes()));
    }
    ScoringDataDescriptor d = MakeScoringDescriptor(options.feature_vector_length, options.outputs,
                                                    options.score_fraction_bits);
    descriptor_ = reinterpret_cast<const TlvHeader*>(
        Keep(ScoringDescriptorRecord(d).RecordBytes()));
  } else {
    acoustic_ = reinterpret_cast<const TlvHeader*>(
        Keep(TlvRecord::Leaf(kTlvTypeDnnModel, 1, options.dnn_file).RecordBytes()));
  }
  rejection_ = reinterpret_cast<const TlvHeader*>(
      Keep(KpdStateListRecord(kTlvTypeRejectionStates, options.rejection)));
  silence_ = reinterpret_cast<const TlvHeader*>(
      Keep(KpdStateListRecord(kTlvTypeSilenceStates, options.silence)));
}

// The release runs before any member is destroyed, so the pool, the records and the scorer still
// exist while it works.
KpdTestContext::~KpdTestContext() { KpdRelease(context_.get()); }

const uint8_t* KpdTestContext::Keep(std::vector<uint8_t> bytes) {
  // An exactly sized copy: AddressSanitizer then sees any read past a record.
  kept_.emplace_back(bytes.begin(), bytes.end());
  // Growing a deque at its end leaves earlier entries in place, so pointers handed out before stay
  // valid until the harness is destroyed.
  return kept_.back().data();
}

int32_t KpdTestContext::Init() {
  // The configuration pointer refers to the harness's own copy of the options, not to the
  // caller's, so it outlasts this call.
  return KpdInit(context_.get(), options_.external ? &provider_ : nullptr, acoustic_, silence_,
                 rejection_, descriptor_, &pool_, 0,
                 options_.default_config ? nullptr : &options_.config, options_.check_uid,
                 options_.uid);
}

int32_t KpdTestContext::AddModel(const KpModelBuilder& builder) {
  return AddRecord(builder.RecordBytes());
}

int32_t KpdTestContext::AddRecord(std::vector<uint8_t> record) {
  return KpdAddModel(context_.get(), reinterpret_cast<const TlvHeader*>(Keep(std::move(record))));
}

int32_t KpdTestContext::Frame() {
  // Before the decoder has a frame size, 13 values are sent, which matches the default
  // feature_vector_length.
  return Frame(std::vector<int16_t>(context_->decoder.frame_size == 0
                                        ? 13u
                                        : context_->decoder.frame_size,
                                    256));
}

int32_t KpdTestContext::Frame(const std::vector<int16_t>& features) {
  // Only the pointer is passed on, so features must hold at least as many values as the decoder
  // reads. The position advances whatever the call returns; use set_next_position to repeat or
  // skip one.
  return KpdScoreModels(context_.get(), features.data(), position_++, 0);
}

}  // namespace test_support
