#pragma once

// The binding layer: everything a face needs to expose native code to Python. A face never touches the
// CPython or NumPy C API beyond building result objects; parsing, conversion notes, borrows, thread
// binding, internal failures and the interpreter lock are handled here.
//
// Every keyword entry declares its parameters once (binding/parameters.hpp): name, default and the
// field of an argument struct it fills. The text signature is rendered from the declaration and the
// arguments are converted into the struct before the implementation runs.
//
// A module function (registered by one line in module.cpp):
//
//   struct QuantizeArgs { double price; std::int64_t side; };
//   PyObject* quantize_price(QuantizeArgs& args) {
//     return binding::tuple_of(args.price, args.side);
//   }
//   extern const binding::FunctionDef kQuantizePriceV1 = binding::function<quantize_price>(
//       "quantize_price_v1", {binding::arg<&QuantizeArgs::price>("price"),
//                             binding::arg<&QuantizeArgs::side>("side", 0)});   // (price, side=0)
//
// A class over a payload struct, its members in table order:
//
//   struct Counter { std::int64_t value; };
//   extern const binding::ClassDef kCounter;                          // usually in the face's header
//   struct StartArgs { std::int64_t start; };
//   PyObject* counter_new(PyTypeObject*, StartArgs& args) {
//     return binding::new_object(kCounter, Counter{args.start});
//   }
//   PyObject* counter_value(const Counter& self) { return binding::to_python(self.value); }
//   struct AddArgs { std::int64_t step; binding::ArrayRef<double> weights; };
//   PyObject* counter_add(Counter& self, AddArgs& args) {
//     if (!binding::check_layout(args.weights)) return nullptr;      // where the class's checks place it
//     self.value += args.step;
//     Py_RETURN_NONE;
//   }
//   extern const binding::ClassDef kCounter = binding::define_class<Counter>(
//       {.name = "Counter", .module = binding::ModulePart::Builtins, .doc = "prose after the signature"},
//       {binding::constructor<counter_new>({binding::arg<&StartArgs::start>("start", 0)}),
//        binding::method<counter_add, binding::Borrow::Exclusive>(
//            "add", {binding::arg<&AddArgs::step>("step", 1), binding::keyword_only,
//                    binding::array_arg<&AddArgs::weights>("weights", 1)}),
//        binding::method<counter_reset, binding::Borrow::Exclusive>("reset"),   // no arguments: "reset($self)"
//        binding::property<counter_value, binding::Borrow::Shared>("value")});
//
// Flags: `.frozen = true` for immutable classes (their members use Borrow::None), `.thread_bound = true`
// for objects usable only on their creating thread; a class without `constructor<...>({...})` cannot be
// instantiated from Python. `class_method<F>("from_x", {...})` with `PyObject* F(PyTypeObject*, Args&)`
// declares constructors such as from_prepared. An entry without parameters is declared by its name (and
// any prose after its text signature): `binding::function<f>("version")`, `binding::method<f, B>("reset",
// "prose")`. Each implementation function has one parameter list, found through the function itself:
// declaring a second list for it does not compile.
//
// Parameters (see parameters.hpp for every kind and default): `arg` for double, integers, bool,
// std::string_view, std::vector<T>, std::optional<T> and borrowed PyObject*; `array_arg` with a
// `binding::ArrayRef<T>` (kind, ndim and dtype checked by conversion; the face runs the layout step
// `binding::check_layout(...)` before reading it); `object_arg` with a `binding::ObjectRef<T, Borrow>` for
// objects of a declared class; `arg_via<convert>` for a face's own converter. Results: `to_python`,
// `tuple_of`, `make_list`, `make_row_lists` (a list of lists from fixed-width rows), `DictBuilder`,
// `hand_over(vector)`, `new_object(def, payload)`. A result record declares its keys once, in a field
// table (`field<&R::member>("key")`, record.hpp) and a column table (engine/run_columns.hpp or
// `column<&R::member>("key")`): `fields_dict`, `set_fields`, `hand_over_into`, `lists_into` and the
// generated getters (`field_properties`, `column_properties`) all walk the same tables. Errors: a
// failed core call returns its `domain::Error` (or `DomainError`), and the face returns
// `binding::raise(error)`, which alone picks the exception; a broken assumption throws `domain::InternalFailure`. Long
// native passes run inside `binding::without_gil([&] { ... })` and touch no Python object there.

#include "module/binding/array.hpp"
#include "module/binding/call.hpp"
#include "module/binding/classes.hpp"
#include "module/binding/convert.hpp"
#include "module/binding/entry.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/functions.hpp"
#include "module/binding/parameters.hpp"
#include "module/binding/record.hpp"
#include "module/binding/to_python.hpp"
