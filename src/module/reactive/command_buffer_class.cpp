/*
 * Defines the Python class ReactiveCommandBufferV2, whose methods turn calls into command rows and
 * append them to a command column buffer. Each method declares its parameters as Param bindings
 * that write straight into a CommandArgs. The numeric fields go into its CommandRow, and the coded
 * arguments stay as Python objects. The method body then fixes the fields no parameter sets and
 * checks the prices. It parses the coded objects by integer code or name, and appends the row
 * through push_placing_row or push_plain_row. Errors from the domain and buffer layers are raised
 * through binding::raise.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "domain/numeric.hpp"
#include "module/binding/binding.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "reactive/command_buffer.hpp"

namespace corvane::py::reactive {

using corvane::reactive::accepts_code;
using corvane::reactive::code_of_name;
using corvane::reactive::CodeTable;
using corvane::reactive::CommandAction;
using corvane::reactive::CommandColumns;
using corvane::reactive::CommandRow;
using corvane::reactive::kActivationCodes;
using corvane::reactive::kCancelAllOrderTypeCodes;
using corvane::reactive::kCancelAllSideCodes;
using corvane::reactive::kOrderTypeCodes;
using corvane::reactive::kSideCodes;
using corvane::reactive::kTifCodes;
using corvane::reactive::new_command_buffer;
using corvane::reactive::unsupported_code_message;

namespace {

using binding::Borrow;

// Fixed messages for checks the parameter bindings cannot express: positive prices per order kind,
// and amend needing at least one value.
inline constexpr const char* kLimitPrice = "LIMIT requires price > 0";
inline constexpr const char* kStopMarketTrigger = "STOP_MARKET requires trigger_price > 0";
inline constexpr const char* kStopLimitPrices = "STOP_LIMIT requires price and trigger_price > 0";
inline constexpr const char* kAmendValues = "AMEND requires qty, price, or trigger_price";

// The "not given" marker for doubles. It is NaN, so equality tests cannot detect it, and
// finite_positive rejects it.
constexpr double kNotGiven = std::numeric_limits<double>::quiet_NaN();

using domain::finite_positive;

// A coded argument: an accepted integer code, a name of the table (ASCII case-insensitive), or an object
// whose `value` attribute is such a name (an enumeration member).
bool parse_code_or_name(PyObject* value, const CodeTable& table, std::int64_t& out) {
  // Tries an integer code, then a str, then an object's str `value`. An integer outside the table,
  // or an object with no usable `value`, ends in the unsupported-code ValueError.
  std::int64_t code = 0;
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
  PyObject* text_object = nullptr;
  if (PyUnicode_Check(value)) {
    text_object = Py_NewRef(value);
  } else {
    // A missing attribute is cleared and a non-string value is released, so both fall to the
    // unsupported-code error below.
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
    binding::raise(domain::value_error(unsupported_code_message(table)));
    return false;
  }
  std::string_view text;
  // `text` may view the string object's storage, so the name lookup completes before Py_DECREF.
  // The 0 placeholder is discarded by the early return when conversion failed.
  const bool converted = binding::to_native(text_object, text);
  std::expected<std::int64_t, domain::Error> parsed =
      converted ? code_of_name(table, text) : std::expected<std::int64_t, domain::Error>(0);
  Py_DECREF(text_object);
  if (!converted) return false;
  if (!parsed) {
    binding::raise(parsed.error());
    return false;
  }
  out = *parsed;
  return true;
}

// A coded keyword whose None and absence (a null `value`) mean "not given": `out` keeps its value then.
bool parse_optional_code(PyObject* value, const CodeTable& table, std::int64_t& out) {
  // A null `value` is what the `none` parameter default leaves, so omitted and None both keep the
  // row's existing code.
  return value == nullptr || parse_code_or_name(value, table, out);
}

// Takes the order handle of a placing row and appends the row; returns the handle as a Python int.
PyObject* push_placing_row(CommandColumns& self, CommandRow row, std::optional<std::int64_t> order_handle) {
  // The order handle is fixed before the append, so the pushed row carries it; the handle is what
  // Python gets back.
  auto handle = take_order_handle(self, order_handle);
  if (!handle) return binding::raise(handle.error());
  row.order_handle = *handle;
  auto pushed = push_command_row(self, row);
  if (!pushed) return binding::raise(pushed.error());
  return binding::to_python(*pushed);
}

// Appends a row that places no order and returns None.
PyObject* push_plain_row(CommandColumns& self, const CommandRow& row) {
  auto pushed = push_command_row(self, row);
  if (!pushed) return binding::raise(pushed.error());
  Py_RETURN_NONE;
}

// Used by cancel, cancel_all and amend as the base row: integer fields at -1 or 0 and all three
// doubles at kNotGiven.
CommandRow empty_row(CommandAction action) {
  return CommandRow{
      static_cast<std::int64_t>(action), -1, 0, -1, 0, 0, -1, -1, -1, -1, -1, 0, -1, kNotGiven, kNotGiven, kNotGiven};
}

// ---- the four order types -------------------------------------------------------------------------

enum class OrderKind : std::uint8_t { Market = 0, Limit = 1, StopMarket = 2, StopLimit = 3 };

constexpr bool has_price(OrderKind kind) { return kind == OrderKind::Limit || kind == OrderKind::StopLimit; }
constexpr bool has_trigger(OrderKind kind) { return kind == OrderKind::StopMarket || kind == OrderKind::StopLimit; }

// The arguments of every command method. Coded arguments (side, tif, order_type, activation) stay
// Python objects until the numeric checks have run, then are parsed by code or name.
struct CommandArgs {
  // Numeric parameters bind directly into this row's fields, so it arrives partly filled. Fields
  // without a parameter hold whatever the binding layer left.
  CommandRow row;
  // Null when the caller passed None or omitted the argument (see parse_optional_code); side
  // itself has no default.
  PyObject* side;
  PyObject* tif;
  PyObject* order_type;
  PyObject* activation;
  // Empty when order_handle is None or omitted; take_order_handle decides the handle then.
  std::optional<std::int64_t> order_handle;
  bool reduce_only;
  // Optionals keep None apart from any number for amend. kNotGiven is substituted only when the
  // row is built.
  std::optional<double> qty;  // amend: None means unchanged
  std::optional<double> price;
  std::optional<double> trigger_price;
};

// Stored for every handle-like field given as None, and as order_handle until push_placing_row
// replaces it.
constexpr std::int64_t kNoHandle = -1;

using binding::arg;
using binding::keyword_only;
using binding::none;
using binding::none_as;
using binding::Param;
using A = CommandArgs;

template <auto Field>
Param<A> handle_param(const char* name) {
  // Binds a CommandRow field of `row` with None mapped to -1, so handle fields never hold a Python
  // object.
  return arg<&A::row, Field>(name, none_as(kNoHandle));
}

Param<A> side_param() { return arg<&A::side>("side"); }
Param<A> effective_bar_param() { return handle_param<&CommandRow::effective_bar>("effective_bar"); }

// order_handle, tif, reduce_only, parent_handle, group_handle, oco_handle, activation, effective_bar of
// the placing methods (replace puts order_type and the prices between order_handle and tif).
Param<A> link_params() {
  // Grouped so the placing methods and replace share the same trailing keywords in the same order.
  return binding::group<A>({
      arg<&A::reduce_only>("reduce_only", false),
      handle_param<&CommandRow::parent_handle>("parent_handle"),
      handle_param<&CommandRow::group_handle>("group_handle"),
      handle_param<&CommandRow::oco_handle>("oco_handle"),
      arg<&A::activation>("activation", none),
      effective_bar_param(),
  });
}

// The fields no parameter of a command sets.
void fill_fixed_fields(CommandRow& row, CommandAction action) {
  // Sets action, and order_handle to -1, which push_placing_row then overwrites with the taken
  // handle.
  row.action = static_cast<std::int64_t>(action);
  row.order_handle = kNoHandle;
}

// market, limit, stop_market and stop_limit: (symbol_id, side, qty[, price][, trigger_price]) then the
// keywords order_handle, tif, reduce_only, parent_handle, group_handle, oco_handle, activation, effective_bar.
template <OrderKind Kind>
PyObject* place(CommandColumns& self, CommandArgs& args) {
  // The row is built in place inside args. Kinds without a price or trigger have no parameter for
  // it, so it is set to kNotGiven explicitly.
  CommandRow& row = args.row;
  fill_fixed_fields(row, CommandAction::Place);
  row.order_type = static_cast<std::int64_t>(Kind);
  row.target_handle = kNoHandle;
  if constexpr (!has_price(Kind)) row.price = kNotGiven;
  if constexpr (!has_trigger(Kind)) row.trigger_price = kNotGiven;
  // The price checks run before any coded argument is parsed. A call with both a bad price and a
  // bad side reports the price error.
  row.reduce_only = args.reduce_only ? 1 : 0;
  if constexpr (Kind == OrderKind::Limit) {
    if (!finite_positive(row.price)) return binding::raise(domain::value_error(kLimitPrice));
  } else if constexpr (Kind == OrderKind::StopMarket) {
    if (!finite_positive(row.trigger_price)) return binding::raise(domain::value_error(kStopMarketTrigger));
  } else if constexpr (Kind == OrderKind::StopLimit) {
    if (!finite_positive(row.price) || !finite_positive(row.trigger_price))
      return binding::raise(domain::value_error(kStopLimitPrices));
  }
  // Side is required; omitted tif or activation keep the values the row already holds.
  if (!parse_code_or_name(args.side, kSideCodes, row.side) || !parse_optional_code(args.tif, kTifCodes, row.tif) ||
      !parse_optional_code(args.activation, kActivationCodes, row.activation)) {
    return nullptr;
  }
  return push_placing_row(self, row, args.order_handle);
}

template <OrderKind Kind>
binding::Member place_member(const char* name) {
  // Empty groups stand in for prices a kind lacks, so one parameter list fits all four kinds.
  // Limit gets price as its 4th positional argument; stop_market gets trigger_price there.
  Param<A> price = binding::group<A>({});
  Param<A> trigger = binding::group<A>({});
  if constexpr (has_price(Kind)) price = arg<&A::row, &CommandRow::price>("price");
  if constexpr (has_trigger(Kind)) trigger = arg<&A::row, &CommandRow::trigger_price>("trigger_price");
  return binding::method<place<Kind>, Borrow::Exclusive>(
      name,
      {arg<&A::row, &CommandRow::symbol_id>("symbol_id"), side_param(), arg<&A::row, &CommandRow::qty>("qty"), price,
       trigger, keyword_only, arg<&A::order_handle>("order_handle", none), arg<&A::tif>("tif", none), link_params()});
}

// replace(target_handle, symbol_id, side, qty, *, order_handle, order_type, price, trigger_price, tif,
// reduce_only, parent_handle, group_handle, oco_handle, activation, effective_bar)
PyObject* replace(CommandColumns& self, CommandArgs& args) {
  CommandRow& row = args.row;
  fill_fixed_fields(row, CommandAction::Replace);
  // Set before the optional parse, so an omitted or None order_type replaces with 0, the value a
  // market place writes.
  row.order_type = 0;
  row.reduce_only = args.reduce_only ? 1 : 0;
  // Prices are not checked here. An omitted or None price or trigger stays kNotGiven through
  // none_as.
  if (!parse_code_or_name(args.side, kSideCodes, row.side) ||
      !parse_optional_code(args.order_type, kOrderTypeCodes, row.order_type) ||
      !parse_optional_code(args.tif, kTifCodes, row.tif) ||
      !parse_optional_code(args.activation, kActivationCodes, row.activation)) {
    return nullptr;
  }
  return push_placing_row(self, row, args.order_handle);
}

// cancel(target_handle, *, effective_bar)
PyObject* cancel(CommandColumns& self, CommandArgs& args) {
  // Starts from empty_row and copies only the two bound fields, so any field of args.row without a
  // parameter stays at its empty default.
  CommandRow row = empty_row(CommandAction::Cancel);
  row.target_handle = args.row.target_handle;
  row.effective_bar = args.row.effective_bar;
  return push_plain_row(self, row);
}

// cancel_all(*, symbol_id, side, order_type, parent_handle, group_handle, oco_handle, effective_bar)
PyObject* cancel_all(CommandColumns& self, CommandArgs& args) {
  // Copies only the filters cancel_all binds. A filter given as None arrives as -1 via
  // handle_param and stays -1.
  CommandRow row = empty_row(CommandAction::CancelAll);
  row.symbol_id = args.row.symbol_id;
  row.parent_handle = args.row.parent_handle;
  row.group_handle = args.row.group_handle;
  row.oco_handle = args.row.oco_handle;
  row.effective_bar = args.row.effective_bar;
  // Cancel-all has its own side and order-type tables, separate from the placing ones.
  if (!parse_optional_code(args.side, kCancelAllSideCodes, row.side) ||
      !parse_optional_code(args.order_type, kCancelAllOrderTypeCodes, row.order_type)) {
    return nullptr;
  }
  return push_plain_row(self, row);
}

// amend(target_handle, *, qty, price, trigger_price, effective_bar)
PyObject* amend(CommandColumns& self, CommandArgs& args) {
  // Checked before the row is built; an all-None call is rejected even though each value alone may
  // be None.
  if (!args.qty && !args.price && !args.trigger_price) return binding::raise(domain::value_error(kAmendValues));
  CommandRow row = empty_row(CommandAction::Amend);
  row.target_handle = args.row.target_handle;
  // A None value becomes kNotGiven in the row. For example, amend(h, price=10.5) stores qty NaN,
  // price 10.5 and trigger NaN.
  row.qty = args.qty.value_or(kNotGiven);
  row.price = args.price.value_or(kNotGiven);
  row.trigger_price = args.trigger_price.value_or(kNotGiven);
  row.effective_bar = args.row.effective_bar;
  return push_plain_row(self, row);
}

// ---- construction and attributes ------------------------------------------------------------------

struct CapacityArgs {
  // Filled by the constructor bindings, which default them to 8 and 65536.
  std::uint64_t initial_capacity;
  std::uint64_t hard_limit;
};

// new_command_buffer validates the pair; on success, the new object takes the buffer by move.
PyObject* construct(PyTypeObject*, CapacityArgs& args) {
  auto buffer = new_command_buffer(args.initial_capacity, args.hard_limit);
  if (!buffer) return binding::raise(buffer.error());
  return binding::new_object(kReactiveCommandBufferV2, std::move(*buffer));
}

PyObject* length(const CommandColumns& self) { return binding::to_python(self.length); }
PyObject* capacity(const CommandColumns& self) { return binding::to_python(self.capacity); }
PyObject* generation(const CommandColumns& self) { return binding::to_python(self.generation); }
PyObject* growth_count(const CommandColumns& self) { return binding::to_python(self.growth_count); }
PyObject* high_water_mark(const CommandColumns& self) { return binding::to_python(self.high_water_mark); }

}  // namespace

// Mutating methods take an exclusive borrow of the columns, and the counters only a shared one.
const binding::ClassDef kReactiveCommandBufferV2 = binding::define_class<CommandColumns>(
    {"ReactiveCommandBufferV2", binding::ModulePart::Builtins, ""},
    {
        binding::constructor<construct>({binding::arg<&CapacityArgs::initial_capacity>("initial_capacity", 8),
                                         binding::arg<&CapacityArgs::hard_limit>("hard_limit", 65536)}),
        place_member<OrderKind::Market>("market"),
        place_member<OrderKind::Limit>("limit"),
        place_member<OrderKind::StopMarket>("stop_market"),
        place_member<OrderKind::StopLimit>("stop_limit"),
        binding::method<replace, Borrow::Exclusive>(
            "replace",
            {arg<&A::row, &CommandRow::target_handle>("target_handle"),
             arg<&A::row, &CommandRow::symbol_id>("symbol_id"), side_param(), arg<&A::row, &CommandRow::qty>("qty"),
             keyword_only, arg<&A::order_handle>("order_handle", none), arg<&A::order_type>("order_type", none),
             arg<&A::row, &CommandRow::price>("price", none_as(kNotGiven)),
             arg<&A::row, &CommandRow::trigger_price>("trigger_price", none_as(kNotGiven)), arg<&A::tif>("tif", none),
             link_params()}),
        binding::method<cancel, Borrow::Exclusive>(
            "cancel", {arg<&A::row, &CommandRow::target_handle>("target_handle"), keyword_only, effective_bar_param()}),
        binding::method<cancel_all, Borrow::Exclusive>(
            "cancel_all", {keyword_only, arg<&A::row, &CommandRow::symbol_id>("symbol_id", binding::elided(kNoHandle)),
                           arg<&A::side>("side", none), arg<&A::order_type>("order_type", none),
                           handle_param<&CommandRow::parent_handle>("parent_handle"),
                           handle_param<&CommandRow::group_handle>("group_handle"),
                           handle_param<&CommandRow::oco_handle>("oco_handle"), effective_bar_param()}),
        binding::method<amend, Borrow::Exclusive>(
            "amend",
            {arg<&A::row, &CommandRow::target_handle>("target_handle"), keyword_only, arg<&A::qty>("qty", none),
             arg<&A::price>("price", none), arg<&A::trigger_price>("trigger_price", none), effective_bar_param()}),
        binding::property<length, Borrow::Shared>("length"),
        binding::property<capacity, Borrow::Shared>("capacity"),
        binding::property<generation, Borrow::Shared>("generation"),
        binding::property<growth_count, Borrow::Shared>("growth_count"),
        binding::property<high_water_mark, Borrow::Shared>("high_water_mark"),
    });

}  // namespace corvane::py::reactive
