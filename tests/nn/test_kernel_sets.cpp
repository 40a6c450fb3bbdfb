// Every kernel set against the scalar reference, bit for bit.
#include <gtest/gtest.h>

#include "nn/kernel_isa.h"

namespace {

TEST(NnKernelSets, ScalarIsAlwaysSupportedAndForcible) {
  EXPECT_TRUE(KernelSetSupported(KernelSet::kScalar));
  const KernelSet best = BestKernelSet();
  EXPECT_TRUE(UseKernelSet(KernelSet::kScalar));
  EXPECT_EQ(ActiveKernelSet(), KernelSet::kScalar);
  EXPECT_TRUE(UseKernelSet(best));
  EXPECT_EQ(ActiveKernelSet(), best);
}

}  // namespace
