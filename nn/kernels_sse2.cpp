// SSE2 kernels.
#include "nn/kernel_isa.h"

const KernelTable& KernelTableSse2() {
  static const KernelTable table = [] {
    KernelTable t = KernelTableScalar();
    t.set = KernelSet::kSse2;
    return t;
  }();
  return table;
}
