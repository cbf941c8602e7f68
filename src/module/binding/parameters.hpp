#pragma once

// Declared parameters: every keyword entry (function, method, class method, constructor) lists its
// parameters once, each with its name, its default and the field of an argument struct it fills. The
// text signature that opens the docstring is rendered from that list (defaults in Python's own
// spelling: 1000000.0, None, True, 'score'), and conversion walks the same list into the struct, so no
// position or default is written twice.
//
//   struct AddArgs {                                  // one field per parameter, no initialisers needed
//     std::int64_t step;
//     std::optional<double> limit;                    // default None: omitted or None leaves it empty
//     binding::ArrayRef<double> weights;              // arrays: kind, ndim and dtype checked by conversion
//   };
//   PyObject* counter_add(Counter& self, AddArgs& args) {
//     if (!binding::check_layout(args.weights)) return nullptr;  // the layout step, where checks place it
//     ...
//   }
//   binding::method<counter_add, Borrow::Exclusive>("add", {
//       binding::array_arg<&AddArgs::weights>("weights", 1),
//       binding::arg<&AddArgs::step>("step", 1),
//       binding::keyword_only,
//       binding::arg<&AddArgs::limit>("limit", binding::none),
//   })                                                 // renders "add($self, weights, step=1, *, limit=None)"
//
// Functions: `binding::function<f>("name", {...})` with `PyObject* f(Args&)`; class methods:
// `binding::class_method<f>("name", {...})` with `PyObject* f(PyTypeObject*, Args&)`; constructors:
// `binding::constructor<f>({...})` (the class docstring then holds only prose). A member path reaches
// into a nested record: `arg<&Args::limits, &QuantityLimits::min_qty>("min_qty", 0.0)`; parameters that
// several entries share are declared once by a helper returning `binding::group({...})`.
//
// Parameter kinds:
//   arg<Path...>(name [, default])           double, integers, bool, std::string_view, std::vector<T>,
//                                           std::optional<T> (with default none), PyObject* (borrowed)
//   array_arg<Path...>(name, ndim [, none])  binding::ArrayRef<T> or std::optional<ArrayRef<T>>
//   object_arg<Path...>(name, class_def)     binding::ObjectRef<T, B> of a declared class
//   arg_via<convert, Path...>(name [, default])  `bool convert(PyObject*, Field&)` (sets the error)
// Defaults: a value (rendered as itself), `binding::empty` (() for a std::vector field), `binding::none` (None; the
// field is std::optional or PyObject*), `binding::none_as(v)` (shown as None, omitted or None gives v),
// `binding::elided(v)` (shown as ..., omitted gives v), `binding::double_quoted("text")` (a str shown in double
// quotes). A failed conversion carries the note "while processing 'name'".

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/binding/array.hpp"
#include "module/binding/call.hpp"
#include "module/binding/convert.hpp"
#include "module/binding/errors.hpp"
#include "module/binding/signature.hpp"

namespace corvane::py::binding {

struct ClassDef;

// ---- defaults ------------------------------------------------------------------------------------

struct NoneDefault {};
inline constexpr NoneDefault none{};  // the default None: the field is left empty

template <class T>
struct NoneAs {
  T value;
};
// Shown as None; omitted or None gives `value`.
template <class T>
constexpr NoneAs<T> none_as(T value) {
  return {value};
}

template <class T>
struct Elided {
  T value;
};
// Shown as ... (for defaults that have no short Python spelling); omitted gives `value`.
template <class T>
constexpr Elided<T> elided(T value) {
  return {value};
}

// A str default spelled with double quotes in the text signature ("x" rather than Python's 'x'), for
// signatures published that way.
struct DoubleQuoted {
  std::string_view value;
};
constexpr DoubleQuoted double_quoted(std::string_view value) { return {value}; }

struct EmptyDefault {};
inline constexpr EmptyDefault empty{};  // the default (): the sequence field is left empty

struct KeywordOnly {};
inline constexpr KeywordOnly keyword_only{};  // the bare "*": the parameters after it are keyword-only

// Python's repr of a float (shortest round trip; exponent form below 1e-4 and from 1e16).
std::string python_float_text(double value);
// Python's repr of a str (single quotes).
std::string python_str_text(std::string_view value);

namespace detail {

// The native value of a declared default, kept for the entry's lifetime.
struct StoredDefault {
  double number = 0.0;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  bool flag = false;
  std::string_view text;
};

template <class D>
constexpr bool kTextDefault = std::is_convertible_v<D, std::string_view> && !std::is_arithmetic_v<D>;

template <class D>
std::string render_value(const D& value) {
  if constexpr (std::is_same_v<D, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_floating_point_v<D>) {
    return python_float_text(value);
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(value);
  } else {
    static_assert(kTextDefault<D>, "unsupported default type");
    return python_str_text(value);
  }
}

template <class D>
void store_value(StoredDefault& stored, const D& value) {
  if constexpr (std::is_same_v<D, bool>) {
    stored.flag = value;
  } else if constexpr (std::is_floating_point_v<D>) {
    stored.number = value;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    stored.integer = value;
  } else if constexpr (std::is_integral_v<D>) {
    stored.unsigned_integer = value;
  } else {
    stored.text = std::string_view(value);
  }
}

template <class D>
auto load_value(const StoredDefault& stored) {
  if constexpr (std::is_same_v<D, bool>) {
    return stored.flag;
  } else if constexpr (std::is_floating_point_v<D>) {
    return stored.number;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return stored.integer;
  } else if constexpr (std::is_integral_v<D>) {
    return stored.unsigned_integer;
  } else {
    return stored.text;
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
struct IsArrayRef : std::false_type {};
template <class T>
struct IsArrayRef<ArrayRef<T>> : std::true_type {};

template <class T>
constexpr bool kArrayField = IsArrayRef<T>::value;
template <class T>
constexpr bool kArrayField<std::optional<T>> = IsArrayRef<T>::value;

template <class M>
struct ParamMemberClass;
template <class C, class F>
struct ParamMemberClass<F C::*> {
  using Class = C;
};

template <auto First, auto... Rest>
struct ParamPathRoot {
  using Class = typename ParamMemberClass<decltype(First)>::Class;
};
template <auto... Path>
using ArgsOf = typename ParamPathRoot<Path...>::Class;

template <auto... Path, class A>
auto& field_of(A& args) {
  return (args.*....*Path);
}

template <auto... Path>
using FieldOf = std::remove_reference_t<decltype(field_of<Path...>(std::declval<ArgsOf<Path...>&>()))>;

}  // namespace detail

// ---- one declared parameter ----------------------------------------------------------------------

template <class A>
struct Param {
  Param() = default;
  Param(KeywordOnly) : keyword_only_marker(true) {}  // NOLINT: the marker converts in a braced list

  const char* name = nullptr;
  std::string default_text;  // Python text of the default; empty when required
  bool keyword_only_marker = false;
  bool none_is_default = false;  // an explicit None counts as omitted
  int ndim = 0;
  const ClassDef* class_def = nullptr;
  bool (*convert)(PyObject* value, A& args, const Param& self) = nullptr;
  void (*apply_default)(A& args, const Param& self) = nullptr;  // nullptr when required
  detail::StoredDefault stored;
  std::vector<Param> group;  // a group of parameters declared together (see binding::group)
};

namespace detail {

template <class Field, class A>
bool convert_field(PyObject* value, Field& field, const Param<A>& param) {
  if constexpr (IsOptional<Field>::value) {
    return convert_field(value, field.emplace(), param);
  } else if constexpr (IsArrayRef<Field>::value) {
    return field.convert(value, param.ndim, param.name);
  } else if constexpr (std::is_same_v<Field, PyObject*>) {
    field = value;
    return true;
  } else if constexpr (requires(Field& f, PyObject* o, const ClassDef& d) { f.borrow(o, d); }) {
    return field.borrow(value, *param.class_def);
  } else {
    return to_native(value, field);
  }
}

template <auto... Path>
bool convert_into(PyObject* value, ArgsOf<Path...>& args, const Param<ArgsOf<Path...>>& param) {
  return convert_field(value, field_of<Path...>(args), param);
}

template <auto Convert, auto... Path>
bool convert_via(PyObject* value, ArgsOf<Path...>& args, const Param<ArgsOf<Path...>>&) {
  return Convert(value, field_of<Path...>(args));
}

// Sets the field to the default of type D (NoneDefault: empties it).
template <class D, auto... Path>
void apply_default(ArgsOf<Path...>& args, const Param<ArgsOf<Path...>>& param) {
  auto& field = field_of<Path...>(args);
  using Field = std::remove_reference_t<decltype(field)>;
  if constexpr (std::is_same_v<D, EmptyDefault>) {
    field.clear();
  } else if constexpr (std::is_same_v<D, NoneDefault>) {
    if constexpr (std::is_same_v<Field, PyObject*>) {
      field = nullptr;
    } else {
      static_assert(IsOptional<Field>::value, "a None default needs a std::optional or PyObject* field");
      field.reset();
    }
  } else if constexpr (kTextDefault<D>) {
    field = load_value<D>(param.stored);
  } else {
    field = static_cast<std::remove_cvref_t<decltype(field)>>(load_value<D>(param.stored));
  }
}

// How a declared default is shown in the text signature.
enum class DefaultShown : std::uint8_t {
  Value,         // the value in Python's spelling: 1000000.0, True, 'score'
  None,          // None
  Elided,        // ...
  Empty,         // ()
  DoubleQuoted,  // a str in double quotes: "score"
};

template <class D>
struct DefaultTraits {
  using Value = D;
  static constexpr DefaultShown shown = DefaultShown::Value;
};
template <>
struct DefaultTraits<NoneDefault> {
  using Value = NoneDefault;
  static constexpr DefaultShown shown = DefaultShown::None;
};
template <>
struct DefaultTraits<DoubleQuoted> {
  using Value = std::string_view;
  static constexpr DefaultShown shown = DefaultShown::DoubleQuoted;
};
template <>
struct DefaultTraits<EmptyDefault> {
  using Value = EmptyDefault;
  static constexpr DefaultShown shown = DefaultShown::Empty;
};
template <class T>
struct DefaultTraits<NoneAs<T>> {
  using Value = T;
  static constexpr DefaultShown shown = DefaultShown::None;
};
template <class T>
struct DefaultTraits<Elided<T>> {
  using Value = T;
  static constexpr DefaultShown shown = DefaultShown::Elided;
};

template <class D>
const auto& default_value(const D& declared) {
  if constexpr (requires { declared.value; }) {
    return declared.value;
  } else {
    return declared;
  }
}

template <class A, auto... Path, class D>
void set_default(Param<A>& param, const D& declared) {
  using Traits = DefaultTraits<std::decay_t<D>>;
  using Value = std::decay_t<typename Traits::Value>;
  if constexpr (Traits::shown == DefaultShown::None) {
    param.default_text = "None";
    param.none_is_default = true;
  } else if constexpr (Traits::shown == DefaultShown::Elided) {
    param.default_text = "...";
  } else if constexpr (Traits::shown == DefaultShown::Empty) {
    param.default_text = "()";
  } else if constexpr (Traits::shown == DefaultShown::DoubleQuoted) {
    param.default_text = "\"" + std::string(declared.value) + "\"";
  } else {
    param.default_text = render_value(declared);
  }
  if constexpr (!std::is_same_v<Value, NoneDefault> && !std::is_same_v<Value, EmptyDefault>)
    store_value(param.stored, default_value(declared));
  param.apply_default = apply_default<Value, Path...>;
}

}  // namespace detail

// A parameter converted by the field's own type (see the list at the top).
template <auto... Path>
Param<detail::ArgsOf<Path...>> arg(const char* name) {
  using Field = detail::FieldOf<Path...>;
  static_assert(!detail::kArrayField<Field>, "array parameters are declared with array_arg");
  Param<detail::ArgsOf<Path...>> param;
  param.name = name;
  param.convert = detail::convert_into<Path...>;
  return param;
}
template <auto... Path, class D>
Param<detail::ArgsOf<Path...>> arg(const char* name, const D& declared_default) {
  auto param = arg<Path...>(name);
  detail::set_default<detail::ArgsOf<Path...>, Path...>(param, declared_default);
  return param;
}

// A NumPy array parameter of `ndim` dimensions (optional: `binding::none` with a std::optional field).
template <auto... Path>
Param<detail::ArgsOf<Path...>> array_arg(const char* name, int ndim) {
  static_assert(detail::kArrayField<detail::FieldOf<Path...>>, "array_arg needs an ArrayRef field");
  Param<detail::ArgsOf<Path...>> param;
  param.name = name;
  param.ndim = ndim;
  param.convert = detail::convert_into<Path...>;
  return param;
}
template <auto... Path>
Param<detail::ArgsOf<Path...>> array_arg(const char* name, int ndim, NoneDefault) {
  auto param = array_arg<Path...>(name, ndim);
  detail::set_default<detail::ArgsOf<Path...>, Path...>(param, none);
  return param;
}

// An object of the declared class `def`, borrowed as the ObjectRef field says.
template <auto... Path>
Param<detail::ArgsOf<Path...>> object_arg(const char* name, const ClassDef& def) {
  Param<detail::ArgsOf<Path...>> param;
  param.name = name;
  param.class_def = &def;
  param.convert = detail::convert_into<Path...>;
  return param;
}

// A parameter converted by `Convert(PyObject*, Field&)`, which sets the Python error when it refuses.
template <auto Convert, auto... Path>
Param<detail::ArgsOf<Path...>> arg_via(const char* name) {
  Param<detail::ArgsOf<Path...>> param;
  param.name = name;
  param.convert = detail::convert_via<Convert, Path...>;
  return param;
}
template <auto Convert, auto... Path, class D>
Param<detail::ArgsOf<Path...>> arg_via(const char* name, const D& declared_default) {
  auto param = arg_via<Convert, Path...>(name);
  detail::set_default<detail::ArgsOf<Path...>, Path...>(param, declared_default);
  return param;
}

// Parameters declared together, e.g. by a helper shared by several entries that take the same group;
// they take the group's place in the list.
template <class A>
Param<A> group(std::initializer_list<Param<A>> members) {
  Param<A> param;
  param.group.assign(members.begin(), members.end());
  return param;
}

// ---- the declared list -----------------------------------------------------------------------------

// The part of a declared list the class table needs without knowing the argument struct.
struct DeclaredList {
  Signature* signature = nullptr;
  std::string doc;  // rendered text signature, "\n--\n\n", then the prose

  // Renders the docstring of the entry named `name` (`receiver` "$self", "$cls" or "").
  void render(std::string name, const char* receiver, const char* prose);
};

// The process-lifetime list of an entry without parameters, rendered as "name($self)" (`receiver` "$self",
// "$cls" or "") followed by `prose`.
DeclaredList* declare_no_parameters(const char* name, const char* receiver, const char* prose);

template <class A>
struct Parameters : DeclaredList {
  std::vector<Param<A>> params;  // in signature order, without the keyword-only marker

  // Walks the declaration: converts each given argument into its field and applies each omitted
  // parameter's default. False with the error set (and the note naming the parameter).
  bool convert(const Call& call, A& args) const {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param<A>& param = params[i];
      PyObject* value = call.object(i);
      if (value == nullptr || (value == Py_None && param.none_is_default)) {
        if (param.apply_default != nullptr) param.apply_default(args, param);
        continue;
      }
      if (!param.convert(value, args, param)) {
        add_processing_note(param.name);
        return false;
      }
    }
    return true;
  }
};

// Builds the process-lifetime list of `declared` (the signature's name is set when rendered).
template <class A>
Parameters<A>* declare_parameters(std::initializer_list<Param<A>> declared) {
  auto* list = new Parameters<A>();  // lives for the process, like the entry that uses it
  std::vector<std::string> names;
  std::vector<std::string> defaults;
  std::size_t keyword_only_from = 0;
  bool keyword_only_seen = false;
  auto add = [&](auto& self, const Param<A>& param) -> void {
    if (param.keyword_only_marker) {
      keyword_only_seen = true;
      return;
    }
    if (param.name == nullptr) {
      for (const Param<A>& member : param.group) self(self, member);
      return;
    }
    names.emplace_back(param.name);
    defaults.push_back(param.default_text);
    if (!keyword_only_seen) ++keyword_only_from;
    list->params.push_back(param);
  };
  for (const Param<A>& param : declared) add(add, param);
  list->signature = Signature::declared("", std::move(names), std::move(defaults), keyword_only_from);
  return list;
}

// The layout step of array parameters (ArrayRef or std::optional<ArrayRef>; an empty optional passes),
// in the order given: TypeError "The given array is not contiguous or is misaligned." with the note
// naming the first parameter that fails.
template <class... Arrays>
bool check_layout(Arrays&... arrays) {
  auto one = [](auto& array) {
    if constexpr (detail::IsOptional<std::remove_cvref_t<decltype(array)>>::value) {
      return !array.has_value() || array->check_layout();
    } else {
      return array.check_layout();
    }
  };
  return (one(arrays) && ...);
}

namespace detail {

// The argument struct of an implementation function: its last parameter.
template <class F>
struct DeclaredArgs {};
template <class A>
struct DeclaredArgs<PyObject* (*)(A&)> {
  using type = std::remove_const_t<A>;
};
template <class S, class A>
struct DeclaredArgs<PyObject* (*)(S&, A&)> {
  using type = std::remove_const_t<A>;
};
template <class A>
struct DeclaredArgs<PyObject* (*)(PyTypeObject*, A&)> {
  using type = std::remove_const_t<A>;
};
template <auto F>
using DeclaredArgsOf = typename DeclaredArgs<decltype(F)>::type;

template <auto F>
struct ParameterSlot {
  static inline Parameters<DeclaredArgsOf<F>>* value = nullptr;  // set while the entry is declared
};

// An entry finds its list through its implementation function alone, so one function has one list.
// Each declaration instantiates DeclaredOnce with a type of its own (`Declaration`, a distinct closure
// type at every call site); a second declaration of F's parameters would define
// parameters_declared(EntryTag<F>) a second time, which does not compile.
template <auto F>
struct EntryTag {};
template <auto F, class Declaration>
struct DeclaredOnce {
  friend constexpr bool parameters_declared(EntryTag<F>) { return true; }
};

// Parses and converts one call of the entry F; false with the error set.
template <auto F>
bool parse_declared(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, DeclaredArgsOf<F>& out) {
  const Parameters<DeclaredArgsOf<F>>& list = *ParameterSlot<F>::value;
  Call call(*list.signature);
  return call.parse(args, nargs, kwnames) && list.convert(call, out);
}
template <auto F>
bool parse_declared(PyObject* args, PyObject* kwargs, DeclaredArgsOf<F>& out) {
  const Parameters<DeclaredArgsOf<F>>& list = *ParameterSlot<F>::value;
  Call call(*list.signature);
  return call.parse(args, kwargs) && list.convert(call, out);
}

}  // namespace detail

}  // namespace corvane::py::binding
