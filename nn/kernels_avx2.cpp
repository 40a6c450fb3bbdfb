// AVX2 kernels.
#include "nn/kernel_isa.h"

const KernelTable& KernelTableAvx2() {
  static const KernelTable table = [] {
    KernelTable t = KernelTableScalar();
    t.set = KernelSet::kAvx2;
    return t;
  }();
  return table;
}
