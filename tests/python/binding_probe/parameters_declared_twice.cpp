// Built by ctest only: an entry finds its parameter list through its implementation function, so a
// function declared with a second list must not compile. Without CORVANE_DECLARE_TWICE the same entries
// with one list each must compile, which shows that the failure comes from the second list alone.

#include <cstdint>

#include "module/binding/binding.hpp"

namespace {

using namespace corvane::py::binding;

struct Args {
  std::int64_t a;
};
PyObject* take_a(Args& args) { return to_python(args.a); }

struct Counter {
  std::int64_t value;
};
PyObject* counter_add(Counter& self, Args& args) { return to_python(self.value + args.a); }

const FunctionDef kFirst = function<take_a>("first", {arg<&Args::a>("a")});
#ifdef CORVANE_DECLARE_TWICE
const FunctionDef kSecond = function<take_a>("second", {arg<&Args::a>("a", 1)});
#else
PyObject* take_a_again(Args& args) { return to_python(args.a); }
const FunctionDef kSecond = function<take_a_again>("second", {arg<&Args::a>("a", 1)});
#endif
const ClassDef kCounter = define_class<Counter>({.name = "Counter", .module = ModulePart::Builtins, .doc = ""},
                                                {method<counter_add, Borrow::Exclusive>("add", {arg<&Args::a>("a")})});

}  // namespace
