#include "sdk/algo_config_text.h"

#include <locale>
#include <sstream>

#include "sdk/algo_config_tree.h"
#include "sdk/tunable_node_dumper.h"

namespace {

constexpr char kDescriptionHead[] = "Algo config content:";

// Stream extraction in the classic locale: leading white space skipped,
// reading stops at the first character that cannot continue the number.
// False when nothing was read or the number overflows.
template <typename T>
bool ReadNumber(const std::string& text, T* value) {
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  stream >> *value;
  return !stream.fail();
}

// Same length and bytes: a token holding a NUL byte names nothing.
bool SameName(const char* name, const std::string& wanted) {
  return name != nullptr && wanted == name;
}

// The first child of the kind list whose name is name, by index order.
template <typename Count, typename At>
auto FindChild(Count count, At at, const std::string& name) -> decltype(at(uint64_t{0})) {
  const uint64_t n = count();
  for (uint64_t i = 0; i < n; ++i) {
    auto* child = at(i);
    if (child != nullptr && SameName(child->GetName(), name)) return child;
  }
  return nullptr;
}

// An array takes its elements as floats separated by white space; all of
// them must be given.
int ApplyArrayValues(tunable::TunableArrayParameterInterface* array, const std::string& value) {
  float* values = array->GetMutableValues();
  const uint32_t count = array->GetElementCount();
  if (values == nullptr && count != 0) return 1;
  std::istringstream stream(value);
  stream.imbue(std::locale::classic());
  std::vector<float> read(count);
  for (float& element : read) {
    if (!(stream >> element)) return 1;
  }
  for (uint32_t i = 0; i < count; ++i) values[i] = read[i];
  return 0;
}

int ApplyValue(tunable::TunableInterface* module, const std::string& name,
               const std::string& value) {
  if (auto* parameter = FindChild([module] { return module->GetParameterCount(); },
                                  [module](uint64_t i) { return module->GetParameter(i); }, name)) {
    float number;
    if (!ReadNumber(value, &number)) return 1;
    parameter->SetValue(number);
    return 0;
  }
  if (auto* parameter = FindChild([module] { return module->GetSignedParameterCount(); },
                                  [module](uint64_t i) { return module->GetSignedParameter(i); },
                                  name)) {
    int32_t number;
    if (!ReadNumber(value, &number)) return 1;
    return parameter->SetValue(number);
  }
  if (auto* enumeration = FindChild([module] { return module->GetEnumerationCount(); },
                                    [module](uint64_t i) { return module->GetEnumeration(i); },
                                    name)) {
    int32_t number;
    if (!ReadNumber(value, &number)) return 1;
    return enumeration->SetValueByNumber(static_cast<uint32_t>(number));
  }
  if (auto* parameter = FindChild([module] { return module->GetUnsignedParameterCount(); },
                                  [module](uint64_t i) { return module->GetUnsignedParameter(i); },
                                  name)) {
    uint32_t number;
    if (!ReadNumber(value, &number)) return 1;
    parameter->SetValue(number);
    return 0;
  }
  if (auto* array = FindChild([module] { return module->GetArrayParameterCount(); },
                              [module](uint64_t i) { return module->GetArrayParameter(i); }, name)) {
    return ApplyArrayValues(array, value);
  }
  return 1;
}

// Every backslash-n pair becomes a line feed, scanning left to right.
std::string ReplaceEscapedNewlines(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      result.push_back('\n');
      ++i;
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

}  // namespace

std::vector<std::string> SplitString(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

int ApplyAlgoConfigLine(tunable::TunableModule* root, const std::string& line) {
  if (root == nullptr) return 1;
  const std::vector<std::string> tokens = SplitString(line, ':');
  if (tokens.size() < 2) return 1;
  if (!SameName(root->GetName(), tokens[0])) return 1;
  tunable::TunableInterface* module = root;
  for (size_t i = 1; i + 2 < tokens.size(); ++i) {
    module = module->GetModule(tokens[i].c_str());
    if (module == nullptr || !SameName(module->GetName(), tokens[i])) return 1;
  }
  return ApplyValue(module, tokens[tokens.size() - 2], tokens.back());
}

int FormatAlgoConfigText(std::string dump, std::string* out) {
  if (out == nullptr) return -1;
  *out = kDescriptionHead;
  std::istringstream stream(dump);
  std::string line;
  while (std::getline(stream, line)) {
    if (line.empty()) continue;
    const size_t root_end = line.find(':', 1);
    if (root_end == std::string::npos) {
      *out = "Algo config string format seems to be wrong in line: " + line;
      return -1;
    }
    line.erase(0, root_end + 1);
    const size_t module_end = line.find(':');
    if (module_end == std::string::npos) {
      *out = "Second check, algo config string format seems to be wrong in line: " + line;
      return -1;
    }
    const std::string module = line.substr(0, module_end);
    const size_t parameters_start = line.find(':', 1);
    if (parameters_start == std::string::npos) {
      *out = "Third check, algo config string format seems to be wrong in line: " + line;
      return -1;
    }
    line.erase(0, parameters_start + 1);
    out->append(" module=").append(module).append(",parameters=").append(line);
  }
  return 0;
}

int DescribeAlgoConfig(const TlvHeader* artifact, std::string* out) {
  if (out == nullptr) return -4;
  if (artifact == nullptr) {
    *out = "algo config is null";
    return -4;
  }
  const TlvHeader header = TlvLoadHeader(artifact);
  const uint8_t* payload = TlvPayload(artifact);
  auto root = tunable::NewAlgoConfigTree();
  const int status = root->Deserialize(payload, header.length);
  if (status != 0) {
    *out = "Deserialization of algo config fails with status code:" + std::to_string(status);
    return -1;
  }
  tunable::helpers::TunableNodeDumper dumper;
  root->Accept(dumper);
  return FormatAlgoConfigText(dumper.GetText(), out);
}

int ParseAlgoConfigText(std::string text, std::vector<uint8_t>* payload) {
  auto root = tunable::NewAlgoConfigTree();
  std::istringstream stream(ReplaceEscapedNewlines(text));
  std::string line;
  while (std::getline(stream, line)) {
    if (line.empty()) continue;
    if (ApplyAlgoConfigLine(root.get(), line) != 0) return -4;
  }
  const uint64_t size = root->GetSize();
  if (size == 0 || payload == nullptr) return -3;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (root->Serialize(bytes.data(), size) != 0) return -3;
  payload->swap(bytes);
  return 0;
}
