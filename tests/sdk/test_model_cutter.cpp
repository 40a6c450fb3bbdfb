#include "sdk/model_cutter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_status.h"
#include "engine/frontend/front_end.h"
#include "engine/kpd.h"
#include "tests/support/dnn_model_builder.h"
#include "tests/support/keyphrase_scenario.h"
#include "tests/support/kp_model_builder.h"
#include "tests/support/kpd_tables.h"
#include "tests/support/trace_capture.h"
#include "tests/support/variant_scenario.h"

namespace {

using test_support::DnnRandomModelOptions;
using test_support::KpdTestContext;

const TlvHeader* AsRecord(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const TlvHeader*>(bytes.data());
}
TlvHeader* AsRecord(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<TlvHeader*>(bytes.data());
}

std::vector<uint8_t> Payload(const std::vector<uint8_t>& record) {
  return std::vector<uint8_t>(record.begin() + kTlvHeaderSize, record.end());
}

std::vector<uint16_t> Ids(const std::vector<uint8_t>& record) {
  std::vector<uint16_t> ids((record.size() - kTlvHeaderSize) / 2);
  std::memcpy(ids.data(), record.data() + kTlvHeaderSize, ids.size() * 2);
  return ids;
}

std::vector<int16_t> KpStates(const std::vector<uint8_t>& record) {
  LinearModel mapping{};
  const TlvHeader header = TlvLoadHeader(record.data());
  EXPECT_EQ(KpLinearModelMapperInit(&mapping, record.data() + kTlvHeaderSize, header.length,
                                    header.version),
            kEngineSuccess);
  std::vector<int16_t> states;
  for (int16_t i = 0; i < mapping.header->states_count; ++i) {
    states.push_back(LinearModelEntry(mapping.states, static_cast<uint32_t>(i)));
  }
  return states;
}

// A 10-output model ({13, 8, 10}) with corrections on the last layer.
test_support::DnnTestModel TenOutputModel() {
  DnnRandomModelOptions options;
  options.seed = 11;
  options.corrections_per_layer = 6;
  return test_support::MakeRandomDnnModel({13 * 11, 8, 10}, options);
}

struct CutInput {
  std::vector<uint8_t> model;
  std::vector<uint8_t> silence;
  std::vector<uint8_t> rejection;
  std::vector<std::vector<uint8_t>> phrases;
};

CutInput TenOutputInput(std::vector<std::vector<uint8_t>> phrases) {
  CutInput in;
  in.model = TlvRecord::Leaf(kTlvTypeDnnModel, 0,
                             test_support::WriteDnnModelFile(TenOutputModel()))
                 .RecordBytes();
  in.silence = test_support::KpdStateListRecord(kTlvTypeSilenceStates, {0, 1});
  in.rejection = test_support::KpdStateListRecord(kTlvTypeRejectionStates, {2, 3});
  in.phrases = std::move(phrases);
  return in;
}

std::vector<uint8_t> PhraseWithStates(std::vector<int16_t> states) {
  const int16_t n = static_cast<int16_t>(states.size() - 1);
  return KpModelBuilder().Sequences({n}).States(std::move(states)).RecordBytes();
}

struct CutOutput {
  std::vector<uint8_t> model;
  std::vector<uint8_t> silence;
  std::vector<uint8_t> rejection;
};

CutOutput Cut(CutInput& in) {
  ModelCutter cutter(AsRecord(in.model), AsRecord(in.silence), AsRecord(in.rejection));
  for (auto& phrase : in.phrases) cutter.AddKeyPhraseModel(AsRecord(phrase));
  CutOutput out;
  cutter.Cut(&out.model, &out.silence, &out.rejection);
  return out;
}

std::string CutFailure(CutInput in) {
  try {
    Cut(in);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

// Random windows of the model's input size.
std::vector<std::vector<int16_t>> Windows(uint32_t input_size, size_t count, uint32_t seed) {
  std::vector<std::vector<int16_t>> windows;
  uint32_t x = seed;
  for (size_t w = 0; w < count; ++w) {
    std::vector<int16_t> window(input_size);
    for (int16_t& v : window) {
      x = x * 1664525u + 1013904223u;
      v = static_cast<int16_t>(static_cast<int32_t>(x >> 16) % 4096 - 2048);
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

// Every window: the cut model's output k equals the whole model's output kept[k].
void ExpectKeptScoresEqual(const std::vector<uint8_t>& whole, const std::vector<uint8_t>& cut,
                           const std::vector<uint16_t>& kept) {
  test_support::OwnedDnnModel a = test_support::LoadDnnModel(Payload(whole));
  test_support::OwnedDnnModel b = test_support::LoadDnnModel(Payload(cut));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->header.output_count, kept.size());
  for (const auto& window : Windows(a->header.input_size, 64, 5)) {
    const std::vector<int32_t> sa = test_support::ScoreDnnWindow(a.get(), window);
    const std::vector<int32_t> sb = test_support::ScoreDnnWindow(b.get(), window);
    ASSERT_EQ(sb.size(), kept.size());
    for (size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(sb[k], sa[kept[k]]) << "output " << k;
  }
}

TEST(ModelCutter, KeepsTheUsedStatesAndRenumbersEveryReference) {
  CutInput in = TenOutputInput({PhraseWithStates({7, 5, 7})});
  const CutInput original = in;
  const CutOutput out = Cut(in);

  EXPECT_EQ(KpStates(in.phrases[0]), (std::vector<int16_t>{5, 4, 5}));
  EXPECT_EQ(Ids(out.silence), (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(Ids(out.rejection), (std::vector<uint16_t>{2, 3}));
  // The lists keep their source headers; the model is a version-0 DNN record.
  EXPECT_EQ(0, std::memcmp(out.silence.data(), original.silence.data(), kTlvHeaderSize));
  EXPECT_EQ(0, std::memcmp(out.rejection.data(), original.rejection.data(), kTlvHeaderSize));
  const TlvHeader model = TlvLoadHeader(out.model.data());
  EXPECT_EQ(model.magic, kTlvMagic);
  EXPECT_EQ(model.type, kTlvTypeDnnModel);
  EXPECT_EQ(model.version, 0);
  EXPECT_EQ(model.length, out.model.size() - kTlvHeaderSize);
  EXPECT_EQ(model.reserved, 0u);
  // Only the states changed in the phrase record.
  ASSERT_EQ(in.phrases[0].size(), original.phrases[0].size());
  ExpectKeptScoresEqual(original.model, out.model, {0, 1, 2, 3, 5, 7});
}

TEST(ModelCutter, SeveralPhrasesShareTheRenumbering) {
  CutInput in = TenOutputInput({PhraseWithStates({9, 4, 6}), PhraseWithStates({1, 6, 9, 8})});
  const CutInput original = in;
  const CutOutput out = Cut(in);
  // kept = {0, 1, 2, 3, 4, 6, 8, 9}
  EXPECT_EQ(KpStates(in.phrases[0]), (std::vector<int16_t>{7, 4, 5}));
  EXPECT_EQ(KpStates(in.phrases[1]), (std::vector<int16_t>{1, 5, 7, 6}));
  ExpectKeptScoresEqual(original.model, out.model, {0, 1, 2, 3, 4, 6, 8, 9});
}

TEST(ModelCutter, FailuresCarryTheirTexts) {
  std::vector<uint8_t> bad_magic = KpModelBuilder().Phrase({4, 5}).RecordBytes();
  bad_magic[kTlvHeaderSize] ^= 0xFF;  // the linear model's own magic
  std::vector<uint8_t> garbage_model = TlvRecord::Leaf(kTlvTypeDnnModel, 0, {1, 2, 3}).RecordBytes();

  CutInput beyond = TenOutputInput({PhraseWithStates({0, 10})});
  CutInput wrong_magic = TenOutputInput({bad_magic});
  CutInput no_model = TenOutputInput({PhraseWithStates({0, 4})});
  no_model.model = garbage_model;

  EXPECT_EQ(CutFailure(beyond),
            "Error during Acoustic model trimming: Given key phrase model doesn't fit to the "
            "model.");
  {
    test_support::EnsureSdkTraceProviderRegistered();
    test_support::TraceCapture capture;
    EXPECT_EQ(CutFailure(wrong_magic), "Could not load KP model. Status code = -8");
    const auto lines = capture.TakeTexts();
    EXPECT_EQ(test_support::CountContaining(lines, "[ERR] [KPD ]"), 1u);
  }
  {
    test_support::TraceCapture capture;
    CutInput lpm1 = TenOutputInput(
        {KpModelBuilder().Phrase({4, 5}).BeginOfPhrase({1}).Version(5).RecordBytes()});
    EXPECT_EQ(CutFailure(lpm1), "Could not load KP model. Status code = -8");
    EXPECT_EQ(test_support::CountContaining(
                  capture.TakeTexts(),
                  "LPM1 format is not supported when begin of phrase (previously midpoint state "
                  "id) is non-zero!"),
              1u);
  }
  EXPECT_EQ(CutFailure(no_model), "Could not load AM");

  // A second trimming of the same model.
  CutInput twice = TenOutputInput({PhraseWithStates({0, 4})});
  ModelCutter cutter(AsRecord(twice.model), AsRecord(twice.silence), AsRecord(twice.rejection));
  cutter.AddKeyPhraseModel(AsRecord(twice.phrases[0]));
  cutter.package_trimmer()->Trim(cutter.key_phrase_trimmer());
  try {
    cutter.package_trimmer()->Trim(cutter.key_phrase_trimmer());
    ADD_FAILURE() << "second trim passed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error during Acoustic model trimming: Model already trimmed.");
  }
  try {
    cutter.package_trimmer()->Trim(nullptr);
    ADD_FAILURE() << "null trimmer passed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Key phrase model trimmer cannot be null object");
  }
}

TEST(ModelCutter, RenumberedStatesMustFillTheSourceRecord) {
  const std::vector<uint8_t> silence = test_support::KpdStateListRecord(kTlvTypeSilenceStates, {0, 1});
  std::vector<uint8_t> out;
  try {
    BuildRenumberedStatesArtifact(AsRecord(silence), {0, 1, 2}, &out);
    ADD_FAILURE() << "a longer list passed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Renumeration of states failed! Expected equality between: "
                 "renumerated_states_length = 6 and states_original_tlv->length = 4");
  }
  EXPECT_TRUE(out.empty());
  BuildRenumberedStatesArtifact(AsRecord(silence), {7, 0x1234}, &out);
  ASSERT_EQ(out.size(), kTlvHeaderSize + 4);
  EXPECT_EQ(0, std::memcmp(out.data(), silence.data(), kTlvHeaderSize));
  EXPECT_EQ(out[16], 7);
  EXPECT_EQ(out[17], 0);
  EXPECT_EQ(out[18], 0x34);
  EXPECT_EQ(out[19], 0x12);
}

TEST(ModelCutter, RemapStateListStopsAtAMissingId) {
  std::vector<uint16_t> ids = {3, 9, 4};
  EXPECT_FALSE(RemapStateList(ids, {{3, 0}, {4, 1}}));
  EXPECT_EQ(ids[0], 0);
  std::vector<uint16_t> ok = {4, 3, 4};
  EXPECT_TRUE(RemapStateList(ok, {{3, 0}, {4, 1}}));
  EXPECT_EQ(ok, (std::vector<uint16_t>{1, 0, 1}));
}

// ---- The variant scenario: cut and whole side by side, frame by frame -------------

std::unique_ptr<KpdTestContext> MakeDecoder(const std::vector<uint8_t>& model,
                                            const std::vector<uint8_t>& silence,
                                            const std::vector<uint8_t>& rejection,
                                            const std::vector<uint8_t>& phrase, float threshold) {
  KpdTestContext::Options options;
  options.external = false;
  options.dnn_file = Payload(model);
  options.silence.clear();
  for (uint16_t id : Ids(silence)) options.silence.push_back(static_cast<int16_t>(id));
  options.rejection.clear();
  for (uint16_t id : Ids(rejection)) options.rejection.push_back(static_cast<int16_t>(id));
  auto context = std::make_unique<KpdTestContext>(options);
  EXPECT_EQ(context->Init(), kEngineSuccess);
  EXPECT_EQ(context->AddRecord(phrase), kEngineSuccess);
  EXPECT_EQ(KpdInitDetectionThreshold(context->context(), 0, threshold), kEngineSuccess);
  return context;
}

TEST(ModelCutter, CutVariantScoresAndDetectsExactlyAsTheWholeOne) {
  const auto& variant = test_support::VariantScenario::Get();
  CutInput in{variant.records.acoustic_model, variant.records.silence_states,
              variant.records.rejection_states, variant.records.phrases};
  const CutOutput out = Cut(in);
  const std::vector<uint16_t>& kept = test_support::VariantKeptOutputs();
  ASSERT_EQ(TlvLoadHeader(out.model.data()).length, out.model.size() - kTlvHeaderSize);
  EXPECT_EQ(Ids(out.silence), (std::vector<uint16_t>{0}));
  EXPECT_EQ(Ids(out.rejection), (std::vector<uint16_t>{1}));
  EXPECT_EQ(KpStates(in.phrases[0]), (std::vector<int16_t>{0, 2, 3, 4}));

  const float threshold = variant.records.thresholds[0];
  auto whole = MakeDecoder(variant.records.acoustic_model, variant.records.silence_states,
                           variant.records.rejection_states, variant.records.phrases[0], threshold);
  auto cut = MakeDecoder(out.model, out.silence, out.rejection, in.phrases[0], threshold);

  front_end::FrontEndInterface* fe_raw = nullptr;
  const AlgoConfigMfcc mfcc{kFreqRange20To8000Hz, kMelFiltersClassicMfcc};
  ASSERT_EQ(front_end::FrontEndCreate(&fe_raw, 0.02f, &mfcc), kEngineSuccess);
  std::unique_ptr<front_end::FrontEndInterface> fe(fe_raw);

  const test_support::ScenarioAudio audio = test_support::MakeToneSequence({0, 1, 2});
  int16_t features[kSessionFeatureCapacity] = {};
  size_t detections = 0;
  size_t scored = 0;
  for (size_t f = 0; (f * 160 + 400) <= audio.samples.size(); ++f) {
    fe->ProcessFrame(&audio.samples[f * 160], features);
    std::vector<int16_t> frame(features, features + 13);
    const int32_t sw = whole->Frame(frame);
    const int32_t sc = cut->Frame(frame);
    ASSERT_EQ(sw, sc) << "frame " << f;
    if (sw != kEngineSuccess) continue;
    ++scored;
    const KpdDecoderContext& dw = whole->context()->decoder;
    const KpdDecoderContext& dc = cut->context()->decoder;
    for (size_t k = 0; k < kept.size(); ++k) {
      ASSERT_EQ(dc.scores_selected[k], dw.scores_selected[kept[k]]) << "frame " << f << " output " << k;
    }
    int32_t score_w = 0;
    int32_t score_c = 0;
    ASSERT_EQ(KpdGetModelScore(whole->context(), 0, &score_w), kEngineSuccess);
    ASSERT_EQ(KpdGetModelScore(cut->context(), 0, &score_c), kEngineSuccess);
    ASSERT_EQ(score_w, score_c) << "frame " << f;
    ASSERT_EQ(whole->model(0).detected, cut->model(0).detected) << "frame " << f;
    ASSERT_EQ(whole->model(0).segment_start, cut->model(0).segment_start) << "frame " << f;
    ASSERT_EQ(whole->model(0).segment_end, cut->model(0).segment_end) << "frame " << f;
    if (whole->model(0).detected != 0) ++detections;
  }
  EXPECT_GT(scored, 250u);
  // The phrase is detected, and from the same frame on in both.
  EXPECT_GT(detections, 0u);
}

}  // namespace
