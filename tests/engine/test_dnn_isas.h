// The DNN kernel sets this CPU runs, for the tests that compare them.
#pragma once

#include <vector>

#include "engine/dnn_dot_product.h"

inline std::vector<DnnDotProductIsa> SupportedDnnIsas() {
  std::vector<DnnDotProductIsa> isas;
  for (DnnDotProductIsa isa : {DnnDotProductIsa::kScalar, DnnDotProductIsa::kSse2,
                               DnnDotProductIsa::kAvx2, DnnDotProductIsa::kAvx512}) {
    if (DnnDotProductIsaSupported(isa)) isas.push_back(isa);
  }
  return isas;
}
