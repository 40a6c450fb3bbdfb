// Fuzz seed files kept equal to the builders that make them: a test compares
// each seed with its builder's bytes, and with KWS_WRITE_FUZZ_SEEDS set in
// the environment writes it afresh first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// fuzz/seeds/<target>/<name> in the source tree.
std::string FuzzSeedPath(const std::string& target, const std::string& name);
// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> ReadFuzzSeed(const std::string& path);
// Writes bytes to the seed when KWS_WRITE_FUZZ_SEEDS is set; then true when
// the seed file holds exactly bytes.
bool FuzzSeedMatches(const std::string& target, const std::string& name,
                     const std::vector<uint8_t>& bytes);

// The input of a fuzz target whose first byte forces the kernel sets
// (fuzz/kernel_sets.h) followed by rest: seeds start with 0, the scalar
// sets, and the fuzzer varies the byte.
std::vector<uint8_t> WithKernelSetByte(const std::vector<uint8_t>& rest);

}  // namespace test_support
