/*
 * Exposes a ContextProjection to Python as the read-only class ReactiveContextBufferV1. Each
 * attribute or method is a small adapter. Some scalar reads go straight through, while others
 * first pass count_context_read. Account reads pass check_context_account_field, and per-symbol
 * and per-row reads go to library readers that return std::expected. Any failed check or read
 * becomes a Python exception through binding::raise before a value is converted. Row accessors are
 * stamped out from one template per column, each paired with the out-of-range message of its
 * column group.
 */
#include <cstdint>
#include <vector>

#include "module/binding/binding.hpp"
#include "module/reactive/buffer_classes.hpp"
#include "reactive/context_buffer.hpp"

namespace corvane::py::reactive {

using corvane::reactive::AccountField;
using corvane::reactive::context_has_wake_reason;
using corvane::reactive::ContextProjection;
using corvane::reactive::kActiveOrderIndexOutside;
using corvane::reactive::kEventIndexOutside;
using corvane::reactive::kFillIndexOutside;
using corvane::reactive::MarketField;
using corvane::reactive::read_context_position;

namespace {

using binding::Borrow;

// Turns a std::expected from a reader into a Python return value. On error it returns whatever
// binding::raise gives back for the domain error, so no value is converted. On success the
// contained value goes through binding::to_python.
template <class T>
PyObject* value_or_raise(const std::expected<T, domain::Error>& result) {
  if (!result) return binding::raise(result.error());
  return binding::to_python(*result);
}

// Attributes that are never checked nor counted.
PyObject* generation(const ContextProjection& self) { return binding::to_python(self.generation); }
// Neither this nor generation calls count_context_read, so both answer without that check and are
// never counted. The symbol count is read through the market pointer, so the projection must carry
// one.
PyObject* symbol_count(const ContextProjection& self) { return binding::to_python(self.market->n_symbols); }

// A live, counted attribute read of one projected value.
template <auto Field>
PyObject* counted(const ContextProjection& self) {
  auto live = count_context_read(self);
  if (!live) return binding::raise(live.error());
  return binding::to_python(self.*Field);
}

// The length of a delta or snapshot column group (live, counted).
template <auto Column>
PyObject* counted_length(const ContextProjection& self) {
  // Uses the same check and count as counted, but returns the row count of one column of a group.
  // In Python, new_fill_count comes from fill_qty, new_event_count from event_kind and
  // active_order_count from active_order_handle. The size is widened to std::uint64_t so the
  // Python integer does not depend on the width of size_t.
  auto live = count_context_read(self);
  if (!live) return binding::raise(live.error());
  return binding::to_python(static_cast<std::uint64_t>((self.*Column).size()));
}

// Argument holders that the binding fills from Python arguments before a method is called; each
// carries one named parameter.
struct ReasonArgs {
  std::int64_t reason_mask;
};
struct SymbolArgs {
  std::uint64_t symbol_id;
};
struct IndexArgs {
  std::uint64_t index;
};
// Shared parameter descriptions, so every per-symbol method takes the keyword symbol_id and every
// per-row method takes index.
binding::Param<SymbolArgs> symbol_param() { return binding::arg<&SymbolArgs::symbol_id>("symbol_id"); }
binding::Param<IndexArgs> index_param() { return binding::arg<&IndexArgs::index>("index"); }

// The signed mask goes to context_has_wake_reason unchanged; anything that call rejects comes back
// as a Python exception.
PyObject* has_wake_reason(const ContextProjection& self, ReasonArgs& args) {
  return value_or_raise(context_has_wake_reason(self, args.reason_mask));
}

// Account properties check only that the field is declared; they do not go through
// count_context_read. The if constexpr chain keeps exactly one return per instantiation, chosen by
// Field at compile time.
template <AccountField Field>
PyObject* account(const ContextProjection& self) {
  auto declared = check_context_account_field(self, Field);
  if (!declared) return binding::raise(declared.error());
  if constexpr (Field == AccountField::Equity) return binding::to_python(self.equity);
  // Available equity is derived rather than stored: equity 1000.0 with initial margin 250.0 gives
  // 750.0. It is checked against its own AccountField entry, not against Equity or InitialMargin.
  if constexpr (Field == AccountField::AvailableEquity) return binding::to_python(self.equity - self.initial_margin);
  if constexpr (Field == AccountField::InitialMargin) return binding::to_python(self.initial_margin);
  if constexpr (Field == AccountField::MaintenanceMargin) return binding::to_python(self.maintenance_margin);
  if constexpr (Field == AccountField::Liquidated) return binding::to_python(self.liquidated);
}

// Field picks the market column at compile time and symbol_id picks the symbol;
// read_context_market_field reports any failure as an error, which is then raised.
template <MarketField Field>
PyObject* market(const ContextProjection& self, SymbolArgs& args) {
  return value_or_raise(read_context_market_field(self, Field, args.symbol_id));
}

// The quantity comes from read_context_position for the given symbol_id, and its errors are raised
// the same way as market reads.
PyObject* position_qty(const ContextProjection& self, SymbolArgs& args) {
  return value_or_raise(read_context_position(self, args.symbol_id));
}

// The column groups of the delta and snapshot views, each with its bound message.
enum class RowGroup : std::uint8_t { Fill = 0, Event = 1, ActiveOrder = 2 };

// Maps a group to the message read_context_row is given for an index outside the column. The
// switch covers all three enumerators. The final return runs only for a value cast outside them,
// which then gets the fill message.
constexpr const char* outside_message(RowGroup group) {
  switch (group) {
    case RowGroup::Fill:
      return kFillIndexOutside;
    case RowGroup::Event:
      return kEventIndexOutside;
    case RowGroup::ActiveOrder:
      return kActiveOrderIndexOutside;
  }
  return kFillIndexOutside;
}

// Column is a pointer to a vector member and Group names its group. For example,
// row<&CP::event_kind, RowGroup::Event> passes self.event_kind, the Python index and
// kEventIndexOutside to read_context_row. Pairing a column with the wrong group changes only the
// message, not the column read.
template <auto Column, RowGroup Group>
PyObject* row(const ContextProjection& self, IndexArgs& args) {
  return value_or_raise(read_context_row(self, self.*Column, args.index, outside_message(Group)));
}

using CP = ContextProjection;

}  // namespace

// Registered under the builtins part with an empty docstring. Every entry takes a shared borrow
// and receives the projection by const reference. Python names do not always match field names;
// for example, new_fill_count is the length of fill_qty.
const binding::ClassDef kReactiveContextBufferV1 = binding::define_class<ContextProjection>(
    {"ReactiveContextBufferV1", binding::ModulePart::Builtins, ""},
    {
        binding::property<generation, Borrow::Shared>("generation"),
        binding::property<symbol_count, Borrow::Shared>("symbol_count"),
        binding::property<counted<&CP::bar_index>, Borrow::Shared>("bar_index"),
        binding::property<counted<&CP::timestamp_ns>, Borrow::Shared>("timestamp_ns"),
        binding::property<counted<&CP::wake_reason_mask>, Borrow::Shared>("wake_reason_mask"),
        binding::method<has_wake_reason, Borrow::Shared>("has_wake_reason",
                                                         {binding::arg<&ReasonArgs::reason_mask>("reason_mask")}),
        binding::property<counted_length<&CP::fill_qty>, Borrow::Shared>("new_fill_count"),
        binding::property<counted_length<&CP::event_kind>, Borrow::Shared>("new_event_count"),
        binding::property<counted_length<&CP::active_order_handle>, Borrow::Shared>("active_order_count"),
        binding::property<account<AccountField::Equity>, Borrow::Shared>("equity"),
        binding::property<account<AccountField::AvailableEquity>, Borrow::Shared>("available_equity"),
        binding::property<account<AccountField::InitialMargin>, Borrow::Shared>("initial_margin"),
        binding::property<account<AccountField::MaintenanceMargin>, Borrow::Shared>("maintenance_margin"),
        binding::property<account<AccountField::Liquidated>, Borrow::Shared>("liquidated"),
        binding::method<market<MarketField::Open>, Borrow::Shared>("open", {symbol_param()}),
        binding::method<market<MarketField::High>, Borrow::Shared>("high", {symbol_param()}),
        binding::method<market<MarketField::Low>, Borrow::Shared>("low", {symbol_param()}),
        binding::method<market<MarketField::Close>, Borrow::Shared>("close", {symbol_param()}),
        binding::method<market<MarketField::Volume>, Borrow::Shared>("volume", {symbol_param()}),
        binding::method<position_qty, Borrow::Shared>("position_qty", {symbol_param()}),
        binding::method<row<&CP::fill_order_handle, RowGroup::Fill>, Borrow::Shared>("fill_order_handle",
                                                                                     {index_param()}),
        binding::method<row<&CP::fill_symbol_id, RowGroup::Fill>, Borrow::Shared>("fill_symbol_id", {index_param()}),
        binding::method<row<&CP::fill_side, RowGroup::Fill>, Borrow::Shared>("fill_side", {index_param()}),
        binding::method<row<&CP::fill_qty, RowGroup::Fill>, Borrow::Shared>("fill_qty", {index_param()}),
        binding::method<row<&CP::fill_price, RowGroup::Fill>, Borrow::Shared>("fill_price", {index_param()}),
        binding::method<row<&CP::fill_fee, RowGroup::Fill>, Borrow::Shared>("fill_fee", {index_param()}),
        binding::method<row<&CP::event_kind, RowGroup::Event>, Borrow::Shared>("event_kind", {index_param()}),
        binding::method<row<&CP::event_status, RowGroup::Event>, Borrow::Shared>("event_status", {index_param()}),
        binding::method<row<&CP::event_order_handle, RowGroup::Event>, Borrow::Shared>("event_order_handle",
                                                                                       {index_param()}),
        binding::method<row<&CP::event_target_handle, RowGroup::Event>, Borrow::Shared>("event_target_handle",
                                                                                        {index_param()}),
        binding::method<row<&CP::event_symbol_id, RowGroup::Event>, Borrow::Shared>("event_symbol_id", {index_param()}),
        binding::method<row<&CP::event_reject_code, RowGroup::Event>, Borrow::Shared>("event_reject_code",
                                                                                      {index_param()}),
        binding::method<row<&CP::active_order_handle, RowGroup::ActiveOrder>, Borrow::Shared>("active_order_handle",
                                                                                              {index_param()}),
        binding::method<row<&CP::active_order_symbol_id, RowGroup::ActiveOrder>, Borrow::Shared>(
            "active_order_symbol_id", {index_param()}),
        binding::method<row<&CP::active_order_side, RowGroup::ActiveOrder>, Borrow::Shared>("active_order_side",
                                                                                            {index_param()}),
        binding::method<row<&CP::active_order_type, RowGroup::ActiveOrder>, Borrow::Shared>("active_order_type",
                                                                                            {index_param()}),
        binding::method<row<&CP::active_order_qty, RowGroup::ActiveOrder>, Borrow::Shared>("active_order_qty",
                                                                                           {index_param()}),
        binding::method<row<&CP::active_order_price, RowGroup::ActiveOrder>, Borrow::Shared>("active_order_price",
                                                                                             {index_param()}),
        binding::method<row<&CP::active_order_trigger_price, RowGroup::ActiveOrder>, Borrow::Shared>(
            "active_order_trigger_price", {index_param()}),
    });

}  // namespace corvane::py::reactive
