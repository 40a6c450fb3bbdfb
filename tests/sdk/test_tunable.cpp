/*
 * Checks a tree of named values that turns itself into a byte payload and back. Enumerations and
 * parameters are the leaves and take two bytes each, low byte first; modules own their children
 * and run them in insertion order, reporting a child's failure without stopping at it. Modules
 * also reset defaults, carry a switch text and lead visitors through the tree. Serialising into
 * buffers filled with 0xCC shows which bytes a call has touched. The closing tests put the
 * algorithm-configuration tree through the same operations.
 */
#include "sdk/tunable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sdk/algo_config_tree.h"

namespace {

using tunable::NodePtr;
using tunable::TunableEnumeration;
using tunable::TunableModule;
using tunable::TunableParameter;

using Bytes = std::vector<uint8_t>;

// Builds an enumeration without a value. The default text "_null_" is not among the members used
// here, so such a node stays unset until a test gives it a value.
NodePtr<TunableEnumeration> Enumeration(std::initializer_list<std::pair<const char*, uint32_t>> members,
                                        const char* name = "e",
                                        const char* default_value = "_null_") {
  NodePtr<TunableEnumeration> e(new TunableEnumeration(name, default_value));
  for (const auto& member : members) EXPECT_EQ(e->AddMember(member.first, member.second), 0);
  return e;
}

// The fixed arguments are minimum 1, maximum 100, default 13, step 1 and flag 7. The encoding,
// given by representation and fraction bits, is what varies between tests.
NodePtr<TunableParameter<short>> Parameter(uint32_t representation, uint32_t fraction_bits,
                                           const char* name = "p") {
  return NodePtr<TunableParameter<short>>(new TunableParameter<short>(
      name, 1.0f, 100.0f, 13.0f, 1.0f, 7, representation, fraction_bits));
}

// Serialises into a 0xCC-filled buffer of size bytes.
Bytes SerializeInto(const tunable::Serializable& node, size_t size, int* result) {
  // None of the expected encodings contains 0xCC, so a byte that still reads 0xCC was not written.
  Bytes buffer(size, 0xCC);
  *result = node.Serialize(buffer.data(), size);
  return buffer;
}

TEST(TunableEnumeration, MembersValuesAndSerialisation) {
  auto e = Enumeration({{"A", 0}, {"B", 1}});
  EXPECT_STREQ(e->GetName(), "e");
  EXPECT_STREQ(e->GetDefaultValue(), "_null_");
  EXPECT_STREQ(e->GetValue(), "");
  EXPECT_EQ(e->GetSize(), 2u);
  int result = 0;
  // No value yet: nothing written.
  EXPECT_EQ(SerializeInto(*e, 2, &result), (Bytes{0xCC, 0xCC}));
  EXPECT_EQ(result, 1);

  // An unknown name, a null name and a name in the wrong case are refused alike, and the value
  // stays unset.
  EXPECT_EQ(e->SetValue("C"), 1);
  EXPECT_EQ(e->SetValue(nullptr), 1);
  EXPECT_EQ(e->SetValue("a"), 1);
  EXPECT_STREQ(e->GetValue(), "");
  EXPECT_EQ(e->SetValueByNumber(1), 0);
  EXPECT_STREQ(e->GetValue(), "B");
  // No member has the number 2. The refusal keeps "B" instead of clearing the value.
  EXPECT_EQ(e->SetValueByNumber(2), 1);
  EXPECT_STREQ(e->GetValue(), "B");

  EXPECT_EQ(SerializeInto(*e, 2, &result), (Bytes{0x01, 0x00}));
  EXPECT_EQ(result, 0);
  // A larger size is accepted and only two bytes are written.
  EXPECT_EQ(SerializeInto(*e, 3, &result), (Bytes{0x01, 0x00, 0xCC}));
  EXPECT_EQ(result, 0);
  // With room for a single byte nothing is written, not even the low byte.
  EXPECT_EQ(SerializeInto(*e, 1, &result), (Bytes{0xCC}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(e->Serialize(nullptr, 2), 1);

  // 7 is not the number of a member, so the bytes are refused and the earlier value stays.
  const uint8_t seven[] = {0x07, 0x00};
  EXPECT_EQ(e->Deserialize(seven, 2), 1);
  EXPECT_STREQ(e->GetValue(), "B");
  const uint8_t zero[] = {0x00, 0x00};
  // Zero would be a valid number, so the refusal is due to the size of 1 alone.
  EXPECT_EQ(e->Deserialize(zero, 1), 1);
  EXPECT_EQ(e->Deserialize(nullptr, 2), 1);
  EXPECT_STREQ(e->GetValue(), "B");
  EXPECT_EQ(e->Deserialize(zero, 5), 0);
  EXPECT_STREQ(e->GetValue(), "A");

  // A member without a name is refused and does not count.
  EXPECT_EQ(e->AddMember(nullptr, 3), 1);
  EXPECT_EQ(e->GetMemberCount(), 2u);
}

TEST(TunableEnumeration, NumbersResolveInNameOrder) {
  // "B" is added before "A" with the same number, yet the search by number finds "A", so name
  // order decides and not insertion order. 0x10002 needs more than 16 bits and is written as
  // 0x0002, which reads back as another number.
  auto e = Enumeration({{"B", 5}, {"A", 5}, {"C", 0x10002}});
  EXPECT_EQ(e->SetValueByNumber(5), 0);
  EXPECT_STREQ(e->GetValue(), "A");
  // The number is written truncated to 16 bits.
  EXPECT_EQ(e->SetValue("C"), 0);
  int result = 1;
  EXPECT_EQ(SerializeInto(*e, 2, &result), (Bytes{0x02, 0x00}));
  EXPECT_EQ(result, 0);

  // Zero is no special case: an enumeration without members has no match for it.
  EXPECT_EQ(Enumeration({})->SetValueByNumber(0), 1);

  tunable::TunableEnumerationMember out[3] = {};
  // Returns the total count whatever the room, so a call with a null array can be used to size
  // one.
  EXPECT_EQ(e->GetMembers(nullptr, 0), 3u);
  // Room for one of three members: nothing is filled in, not even the first entry, and the count
  // still tells how much is needed.
  EXPECT_EQ(e->GetMembers(out, 1), 3u);
  EXPECT_EQ(out[0].name, nullptr);
  EXPECT_EQ(e->GetMembers(out, 3), 3u);
  EXPECT_STREQ(out[0].name, "A");
  EXPECT_EQ(out[0].number, 5u);
  EXPECT_STREQ(out[1].name, "B");
  EXPECT_STREQ(out[2].name, "C");
  EXPECT_EQ(out[2].number, 0x10002u);
}

TEST(TunableNode, Attributes) {
  auto e = Enumeration({});
  // Starts with a stale text to show that a failed lookup clears the pointer instead of leaving
  // the old value.
  const char* value = "stale";
  EXPECT_EQ(e->GetAttribute("unit", &value), 3);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(e->SetAttribute("unit", "ms"), 0);
  EXPECT_EQ(e->GetAttribute("unit", &value), 0);
  EXPECT_STREQ(value, "ms");
  // A null value removes the attribute. Removing one that is not there also counts as success, as
  // the second call below shows.
  EXPECT_EQ(e->SetAttribute("unit", nullptr), 0);
  EXPECT_EQ(e->GetAttribute("unit", &value), 3);
  EXPECT_EQ(e->SetAttribute("unit", nullptr), 0);
  // A null name is an error of its own when setting, while a lookup treats it as not found.
  EXPECT_EQ(e->SetAttribute(nullptr, "x"), 1);
  value = "stale";
  EXPECT_EQ(e->GetAttribute(nullptr, &value), 3);
  EXPECT_EQ(value, nullptr);
}

// One row of the table: how the parameter is set up, the value to write and what must come out.
struct EncodeCase {
  uint32_t representation;
  uint32_t fraction_bits;
  float value;
  int result;
  Bytes bytes;  // the buffer afterwards
};

// Representation 1 is fixed point, 0 and 2 are whole numbers, and others are refused. The
// whole-number forms also refuse a fraction-bit count other than zero.
TEST(TunableParameter, EncodingTable) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A refused value must leave both bytes alone, so that a failed write cannot be taken for data.
  const Bytes untouched = {0xCC, 0xCC};
  // Fixed point with 8 bits: 1.5 * 256 = 384 = 0x0180, stored as 80 01, while 200 * 256 = 51200
  // clamps to 32767. 0.001953125 * 256 is exactly 0.5 and rounds up to 1. Whole numbers wrap
  // instead of clamping: 70000 = 0x11170 keeps 0x1170, stored as 70 11. Their limit is the 32-bit
  // range: 2147483520 is the largest float below 2^31 and passes, 2^31 itself is refused, and
  // -2^31 still passes.
  const EncodeCase cases[] = {
      // Fixed point: scaled, rounded half away from zero, clamped.
      {1, 8, 1.5f, 0, {0x80, 0x01}},
      {1, 8, 200.0f, 0, {0xFF, 0x7F}},
      {1, 8, -200.0f, 0, {0x00, 0x80}},
      {1, 8, 0.001953125f, 0, {0x01, 0x00}},
      {1, 8, -0.001953125f, 0, {0xFF, 0xFF}},
      {1, 8, 0.0f, 0, {0x00, 0x00}},
      {1, 0, 3e9f, 0, {0xFF, 0x7F}},
      {1, 0, -3e9f, 0, {0x00, 0x80}},
      {1, 8, 3e9f, 0, {0xFF, 0x7F}},
      {1, 8, -3e9f, 0, {0x00, 0x80}},
      // Fraction-bit counts that overflow f32 still clamp (0 stays 0).
      {1, 1000, 1.0f, 0, {0xFF, 0x7F}},
      {1, 1000, -1e-30f, 0, {0x00, 0x80}},
      {1, 1000, 0.0f, 0, {0x00, 0x00}},
      {1, 8, nan, 1, untouched},
      {1, 8, inf, 1, untouched},
      {1, 8, -inf, 1, untouched},
      // Integers: truncated, low 16 bits kept.
      {0, 0, 13.9f, 0, {0x0D, 0x00}},
      {0, 0, -2.5f, 0, {0xFE, 0xFF}},
      {0, 0, 65537.0f, 0, {0x01, 0x00}},
      {0, 0, 70000.0f, 0, {0x70, 0x11}},
      {2, 0, -1.5f, 0, {0xFF, 0xFF}},
      {2, 0, 32768.0f, 0, {0x00, 0x80}},
      {0, 0, 2147483520.0f, 0, {0x80, 0xFF}},
      {0, 0, -2147483648.0f, 0, {0x00, 0x00}},
      {0, 0, 2147483648.0f, 1, untouched},
      {0, 0, 3e9f, 1, untouched},
      {0, 0, -3e9f, 1, untouched},
      {2, 0, 3e9f, 1, untouched},
      {2, 0, -3e9f, 1, untouched},
      {0, 0, nan, 1, untouched},
      {0, 0, inf, 1, untouched},
      {0, 0, -inf, 1, untouched},
      {2, 0, nan, 1, untouched},
      {0, 3, 1.0f, 1, untouched},
      {2, 1, 1.0f, 1, untouched},
      {3, 0, 1.0f, 1, untouched},
      {0xFFFFFFFF, 0, 1.0f, 1, untouched},
  };
  for (const EncodeCase& c : cases) {
    auto p = Parameter(c.representation, c.fraction_bits);
    p->SetValue(c.value);
    // Starts at -1, which is no expected result, so a call that left it unset would be noticed.
    int result = -1;
    EXPECT_EQ(SerializeInto(*p, 2, &result), c.bytes)
        << "representation " << c.representation << " bits " << c.fraction_bits << " value "
        << c.value;
    EXPECT_EQ(result, c.result) << "representation " << c.representation << " value " << c.value;
    // NaN never equals itself, so an EXPECT_EQ on the value would fail even when it was kept.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(p->GetValue()));
    } else {
      EXPECT_EQ(p->GetValue(), c.value) << "serialising leaves the value";
    }
  }
}

TEST(TunableParameter, SizesAndNullBuffers) {
  auto p = Parameter(0, 0);
  p->SetValue(5.0f);
  int result = 0;
  // Unlike an enumeration, a parameter wants exactly two bytes when writing: room for three is
  // refused as well.
  EXPECT_EQ(SerializeInto(*p, 3, &result), (Bytes{0xCC, 0xCC, 0xCC}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(SerializeInto(*p, 1, &result), (Bytes{0xCC}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(p->Serialize(nullptr, 2), 1);
  const uint8_t bytes[] = {0x05, 0x00, 0x00};
  // Reading is less strict: one byte is too few, but extra bytes are accepted, as the three-byte
  // row of the decoding table shows.
  EXPECT_EQ(p->Deserialize(bytes, 1), 1);
  EXPECT_EQ(p->Deserialize(nullptr, 2), 1);
  EXPECT_EQ(p->GetValue(), 5.0f);
  EXPECT_EQ(p->GetSize(), 2u);
}

TEST(TunableParameter, Decoding) {
  struct Case {
    uint32_t representation;
    uint32_t fraction_bits;
    Bytes bytes;
    int result;
    // The refused rows expect 99, which no row decodes to.
    float value;  // 99 stays when refused
  };
  // The bytes form a signed 16-bit number, low byte first, which fixed point divides by 2 to the
  // fraction bits. 80 01 is 384, and 384 / 256 = 1.5; 00 80 is -32768, and / 256 gives -128. With
  // 1000 fraction bits the result is too small for a float and becomes 0.
  const Case cases[] = {
      {1, 8, {0x80, 0x01}, 0, 1.5f},
      {1, 8, {0x00, 0x80}, 0, -128.0f},
      {1, 0, {0xFF, 0x7F}, 0, 32767.0f},
      {1, 1000, {0xFF, 0x7F}, 0, 0.0f},
      {0, 0, {0xFF, 0xFF}, 0, -1.0f},
      {2, 0, {0x0D, 0x00, 0x77}, 0, 13.0f},
      {0, 0, {0x00, 0x80}, 0, -32768.0f},
      {0, 3, {0x01, 0x00}, 1, 99.0f},
      {4, 0, {0x01, 0x00}, 1, 99.0f},
  };
  for (const Case& c : cases) {
    auto p = Parameter(c.representation, c.fraction_bits);
    p->SetValue(99.0f);
    EXPECT_EQ(p->Deserialize(c.bytes.data(), c.bytes.size()), c.result);
    EXPECT_EQ(p->GetValue(), c.value) << "representation " << c.representation;
  }
}

TEST(TunableParameter, GettersAnswerTheConstructorsFields) {
  auto p = Parameter(1, 8, "gain");
  EXPECT_STREQ(p->GetName(), "gain");
  EXPECT_EQ(p->GetMinValue(), 1.0f);
  EXPECT_EQ(p->GetMaxValue(), 100.0f);
  EXPECT_EQ(p->GetDefaultValue(), 13.0f);
  EXPECT_EQ(p->GetStep(), 1.0f);
  EXPECT_EQ(p->GetFlag(), 7);
  EXPECT_EQ(p->GetRepresentation(), 1u);
  EXPECT_EQ(p->GetFractionBits(), 8u);
  // A new parameter reads 0, not its default of 13. The default comes in with ResetToDefaults.
  EXPECT_EQ(p->GetValue(), 0.0f);
  // No range or step check.
  p->SetValue(-1000.25f);
  EXPECT_EQ(p->GetValue(), -1000.25f);
}

// A module built from the generic parts, for the behaviours the algorithm
// configuration does not show.
class TestModule : public TunableModule {
 public:
  // The tag is fixed at 5, a value the lookup test reads back.
  TestModule(const char* type, const char* name, const char* switch_text)
      : TunableModule(5, type, name, switch_text) {}
};

NodePtr<TestModule> Module(const char* type, const char* name, const char* switch_text = "on") {
  return NodePtr<TestModule>(new TestModule(type, name, switch_text));
}

TEST(TunableModule, SerialisesChildrenInOrderAndKeepsGoingAfterAFailure) {
  auto root = Module("T", "root");
  // The two bytes of 0x0201 differ, so the output also shows their order: 01 02.
  auto a = Enumeration({{"x", 0x0201}}, "a");
  auto b = Enumeration({{"y", 4}}, "b");
  auto p = Parameter(0, 0);
  a->SetValue("x");
  p->SetValue(-3.0f);
  // release() gives the node up to the module, which releases it later. From here on the test
  // reaches it through the root.
  root->AddEnumeration(a.release());
  root->AddEnumeration(b.release());  // no value: fails
  root->AddParameter(p.release());
  // A null child is ignored: the count stays at 1 and the size at 6.
  root->AddParameter(nullptr);
  EXPECT_EQ(root->GetSize(), 6u);
  EXPECT_EQ(root->GetParameterCount(), 1u);

  int result = 0;
  // The size is checked before any child runs. Five bytes would hold two children, yet nothing is
  // written.
  EXPECT_EQ(SerializeInto(*root, 5, &result), Bytes(5, 0xCC));
  EXPECT_EQ(result, 1);
  // The unset child keeps its place: its two bytes stay 0xCC, and -3 follows at offset 4 as FD FF.
  // The seventh byte lies beyond the module's size and is not touched.
  EXPECT_EQ(SerializeInto(*root, 7, &result), (Bytes{0x01, 0x02, 0xCC, 0xCC, 0xFD, 0xFF, 0xCC}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(root->Serialize(nullptr, 6), 1);

  // Every child reads despite the failing one; the flag records the failure.
  const uint8_t bytes[] = {0x01, 0x02, 0x05, 0x00, 0x09, 0x00};
  EXPECT_EQ(root->Deserialize(bytes, sizeof bytes), 1);
  EXPECT_EQ(root->HasDeserializationFailed(), 1u);
  EXPECT_EQ(root->GetParameter("p")->GetValue(), 9.0f);
  const uint8_t good[] = {0x01, 0x02, 0x04, 0x00, 0x0A, 0x00};
  // A successful read clears the flag of the failed one before it.
  EXPECT_EQ(root->Deserialize(good, sizeof good), 0);
  EXPECT_EQ(root->HasDeserializationFailed(), 0u);
  EXPECT_STREQ(root->GetEnumeration("b")->GetValue(), "y");
  // Five bytes are too few, so no child reads and the parameter keeps its 10. The flag is set for
  // this kind of failure too.
  EXPECT_EQ(root->Deserialize(good, 5), 1);
  EXPECT_EQ(root->HasDeserializationFailed(), 1u);
  EXPECT_EQ(root->GetParameter("p")->GetValue(), 10.0f);
  EXPECT_EQ(root->Deserialize(good, 6), 0);
  EXPECT_EQ(root->Deserialize(nullptr, 6), 1);
  EXPECT_EQ(root->HasDeserializationFailed(), 1u);
}

TEST(TunableModule, LookupsByNameAndIndex) {
  auto root = Module("T", "root");
  root->AddModule(Module("T", "m").release());
  root->AddModule(Module("T", "m").release());  // a second of the same name
  root->AddEnumeration(Enumeration({}, "m").release());
  // A name used twice finds the module added first; the second can be reached by index alone. The
  // index is spelled uint64_t{0} because a bare 0 could also mean a null name and would make the
  // call ambiguous.
  EXPECT_EQ(root->GetModule("m"), root->GetModule(uint64_t{0}));
  EXPECT_NE(root->GetModule(uint64_t{1}), root->GetModule(uint64_t{0}));
  EXPECT_EQ(root->GetModule(uint64_t{2}), nullptr);
  // Names must match exactly, in case and in trailing spaces.
  EXPECT_EQ(root->GetModule("M"), nullptr);
  EXPECT_EQ(root->GetModule("m "), nullptr);
  EXPECT_EQ(root->GetModule(static_cast<const char*>(nullptr)), nullptr);
  // The enumeration shares the name "m" with the modules. Kinds are looked up separately, so
  // neither hides the other.
  EXPECT_NE(root->GetEnumeration("m"), nullptr);
  // Goes through a const reference so that the const lookups are covered and must find the same
  // nodes.
  const TestModule& view = *root;
  EXPECT_EQ(view.GetModule("m"), root->GetModule("m"));
  EXPECT_EQ(view.GetEnumeration(uint64_t{0}), root->GetEnumeration("m"));
  EXPECT_EQ(root->GetModuleCount(), 2u);
  EXPECT_EQ(root->GetEnumerationCount(), 1u);
  // "m" exists as another kind of child and "x" does not exist at all. Both must give null from
  // the lookups of the absent kinds.
  for (const char* name : {"m", "x"}) {
    EXPECT_EQ(root->GetArrayParameter(name), nullptr);
    EXPECT_EQ(root->GetUnsignedParameter(name), nullptr);
    EXPECT_EQ(root->GetSignedParameter(name), nullptr);
    EXPECT_EQ(root->GetParameter(name), nullptr);
  }
  EXPECT_EQ(root->GetArrayParameterCount(), 0u);
  EXPECT_EQ(root->GetUnsignedParameterCount(), 0u);
  EXPECT_EQ(root->GetSignedParameterCount(), 0u);
  EXPECT_EQ(root->GetModuleTag(), 5);
  EXPECT_STREQ(root->GetTypeName(), "T");
}

TEST(TunableModule, Switches) {
  // The text "default" reads as "on" when no sub-module carries the switch.
  auto m = Module("T", "m", "default");
  EXPECT_STREQ(m->GetSwitchString(), "on");
  // Numbers map to texts: 3 is "on", 1 is "init", and the others tried here, 2 and -1, become
  // "off". Reading the number back therefore gives 0 and not 2.
  m->SetSwitch(2);
  EXPECT_STREQ(m->GetSwitchString(), "off");
  EXPECT_EQ(m->GetSwitch(), 0);
  m->SetSwitch(1);
  EXPECT_STREQ(m->GetSwitchString(), "init");
  EXPECT_EQ(m->GetSwitch(), 1);
  m->SetSwitch(3);
  EXPECT_EQ(m->GetSwitch(), 3);
  m->SetSwitch(-1);
  EXPECT_STREQ(m->GetSwitchString(), "off");
  // The text is kept as given, but the match is case-sensitive, so "ON" counts as 0.
  m->SetSwitchString("ON");
  EXPECT_EQ(m->GetSwitch(), 0);
  // A null text changes nothing.
  m->SetSwitchString(nullptr);
  EXPECT_STREQ(m->GetSwitchString(), "ON");
  m->SetSwitchString("default");
  EXPECT_STREQ(m->GetSwitchString(), "on");
  m->SetSwitchString("anything");
  // For a module without a switch sub-module, a reset leaves the switch text alone, even one that
  // has no number.
  m->ResetToDefaults();
  EXPECT_STREQ(m->GetSwitchString(), "anything");
}

// A "SwitchParam" sub-module keeps the switch in its enumeration "value".
NodePtr<TestModule> SwitchParam(const char* switch_text) {
  // The type name "SwitchParam" is what marks the module as a switch carrier; its own name,
  // "switch", is what the test looks it up by.
  auto module = Module("SwitchParam", "switch", switch_text);
  module->AddEnumeration(
      Enumeration({{"on", 3}, {"off", 0}, {"init", 1}}, "value", "off").release());
  // The reset writes the switch text into the enumeration. Made with "init", it reads "init"
  // afterwards and not the enumeration's default "off".
  module->ResetToDefaults();
  return module;
}

TEST(TunableModule, SwitchParamSubModulesCarryTheSwitch) {
  auto parent = Module("T", "parent", "default");
  parent->AddModule(SwitchParam("init").release());
  // GetModule returns the interface, and the cast goes back to the class. It holds because the
  // child was created as a TestModule.
  TunableModule* sub = static_cast<TunableModule*>(parent->GetModule("switch"));
  EXPECT_STREQ(sub->GetEnumeration("value")->GetValue(), "init");
  // "default" takes the sub-module's switch.
  EXPECT_STREQ(parent->GetSwitchString(), "init");
  parent->SetSwitchString("default");
  EXPECT_STREQ(parent->GetSwitchString(), "init");
  // Any other text goes down into the sub-module and its enumeration.
  parent->SetSwitch(3);
  // 3 stands for "on", which has travelled from the parent through the sub-module into the
  // enumeration.
  EXPECT_STREQ(sub->GetEnumeration("value")->GetValue(), "on");
  EXPECT_EQ(parent->GetSwitch(), 3);
  // The enumeration is the truth for the sub-module.
  sub->GetEnumeration("value")->SetValue("off");
  EXPECT_STREQ(parent->GetSwitchString(), "off");
  // A reset pushes the parent's switch down and keeps it in the enumeration.
  parent->SetSwitchString("init");
  parent->ResetToDefaults();
  EXPECT_STREQ(sub->GetEnumeration("value")->GetValue(), "init");
  // A text that is no member leaves the enumeration as it was.
  parent->SetSwitchString("sometimes");
  EXPECT_STREQ(sub->GetEnumeration("value")->GetValue(), "init");
  // The parent answers from the enumeration, so the refused text cannot be read back from it.
  EXPECT_STREQ(parent->GetSwitchString(), "init");
}

TEST(TunableModule, ResetRestoresDefaultsRecursively) {
  auto root = Module("T", "root");
  auto child = Module("T", "child");
  auto p = Parameter(0, 0);
  auto e = Enumeration({{"A", 0}, {"B", 1}}, "e", "B");
  // "missing" is no member of this enumeration, so the reset cannot apply it and the value "A"
  // stays.
  auto keep = Enumeration({{"A", 0}}, "keep", "missing");
  // Both values are set before the nodes are handed over and differ from what a reset would give,
  // so a reset that did nothing would be noticed.
  p->SetValue(50.0f);
  keep->SetValue("A");
  child->AddParameter(p.release());
  child->AddEnumeration(e.release());
  child->AddEnumeration(keep.release());
  root->AddModule(child.release());
  // Called on the root alone, yet the leaves sit one level lower, so the reset has to go down
  // through the child module.
  root->ResetToDefaults();
  tunable::TunableInterface* sub = root->GetModule("child");
  EXPECT_EQ(sub->GetParameter("p")->GetValue(), 13.0f);
  EXPECT_STREQ(sub->GetEnumeration("e")->GetValue(), "B");
  EXPECT_STREQ(sub->GetEnumeration("keep")->GetValue(), "A");
}

// An enumeration that notes its release.
class NotingEnumeration : public TunableEnumeration {
 public:
  NotingEnumeration(const char* name, std::string* log) : TunableEnumeration(name, ""), log_(log) {}
  // The name is noted before the base class releases the node, because the node may no longer
  // exist after that call.
  void Release() override {
    *log_ += GetName();
    TunableEnumeration::Release();
  }

 private:
  // Not owned. The string must outlive the node, since it is written to during release.
  std::string* log_;
};

TEST(TunableModule, ReleasesItsChildrenInInsertionOrder) {
  // Declared before the root so that it is destroyed after it.
  std::string log;
  auto root = Module("T", "root");
  auto inner = Module("T", "inner");
  inner->AddEnumeration(new NotingEnumeration("b", &log));
  root->AddEnumeration(new NotingEnumeration("a", &log));
  // The inner module goes in between "a" and "c". Its child "b" has to appear there in the log,
  // which shows that releasing it releases its children before the next sibling.
  root->AddModule(inner.release());
  root->AddEnumeration(new NotingEnumeration("c", &log));
  root.reset();
  EXPECT_EQ(log, "abc");
}

// Records the walk; stops where told.
class RecordingVisitor : public tunable::TunableVisitor {
 public:
  std::string enter_stop;  // EnterModule of this name returns 1
  std::string leaf_stop;   // a leaf of this name returns 1
  std::string log;

  // The log marks entering with "<", leaving with ">" and a leaf with a space, so the whole walk
  // can be compared as one string.
  int EnterModule(tunable::TunableInterface& m) override {
    log += std::string("<") + m.GetName();
    return enter_stop == m.GetName() ? 1 : 0;
  }
  // Returns 7 for "inner", a value that is neither 0 nor the stop value 1, so a test can tell that
  // Accept passes on this very result.
  int LeaveModule(tunable::TunableInterface& m) override {
    log += std::string(">") + m.GetName();
    return std::string(m.GetName()) == "inner" ? 7 : 0;
  }
  // These kinds do not occur in the tree below, so their visits are not logged.
  int VisitOtherNode(tunable::Serializable&) override { return 0; }
  int VisitRawNode(tunable::Serializable&) override { return 0; }
  int VisitUnsignedParameter(tunable::TunableUnsignedParameterInterface&) override { return 0; }
  int VisitArrayParameter(tunable::TunableArrayParameterInterface&) override { return 0; }
  int VisitEnumeration(tunable::TunableEnumerationInterface& e) override { return Leaf(e); }
  int VisitParameter(tunable::TunableParameterInterface& p) override { return Leaf(p); }

 private:
  // Logs the leaf first and decides afterwards, so the leaf that stops the walk is still in the
  // log.
  int Leaf(tunable::Serializable& node) {
    log += std::string(" ") + node.GetName();
    return leaf_stop == node.GetName() ? 1 : 0;
  }
};

// Places a leaf before and a leaf after the sub-module, so that a walk which goes on, or stops,
// behind it can be told apart.
NodePtr<TestModule> WalkTree() {
  auto root = Module("T", "root");
  auto inner = Module("T", "inner");
  inner->AddEnumeration(Enumeration({}, "a").release());
  inner->AddParameter(Parameter(0, 0, "b").release());
  inner->AddEnumeration(Enumeration({}, "c").release());
  root->AddEnumeration(Enumeration({}, "first").release());
  root->AddModule(inner.release());
  root->AddParameter(Parameter(0, 0, "last").release());
  return root;
}

TEST(TunableModule, AcceptWalksChildrenInInsertionOrder) {
  auto root = WalkTree();
  RecordingVisitor all;
  EXPECT_EQ(root->Accept(all), 0);
  EXPECT_EQ(all.log, "<root first<inner a b c>inner last>root");

  // A stop inside the sub-module ends only its loop; the sub-module's
  // LeaveModule result (7, not 1) lets the parent go on.
  RecordingVisitor leaf;
  leaf.leaf_stop = "b";
  EXPECT_EQ(root->Accept(leaf), 0);
  EXPECT_EQ(leaf.log, "<root first<inner a b>inner last>root");

  RecordingVisitor enter;
  enter.enter_stop = "inner";
  // Refusing entry skips the children a, b and c, but LeaveModule still runs and its 7 is the
  // result.
  EXPECT_EQ(root->GetModule("inner")->Accept(enter), 7);
  EXPECT_EQ(enter.log, "<inner>inner");

  RecordingVisitor top;
  // The stop ends the root's own loop, so neither the sub-module nor "last" is visited. The root
  // is still left, and the 0 from that becomes the result.
  top.leaf_stop = "first";
  EXPECT_EQ(root->Accept(top), 0);
  EXPECT_EQ(top.log, "<root first>root");
}

// ---- The algorithm-configuration tree ---------------------------------------

TEST(AlgoConfigTree, Schema) {
  auto root = tunable::NewAlgoConfigTree();
  EXPECT_STREQ(root->GetName(), "IZubAlgoConfig");
  EXPECT_STREQ(root->GetTypeName(), "IZubAlgoConfig");
  EXPECT_EQ(root->GetModuleTag(), -1);
  EXPECT_STREQ(root->GetSwitchString(), "on");
  // Four leaves of two bytes: two enumerations under mfcc, one enumeration and one parameter under
  // kpd.
  EXPECT_EQ(root->GetSize(), 8u);
  EXPECT_EQ(root->GetModuleCount(), 2u);
  EXPECT_EQ(root->GetEnumerationCount(), 0u);
  EXPECT_EQ(root->GetParameterCount(), 0u);
  EXPECT_EQ(root->GetModule("MFCC"), nullptr);
  EXPECT_EQ(root->GetModule(uint64_t{2}), nullptr);
  tunable::TunableInterface* mfcc = root->GetModule("mfcc");
  tunable::TunableInterface* kpd = root->GetModule(uint64_t{1});
  ASSERT_NE(mfcc, nullptr);
  ASSERT_NE(kpd, nullptr);
  EXPECT_EQ(mfcc, root->GetModule(uint64_t{0}));
  EXPECT_STREQ(kpd->GetName(), "kpd");
  EXPECT_STREQ(mfcc->GetTypeName(), "AlgoConfigMfcc");
  EXPECT_STREQ(kpd->GetTypeName(), "AlgoConfigKpd");
  EXPECT_EQ(mfcc->GetModuleTag(), 0);
  EXPECT_STREQ(kpd->GetSwitchString(), "on");

  struct Expected {
    tunable::TunableInterface* module;
    uint64_t index;
    const char* name;
    // Members are expected sorted by name, as GetMembers returns them, so the numbers are not in
    // rising order.
    std::vector<std::pair<std::string, uint32_t>> members;  // name order
  };
  const Expected enumerations[] = {
      {mfcc, 0, "freq_range",
       {{"MFCC_FREQ_20_8000_Hz", 0},
        {"OBSOLETE_MFCC_FREQ_130_6800_Hz", 2},
        {"OBSOLETE_MFCC_FREQ_130_8000_Hz", 1}}},
      {mfcc, 1, "mel_filters", {{"MFCC_MEL_FILTERS_23", 0}, {"MFCC_MEL_FILTERS_40", 1}}},
      {kpd, 0, "dnn_frame_skipping_mode",
       {{"DNN_FRAME_SKIP_EXTRAPOLATION", 2},
        {"DNN_FRAME_SKIP_INTERPOLATION", 1},
        {"DNN_FRAME_SKIP_NONE", 0},
        {"TDNN_SUBSAMPLING_FACTOR_3", 4},
        {"TDNN_SUBSAMPLING_MORV_INTERNAL", 5},
        {"TDNN_SUBSAMPLING_SKIP_FRAMES", 3}}},
  };
  for (const Expected& x : enumerations) {
    tunable::TunableEnumerationInterface* e = x.module->GetEnumeration(x.index);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->GetName(), x.name);
    EXPECT_STREQ(e->GetDefaultValue(), "_null_");
    EXPECT_STREQ(e->GetValue(), "");
    // The array is sized by the member count first, because GetMembers fills nothing when the room
    // is too small.
    std::vector<tunable::TunableEnumerationMember> members(e->GetMemberCount());
    ASSERT_EQ(e->GetMembers(members.data(), static_cast<uint32_t>(members.size())),
              x.members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].name, x.members[i].first);
      EXPECT_EQ(members[i].number, x.members[i].second);
    }
  }
  EXPECT_EQ(mfcc->GetEnumerationCount(), 2u);
  EXPECT_EQ(kpd->GetEnumerationCount(), 1u);
  ASSERT_EQ(kpd->GetParameterCount(), 1u);
  const tunable::TunableParameterInterface* size = kpd->GetParameter("feature_vector_size");
  ASSERT_NE(size, nullptr);
  EXPECT_EQ(size->GetMinValue(), 1.0f);
  EXPECT_EQ(size->GetMaxValue(), 100.0f);
  EXPECT_EQ(size->GetDefaultValue(), 13.0f);
  EXPECT_EQ(size->GetStep(), 1.0f);
  EXPECT_EQ(size->GetFlag(), 0);
  EXPECT_EQ(size->GetRepresentation(), 0u);
  EXPECT_EQ(size->GetFractionBits(), 0u);
  // The parameter already holds its default here, unlike one that is built on its own and reads 0.
  // The enumerations stay empty.
  EXPECT_EQ(size->GetValue(), 13.0f);
}

// The lookups are used without a null check, so module and name must exist in the schema.
const char* ValueOf(tunable::TunableInterface* root, const char* module, const char* name) {
  return root->GetModule(module)->GetEnumeration(name)->GetValue();
}

float SizeOf(tunable::TunableInterface* root) {
  return root->GetModule("kpd")->GetParameter("feature_vector_size")->GetValue();
}

TEST(AlgoConfigTree, ReadsAndWritesThePayload) {
  auto root = tunable::NewAlgoConfigTree();
  // Two bytes per leaf in tree order: freq_range 0, mel_filters 0, dnn_frame_skipping_mode 2,
  // feature_vector_size 13.
  const Bytes payload = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0D, 0x00};
  EXPECT_EQ(root->Deserialize(payload.data(), payload.size()), 0);
  EXPECT_STREQ(ValueOf(root.get(), "mfcc", "freq_range"), "MFCC_FREQ_20_8000_Hz");
  EXPECT_STREQ(ValueOf(root.get(), "mfcc", "mel_filters"), "MFCC_MEL_FILTERS_23");
  EXPECT_STREQ(ValueOf(root.get(), "kpd", "dnn_frame_skipping_mode"),
               "DNN_FRAME_SKIP_EXTRAPOLATION");
  EXPECT_EQ(SizeOf(root.get()), 13.0f);
  int result = 1;
  EXPECT_EQ(SerializeInto(*root, 8, &result), payload);
  EXPECT_EQ(result, 0);

  // Seven bytes: nothing read.
  const Bytes other = {0x01, 0x00, 0x01, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0x99, 0x99};
  EXPECT_EQ(root->Deserialize(other.data(), 7), 1);
  EXPECT_EQ(root->HasDeserializationFailed(), 1u);
  // The tree still writes the first payload, so the short read changed no value.
  EXPECT_EQ(SerializeInto(*root, 8, &result), payload);
  // Ten bytes: the first eight.
  EXPECT_EQ(root->Deserialize(other.data(), other.size()), 0);
  EXPECT_EQ(root->HasDeserializationFailed(), 0u);
  EXPECT_STREQ(ValueOf(root.get(), "mfcc", "freq_range"), "OBSOLETE_MFCC_FREQ_130_8000_Hz");
  EXPECT_STREQ(ValueOf(root.get(), "kpd", "dnn_frame_skipping_mode"),
               "TDNN_SUBSAMPLING_MORV_INTERNAL");
  // -1 lies below the parameter's minimum of 1. Range limits are not applied when reading.
  EXPECT_EQ(SizeOf(root.get()), -1.0f);
  EXPECT_EQ(SerializeInto(*root, 8, &result), Bytes(other.begin(), other.begin() + 8));
  EXPECT_EQ(result, 0);

  // freq_range 3 fails; the other values are still read.
  const Bytes bad = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(root->Deserialize(bad.data(), bad.size()), 1);
  EXPECT_EQ(root->HasDeserializationFailed(), 1u);
  // The failure is recorded on the module it happened in and on the root, but not on the
  // neighbouring module.
  EXPECT_EQ(root->GetModule("mfcc")->HasDeserializationFailed(), 1u);
  EXPECT_EQ(root->GetModule("kpd")->HasDeserializationFailed(), 0u);
  EXPECT_STREQ(ValueOf(root.get(), "mfcc", "freq_range"), "OBSOLETE_MFCC_FREQ_130_8000_Hz");
  EXPECT_STREQ(ValueOf(root.get(), "mfcc", "mel_filters"), "MFCC_MEL_FILTERS_23");
  EXPECT_STREQ(ValueOf(root.get(), "kpd", "dnn_frame_skipping_mode"), "DNN_FRAME_SKIP_NONE");
  EXPECT_EQ(SizeOf(root.get()), 0.0f);

  // A later reset leaves the enumerations as they are.
  root->ResetToDefaults();
  EXPECT_STREQ(ValueOf(root.get(), "mfcc", "mel_filters"), "MFCC_MEL_FILTERS_23");
  EXPECT_EQ(SizeOf(root.get()), 13.0f);
}

TEST(AlgoConfigTree, UnsetEnumerationsFailTheSerialisation) {
  auto root = tunable::NewAlgoConfigTree();
  int result = 0;
  // The three unset enumerations leave six bytes untouched, while the parameter writes its default
  // 13 as 0D 00 in the last two.
  EXPECT_EQ(SerializeInto(*root, 8, &result), (Bytes{0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x0D, 0x00}));
  EXPECT_EQ(result, 1);
  // Two of three enumerations are now set. Their bytes appear, but the result stays 1 as long as
  // one is missing.
  root->GetModule("mfcc")->GetEnumeration("freq_range")->SetValueByNumber(2);
  root->GetModule("mfcc")->GetEnumeration("mel_filters")->SetValueByNumber(1);
  EXPECT_EQ(SerializeInto(*root, 8, &result), (Bytes{0x02, 0x00, 0x01, 0x00, 0xCC, 0xCC, 0x0D, 0x00}));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(SerializeInto(*root, 7, &result), Bytes(7, 0xCC));
  EXPECT_EQ(result, 1);
}

TEST(AlgoConfigTree, SerialiseDeserialiseSerialiseGivesIdenticalBytes) {
  // The ends of the 16-bit range and the values around zero, along with ordinary sizes. Several
  // lie outside the parameter's limits of 1 to 100 and must come back unchanged.
  const int16_t sizes[] = {-32768, -1, 0, 1, 13, 40, 32767};
  for (uint16_t freq = 0; freq < 3; ++freq) {
    for (uint16_t skip = 0; skip < 6; ++skip) {
      for (int16_t size : sizes) {
        auto first = tunable::NewAlgoConfigTree();
        first->GetModule("mfcc")->GetEnumeration("freq_range")->SetValueByNumber(freq);
        // skip % 2 runs through both filter numbers without a loop of its own.
        first->GetModule("mfcc")->GetEnumeration("mel_filters")->SetValueByNumber(skip % 2);
        first->GetModule("kpd")->GetEnumeration("dnn_frame_skipping_mode")->SetValueByNumber(skip);
        first->GetModule("kpd")->GetParameter("feature_vector_size")->SetValue(size);
        int result = 1;
        const Bytes bytes = SerializeInto(*first, 8, &result);
        ASSERT_EQ(result, 0);
        // A new tree, so the values it writes can only come from the bytes just read.
        auto second = tunable::NewAlgoConfigTree();
        ASSERT_EQ(second->Deserialize(bytes.data(), bytes.size()), 0);
        EXPECT_EQ(SerializeInto(*second, 8, &result), bytes);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(SizeOf(second.get()), size);
      }
    }
  }
}

}  // namespace
