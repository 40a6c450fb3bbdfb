#include "sdk/tunable_node_dumper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/algo_config_tree.h"
#include "tests/support/comma_locale.h"

namespace {

using tunable::NodePtr;
using tunable::helpers::TunableNodeDumper;

class Module : public tunable::TunableModule {
 public:
  explicit Module(const char* name) : TunableModule(0, "T", name, "on") {}
};

NodePtr<tunable::TunableParameter<short>> Parameter(const char* name, float value) {
  NodePtr<tunable::TunableParameter<short>> p(
      new tunable::TunableParameter<short>(name, 0.0f, 1.0f, 0.0f, 1.0f, 0, 0, 0));
  p->SetValue(value);
  return p;
}

std::string DumpOne(float value) {
  auto p = Parameter("v", value);
  TunableNodeDumper dumper;
  EXPECT_EQ(p->Accept(dumper), 0);
  return dumper.GetText();
}

TEST(TunableNodeDumper, DumpsTheAlgorithmConfiguration) {
  auto root = tunable::NewAlgoConfigTree();
  const uint8_t payload[] = {0, 0, 0, 0, 2, 0, 13, 0};
  ASSERT_EQ(root->Deserialize(payload, sizeof payload), 0);
  TunableNodeDumper dumper;
  EXPECT_EQ(root->Accept(dumper), 0);
  const std::string lines =
      ":IZubAlgoConfig:mfcc:freq_range:0\n"
      ":IZubAlgoConfig:mfcc:mel_filters:0\n"
      ":IZubAlgoConfig:kpd:dnn_frame_skipping_mode:2\n"
      ":IZubAlgoConfig:kpd:feature_vector_size:13\n";
  EXPECT_EQ(dumper.GetText(), lines);
  // A second walk appends; the prefix is empty again after the first.
  auto fresh = tunable::NewAlgoConfigTree();
  EXPECT_EQ(fresh->GetModule("kpd")->Accept(dumper), 0);
  EXPECT_EQ(dumper.GetText(), lines +
                                  ":kpd:dnn_frame_skipping_mode:0\n"
                                  ":kpd:feature_vector_size:13\n");
}

TEST(TunableNodeDumper, FloatNotation) {
  struct Case {
    float value;
    const char* line;
  };
  const Case cases[] = {
      {13.0f, ":v:13\n"},         {0.5f, ":v:0.5\n"},           {1e8f, ":v:1e+08\n"},
      {0.0001f, ":v:0.0001\n"},   {1234567.0f, ":v:1.23457e+06\n"}, {0.00001f, ":v:1e-05\n"},
      {-1.5f, ":v:-1.5\n"},       {0.0f, ":v:0\n"},             {-32768.0f, ":v:-32768\n"},
      {123456.0f, ":v:123456\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(DumpOne(c.value), c.line);
}

TEST(TunableNodeDumper, IgnoresTheGlobalLocale) {
  std::string half;
  std::string large;
  {
    ScopedCommaLocale comma;
    half = DumpOne(0.5f);
    large = DumpOne(32767.0f);
  }
  EXPECT_EQ(half, ":v:0.5\n");
  EXPECT_EQ(large, ":v:32767\n");
}

TEST(TunableNodeDumper, PathsAndEmptyTrees) {
  TunableNodeDumper empty;
  NodePtr<Module> bare(new Module("r"));
  EXPECT_EQ(bare->Accept(empty), 0);
  EXPECT_EQ(empty.GetText(), "");

  NodePtr<Module> r(new Module("r"));
  NodePtr<Module> a(new Module("a"));
  NodePtr<Module> b(new Module("b"));
  b->AddParameter(Parameter("x", 2.0f).release());
  a->AddModule(b.release());
  r->AddModule(a.release());
  NodePtr<tunable::TunableEnumeration> unset(new tunable::TunableEnumeration("e", "_null_"));
  unset->AddMember("A", 4);
  r->AddEnumeration(unset.release());
  TunableNodeDumper dumper;
  EXPECT_EQ(r->Accept(dumper), 0);
  // The unset enumeration is written with 0.
  EXPECT_EQ(dumper.GetText(), ":r:a:b:x:2\n:r:e:0\n");
}

TEST(TunableNodeDumper, LeaveWithoutEnterIsRefused) {
  NodePtr<Module> m(new Module("m"));
  NodePtr<Module> n(new Module("n"));
  TunableNodeDumper dumper;
  EXPECT_EQ(dumper.LeaveModule(*m), 1);
  EXPECT_EQ(dumper.EnterModule(*m), 0);
  EXPECT_EQ(dumper.LeaveModule(*m), 0);
  EXPECT_EQ(dumper.LeaveModule(*m), 1);
  EXPECT_EQ(dumper.EnterModule(*n), 0);
  auto p = Parameter("x", 1.0f);
  EXPECT_EQ(dumper.VisitParameter(*p), 0);
  EXPECT_EQ(dumper.VisitOtherNode(*p), 0);
  EXPECT_EQ(dumper.GetText(), ":n:x:1\n");
}

// The item kinds that no tree holds, visited directly.
class FakeUnsigned : public tunable::SerializableBase<tunable::TunableUnsignedParameterInterface> {
 public:
  FakeUnsigned() : SerializableBase("u") {}
  void Release() override { delete this; }
  uint64_t GetSize() const override { return 0; }
  int Serialize(uint8_t*, uint64_t) const override { return 1; }
  int Deserialize(const uint8_t*, uint64_t) override { return 1; }
  int Accept(tunable::TunableVisitor& visitor) override {
    return visitor.VisitUnsignedParameter(*this);
  }
  uint32_t GetDefaultValue() const override { return 0; }
  uint32_t GetValue() const override { return 4000000000u; }
  void SetValue(uint32_t) override {}
};

class FakeArray : public tunable::SerializableBase<tunable::TunableArrayParameterInterface> {
 public:
  explicit FakeArray(int implicit) : SerializableBase("arr"), implicit_(implicit) {}
  void Release() override { delete this; }
  uint64_t GetSize() const override { return 0; }
  int Serialize(uint8_t*, uint64_t) const override { return 1; }
  int Deserialize(const uint8_t*, uint64_t) override { return 1; }
  int Accept(tunable::TunableVisitor& visitor) override { return visitor.VisitArrayParameter(*this); }
  void ResetToDefaults() override {}
  int IsLengthImplicit() const override { return implicit_; }
  uint32_t GetLength() const override { return 3; }
  uint32_t GetElementCount() const override { return 3; }
  const float* GetValues() const override { return values_; }
  float* GetMutableValues() override { return values_; }

 private:
  int implicit_;
  float values_[3] = {1.0f, -0.25f, 1e7f};
};

TEST(TunableNodeDumper, UnsignedAndArrayItems) {
  FakeUnsigned u;
  FakeArray counted(0);
  FakeArray implicit(1);
  TunableNodeDumper dumper;
  EXPECT_EQ(u.Accept(dumper), 0);
  EXPECT_EQ(counted.Accept(dumper), 0);
  EXPECT_EQ(implicit.Accept(dumper), 0);
  EXPECT_EQ(dumper.VisitRawNode(u), 0);  // fails to serialise: 0
  EXPECT_EQ(dumper.GetText(), ":u:4000000000\n:arr:3 1 -0.25 1e+07\n:arr: 1 -0.25 1e+07\n:u:0\n");
}

}  // namespace
