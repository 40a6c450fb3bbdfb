// The algorithm configuration as a tunable tree: the root "IZubAlgoConfig"
// holds the modules "mfcc" (freq_range, mel_filters) and "kpd"
// (dnn_frame_skipping_mode, feature_vector_size), whose packed form is the
// 8-byte payload of engine/algo_config.h.
#pragma once

#include <string>

#include "sdk/tunable.h"

namespace tunable {

class AlgoConfigMfccTuning : public TunableModule {
 public:
  AlgoConfigMfccTuning(std::string name, std::string switch_text);
};

class AlgoConfigKpdTuning : public TunableModule {
 public:
  AlgoConfigKpdTuning(std::string name, std::string switch_text);
};

// After construction the enumerations hold no member (their default is no
// member), so Serialize fails until each has been set; feature_vector_size
// is 13.
class IZubAlgoConfigTuning : public TunableModule {
 public:
  IZubAlgoConfigTuning(std::string name, std::string switch_text);
};

constexpr char kAlgoConfigRootName[] = "IZubAlgoConfig";

// The root as the text form and the description build it: named
// "IZubAlgoConfig", switch "default".
NodePtr<IZubAlgoConfigTuning> NewAlgoConfigTree();

}  // namespace tunable
