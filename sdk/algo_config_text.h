// Text forms of the algorithm configuration: the one-line description that
// the SDK logs, and the setting lines of text attribute 37, e.g.
//   IZubAlgoConfig:mfcc:freq_range:0
// (root name, modules, parameter name, value; enumerations take their member
// number). Every call builds its own tree and releases it, also when memory
// runs out (std::bad_alloc is the only exception that leaves them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/tlv.h"
#include "sdk/tunable.h"

// "Algo config content:" and one " module=<m>,parameters=<rest>" piece per
// parameter of the artifact's payload (read up to the header's length).
// 0; -1 when the payload does not deserialise; -4 for a null artifact or
// out. On failure out holds the message.
int DescribeAlgoConfig(const TlvHeader* artifact, std::string* out);

// Condenses dump lines (split at line feeds only) into the description.
// 0, or -1 with the message in out for a malformed line (or a null out).
int FormatAlgoConfigText(std::string dump, std::string* out);

// Setting lines separated by line feeds or by the two characters '\' 'n'.
// 0 with the 8 serialised bytes in payload; -4 when a line does not apply;
// -3 when the tree does not serialise (an enumeration no line set, a size
// beyond 32 bits) or payload is null. payload is changed only on 0.
int ParseAlgoConfigText(std::string text, std::vector<uint8_t>* payload);

// One setting line on the tree: 0 applied, 1 not applied.
int ApplyAlgoConfigLine(tunable::TunableModule* root, const std::string& line);

// The non-empty pieces between delimiters, in order.
std::vector<std::string> SplitString(const std::string& text, char delimiter);
