#include "sdk/algo_config_tree.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace tunable {

namespace {

constexpr char kNoMember[] = "_null_";

struct Member {
  const char* name;
  uint32_t number;
};

TunableEnumeration* NewEnumeration(const char* name, std::initializer_list<Member> members) {
  NodePtr<TunableEnumeration> enumeration(new TunableEnumeration(name, kNoMember));
  for (const Member& member : members) enumeration->AddMember(member.name, member.number);
  return enumeration.release();
}

}  // namespace

AlgoConfigMfccTuning::AlgoConfigMfccTuning(std::string name, std::string switch_text)
    : TunableModule(0, "AlgoConfigMfcc", std::move(name), std::move(switch_text)) {
  AddEnumeration(NewEnumeration("freq_range", {{"MFCC_FREQ_20_8000_Hz", 0},
                                               {"OBSOLETE_MFCC_FREQ_130_8000_Hz", 1},
                                               {"OBSOLETE_MFCC_FREQ_130_6800_Hz", 2}}));
  AddEnumeration(
      NewEnumeration("mel_filters", {{"MFCC_MEL_FILTERS_23", 0}, {"MFCC_MEL_FILTERS_40", 1}}));
  ResetToDefaults();
}

AlgoConfigKpdTuning::AlgoConfigKpdTuning(std::string name, std::string switch_text)
    : TunableModule(0, "AlgoConfigKpd", std::move(name), std::move(switch_text)) {
  AddEnumeration(NewEnumeration("dnn_frame_skipping_mode",
                                {{"DNN_FRAME_SKIP_NONE", 0},
                                 {"DNN_FRAME_SKIP_INTERPOLATION", 1},
                                 {"DNN_FRAME_SKIP_EXTRAPOLATION", 2},
                                 {"TDNN_SUBSAMPLING_SKIP_FRAMES", 3},
                                 {"TDNN_SUBSAMPLING_FACTOR_3", 4},
                                 {"TDNN_SUBSAMPLING_MORV_INTERNAL", 5}}));
  AddParameter(new TunableParameter<short>("feature_vector_size", 1.0f, 100.0f, 13.0f, 1.0f, 0,
                                           /*representation=*/0, /*fraction_bits=*/0));
  ResetToDefaults();
}

IZubAlgoConfigTuning::IZubAlgoConfigTuning(std::string name, std::string switch_text)
    : TunableModule(-1, "IZubAlgoConfig", std::move(name), std::move(switch_text)) {
  AddModule(new AlgoConfigMfccTuning("mfcc", "on"));
  AddModule(new AlgoConfigKpdTuning("kpd", "on"));
  ResetToDefaults();
}

NodePtr<IZubAlgoConfigTuning> NewAlgoConfigTree() {
  return NodePtr<IZubAlgoConfigTuning>(new IZubAlgoConfigTuning(kAlgoConfigRootName, "default"));
}

}  // namespace tunable
