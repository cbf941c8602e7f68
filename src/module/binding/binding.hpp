#pragma once

// The binding layer: everything a face needs to expose native code to Python. A face never touches the
// CPython or NumPy C API beyond building result objects; parsing, conversion notes, borrows, thread
// binding, internal failures and the interpreter lock are handled here.
//
// A module function (registered by one line in module.cpp):
//
//   PyObject* quantize_price(binding::Call& call) {                  // keyword function
//     double price = 0.0; std::int64_t side = 0;
//     if (!call.get(0, price) || !call.get(1, side)) return nullptr;  // notes name the parameter
//     return binding::tuple_of(price, side);
//   }
//   extern const binding::FunctionDef kQuantizePriceV1 =
//       binding::function<quantize_price>("quantize_price_v1(price, side)\n--\n\n");
//
// A class over a payload struct, its members in table order:
//
//   struct Counter { std::int64_t value; };
//   extern const binding::ClassDef kCounter;                          // usually in the face's header
//   PyObject* counter_new(PyTypeObject*, binding::Call& call) {
//     std::int64_t start = 0;                                          // the default of `start`
//     if (!call.get(0, start)) return nullptr;
//     return binding::new_object(kCounter, Counter{start});
//   }
//   PyObject* counter_value(const Counter& self) { return binding::to_python(self.value); }
//   PyObject* counter_add(Counter& self, binding::Call& call) {
//     std::int64_t step = 1;
//     if (!call.get(0, step)) return nullptr;
//     self.value += step;
//     Py_RETURN_NONE;
//   }
//   extern const binding::ClassDef kCounter = binding::define_class<Counter>(
//       {.name = "Counter", .module = binding::ModulePart::Builtins, .doc = "Counter(start=0)\n--\n\n"},
//       {binding::constructor<counter_new>(),
//        binding::method<counter_add, binding::Borrow::Exclusive>("add($self, step=1)\n--\n\n"),
//        binding::property<counter_value, binding::Borrow::Shared>("value")});
//
// Flags: `.frozen = true` for immutable classes (their members use Borrow::None), `.thread_bound = true`
// for objects usable only on their creating thread; a class without `constructor<...>()` cannot be
// instantiated from Python. `class_method<F>("from_x($cls, a)\n--\n\n")` with
// `PyObject* F(PyTypeObject*, binding::Call&)` declares constructors such as from_prepared. Each
// implementation function is declared once: its parameter list is found through the function itself.
//
// Arguments: `call.get(i, out)` for double, std::int64_t, std::uint8/16/32/64_t, bool, std::string_view
// and std::vector<T>; `call.get(i, array, ndim)` with a `binding::ArrayRef<T>` for NumPy arrays;
// `binding::get_object(call, i, ref, kDef)` with a `binding::ObjectRef<T, Borrow>` for objects of a
// declared class. Results: `to_python`, `tuple_of`, `make_list`, `make_row_lists` (a list of lists from
// fixed-width rows), `DictBuilder`, `hand_over(vector)`, `new_object(def, payload)`. Errors:
// `return binding::raise(BoundaryErrorKind::ValueError, "...")` or `raise(domain_error)`; a broken
// assumption throws `domain::InternalFailure`. Long native passes run inside
// `binding::without_gil([&] { ... })` and touch no Python object there.

#include "binding/array.hpp"
#include "binding/call.hpp"
#include "binding/classes.hpp"
#include "binding/convert.hpp"
#include "binding/entry.hpp"
#include "binding/errors.hpp"
#include "binding/functions.hpp"
#include "binding/result.hpp"
