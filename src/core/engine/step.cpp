#include "engine/step.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "domain/commands.hpp"
#include "engine/account/arithmetic.hpp"
#include "engine/command_apply.hpp"
#include "engine/execution_model.hpp"
#include "engine/margins.hpp"
#include "engine/matching.hpp"

namespace corvane::engine {

namespace {

using domain::TimeInForce;

// Sums and counts of one bar; only the session fields persist between steps.
struct BarTotals {
  StepTally tally;
  double fee = 0.0;
  double turnover = 0.0;
  double funding = 0.0;
};

bool rows_match_count(std::uint64_t command_count, std::size_t codes, std::size_t values, std::size_t expiry) {
  if (command_count > std::numeric_limits<std::size_t>::max() / domain::kLegacyCodeColumns) {
    return false;
  }
  return expiry == command_count && codes == domain::kLegacyCodeColumns * command_count &&
         values == domain::kLegacyValueColumns * command_count;
}

bool is_immediate_or_kill(TimeInForce tif) { return tif == TimeInForce::ioc || tif == TimeInForce::fok; }

[[noreturn]] void fail_unsupported_contract(std::uint64_t code) {
  throw domain::InternalFailure(
      std::string(
          "FullSession validates the event contract before execution: unsupported deterministic execution clock ") +
      std::to_string(code));
}

// The outcome of a bar that the account does not trade: it is or has just been liquidated. Every
// scalar is written, and the rows are emptied when they are materialised, so that an outcome reused
// from an earlier bar holds only this bar.
void set_liquidated_outcome(const FullSession& session, std::uint8_t output_mask, bool materialize_rows, double funding,
                            StepOutcome& outcome) {
  if ((output_mask & kOutputPositions) != 0) {
    outcome.positions.assign(session.positions.size(), 0.0);
  }
  if (materialize_rows) {
    outcome.fills.clear();
    outcome.events.clear();
    outcome.active_orders.clear();
  }
  outcome.equity = 0.0;
  outcome.fee = 0.0;
  outcome.turnover = 0.0;
  outcome.funding = funding;
  outcome.initial_margin = 0.0;
  outcome.maintenance_margin = 0.0;
  outcome.liquidation_bar = session.liquidation_bar;
  outcome.liquidation_reason = session.liquidation_reason;
  outcome.rejected_count = 0;
  outcome.canceled_count = 0;
  outcome.fill_count = 0;
  outcome.event_count = 0;
  outcome.replaced_count = 0;
  outcome.liquidated = true;
}

void mark_to_market(FullSession& session, std::uint64_t bar) {
  const FullMarketTape& market = *session.market;
  const std::uint64_t n = market.n_symbols;
  const double* closes = market.closes.data() + market_index(session, bar, 0);
  const double* previous = closes - n;
  const double* positions = session.positions.data();
  const double* contract_sizes = session.contract_sizes.data();
  // Summed in a local, so that the loop does not store equity through the session on every symbol.
  double equity = session.equity;
  for (std::uint64_t s = 0; s < n; ++s) {
    equity += account::price_pnl(positions[s], previous[s], closes[s], contract_sizes[s]);
  }
  session.equity = equity;
  ++session.versions.wallet_version;
}

double charge_funding(FullSession& session, std::uint64_t bar) {
  const FullMarketTape& market = *session.market;
  double funding = 0.0;
  for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
    const std::uint64_t at = market_index(session, bar, s);
    const double f =
        account::funding_charge(session.positions[s], market.closes[at], session.contract_sizes[s], market.funding[at]);
    session.equity -= f;
    funding += f;
  }
  ++session.versions.wallet_version;
  ++session.versions.funding_version;
  return funding;
}

// Removes an order the engine cancels by itself (time in force, one-cancels-other, reduce-only).
void cancel_by_engine(FullSession& session, OrderHandle handle, std::int64_t order_id, std::int64_t target_id,
                      std::int64_t symbol, StepRejectCode reject_code, StepTally& tally) {
  remove_order(session.arena, handle);
  ++tally.canceled_count;
  count_event(tally, StepEventKind::canceled, StepEventStatus::by_engine, order_id, target_id, symbol, reject_code);
}

void expire_orders(FullSession& session, std::uint64_t bar, StepTally& tally) {
  std::vector<OrderHandle>& expiring = session.lifecycle_candidates;
  expiring.clear();
  scan_expired_orders(session.arena.indexes, bar, expiring);
  session.expiry_scan_count += expiring.size();
  for (const OrderHandle handle : expiring) {
    const OrderRecord* order = resolve_order(session.arena, handle);
    if (order == nullptr || !(order->active || order->waiting) || order->expiry < 0 ||
        static_cast<std::uint64_t>(order->expiry) > bar) {
      continue;
    }
    const std::int64_t order_id = order->order_handle;
    const std::int64_t symbol = order->symbol;
    remove_order(session.arena, handle);
    ++tally.canceled_count;
    count_event(tally, StepEventKind::expired, StepEventStatus::by_engine, order_id, -1, symbol, StepRejectCode::none);
  }
}

// The 16-column command rows of one bar, as step_bar receives them.
struct LegacyRows {
  std::span<const std::int64_t> codes;
  std::span<const double> values;
  std::span<const std::int64_t> expiry;
  std::uint64_t count;
};

std::uint64_t count_of(const LegacyRows& rows) { return rows.count; }
std::uint64_t count_of(std::span<const domain::TypedCommand> commands) { return commands.size(); }

std::expected<void, domain::DomainError> apply_commands(FullSession& session, const LegacyRows& rows,
                                                        StepTally& tally) {
  for (std::uint64_t i = 0; i < rows.count; ++i) {
    const CommandRow row{rows.codes.subspan(i * domain::kLegacyCodeColumns).first<domain::kLegacyCodeColumns>(),
                         rows.values.subspan(i * domain::kLegacyValueColumns).first<domain::kLegacyValueColumns>(),
                         rows.expiry[i]};
    if (auto applied = apply_command(session, row, tally); !applied) {
      return applied;
    }
  }
  return {};
}

std::expected<void, domain::DomainError> apply_commands(FullSession& session,
                                                        std::span<const domain::TypedCommand> commands,
                                                        StepTally& tally) {
  for (const domain::TypedCommand& command : commands) {
    if (command.action == domain::CommandAction::place) {
      apply_place_command(session, command, tally);  // the common command, which cannot fail
    } else if (auto applied = apply_command(session, command, tally); !applied) {
      return applied;
    }
  }
  return {};
}

// Runs in every bar, so taken inline by both of its callers.
[[gnu::always_inline]] inline std::expected<void, domain::DomainError> reset_liquidity(FullSession& session,
                                                                                       std::uint64_t bar) {
  const FullMarketTape& market = *session.market;
  // The bar's volumes are read in place: the market holds each bar's symbols side by side.
  const std::span<const double> volumes(market.volumes.data() + market_index(session, bar, 0), market.n_symbols);
  bool participation_enabled = false;
  double participation_rate = 0.0;
  if (const auto* participation = std::get_if<ParticipationModel>(&session.cost_model)) {
    participation_enabled = participation->participation_enabled;
    participation_rate = participation->participation_rate;
  }
  return reset_bar_liquidity(session.liquidity, volumes, participation_enabled, participation_rate);
}

// Activates the waiting children of a filled order and queues them for matching in this bar.
void activate_children(FullSession& session, std::int64_t parent_id, StepTally& tally) {
  if (session.arena.indexes.by_parent.empty()) {
    return;  // no order has a parent: the scan would find nothing
  }
  std::vector<OrderHandle>& children = session.lifecycle_candidates;
  children.clear();
  scan_children(session.arena.indexes, parent_id, children);
  session.relationship_scan_count += children.size();
  for (const OrderHandle handle : children) {
    OrderRecord* child = resolve_order(session.arena, handle);
    const bool activates = child != nullptr && child->parent_handle == parent_id && child->waiting &&
                           (child->activation == domain::OrderActivation::on_parent_first_fill ||
                            child->activation == domain::OrderActivation::on_parent_full_fill);
    if (!activates) {
      continue;
    }
    child->active = true;
    child->waiting = false;
    set_order_active(session.arena.indexes, handle, true);
    count_event(tally, StepEventKind::activated, StepEventStatus::open, child->order_handle, parent_id, child->symbol,
                StepRejectCode::none);
    session.matching_candidates.push_back(handle);
  }
}

// Cancels the other working members of a filled order's one-cancels-other group.
void cancel_oco_siblings(FullSession& session, std::int64_t filled_id, std::int64_t oco_id, StepTally& tally) {
  std::vector<OrderHandle>& siblings = session.lifecycle_candidates;
  siblings.clear();
  scan_oco_group(session.arena.indexes, oco_id, siblings);
  session.relationship_scan_count += siblings.size();
  for (const OrderHandle handle : siblings) {
    const OrderRecord* sibling = resolve_order(session.arena, handle);
    if (sibling == nullptr || sibling->order_handle == filled_id || sibling->oco_handle != oco_id ||
        !(sibling->active || sibling->waiting)) {
      continue;
    }
    cancel_by_engine(session, handle, sibling->order_handle, filled_id, sibling->symbol, StepRejectCode::none, tally);
  }
}

// Moves the one-bar margin cache by a fill of `symbol` from `old_position` to `new_position`.
void move_margin_cache(FullSession& session, std::uint64_t bar, std::uint64_t symbol, double close, double old_position,
                       double new_position) {
  MarginCache& cache = session.margin_cache;
  if (cache.valid && cache.bar == bar) {
    const double contract_size = session.contract_sizes[symbol];
    const double d = account::notional_of(new_position, close, contract_size) -
                     account::notional_of(old_position, close, contract_size);
    cache.initial_margin += account::initial_margin_of(d, session.leverages[symbol]);
    cache.maintenance_margin += account::maintenance_margin_of(d, session.maintenance_ratio);
    return;
  }
  cache.valid = false;
  cached_margins(session, bar);
}

// One bar of every symbol as the matching loop's walk reads it.
struct BarRanges {
  const double* opens;
  const double* highs;
  const double* lows;
  bool next_open;
};

// A candidate the walk stopped at, with its record; a null record when the walk reached the end.
struct Reachable {
  std::size_t index;
  OrderRecord* order;
};

// The first of the candidates from `from` on that the bar may act on, stepping over those it misses
// (bar_misses_order) and those no longer active, with the arena's slots and the bar's columns read once
// into locals. Taken inline by the matching loop: a bar with few active orders then makes no call.
[[gnu::always_inline]] inline Reachable first_reachable(OrderArena& arena, const std::vector<OrderHandle>& candidates,
                                                        std::size_t from, const BarRanges& bars) {
  const OrderHandle* const handles = candidates.data();
  const std::size_t end = candidates.size();
  OrderRecord* const slots = arena.slots.data();
  const std::size_t slot_count = arena.slots.size();
  const double* const opens = bars.opens;
  const double* const highs = bars.highs;
  const double* const lows = bars.lows;
  const bool next_open = bars.next_open;
  for (std::size_t i = from; i < end; ++i) {
    const OrderHandle handle = handles[i];
    if (handle.slot >= slot_count) {
      continue;
    }
    // resolve_order's test, on the slots held above.
    OrderRecord& order = slots[handle.slot];
    if (order.generation != handle.generation || order.state == OrderState::vacant || !order.active) {
      continue;
    }
    if (!bar_misses_order(order, opens, highs, lows, next_open)) {
      return {i, &order};
    }
  }
  return {end, nullptr};
}

// Matches one candidate and books its fill; returns an error only from the cost model or the ledger.
// Taken inline by the matching loop, its one caller.
[[gnu::always_inline]] inline std::expected<void, domain::DomainError> match_candidate(
    FullSession& session, std::uint64_t bar, std::uint64_t contract, OrderHandle handle, OrderRecord* order,
    BarTotals& totals, StepColumns& columns, bool record_rows) {
  const FullMarketTape& market = *session.market;
  const std::uint64_t symbol = order->symbol;
  const std::uint64_t at = market_index(session, bar, symbol);
  const BarQuote quote{market.opens[at], market.highs[at], market.lows[at], market.closes[at], market.volumes[at]};
  const MatchView view{order->order_type, order->price, order->trigger_price, order->side,
                       order->state == OrderState::triggered};
  const MatchOutcome match = match_order_on_bar(view, quote, contract);
  order->state = match.triggered ? OrderState::triggered : OrderState::working;

  const std::int64_t order_id = order->order_handle;
  const auto signed_symbol = static_cast<std::int64_t>(symbol);
  // The side as the sign that the position, cost and fill row arithmetic takes.
  const std::int8_t side = std::to_underlying(order->side);
  const TimeInForce tif = order->tif;
  StepTally& tally = totals.tally;

  if (!match.filled) {
    if (is_immediate_or_kill(tif)) {
      cancel_by_engine(session, handle, order_id, -1, signed_symbol, StepRejectCode::none, tally);
    }
    return {};
  }

  const double old_position = session.positions[symbol];
  double requested = order->qty;
  if (order->reduce_only) {
    const bool cannot_reduce =
        old_position == 0.0 || (old_position > 0.0 && side > 0) || (old_position < 0.0 && side < 0);
    if (cannot_reduce) {
      cancel_by_engine(session, handle, order_id, -1, signed_symbol, StepRejectCode::reduce_only_cannot_reduce, tally);
      return {};
    }
    requested = std::min(order->qty, std::fabs(old_position));
  }

  const double contract_size = session.contract_sizes[symbol];
  const double leverage = session.leverages[symbol];
  const auto cost = fill_cost(session.cost_model,
                              FillCostInput{symbol, match.price, requested, quote.volume, contract_size,
                                            session.fee_rates[symbol], side, match.taker},
                              session.liquidity);
  if (!cost) {
    return std::unexpected(cost.error());
  }
  if (cost->status == FillStatus::no_capacity) {
    if (is_immediate_or_kill(tif)) {
      cancel_by_engine(session, handle, order_id, -1, signed_symbol, StepRejectCode::none, tally);
    }
    return {};
  }
  if (tif == TimeInForce::fok && cost->status == FillStatus::partial) {
    cancel_by_engine(session, handle, order_id, -1, signed_symbol, StepRejectCode::none, tally);
    return {};
  }

  // Margin admission, compared exactly: the fill's added initial margin and its fee must fit in the
  // equity not already tied up by initial margin.
  const double close = quote.close;
  const double initial_margin = cached_margins(session, bar).initial_margin;
  const double delta = static_cast<double>(side) * cost->quantity;
  const double new_position = old_position + delta;
  const double required =
      std::max(0.0,
               account::initial_margin_of(account::notional_of(new_position, cost->price, contract_size), leverage) -
                   account::initial_margin_of(account::notional_of(old_position, close, contract_size), leverage)) +
      cost->fee;
  if (required > session.equity - initial_margin) {
    remove_order(session.arena, handle);
    ++tally.rejected_count;
    count_event(tally, StepEventKind::rejected, StepEventStatus::rejected, order_id, -1, signed_symbol,
                StepRejectCode::no_capacity_or_margin);
    return {};
  }

  // Booking: the fill is marked to this bar's close at once.
  session.equity = (contract_size * (delta * (close - cost->price)) - cost->fee) + session.equity;
  session.positions[symbol] = new_position;
  move_margin_cache(session, bar, symbol, close, old_position, new_position);
  ++session.versions.position_version;
  ++session.versions.wallet_version;
  ++session.versions.fee_version;
  if (auto consumed = consume_liquidity(session.liquidity, symbol, cost->quantity); !consumed) {
    return std::unexpected(consumed.error());
  }

  ++tally.fill_count;
  if (record_rows) {
    push_fill_row(columns.fills, order_id, signed_symbol, side, static_cast<std::uint64_t>(match.reason),
                  match.ambiguity, cost->quantity, cost->price, cost->fee);
  }
  count_event(tally, StepEventKind::filled, StepEventStatus::done, order_id, -1, signed_symbol, StepRejectCode::none);

  const std::int64_t oco_id = order->oco_handle;
  activate_children(session, order_id, tally);
  if (oco_id >= 0) {
    cancel_oco_siblings(session, order_id, oco_id, tally);
  }

  if (cost->status == FillStatus::partial) {
    if (tif == TimeInForce::ioc) {
      cancel_by_engine(session, handle, order_id, -1, signed_symbol, StepRejectCode::none, tally);
    } else if (OrderRecord* rest = resolve_order(session.arena, handle)) {
      rest->qty = std::max(rest->qty - cost->quantity, 0.0);
    }
  } else {
    remove_order(session.arena, handle);
  }
  totals.fee += cost->fee;
  totals.turnover += cost->notional;
  return {};
}

// Taken inline by trade_bar, its one caller.
[[gnu::always_inline]] inline std::expected<void, domain::DomainError> match_orders(
    FullSession& session, std::uint64_t bar, BarTotals& totals, StepColumns& columns, bool record_rows) {
  std::vector<OrderHandle>& candidates = session.matching_candidates;
  candidates.clear();
  scan_active_orders(session.arena.indexes, candidates);
  const std::uint64_t contract = session.event_contract_code;
  const bool supported = contract == kEventContractNextBarClose || contract == kEventContractNextOpen;
  const bool next_open = contract == kEventContractNextOpen;
  // Orders the bar misses are stepped over (still counted as scanned): matching would leave them
  // exactly as they are. Off with the quiet path, for the tests that compare both, and under an
  // unsupported contract, which the first active order reports.
  const bool step_over_missed = session.quiet_bars && supported;
  const FullMarketTape& market = *session.market;
  const std::uint64_t at = market_index(session, bar, 0);
  const BarRanges bars{market.opens.data() + at, market.highs.data() + at, market.lows.data() + at, next_open};
  // Children activated by a fill are appended and matched in this same bar.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    OrderRecord* order = nullptr;
    if (step_over_missed) {
      const Reachable next = first_reachable(session.arena, candidates, i, bars);
      session.matching_scan_count += next.index - i;
      if (next.order == nullptr) {
        break;
      }
      i = next.index;
      order = next.order;
    } else {
      order = resolve_order(session.arena, candidates[i]);
    }
    ++session.matching_scan_count;
    const OrderHandle handle = candidates[i];
    if (order == nullptr || !order->active) {
      continue;
    }
    if (!supported) {
      fail_unsupported_contract(contract);
    }
    if (auto matched = match_candidate(session, bar, contract, handle, order, totals, columns, record_rows); !matched) {
      return matched;
    }
  }
  return {};
}

void write_order_rows(const FullSession& session, StepColumns& columns) {
  for (const auto& [sequence, handle] : session.arena.indexes.all_by_sequence) {
    if (const OrderRecord* order = resolve_order(session.arena, handle)) {
      push_order_row(columns.orders, *order);
    }
  }
}

// Adds one active order to the quiet book. False when the order acts on any bar, so that no bar is
// quiet while it works.
bool add_to_quiet_book(QuietBook& book, const OrderRecord& order, bool next_open) {
  if (is_immediate_or_kill(order.tif)) {
    return false;  // a miss cancels it
  }
  if ((order.side != domain::OrderSide::buy && order.side != domain::OrderSide::sell) ||
      order.order_type > domain::OrderType::stop_limit || !std::isfinite(order.price) ||
      !std::isfinite(order.trigger_price)) {
    return true;  // matching refuses it on every bar and leaves it as it is
  }
  const OrderWait wait = order_wait(order, next_open);
  if (wait == OrderWait::any_bar) {
    return false;
  }
  const double level = wait == OrderWait::at_price ? order.price : order.trigger_price;
  if (waits_for_fall(order, wait)) {
    double& floor = book.floors[order.symbol];
    if (level > floor) floor = level;
  } else {
    double& ceiling = book.ceilings[order.symbol];
    if (level < ceiling) ceiling = level;
  }
  return true;
}

void rebuild_quiet_book(FullSession& session) {
  QuietBook& book = session.quiet_book;
  std::fill(book.floors.begin(), book.floors.end(), -std::numeric_limits<double>::infinity());
  std::fill(book.ceilings.begin(), book.ceilings.end(), std::numeric_limits<double>::infinity());
  book.blocked = false;
  book.current = true;
  const bool next_open = session.event_contract_code == kEventContractNextOpen;
  for (const auto& [sequence, handle] : session.arena.indexes.active_by_sequence) {
    const OrderRecord* order = resolve_order(session.arena, handle);
    if (order != nullptr && order->active && !add_to_quiet_book(book, *order, next_open)) {
      book.blocked = true;
      return;
    }
  }
}

void put_off_quiet_tries(QuietBook& book, std::uint64_t bar) {
  constexpr std::uint32_t kMostMisses = 6;
  if (book.misses < kMostMisses) ++book.misses;
  book.retry_bar = bar + (std::uint64_t{1} << book.misses);
}

// bar_is_quiet with active orders: the volumes pass and every symbol's bar stays inside the book.
[[gnu::noinline]] bool book_is_quiet(FullSession& session, std::uint64_t bar) {
  QuietBook& book = session.quiet_book;
  const std::uint64_t contract = session.event_contract_code;
  if ((contract != kEventContractNextBarClose && contract != kEventContractNextOpen) || bar < book.retry_bar) {
    return false;  // matching reports an unsupported contract
  }
  if (!book.current) {
    rebuild_quiet_book(session);
  }
  if (book.blocked) {
    put_off_quiet_tries(book, bar);
    return false;
  }
  if (!volumes_reset_cleanly(session, bar)) {
    return false;
  }
  const FullMarketTape& market = *session.market;
  const std::uint64_t at = market_index(session, bar, 0);
  const double* opens = market.opens.data() + at;
  const double* highs = market.highs.data() + at;
  const double* lows = market.lows.data() + at;
  for (std::uint64_t s = 0; s < market.n_symbols; ++s) {
    if (!(std::min(opens[s], lows[s]) > book.floors[s] && std::max(opens[s], highs[s]) < book.ceilings[s])) {
      put_off_quiet_tries(book, bar);
      return false;
    }
  }
  book.misses = 0;
  return true;
}

// Whether phases 9 to 12 of a bar without commands would change nothing but the matching scan
// count: no order expires, the liquidity reset succeeds (its values are read only by fills, and the
// next bar that matches resets them first), and every symbol's bar, open included, stays strictly
// inside the quiet book's bounds, so no active order fills, triggers or is cancelled.
[[gnu::always_inline]] inline bool bar_is_quiet(FullSession& session, std::uint64_t bar) {
  if (!session.quiet_bars || has_expiring_orders(session.arena.indexes, bar) ||
      !std::holds_alternative<SlippageOnlyModel>(session.cost_model)) {
    return false;
  }
  if (session.arena.indexes.active_by_sequence.empty()) {
    return volumes_reset_cleanly(session, bar);
  }
  return book_is_quiet(session, bar);
}

// Phases 9 to 12: expiry, commands, liquidity and matching. Taken inline by the step of every bar that
// is not quiet, which then runs them without a call.
template <class Commands>
[[gnu::always_inline]] inline std::expected<void, domain::DomainError> trade_bar(
    FullSession& session, std::uint64_t bar, const Commands& commands, BarTotals& totals, StepColumns& columns,
    bool record_rows) {
  // Orders are placed, filled, triggered or removed here: the quiet book no longer describes them.
  session.quiet_book.current = false;
  if (!session.arena.indexes.by_expiry.empty()) {
    expire_orders(session, bar, totals.tally);  // without orders that expire it would find nothing
  }
  if (auto applied = apply_commands(session, commands, totals.tally); !applied) {
    return applied;
  }
  if (auto reset = reset_liquidity(session, bar); !reset) {
    return reset;
  }
  return match_orders(session, bar, totals, columns, record_rows);
}

// The bar after the clock and shape checks, written into `outcome`; the caller clears the interrupted
// flag when it succeeds. Its one caller takes it inline.
template <class Commands>
[[gnu::always_inline]] inline std::expected<void, domain::DomainError> run_bar(
    FullSession& session, std::uint64_t bar, const Commands& commands, std::uint8_t output_mask, bool materialize_rows,
    StepColumns& columns, StepOutcome& outcome) {
  ++session.versions.mark_version;
  session.derived_account_cache.reset();

  if (session.liquidated) {
    session.last_bar = bar;
    set_liquidated_outcome(session, output_mask, materialize_rows, 0.0, outcome);
    return {};
  }
  if (bar > 0) {
    mark_to_market(session, bar);
  }
  if (breaches_adverse_price(session, bar, session.equity)) {
    enter_liquidated(session, bar, kLiquidationAdversePrice);
    session.last_bar = bar;
    set_liquidated_outcome(session, output_mask, materialize_rows, 0.0, outcome);
    return {};
  }
  BarTotals totals;
  const bool record_rows = (output_mask & (kOutputFills | kOutputEvents)) != 0;
  totals.tally.event_sink = record_rows ? &columns.events : nullptr;
  if (session.use_funding && session.market->funding_mask[session.start_bar + bar] != 0) {
    totals.funding = charge_funding(session, bar);
  }
  if (breaches_maintenance(cached_maintenance_margin(session, bar), session.equity)) {
    enter_liquidated(session, bar, kLiquidationCloseBeforeCommands);
    session.last_bar = bar;
    set_liquidated_outcome(session, output_mask, materialize_rows, totals.funding, outcome);
    return {};
  }

  if (count_of(commands) == 0 && bar_is_quiet(session, bar)) {
    // Nothing expires, is applied or matches: the phases reduce to emptying their scratch lists and
    // counting the active orders the matching scan would have visited. Equity and margins are those
    // the maintenance test above has just passed.
    session.lifecycle_candidates.clear();
    session.matching_candidates.clear();
    session.matching_scan_count += session.arena.indexes.active_by_sequence.size();
    ++session.quiet_bar_count;
  } else {
    if (auto traded = trade_bar(session, bar, commands, totals, columns, record_rows); !traded) {
      return traded;
    }
    if (breaches_maintenance(cached_maintenance_margin(session, bar), session.equity)) {
      enter_liquidated(session, bar, kLiquidationCloseAfterFills);
    }
  }

  if ((output_mask & kOutputOrders) != 0) {
    write_order_rows(session, columns);
  }
  if (materialize_rows) {
    if ((output_mask & kOutputFills) != 0) {
      outcome.fills = fill_rows(columns.fills);
    } else {
      outcome.fills.clear();
    }
    if ((output_mask & kOutputEvents) != 0) {
      outcome.events = event_rows(columns.events);
    } else {
      outcome.events.clear();
    }
    if ((output_mask & kOutputOrders) != 0) {
      outcome.active_orders = order_rows(columns.orders);
    } else {
      outcome.active_orders.clear();
    }
  }
  session.last_bar = bar;
  // The clock check of the snapshot holds by construction: last_bar was just set to this bar.
  const AccountSnapshot& snapshot = refresh_account_snapshot(session, bar);
  if ((output_mask & kOutputPositions) != 0) {
    outcome.positions = session.positions;
  }
  outcome.equity = snapshot.equity;
  outcome.fee = totals.fee;
  outcome.turnover = totals.turnover;
  outcome.funding = totals.funding;
  outcome.initial_margin = snapshot.initial_margin;
  outcome.maintenance_margin = snapshot.maintenance_margin;
  outcome.liquidation_bar = session.liquidation_bar;
  outcome.liquidation_reason = session.liquidation_reason;
  outcome.rejected_count = totals.tally.rejected_count;
  outcome.canceled_count = totals.tally.canceled_count;
  outcome.fill_count = totals.tally.fill_count;
  outcome.event_count = totals.tally.event_count;
  outcome.replaced_count = totals.tally.replaced_count;
  outcome.liquidated = session.liquidated;
  return {};
}

// The message that refuses a step before it changes anything, in the order the checks run; null
// when the step may run.
const char* step_refusal(const FullSession& session, std::uint64_t bar, bool shapes_match) {
  if (session.step_interrupted) {
    return kStepInterrupted;
  }
  if (bar >= window_length(session)) {
    return kBarOutsideMarket;
  }
  const std::uint64_t expected_bar = session.last_bar ? *session.last_bar + 1 : 0;
  if (bar != expected_bar) {
    return kStepClock;
  }
  if (!shapes_match) {
    return kCommandBufferShape;
  }
  return nullptr;
}

// The step after emptying the columns: refusals first, then the bar, with the interrupted flag set for
// as long as the bar is half applied (a failure below, or an internal failure, leaves it set).
template <class Commands>
[[gnu::always_inline]] inline std::expected<void, domain::DomainError> step_checked(
    FullSession& session, std::uint64_t bar, bool shapes_match, const Commands& commands, std::uint8_t output_mask,
    bool materialize_rows, StepColumns& columns, bool columns_hold_rows, StepOutcome& outcome) {
  if (columns_hold_rows) {
    clear_step_columns(columns);
  }
  if (const char* refusal = step_refusal(session, bar, shapes_match)) {
    return std::unexpected(domain::Message{refusal});
  }
  session.step_interrupted = true;
  if (auto ran = run_bar(session, bar, commands, output_mask, materialize_rows, columns, outcome); !ran) {
    return ran;
  }
  session.step_interrupted = false;
  return {};
}

}  // namespace

std::expected<void, domain::DomainError> step_bar_into(FullSession& session, std::uint64_t bar,
                                                       std::span<const std::int64_t> command_codes,
                                                       std::span<const double> command_values,
                                                       std::span<const std::int64_t> command_expiry,
                                                       std::uint64_t command_count, std::uint8_t output_mask,
                                                       bool materialize_rows, StepColumns& columns,
                                                       bool columns_hold_rows, StepOutcome& outcome) {
  return step_checked(
      session, bar, rows_match_count(command_count, command_codes.size(), command_values.size(), command_expiry.size()),
      LegacyRows{command_codes, command_values, command_expiry, command_count}, output_mask, materialize_rows, columns,
      columns_hold_rows, outcome);
}

std::expected<void, domain::DomainError> step_bar_typed_into(FullSession& session, std::uint64_t bar,
                                                             std::span<const domain::TypedCommand> commands,
                                                             std::uint8_t output_mask, bool materialize_rows,
                                                             StepColumns& columns, bool columns_hold_rows,
                                                             StepOutcome& outcome) {
  return step_checked(session, bar, true, commands, output_mask, materialize_rows, columns, columns_hold_rows, outcome);
}

std::expected<StepOutcome, domain::DomainError> step_bar(FullSession& session, std::uint64_t bar,
                                                         std::span<const std::int64_t> command_codes,
                                                         std::span<const double> command_values,
                                                         std::span<const std::int64_t> command_expiry,
                                                         std::uint64_t command_count, std::uint8_t output_mask,
                                                         bool materialize_rows, StepColumns& columns) {
  // Every return hands back this one object, so the outcome is built in the caller's slot.
  std::expected<StepOutcome, domain::DomainError> result;
  if (auto stepped = step_bar_into(session, bar, command_codes, command_values, command_expiry, command_count,
                                   output_mask, materialize_rows, columns, true, *result);
      !stepped) {
    result = std::unexpected(stepped.error());
  }
  return result;
}

bool quiet_bar_ahead(FullSession& session, std::uint64_t bar) { return bar_is_quiet(session, bar); }

std::expected<StepOutcome, domain::DomainError> step_bar_with_columns(FullSession& session, std::uint64_t bar,
                                                                      std::span<const std::int64_t> command_codes,
                                                                      std::span<const double> command_values,
                                                                      std::span<const std::int64_t> command_expiry,
                                                                      std::uint64_t command_count,
                                                                      std::uint8_t output_mask) {
  // The step never reads or resets the session's own columns by any other path, so they are lent in
  // place: the same effect as moving them out and back, without moving 28 vectors twice per bar.
  return step_bar(session, bar, command_codes, command_values, command_expiry, command_count, output_mask, true,
                  session.step_columns);
}

}  // namespace corvane::engine
