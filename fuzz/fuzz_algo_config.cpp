// The algorithm configuration's text and binary forms on arbitrary input.
// As text: the description's formatter and the setting-line parser; a parsed
// payload must survive tree -> dump lines -> parse unchanged. As a record:
// the header's length is clipped to the bytes present (records come as bare
// pointers), the copy ends exactly where the input ends so AddressSanitizer
// sees any read past it, and a payload that the tree reads must serialise
// back to its first 8 bytes, dump and parse back to them, and be described.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tlv.h"
#include "engine/algo_config.h"
#include "sdk/algo_config_text.h"
#include "sdk/algo_config_tree.h"
#include "sdk/tunable_node_dumper.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool StartsWith(const std::string& text, const char* head) {
  return text.compare(0, std::strlen(head), head) == 0;
}

std::string DumpLines(tunable::TunableModule* root) {
  tunable::helpers::TunableNodeDumper dumper;
  Check(root->Accept(dumper) == 0);
  return dumper.GetText();
}

// Joins the dump's lines with a literal backslash-n, as a host writes them.
std::string JoinEscaped(const std::string& dump) {
  std::string joined;
  for (const std::string& line : SplitString(dump, '\n')) {
    if (!joined.empty()) joined += "\\n";
    joined += line;
  }
  return joined;
}

// An 8-byte payload that the tree read: it serialises back, dumps to four
// lines that parse back to it, and is described.
void CheckReadablePayload(tunable::TunableModule* root, const uint8_t* payload) {
  uint8_t written[kAlgoConfigPayloadSize];
  std::memset(written, 0xCC, sizeof written);
  Check(root->Serialize(written, sizeof written) == 0);
  Check(std::memcmp(written, payload, sizeof written) == 0);

  const std::string dump = DumpLines(root);
  std::vector<uint8_t> parsed;
  Check(ParseAlgoConfigText(JoinEscaped(dump), &parsed) == 0);
  Check(parsed.size() == kAlgoConfigPayloadSize);
  Check(std::memcmp(parsed.data(), payload, kAlgoConfigPayloadSize) == 0);
  AlgoConfig config{};
  Check(ReadAlgoConfigPayload(parsed.data(), parsed.size(), &config));

  std::string description;
  Check(FormatAlgoConfigText(dump, &description) == 0);
  Check(StartsWith(description, "Algo config content: module=mfcc,parameters=freq_range:"));
}

void FuzzText(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  const int format = FormatAlgoConfigText(text, &out);
  Check(format == 0 || format == -1);
  if (format == 0) Check(StartsWith(out, "Algo config content:"));

  std::vector<uint8_t> payload = {0xEE};
  const int parse = ParseAlgoConfigText(text, &payload);
  Check(parse == 0 || parse == -3 || parse == -4);
  if (parse != 0) {
    Check(payload.size() == 1 && payload[0] == 0xEE);
    return;
  }
  Check(payload.size() == kAlgoConfigPayloadSize);
  auto root = tunable::NewAlgoConfigTree();
  Check(root->Deserialize(payload.data(), payload.size()) == 0);
  CheckReadablePayload(root.get(), payload.data());
}

void FuzzRecord(const uint8_t* data, size_t size) {
  // A header from the first bytes (zero-filled when short), its length
  // clipped to the payload bytes present.
  const size_t payload_size = size > kTlvHeaderSize ? size - kTlvHeaderSize : 0;
  const size_t record_size = kTlvHeaderSize + payload_size;
  std::unique_ptr<uint8_t[]> record(new uint8_t[record_size]());
  std::memcpy(record.get(), data, size < record_size ? size : record_size);
  TlvHeader header = TlvLoadHeader(record.get());
  if (header.length > payload_size) header.length = static_cast<uint32_t>(payload_size);
  std::memcpy(record.get(), &header, sizeof header);
  const uint8_t* payload = record.get() + kTlvHeaderSize;

  std::string description;
  const int describe =
      DescribeAlgoConfig(reinterpret_cast<const TlvHeader*>(record.get()), &description);
  auto root = tunable::NewAlgoConfigTree();
  const int read = root->Deserialize(payload, header.length);
  Check(read == 0 || read == 1);
  if (read != 0) {
    Check(describe == -1);
    Check(description == "Deserialization of algo config fails with status code:1");
    return;
  }
  Check(describe == 0);
  Check(StartsWith(description, "Algo config content: module=mfcc,parameters=freq_range:"));
  CheckReadablePayload(root.get(), payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzText(data, size);
  FuzzRecord(data, size);
  return 0;
}
