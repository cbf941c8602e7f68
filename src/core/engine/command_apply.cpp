/*
 * Applies one order command, given as a 16-column row or as a typed command, to a session's order
 * arena and records its outcome in a step tally. apply_any_command reads the action code and hands
 * the command to the place, cancel, replace, amend or cancel-all handler. Each handler finds,
 * inserts or removes orders through the arena and records a single event for the command. Bad
 * input becomes a rejection counted in the tally. Only amend returns a domain error, when a handle
 * that was found live no longer resolves, and then no event is recorded. The public entry points
 * instantiate the same templates for both forms.
 */
#include "engine/command_apply.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "domain/commands.hpp"
#include "domain/numeric.hpp"

namespace corvane::engine {

namespace {

using domain::CommandAction;
using domain::finite_positive;
using domain::LegacyColumn;
using domain::OrderType;

// Readers over both command forms; a typed command reads as its 16-column row would.
std::int64_t code(const CommandRow& row, LegacyColumn column) { return row.codes[static_cast<std::size_t>(column)]; }
std::int64_t code(const domain::TypedCommand& command, LegacyColumn column) {
  return domain::legacy_code(command, column);
}

double qty_of(const CommandRow& row) { return row.values[0]; }
double price_of(const CommandRow& row) { return row.values[1]; }
double trigger_of(const CommandRow& row) { return row.values[2]; }
double qty_of(const domain::TypedCommand& command) { return command.qty; }
double price_of(const domain::TypedCommand& command) { return command.price; }
double trigger_of(const domain::TypedCommand& command) { return command.trigger_price; }

// What insert_order takes for the new order: a record built from a row, the typed command itself.
OrderRecord order_of(const CommandRow& row) { return order_from_command(row.codes, row.values, row.expiry); }
const domain::TypedCommand& order_of(const domain::TypedCommand& command) { return command; }

// Each rejection bumps rejected_count and records an event with rejected status. Callers pass -1
// for an id the command does not carry.
void reject(StepTally& tally, std::int64_t order_id, std::int64_t target_id, std::int64_t symbol,
            StepRejectCode reject_code) {
  ++tally.rejected_count;
  count_event(tally, StepEventKind::rejected, StepEventStatus::rejected, order_id, target_id, symbol, reject_code);
}

// Quantities, prices and triggers take part only when finite and above zero: a NaN quantity would
// rest in the book, an infinite market order would break the account, an infinite limit never fills.
template <class Row>
bool valid_new_order(const Row& row, std::uint64_t n_symbols) {
  const std::int64_t side = code(row, LegacyColumn::side);
  if (side != 1 && side != -1) {
    return false;
  }
  // The code is read unsigned, so a negative type becomes huge and fails the same range check as
  // types past stop_limit.
  const auto order_type = static_cast<std::uint64_t>(code(row, LegacyColumn::order_type));
  if (order_type > static_cast<std::uint64_t>(OrderType::stop_limit)) {
    return false;
  }
  if (!finite_positive(qty_of(row))) {
    return false;
  }
  // Same unsigned read: a negative time-in-force fails, as does any code above 3.
  if (static_cast<std::uint64_t>(code(row, LegacyColumn::tif)) > 3) {
    return false;
  }
  // Market orders need neither price nor trigger. Limit needs a price, stop_market needs a
  // trigger, and stop_limit needs both.
  switch (static_cast<OrderType>(order_type)) {
    case OrderType::market:
      break;
    case OrderType::limit:
      if (!finite_positive(price_of(row))) {
        return false;
      }
      break;
    case OrderType::stop_market:
      if (!finite_positive(trigger_of(row))) {
        return false;
      }
      break;
    case OrderType::stop_limit:
      if (!finite_positive(price_of(row)) || !finite_positive(trigger_of(row))) {
        return false;
      }
      break;
  }
  const std::int64_t symbol = code(row, LegacyColumn::symbol_id);
  // The symbol must lie inside the market's symbol count; for example, with 4 symbols only ids 0
  // to 3 pass.
  return symbol >= 0 && static_cast<std::uint64_t>(symbol) < n_symbols;
}

template <class Row>
void apply_place(FullSession& session, const Row& row, StepTally& tally) {
  const std::int64_t order_id = code(row, LegacyColumn::order_handle);
  const std::int64_t symbol = code(row, LegacyColumn::symbol_id);
  if (!valid_new_order(row, session.market->n_symbols)) {
    reject(tally, order_id, -1, symbol, StepRejectCode::invalid_order);
    return;
  }
  // A placed order is addressed by its own id alone.
  const std::array<std::int64_t, 1> ids{order_id};
  // Any false from insert_order is reported as no_capacity_or_margin.
  if (!insert_order(session.arena, order_of(row), ids)) {
    reject(tally, order_id, -1, symbol, StepRejectCode::no_capacity_or_margin);
    return;
  }
  count_event(tally, StepEventKind::accepted, StepEventStatus::open, order_id, -1, symbol, StepRejectCode::none);
}

template <class Row>
void apply_cancel(FullSession& session, const Row& row, StepTally& tally) {
  const std::int64_t target_id = code(row, LegacyColumn::target_handle);
  const std::optional<OrderHandle> handle = find_live_order(session.arena, target_id);
  // Only a live order can be removed. An unknown id and a failed removal both reject as
  // target_not_found.
  const std::optional<OrderRecord> removed = handle ? remove_order(session.arena, *handle) : std::nullopt;
  if (!removed) {
    reject(tally, -1, target_id, code(row, LegacyColumn::symbol_id), StepRejectCode::target_not_found);
    return;
  }
  ++tally.canceled_count;
  // The event carries the removed record's handle and symbol, not the row's.
  count_event(tally, StepEventKind::canceled, StepEventStatus::done, -1, removed->order_handle, removed->symbol,
              StepRejectCode::none);
}

template <class Row>
void apply_replace(FullSession& session, const Row& row, StepTally& tally) {
  const std::int64_t order_id = code(row, LegacyColumn::order_handle);
  const std::int64_t target_id = code(row, LegacyColumn::target_handle);
  const std::int64_t symbol = code(row, LegacyColumn::symbol_id);
  const std::optional<OrderHandle> handle = find_live_order(session.arena, target_id);
  if (!handle) {
    reject(tally, order_id, target_id, symbol, StepRejectCode::target_not_found);
    return;
  }
  // Every id that addressed the old order, then the target and the new id, address the new order.
  std::vector<std::int64_t>& ids = session.replace_ids;
  // The session buffer is cleared before use, so ids from an earlier replace never leak in.
  ids.clear();
  append_order_ids(session.arena.registry, *handle, ids);
  // The target, then the new id, is appended only if absent. For example, an old order addressed
  // by {7}, replaced with target 7 and new id 9, gives {7, 9}.
  for (const std::int64_t id : {target_id, order_id}) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
    }
  }
  // The old order goes whatever becomes of the new one; a replacement is not a cancellation.
  remove_order(session.arena, *handle);
  // Validation and insertion come after the removal. A replace whose new order is invalid or
  // cannot be inserted therefore leaves neither order in the arena.
  if (!valid_new_order(row, session.market->n_symbols)) {
    reject(tally, order_id, target_id, symbol, StepRejectCode::invalid_order);
    return;
  }
  if (!insert_order(session.arena, order_of(row), ids)) {
    reject(tally, order_id, target_id, symbol, StepRejectCode::no_capacity_or_margin);
    return;
  }
  push_replace_event(tally.event_sink, tally.event_count, tally.replaced_count, order_id, target_id, symbol);
}

template <class Row>
std::expected<void, domain::DomainError> apply_amend(FullSession& session, const Row& row, StepTally& tally) {
  const std::int64_t target_id = code(row, LegacyColumn::target_handle);
  const std::optional<OrderHandle> handle = find_live_order(session.arena, target_id);
  if (!handle) {
    reject(tally, -1, target_id, code(row, LegacyColumn::symbol_id), StepRejectCode::target_not_found);
    return {};
  }
  // find_live_order has just returned this handle, so a null here is the one case reported as an
  // error instead of a rejection.
  OrderRecord* order = resolve_order(session.arena, *handle);
  if (order == nullptr) {
    return std::unexpected(domain::Message{kStaleAmendHandle});
  }
  // Only finite values above 0 change a field; 0, negatives, infinities and NaN keep it.
  if (finite_positive(qty_of(row))) {
    order->qty = qty_of(row);
  }
  if (finite_positive(price_of(row))) {
    order->price = price_of(row);
  }
  if (finite_positive(trigger_of(row))) {
    order->trigger_price = trigger_of(row);
  }
  count_event(tally, StepEventKind::amended, StepEventStatus::done, -1, order->order_handle, order->symbol,
              StepRejectCode::none);
  return {};
}

template <class Row>
void apply_cancel_all(FullSession& session, const Row& row, StepTally& tally) {
  const std::int64_t symbol = code(row, LegacyColumn::symbol_id);
  const std::int64_t side = code(row, LegacyColumn::side);
  const std::int64_t order_type = code(row, LegacyColumn::order_type);
  const std::int64_t parent_id = code(row, LegacyColumn::parent_handle);
  const std::int64_t group_id = code(row, LegacyColumn::group_handle);
  const std::int64_t oco_id = code(row, LegacyColumn::oco_handle);

  // Reuses the session's candidate buffer. Every indexed order is scanned, and the whole count is
  // added to relationship_scan_count whatever the filters.
  std::vector<OrderHandle>& walked = session.lifecycle_candidates;
  walked.clear();
  scan_all_orders(session.arena.indexes, walked);
  session.relationship_scan_count += walked.size();

  for (const OrderHandle handle : walked) {
    const OrderRecord* order = resolve_order(session.arena, handle);
    // Orders that are neither active nor waiting are skipped.
    if (order == nullptr || !(order->active || order->waiting)) {
      continue;
    }
    // "Any" is side 0 and a negative type (typed commands are re-encoded that way); every other
    // value filters literally, so a side of -2 or a type of 255 matches no order.
    const bool kept = (symbol < 0 || static_cast<std::int64_t>(order->symbol) == symbol) &&
                      (side == 0 || std::to_underlying(order->side) == side) &&
                      (order_type < 0 || std::to_underlying(order->order_type) == order_type) &&
                      (parent_id < 0 || order->parent_handle == parent_id) &&
                      (group_id < 0 || order->group_handle == group_id) && (oco_id < 0 || order->oco_handle == oco_id);
    // Only orders actually removed count toward canceled_count.
    if (kept && remove_order(session.arena, handle)) {
      ++tally.canceled_count;
    }
  }
  // One event covers the whole sweep, even when nothing matched. It carries the row's order id and
  // symbol filter.
  count_event(tally, StepEventKind::canceled, StepEventStatus::done, code(row, LegacyColumn::order_handle), -1, symbol,
              StepRejectCode::none);
}

template <class Row>
std::expected<void, domain::DomainError> apply_any_command(FullSession& session, const Row& row, StepTally& tally) {
  // Read unsigned, so a negative action code falls through to the default branch.
  const auto action = static_cast<std::uint64_t>(code(row, LegacyColumn::action));
  switch (action) {
    case static_cast<std::uint64_t>(CommandAction::place):
      apply_place(session, row, tally);
      return {};
    case static_cast<std::uint64_t>(CommandAction::cancel):
      apply_cancel(session, row, tally);
      return {};
    case static_cast<std::uint64_t>(CommandAction::replace):
      apply_replace(session, row, tally);
      return {};
    case static_cast<std::uint64_t>(CommandAction::amend):
      return apply_amend(session, row, tally);
    case static_cast<std::uint64_t>(CommandAction::cancel_all):
      apply_cancel_all(session, row, tally);
      return {};
    default:
      // Unknown actions reject with all three ids taken from the command.
      reject(tally, code(row, LegacyColumn::order_handle), code(row, LegacyColumn::target_handle),
             code(row, LegacyColumn::symbol_id), StepRejectCode::unsupported_action);
      return {};
  }
}

}  // namespace

// Row form of the check that place and replace run before inserting.
bool is_valid_new_order(const CommandRow& row, std::uint64_t n_symbols) { return valid_new_order(row, n_symbols); }

std::expected<void, domain::DomainError> apply_command(FullSession& session, const CommandRow& row, StepTally& tally) {
  return apply_any_command(session, row, tally);
}

std::expected<void, domain::DomainError> apply_command(FullSession& session, const domain::TypedCommand& command,
                                                       StepTally& tally) {
  return apply_any_command(session, command, tally);
}

// Runs the place handler directly, so the command is treated as a place whatever its action code
// says.
void apply_place_command(FullSession& session, const domain::TypedCommand& command, StepTally& tally) {
  apply_place(session, command, tally);
}

}  // namespace corvane::engine
