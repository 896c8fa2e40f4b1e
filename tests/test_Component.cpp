// The object roots: class names for messages, Assign's refusal, component state.
#include "Component.h"

#include <gtest/gtest.h>

#include "Exception.h"

namespace qel {
namespace {

class TqelSourceOptions : public TPersistent {};
class TqelTargetOptions : public TPersistent {};
template <class T>
class TqelHolder : public TObject {};

TEST(TObject, ClassNameWithoutNamespace) {
  EXPECT_EQ(TqelSourceOptions().ClassName(), "TqelSourceOptions");
  // Binding to a const reference keeps the temporary alive to the end of the test, while the
  // static type becomes TObject.
  const TObject& base = TqelTargetOptions();
  EXPECT_EQ(base.ClassName(), "TqelTargetOptions");  // the dynamic class
  // Only the namespace in front of the class itself is dropped; the template argument keeps its
  // own.
  EXPECT_EQ(TqelHolder<TqelSourceOptions>().ClassName(),
            "TqelHolder<qel::(anonymous namespace)::TqelSourceOptions>");
}

TEST(TPersistent, AssignRefusesWithBothClassNames) {
  TqelSourceOptions source;
  TqelTargetOptions target;
  try {
    target.Assign(source);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqelSourceOptions to a TqelTargetOptions");
  }
}

TEST(TComponent, StateFlags) {
  // A local subclass counts the calls of Loaded and gives the test a way to reach MarkDestroying.
  struct Probe : TComponent {
    int loaded = 0;
    void Loaded() override { ++loaded; }
    void Destroying() { MarkDestroying(); }
  } component;
  EXPECT_FALSE(component.HasState(TComponentStateFlag::csLoading));
  component.BeginLoading();
  EXPECT_TRUE(component.HasState(TComponentStateFlag::csLoading));
  // Loaded belongs to the end of loading: still 0 after BeginLoading, 1 after EndLoading.
  EXPECT_EQ(component.loaded, 0);
  component.EndLoading();
  EXPECT_FALSE(component.HasState(TComponentStateFlag::csLoading));
  EXPECT_EQ(component.loaded, 1);
  component.SetDesigning(true);
  // Marked while csDesigning is set, to show that the two flags stand side by side and neither
  // replaces the other.
  component.Destroying();
  EXPECT_TRUE(component.HasState(TComponentStateFlag::csDesigning));
  EXPECT_TRUE(component.HasState(TComponentStateFlag::csDestroying));
  component.SetDesigning(false);
  EXPECT_FALSE(component.HasState(TComponentStateFlag::csDesigning));
}

}  // namespace
}  // namespace qel
