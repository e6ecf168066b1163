/*
 * Checks a registry that maps dotted names to callables and, for function pointers, back to names.
 * An entry is found by module, attribute and requested type, and each way of missing it has its
 * own error kind. The fixture registers the same entries before each test.
 */
#include "foundation/func_registry.h"

#include <gtest/gtest.h>

namespace bedrune {
namespace {

int twice(int x) { return 2 * x; }
int thrice(int x) { return 3 * x; }
int unregistered(int x) { return x; }

using IntFn = int (*)(int);

class FuncRegistryTest : public testing::Test {
 protected:
  // Runs before each test, so the name "twice" points at its own function again even after a test
  // has replaced it.
  void SetUp() override {
    register_func<IntFn>("tests.funcs", "twice", &twice);
    register_func<IntFn>("tests.funcs", "thrice", &thrice);
    register_func<std::function<std::string()>>("tests.factories", "Greeting",
                                                []() { return std::string("hello"); });
  }
};

TEST_F(FuncRegistryTest, DottedNamesRoundTrip) {
  for (IntFn f : {&twice, &thrice}) {
    const std::string name = func_to_str(f);
    EXPECT_EQ(str_to_func<IntFn>(name), f) << name;
  }
  EXPECT_EQ(func_to_str<IntFn>(&twice), "tests.funcs.twice");
  EXPECT_EQ(str_to_func<IntFn>("tests.funcs.thrice")(5), 15);
  EXPECT_EQ(str_to_func<std::function<std::string()>>("tests.factories.Greeting")(), "hello");

  register_func<IntFn>("tests.funcs", "twice", &thrice);  // a later registration replaces
  EXPECT_EQ(str_to_func<IntFn>("tests.funcs.twice"), &thrice);
}

TEST_F(FuncRegistryTest, UnknownNamesFailWithTheirKind) {
  const auto message_of = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "no error";
  };
  // The name is split at its last dot: "no.such.module.f" asks module "no.such.module" for "f". A
  // prefix such as "tests" is no module, although "tests.funcs" is one.
  const std::pair<const char*, const char*> cases[] = {
      {"twice", "ValueError: Not a dotted name: 'twice'"},
      {"no.such.module.f", "ImportError: No module named 'no.such.module'"},
      {"tests.f", "ImportError: No module named 'tests'"},
      {"tests.funcs.missing", "AttributeError: module 'tests.funcs' has no attribute 'missing'"},
      {"tests.factories.Greeting",
       "TypeError: Symbol tests.factories.Greeting is not of the "
       "requested type"},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(message_of([&] { str_to_func<IntFn>(name); }), message);
  }
  EXPECT_THROW(func_to_str<IntFn>(&unregistered), ValueError);
  EXPECT_THROW(register_func<IntFn>("", "f", &twice), ValueError);
  // A dot inside the attribute would make "m.a.b" read back as attribute "b" of module "m.a".
  EXPECT_THROW(register_func<IntFn>("m", "a.b", &twice), ValueError);
}

}  // namespace
}  // namespace bedrune
