/*
 * Turns Python calls into command rows and appends them to a growable column buffer, exposed as
 * the class ReactiveCommandBufferV2. Each method reads its arguments by position from a Call,
 * starting from a row made by empty_row. Placing methods check their prices first, then parse the
 * coded arguments (side, tif, order type, activation). They then reserve an order handle and
 * append the row. Cancel, cancel-all and amend append a row that places no order.
 * raise_buffer_error maps buffer failures to Python exceptions for every path, and read-only
 * properties report the buffer's counters.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "binding/binding.hpp"
#include "reactive/buffer_classes.hpp"
#include "reactive/command_buffer.hpp"

namespace corvane::reactive {

namespace {

using binding::Borrow;
using binding::BoundaryErrorKind;
using binding::Call;

// Fixed ValueError messages for prices and amend values that the parameter readers cannot reject
// on their own.
inline constexpr const char* kLimitPrice = "LIMIT requires price > 0";
inline constexpr const char* kStopMarketTrigger = "STOP_MARKET requires trigger_price > 0";
inline constexpr const char* kStopLimitPrices = "STOP_LIMIT requires price and trigger_price > 0";
inline constexpr const char* kAmendValues = "AMEND requires qty, price, or trigger_price";

// The sentinel for a price, trigger price or quantity the caller did not give. NaN compares
// unequal to everything, so readers must test it with isnan or isfinite, never with ==.
constexpr double kNotGiven = std::numeric_limits<double>::quiet_NaN();

// Rejects NaN (including kNotGiven), both infinities, zero and negative values, so a missing price
// fails the same check as an invalid one.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

PyObject* raise_value_error(const char* message) { return binding::raise(BoundaryErrorKind::ValueError, message); }

// Reads a parameter whose None and absence both mean "not given"; `out` keeps its default then.
template <class T>
bool get_unless_none(Call& call, std::size_t index, T& out) {
  // Short-circuits, so get runs only for a present, non-None value. It returns false only when
  // that conversion fails and leaves a Python error set.
  return call.absent(index) || call.get(index, out);
}

// An absent or None value leaves `out` empty rather than set to a default, so the caller can tell
// "not given" apart from any integer, including 0 or -1.
bool get_optional(Call& call, std::size_t index, std::optional<std::int64_t>& out) {
  if (call.absent(index)) return true;
  std::int64_t value = 0;
  if (!call.get(index, value)) return false;
  out = value;
  return true;
}

// A coded argument: an accepted integer code, a name of the table (ASCII case-insensitive), or an object
// whose `value` attribute is such a name (an enumeration member).
bool parse_code_or_name(PyObject* value, const CodeTable& table, std::int64_t& out) {
  std::int64_t code = 0;
  // Integer path first. An integer the table does not accept, such as 99 for a side, falls through
  // to the text path. There it is neither a str nor has a `value` attribute, so it ends in the
  // unsupported-code error.
  if (binding::to_native(value, code)) {
    if (accepts_code(table, code)) {
      out = code;
      return true;
    }
  } else {
    // The failed integer conversion left an error set; it must be cleared before trying the next
    // form.
    PyErr_Clear();
  }
  // Holds an owned reference in both branches (a new reference to `value`, or the attribute
  // result), so one Py_DECREF below releases either.
  PyObject* text_object = nullptr;
  if (PyUnicode_Check(value)) {
    text_object = Py_NewRef(value);
  } else {
    // Enumeration members are read through their `value`. A missing attribute is cleared, and a
    // non-string value is released, so both lead to the unsupported-code error.
    PyObject* member_value = PyObject_GetAttrString(value, "value");
    if (member_value == nullptr) {
      PyErr_Clear();
    } else if (PyUnicode_Check(member_value)) {
      text_object = member_value;
    } else {
      Py_DECREF(member_value);
    }
  }
  if (text_object == nullptr) {
    raise_value_error(unsupported_code_message(table).c_str());
    return false;
  }
  std::string_view text;
  const bool converted = binding::to_native(text_object, text);
  // The lookup runs before the reference is dropped, since `text` may point into the string
  // object's storage. The placeholder 0 is never used because of the early return on a failed
  // conversion.
  std::expected<std::int64_t, std::string> parsed =
      converted ? code_of_name(table, text) : std::expected<std::int64_t, std::string>(0);
  Py_DECREF(text_object);
  // A failed string conversion keeps its own Python error, so no ValueError is raised over it.
  if (!converted) return false;
  if (!parsed) {
    raise_value_error(parsed.error().c_str());
    return false;
  }
  out = *parsed;
  return true;
}

// A coded keyword whose None and absence mean "not given": `out` keeps its default then.
bool parse_optional_code(Call& call, std::size_t index, const CodeTable& table, std::int64_t& out) {
  // With the default left in `out`, an omitted tif stays 0 and an omitted activation stays -1,
  // whatever empty_row put there.
  return call.absent(index) || parse_code_or_name(call.object(index), table, out);
}

// Takes the order handle of a placing row and appends the row; returns the handle as a Python int.
PyObject* push_placing_row(CommandColumns& self, CommandRow row, std::optional<std::int64_t> order_handle) {
  // The handle is settled before the row is appended, so the stored row already carries it. The
  // method returns this handle to Python, not the push result's meaning.
  auto handle = take_order_handle(self, order_handle);
  if (!handle) return raise_value_error(handle.error());
  row.order_handle = *handle;
  auto pushed = push_command_row(self, row);
  if (!pushed) return raise_buffer_error(pushed.error());
  return binding::to_python(*pushed);
}

// Appends a row that places no order and returns None.
PyObject* push_plain_row(CommandColumns& self, const CommandRow& row) {
  auto pushed = push_command_row(self, row);
  if (!pushed) return raise_buffer_error(pushed.error());
  Py_RETURN_NONE;
}

// The row for `action` with every other integer field at its unset default (-1 or 0) and the three
// doubles at kNotGiven. Each command then overwrites only the fields it reads.
CommandRow empty_row(CommandAction action) {
  return CommandRow{static_cast<std::int64_t>(action), -1, 0, -1, 0, 0, -1, -1, -1, -1, -1, 0, -1,
                    kNotGiven, kNotGiven, kNotGiven};
}

// ---- the four order types -------------------------------------------------------------------------

enum class OrderKind : std::uint8_t { Market = 0, Limit = 1, StopMarket = 2, StopLimit = 3 };

// Used in `if constexpr`, so each template instance reads and checks only the prices its order
// type has.
constexpr bool has_price(OrderKind kind) { return kind == OrderKind::Limit || kind == OrderKind::StopLimit; }
constexpr bool has_trigger(OrderKind kind) { return kind == OrderKind::StopMarket || kind == OrderKind::StopLimit; }

// market, limit, stop_market and stop_limit: (symbol_id, side, qty[, price][, trigger_price]) then the
// keywords order_handle, tif, reduce_only, parent_handle, group_handle, oco_handle, activation, effective_bar.
template <OrderKind Kind>
PyObject* place(CommandColumns& self, Call& call) {
  // Positions 0 to 2 are symbol_id, side and qty. `next` is the first position after the optional
  // prices. For market it stays 3, so order_handle is 3, tif 4, reduce_only 5 and effective_bar
  // 10. For stop_limit the prices take 3 and 4, and effective_bar lands at 12.
  CommandRow row = empty_row(CommandAction::Place);
  row.order_type = static_cast<std::int64_t>(Kind);
  std::size_t next = 3;
  if (!call.get(0, row.symbol_id) || !call.get(2, row.qty)) return nullptr;
  if constexpr (has_price(Kind)) {
    if (!call.get(next++, row.price)) return nullptr;
  }
  if constexpr (has_trigger(Kind)) {
    if (!call.get(next++, row.trigger_price)) return nullptr;
  }
  std::optional<std::int64_t> order_handle;
  bool reduce_only = false;
  // Keyword offsets from `next`: +0 order_handle, +1 tif, +2 reduce_only, +3..+5 the link handles,
  // +6 activation, +7 effective_bar. Only the coded +1 and +6 are left for later.
  if (!get_optional(call, next, order_handle) || !call.get(next + 2, reduce_only) ||
      !get_unless_none(call, next + 3, row.parent_handle) || !get_unless_none(call, next + 4, row.group_handle) ||
      !get_unless_none(call, next + 5, row.oco_handle) || !get_unless_none(call, next + 7, row.effective_bar)) {
    return nullptr;
  }
  row.reduce_only = reduce_only ? 1 : 0;
  // Price checks run before the side and codes are parsed. A call with both a bad price and a bad
  // side reports the price error.
  if constexpr (Kind == OrderKind::Limit) {
    if (!finite_positive(row.price)) return raise_value_error(kLimitPrice);
  } else if constexpr (Kind == OrderKind::StopMarket) {
    if (!finite_positive(row.trigger_price)) return raise_value_error(kStopMarketTrigger);
  } else if constexpr (Kind == OrderKind::StopLimit) {
    if (!finite_positive(row.price) || !finite_positive(row.trigger_price)) return raise_value_error(kStopLimitPrices);
  }
  // Side (position 1) is required and has no "not given" form; tif and activation keep their row
  // defaults when omitted.
  if (!parse_code_or_name(call.object(1), kSideCodes, row.side) ||
      !parse_optional_code(call, next + 1, kTifCodes, row.tif) ||
      !parse_optional_code(call, next + 6, kActivationCodes, row.activation)) {
    return nullptr;
  }
  return push_placing_row(self, row, order_handle);
}

// replace(target_handle, symbol_id, side, qty, *, order_handle, order_type, price, trigger_price, tif,
// reduce_only, parent_handle, group_handle, oco_handle, activation, effective_bar)
PyObject* replace(CommandColumns& self, Call& call) {
  CommandRow row = empty_row(CommandAction::Replace);
  // Order type defaults to 0, the value a market place writes, so omitting order_type replaces
  // with a market order.
  row.order_type = 0;
  std::optional<std::int64_t> order_handle;
  bool reduce_only = false;
  // Positions: 0 target, 1 symbol, 2 side, 3 qty, then keywords 4 order_handle, 5 order_type, 6
  // price, 7 trigger, 8 tif, 9 reduce_only, 10–12 links, 13 activation, 14 effective_bar. Prices
  // are not checked here, so a None price stays kNotGiven.
  if (!call.get(0, row.target_handle) || !call.get(1, row.symbol_id) || !call.get(3, row.qty) ||
      !get_optional(call, 4, order_handle) || !get_unless_none(call, 6, row.price) ||
      !get_unless_none(call, 7, row.trigger_price) || !call.get(9, reduce_only) ||
      !get_unless_none(call, 10, row.parent_handle) || !get_unless_none(call, 11, row.group_handle) ||
      !get_unless_none(call, 12, row.oco_handle) || !get_unless_none(call, 14, row.effective_bar)) {
    return nullptr;
  }
  row.reduce_only = reduce_only ? 1 : 0;
  if (!parse_code_or_name(call.object(2), kSideCodes, row.side) ||
      !parse_optional_code(call, 5, kOrderTypeCodes, row.order_type) ||
      !parse_optional_code(call, 8, kTifCodes, row.tif) || !parse_optional_code(call, 13, kActivationCodes, row.activation)) {
    return nullptr;
  }
  return push_placing_row(self, row, order_handle);
}

// cancel(target_handle, *, effective_bar)
PyObject* cancel(CommandColumns& self, Call& call) {
  CommandRow row = empty_row(CommandAction::Cancel);
  // Only the target and the bar are set; every other field keeps its empty_row default.
  if (!call.get(0, row.target_handle) || !get_unless_none(call, 1, row.effective_bar)) return nullptr;
  return push_plain_row(self, row);
}

// cancel_all(*, symbol_id, side, order_type, parent_handle, group_handle, oco_handle, effective_bar)
PyObject* cancel_all(CommandColumns& self, Call& call) {
  CommandRow row = empty_row(CommandAction::CancelAll);
  // Each filter left as None keeps its -1 default. Position 0 (symbol_id) is read unconditionally,
  // with its default shown as an elided value.
  if (!call.get(0, row.symbol_id) || !get_unless_none(call, 3, row.parent_handle) ||
      !get_unless_none(call, 4, row.group_handle) || !get_unless_none(call, 5, row.oco_handle) ||
      !get_unless_none(call, 6, row.effective_bar)) {
    return nullptr;
  }
  // Cancel-all uses its own side and order-type tables, separate from the ones for placing orders.
  if (!parse_optional_code(call, 1, kCancelAllSideCodes, row.side) ||
      !parse_optional_code(call, 2, kCancelAllOrderTypeCodes, row.order_type)) {
    return nullptr;
  }
  return push_plain_row(self, row);
}

// amend(target_handle, *, qty, price, trigger_price, effective_bar)
PyObject* amend(CommandColumns& self, Call& call) {
  CommandRow row = empty_row(CommandAction::Amend);
  if (!call.get(0, row.target_handle) || !get_unless_none(call, 1, row.qty) || !get_unless_none(call, 2, row.price) ||
      !get_unless_none(call, 3, row.trigger_price) || !get_unless_none(call, 4, row.effective_bar)) {
    return nullptr;
  }
  // Raised only after all values convert, so a badly typed qty reports its conversion error first.
  // None counts as absent, so amend(h, qty=None) still fails here.
  if (call.absent(1) && call.absent(2) && call.absent(3)) return raise_value_error(kAmendValues);
  return push_plain_row(self, row);
}

// ---- construction and attributes ------------------------------------------------------------------

PyObject* construct(PyTypeObject*, Call& call) {
  // Defaults used when the caller omits the arguments; validation of the pair is left to
  // new_command_buffer.
  std::uint64_t initial_capacity = 8;
  std::uint64_t hard_limit = 65536;
  if (!call.get(0, initial_capacity) || !call.get(1, hard_limit)) return nullptr;
  auto buffer = new_command_buffer(initial_capacity, hard_limit);
  if (!buffer) return raise_buffer_error(buffer.error());
  // The new Python object takes the buffer by move, so the columns are owned by that object alone.
  return binding::new_object(kReactiveCommandBufferV2, std::move(*buffer));
}

// Read-only counters exposed as Python ints under a shared borrow, so they can be read while no
// exclusive method runs.
PyObject* length(const CommandColumns& self) { return binding::to_python(self.length); }
PyObject* capacity(const CommandColumns& self) { return binding::to_python(self.capacity); }
PyObject* generation(const CommandColumns& self) { return binding::to_python(self.generation); }
PyObject* growth_count(const CommandColumns& self) { return binding::to_python(self.growth_count); }
PyObject* high_water_mark(const CommandColumns& self) { return binding::to_python(self.high_water_mark); }

// The keyword tail shared by the four placing signatures, spliced into each text signature by
// string-literal concatenation and undefined after the class definition.
#define CORVANE_ORDER_KEYWORDS                                                                               \
  "order_handle=None, tif=None, reduce_only=False, parent_handle=None, group_handle=None, oco_handle=None, " \
  "activation=None, effective_bar=None"

}  // namespace

// Maps each buffer error kind to the matching Python exception and always returns nullptr, so
// callers can return its result directly.
PyObject* raise_buffer_error(const BufferError& error) {
  switch (error.kind) {
    case BufferErrorKind::ValueError: return binding::raise(BoundaryErrorKind::ValueError, error.message.c_str());
    case BufferErrorKind::RuntimeError: return binding::raise(BoundaryErrorKind::RuntimeError, error.message.c_str());
    case BufferErrorKind::AttributeError:
      return binding::raise(BoundaryErrorKind::AttributeError, error.message.c_str());
    case BufferErrorKind::TypeError: return binding::raise(BoundaryErrorKind::TypeError, error.message.c_str());
    // Set directly, without the BoundaryErrorKind route used by the other kinds.
    case BufferErrorKind::MemoryError:
      PyErr_SetString(PyExc_MemoryError, error.message.c_str());
      return nullptr;
    // The Python error is already set by the code that failed, so nothing is raised over it.
    case BufferErrorKind::Raised: return nullptr;
  }
  // Reached only for a kind value outside the listed enumerators, which then surfaces as a
  // RuntimeError.
  return binding::raise(BoundaryErrorKind::RuntimeError, error.message.c_str());
}

// Each method's text signature ends in "\n--\n\n", which lets Python's introspection take the
// signature from the docstring. Mutating methods borrow the columns exclusively; the properties
// only share them.
const binding::ClassDef kReactiveCommandBufferV2 = binding::define_class<CommandColumns>(
    {"ReactiveCommandBufferV2", binding::ModulePart::Builtins,
     "ReactiveCommandBufferV2(initial_capacity=8, hard_limit=65536)\n--\n\n"},
    {
        binding::constructor<construct>(),
        binding::method<place<OrderKind::Market>, Borrow::Exclusive>(
            "market($self, symbol_id, side, qty, *, " CORVANE_ORDER_KEYWORDS ")\n--\n\n"),
        binding::method<place<OrderKind::Limit>, Borrow::Exclusive>(
            "limit($self, symbol_id, side, qty, price, *, " CORVANE_ORDER_KEYWORDS ")\n--\n\n"),
        binding::method<place<OrderKind::StopMarket>, Borrow::Exclusive>(
            "stop_market($self, symbol_id, side, qty, trigger_price, *, " CORVANE_ORDER_KEYWORDS ")\n--\n\n"),
        binding::method<place<OrderKind::StopLimit>, Borrow::Exclusive>(
            "stop_limit($self, symbol_id, side, qty, price, trigger_price, *, " CORVANE_ORDER_KEYWORDS ")\n--\n\n"),
        binding::method<replace, Borrow::Exclusive>(
            "replace($self, target_handle, symbol_id, side, qty, *, order_handle=None, order_type=None, price=None, "
            "trigger_price=None, tif=None, reduce_only=False, parent_handle=None, group_handle=None, "
            "oco_handle=None, activation=None, effective_bar=None)\n--\n\n"),
        binding::method<cancel, Borrow::Exclusive>("cancel($self, target_handle, *, effective_bar=None)\n--\n\n"),
        binding::method<cancel_all, Borrow::Exclusive>(
            "cancel_all($self, *, symbol_id=..., side=None, order_type=None, parent_handle=None, "
            "group_handle=None, oco_handle=None, effective_bar=None)\n--\n\n"),
        binding::method<amend, Borrow::Exclusive>(
            "amend($self, target_handle, *, qty=None, price=None, trigger_price=None, effective_bar=None)\n--\n\n"),
        binding::property<length, Borrow::Shared>("length"),
        binding::property<capacity, Borrow::Shared>("capacity"),
        binding::property<generation, Borrow::Shared>("generation"),
        binding::property<growth_count, Borrow::Shared>("growth_count"),
        binding::property<high_water_mark, Borrow::Shared>("high_water_mark"),
    });

#undef CORVANE_ORDER_KEYWORDS

}  // namespace corvane::reactive
