// The quiet-bar path of the bar step against the full path: random markets and command tapes run once
// with quiet bars allowed and once with them switched off, and every output, counter and order left in
// the book must agree bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/commands.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"
#include "engine/step.hpp"
#include "engine/typed_run.hpp"
#include "engine_fixtures.hpp"

namespace corvane::engine {
namespace {

using domain::TypedCommand;

// Bar spacing of six hours, in nanoseconds, used for the market timestamps.
constexpr std::int64_t kSixHours = 6LL * 3600 * 1'000'000'000;

// Everything a run shows, as (name, bits) in a fixed order: floats by their bit patterns, so that
// NaNs compare too.
struct Trace {
  // Entries stay in insertion order. Two traces match only if both sides add the same names in the
  // same sequence with the same values.
  std::vector<std::pair<std::string, std::uint64_t>> items;

  void add(const std::string& name, double value) { items.emplace_back(name, std::bit_cast<std::uint64_t>(value)); }
  // Signed values keep their two's-complement bits, so -1 becomes the uint64 maximum and stays
  // distinct from every non-negative value.
  void add(const std::string& name, std::int64_t value) { items.emplace_back(name, static_cast<std::uint64_t>(value)); }
  void add(const std::string& name, std::uint64_t value) { items.emplace_back(name, value); }
  void add(const std::string& name, bool value) { items.emplace_back(name, value ? 1 : 0); }
  // A vector is recorded as its size followed by one entry per element named name[i]. A length
  // mismatch therefore shows at the size entry before any element, and each element goes to the
  // overload for T.
  template <typename T>
  void add(const std::string& name, const std::vector<T>& values) {
    add(name + ".size", static_cast<std::uint64_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) add(name + "[" + std::to_string(i) + "]", values[i]);
  }
};

// ASSERT is used rather than EXPECT because once one entry differs, the later entries are
// misaligned and would only add noise. Names are compared before values, so a reordered or missing
// item is reported as such. The value check names the item that failed.
void expect_same(const Trace& quiet, const Trace& full) {
  ASSERT_EQ(quiet.items.size(), full.items.size());
  for (std::size_t i = 0; i < quiet.items.size(); ++i) {
    ASSERT_EQ(quiet.items[i].first, full.items[i].first);
    ASSERT_EQ(quiet.items[i].second, full.items[i].second) << quiet.items[i].first;
  }
}

// Records the state a run leaves behind: account results, version counters, scan and cache
// counters, arena bookkeeping, the cached margin and account snapshot, and each order still in the
// book.
void add_session(Trace& trace, const FullSession& session) {
  trace.add("equity", session.equity);
  trace.add("positions", session.positions);
  trace.add("liquidated", session.liquidated);
  trace.add("liquidation_bar", session.liquidation_bar);
  trace.add("liquidation_reason", session.liquidation_reason);
  // An empty last_bar is recorded as -1, so it cannot be confused with a real bar index.
  trace.add("last_bar", session.last_bar ? static_cast<std::int64_t>(*session.last_bar) : std::int64_t{-1});
  trace.add("step_interrupted", session.step_interrupted);
  const SessionVersions& v = session.versions;
  // Every pair in this list takes the type deduced from the first one, so all these counters go
  // through a single add overload.
  for (const auto& [name, value] :
       {std::pair{"mark_version", v.mark_version},
        {"position_version", v.position_version},
        {"wallet_version", v.wallet_version},
        {"reservation_version", v.reservation_version},
        {"fee_version", v.fee_version},
        {"funding_version", v.funding_version},
        {"risk_version", v.risk_version},
        {"instrument_version", v.instrument_version},
        {"margin_recompute_count", session.margin_recompute_count},
        {"derived_account_cache_hits", session.derived_account_cache_hits},
        {"derived_account_recomputes", session.derived_account_recomputes},
        {"expiry_scan_count", session.expiry_scan_count},
        {"matching_scan_count", session.matching_scan_count},
        {"relationship_scan_count", session.relationship_scan_count},
        {"order_compactions", session.order_compactions},
        {"live_orders", session.arena.live_orders},
        {"total_orders", session.arena.total_orders},
        {"live_high_water", session.arena.live_high_water},
        {"next_order_sequence", session.arena.next_order_sequence},
        {"terminal_orders_removed", session.arena.terminal_orders_removed},
        {"slots", static_cast<std::uint64_t>(session.arena.slots.size())},
        {"aliases", static_cast<std::uint64_t>(session.arena.registry.id_to_handle.size())}}) {
    // Each counter is recorded under its own name, so a mismatch names the counter.
    trace.add(name, value);
  }
  trace.add("margin_cache.valid", session.margin_cache.valid);
  trace.add("margin_cache.bar", session.margin_cache.bar);
  trace.add("margin_cache.initial", session.margin_cache.initial_margin);
  trace.add("margin_cache.maintenance", session.margin_cache.maintenance_margin);
  // Presence is recorded first and the fields only when the snapshot exists. A cache held by one
  // side only therefore fails at this entry.
  trace.add("snapshot", session.derived_account_cache.has_value());
  if (session.derived_account_cache) {
    const AccountSnapshot& snapshot = *session.derived_account_cache;
    trace.add("snapshot.bar", snapshot.bar);
    trace.add("snapshot.equity", snapshot.equity);
    trace.add("snapshot.available", snapshot.available_equity);
    trace.add("snapshot.initial", snapshot.initial_margin);
    trace.add("snapshot.maintenance", snapshot.maintenance_margin);
  }
  // The book left behind, with each order's triggered state.
  for (const auto& [sequence, handle] : session.arena.indexes.all_by_sequence) {
    // Handles that no longer resolve are skipped rather than recorded.
    const OrderRecord* order = resolve_order(session.arena, handle);
    if (order == nullptr) continue;
    const std::string at = "order" + std::to_string(sequence);
    trace.add(at + ".id", order->order_handle);
    trace.add(at + ".qty", order->qty);
    trace.add(at + ".price", order->price);
    trace.add(at + ".trigger", order->trigger_price);
    trace.add(at + ".state", static_cast<std::uint64_t>(order->state));
    trace.add(at + ".active", order->active);
    // Slot and generation are part of the trace, so both paths must place orders in the same arena
    // slots and reuse them the same way.
    trace.add(at + ".slot", static_cast<std::uint64_t>(handle.slot));
    trace.add(at + ".generation", static_cast<std::uint64_t>(handle.generation));
  }
}

// Flattens one bar's outcome with every name prefixed by the bar. Rows of fills, events and active
// orders are compared value by value under shared names, so a missing row shifts every later item.
void add_outcome(Trace& trace, const std::string& at, const StepOutcome& outcome) {
  trace.add(at + "positions", outcome.positions);
  for (const FillRow& row : outcome.fills) {
    for (double value : row) trace.add(at + "fill", value);
  }
  for (const EventRow& row : outcome.events) {
    for (std::int64_t value : row) trace.add(at + "event", value);
  }
  for (const OrderRow& row : outcome.active_orders) {
    for (double value : row) trace.add(at + "order", value);
  }
  trace.add(at + "equity", outcome.equity);
  trace.add(at + "fee", outcome.fee);
  trace.add(at + "turnover", outcome.turnover);
  trace.add(at + "funding", outcome.funding);
  trace.add(at + "initial_margin", outcome.initial_margin);
  trace.add(at + "maintenance_margin", outcome.maintenance_margin);
  trace.add(at + "liquidation_bar", outcome.liquidation_bar);
  trace.add(at + "liquidation_reason", outcome.liquidation_reason);
  trace.add(at + "rejected", outcome.rejected_count);
  trace.add(at + "canceled", outcome.canceled_count);
  trace.add(at + "fills", outcome.fill_count);
  trace.add(at + "events", outcome.event_count);
  trace.add(at + "replaced", outcome.replaced_count);
  trace.add(at + "liquidated", outcome.liquidated);
}

// Records a run's totals and metric summary. Metrics that are NaN still compare equal because only
// bit patterns are stored.
void add_totals(Trace& trace, const RunTotals& t) {
  trace.add("final_positions", t.final_positions);
  trace.add("final_equity", t.final_equity);
  trace.add("total_fee", t.total_fee);
  trace.add("total_turnover", t.total_turnover);
  trace.add("total_funding", t.total_funding);
  trace.add("fill_count", t.fill_count);
  trace.add("event_count", t.event_count);
  trace.add("rejected_count", t.rejected_count);
  trace.add("canceled_count", t.canceled_count);
  trace.add("max_initial_margin", t.max_initial_margin);
  trace.add("max_maintenance_margin", t.max_maintenance_margin);
  trace.add("liquidation_bar", t.liquidation_bar);
  trace.add("liquidation_reason", t.liquidation_reason);
  trace.add("liquidated", t.liquidated);
  const MetricSummary& m = t.metrics;
  for (const auto& [name, value] : {std::pair{"total_return", m.total_return},
                                    {"cagr", m.cagr},
                                    {"mean_return", m.mean_return},
                                    {"variance", m.variance},
                                    {"sharpe", m.sharpe},
                                    {"sortino", m.sortino},
                                    {"max_drawdown", m.max_drawdown},
                                    {"calmar", m.calmar},
                                    {"omega", m.omega},
                                    {"profit_factor", m.profit_factor},
                                    {"average_gross_exposure", m.average_gross_exposure}}) {
    trace.add(name, value);
  }
  trace.add("sample_count", m.sample_count);
}

// Each dense per-bar path is recorded as a vector with its size.
void add_paths(Trace& trace, const DensePaths& p) {
  trace.add("path.equity", p.equity);
  trace.add("path.positions", p.positions);
  trace.add("path.fees", p.fees);
  trace.add("path.turnover", p.turnover);
  trace.add("path.funding", p.funding);
  trace.add("path.initial_margin", p.initial_margin);
  trace.add("path.maintenance_margin", p.maintenance_margin);
}

// On top of the totals and paths, the audit output adds per-fill and per-event columns and the
// retained and dropped row counts.
void add_audit(Trace& trace, const AuditRunOutput& audit) {
  add_totals(trace, audit.totals);
  add_paths(trace, audit.paths);
  const AuditFillColumns& f = audit.fills;
  trace.add("fill.bar", f.bar);
  trace.add("fill.order_id", f.order_id);
  trace.add("fill.symbol", f.symbol);
  trace.add("fill.side", f.side);
  trace.add("fill.qty", f.qty);
  trace.add("fill.price", f.price);
  trace.add("fill.fee", f.fee);
  trace.add("fill.reason", f.reason);
  trace.add("fill.ambiguity", f.ambiguity);
  const AuditEventColumns& e = audit.events;
  trace.add("event.bar", e.bar);
  trace.add("event.kind", e.kind);
  trace.add("event.status", e.status);
  trace.add("event.order_id", e.order_id);
  trace.add("event.target_id", e.target_id);
  trace.add("event.symbol", e.symbol);
  trace.add("event.reject_code", e.reject_code);
  trace.add("retained", audit.retention.retained_rows);
  trace.add("dropped", audit.retention.dropped_rows);
}

// A random market and tape and the settings of one case.
struct Scenario {
  // The market is held through a shared pointer to const, so the quiet and full runs of a case
  // read the same market.
  std::shared_ptr<const FullMarketTape> market;
  domain::CommandTapeV5 tape;
  testing::SessionParams params;
  std::uint64_t contract = kEventContractNextBarClose;
};

// Builds one market and tape per seed, so any failing case can be rebuilt from its seed. make
// draws sizes and settings first, then the market, then the tape. That order must hold because the
// tape prices its orders from closes_, which make_market fills.
class ScenarioMaker {
 public:
  explicit ScenarioMaker(std::uint64_t seed) : rng_(seed) {}

  Scenario make() {
    Scenario scenario;
    // Gives 1 to 3 symbols and 40 to 199 bars.
    n_symbols_ = 1 + below(3);
    n_bars_ = 40 + below(160);
    scenario.contract = below(2) == 0 ? kEventContractNextBarClose : kEventContractNextOpen;
    // Most cases trade comfortably; some run on thin margin so that liquidations happen.
    const bool thin = below(4) == 0;
    scenario.params = testing::SessionParams{.contract_size = below(2) == 0 ? 1.0 : 0.5,
                                             .leverage = thin ? 50.0 : 5.0,
                                             .initial_capital = thin ? 300.0 : 100000.0,
                                             .maintenance_ratio = 0.05,
                                             .slippage_rate = 0.0005,
                                             .fee_rate = 0.0004,
                                             .use_funding = below(2) == 0};
    scenario.market = make_market();
    scenario.tape = make_tape();
    return scenario;
  }

 private:
  // Returns a uniform integer in [0, n-1]; every call here passes an n of at least 1.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  std::shared_ptr<const FullMarketTape> make_market() {
    std::vector<std::int64_t> timestamps;
    std::vector<double> opens, highs, lows, closes, volumes, funding;
    std::vector<std::uint8_t> mask;
    // closes_ is laid out bar-major, at index b * n_symbols_ + s.
    closes_.assign(n_bars_ * n_symbols_, 0.0);
    // Every symbol starts at 100, and each open is drawn around the previous close, so prices
    // follow a random walk.
    std::vector<double> price(n_symbols_, 100.0);
    // Calm stretches (the quiet bars) alternate with jumpy ones.
    for (std::uint64_t b = 0; b < n_bars_; ++b) {
      timestamps.push_back(static_cast<std::int64_t>(b) * kSixHours);
      // About one bar in five gets a mask entry of 1.
      mask.push_back(below(5) == 0 ? 1 : 0);
      // Bars 0-9, 30-39, 60-69 and so on use scale 3.0, and the rest use 0.3. For b = 25, 25 / 10
      // = 2 and 2 % 3 = 2, so that bar is calm.
      const double scale = (b / 10) % 3 == 0 ? 3.0 : 0.3;
      for (std::uint64_t s = 0; s < n_symbols_; ++s) {
        const double open = price[s] + uniform(-0.5, 0.5) * scale;
        const double close = open + uniform(-1.0, 1.0) * scale;
        double high = std::max(open, close) + uniform(0.0, 1.0) * scale;
        double low = std::min(open, close) - uniform(0.0, 1.0) * scale;
        if (below(200) == 0) high = std::nan("");   // a bar that matches nothing
        if (below(300) == 0) std::swap(high, low);  // a bar whose range is inside out
        opens.push_back(open);
        highs.push_back(high);
        lows.push_back(low);
        closes.push_back(close);
        volumes.push_back(below(400) == 0 ? -1.0 : 1e6);  // a rare bad volume fails the step
        funding.push_back(uniform(-0.001, 0.002));
        closes_[b * n_symbols_ + s] = close;
        price[s] = close;
      }
    }
    auto tape =
        new_full_market_tape(std::move(timestamps), std::move(opens), std::move(highs), std::move(lows),
                             std::move(closes), std::move(volumes), std::move(funding), std::move(mask), n_symbols_);
    // A rejected tape throws, and the test reports the exception as a failure.
    if (!tape) throw domain::InternalFailure(domain::domain_error_text(tape.error()));
    return std::make_shared<const FullMarketTape>(std::move(*tape));
  }

  // An id from a small pool, so that cancels, replaces, parents and groups find their orders.
  std::int64_t some_id() { return below(10) == 0 ? -1 : static_cast<std::int64_t>(below(next_id_ + 1)); }

  // Draws a new order for bar, priced from the close of bar - 1, so bar must be at least 1.
  // next_id_ is pre-incremented, so the first order gets id 1, and some_id can find it from then
  // on.
  TypedCommand new_order(std::uint64_t bar) {
    TypedCommand c;
    const std::uint32_t symbol = static_cast<std::uint32_t>(below(n_symbols_));
    // The out-of-range symbol goes only into the command. Prices use the drawn symbol, so closes_
    // is never read out of bounds.
    c.symbol_id = below(40) == 0 ? static_cast<std::uint32_t>(n_symbols_) : symbol;  // rarely out of range
    c.order_handle = static_cast<std::int64_t>(++next_id_);
    c.side = below(30) == 0 ? domain::kNoSide : (below(2) == 0 ? domain::OrderSide::buy : domain::OrderSide::sell);
    // Now and then a type outside the table, which matching refuses.
    c.order_type = domain::OrderType{static_cast<std::uint8_t>(below(20) == 0 ? 4 : below(4))};
    const std::uint64_t tif = below(10);
    // The draw of 0..9 maps 0-5 to 0, 6 to 1, 7 to 2, and 8-9 to 3.
    c.tif = domain::TimeInForce{static_cast<std::uint8_t>(tif < 6 ? 0 : tif < 7 ? 1 : tif < 8 ? 2 : 3)};
    // One quantity in 25 is zero, and one in six is multiplied by 40, reaching up to 120.
    c.qty = below(25) == 0 ? 0.0 : uniform(0.1, 3.0) * (below(6) == 0 ? 40.0 : 1.0);
    const double close = closes_[(bar - 1) * n_symbols_ + symbol];
    // Prices a little way off the close: some cross at once, most rest for a while.
    c.price = close * (1.0 + uniform(-0.04, 0.04));
    c.trigger_price = close * (1.0 + uniform(-0.04, 0.04));
    if (below(30) == 0) c.price = std::nan("");
    c.reduce_only = below(6) == 0;
    // The expiry falls between bar and bar + 7.
    if (below(5) == 0) c.expiry = static_cast<std::uint32_t>(bar + below(8));
    // A quarter of orders get a parent from the id pool and an activation of 1 or 2; the rest
    // activate at once.
    if (below(4) == 0) {
      c.parent_handle = some_id();
      c.activation = domain::OrderActivation{static_cast<std::uint8_t>(1 + below(2))};
    } else {
      c.activation = domain::OrderActivation::immediate;
    }
    if (below(4) == 0) c.oco_handle = some_id();
    if (below(6) == 0) c.group_handle = some_id();
    return c;
  }

  // A draw of 0..99 is split into 60 new orders, 12 cancels, 10 replaces, 10 amends, 5 cancel-alls
  // and 3 unknown actions.
  TypedCommand command(std::uint64_t bar) {
    const std::uint64_t pick = below(100);
    if (pick < 60) return new_order(bar);
    TypedCommand c;
    c.symbol_id = static_cast<std::uint32_t>(below(n_symbols_));
    if (pick < 72) {
      c.action = domain::CommandAction::cancel;
      c.target_handle = some_id();
    } else if (pick < 82) {
      // A replace starts from a full new order, which also uses up a fresh id, and then points at
      // a target from the pool.
      c = new_order(bar);
      c.action = domain::CommandAction::replace;
      c.target_handle = some_id();
    } else if (pick < 92) {
      c.action = domain::CommandAction::amend;
      c.target_handle = some_id();
      // Each amended field gets either a fresh value or 0.0, NaN or -1.0, with about even odds.
      c.qty = below(2) == 0 ? uniform(0.1, 2.0) : 0.0;
      // symbol_id was set in range above, so dereferencing it and indexing closes_ stays in
      // bounds.
      c.price = below(2) == 0 ? closes_[(bar - 1) * n_symbols_ + *c.symbol_id] * uniform(0.97, 1.03) : std::nan("");
      c.trigger_price = below(2) == 0 ? closes_[(bar - 1) * n_symbols_ + *c.symbol_id] * uniform(0.97, 1.03) : -1.0;
    } else if (pick < 97) {
      c.action = domain::CommandAction::cancel_all;
      // Half of the cancel-alls drop the symbol filter.
      if (below(2) == 0) c.symbol_id.reset();
      c.side = below(2) == 0 ? domain::kNoSide : domain::OrderSide::buy;
      c.order_type = below(2) == 0 ? domain::kNoOrderType : domain::OrderType{static_cast<std::uint8_t>(below(4))};
      if (below(3) == 0) c.oco_handle = some_id();
    } else {
      // An action outside the table, which the step rejects.
      c.action = domain::CommandAction{static_cast<std::uint8_t>(5 + below(3))};
      c.order_handle = some_id();
    }
    return c;
  }

  // Offsets start at 0 and gain the running command count after each bar. That gives n_bars + 1
  // entries, with bar b's commands between offsets[b] and offsets[b + 1]. Bar 0's commands are
  // drawn as if for bar 1, because bar - 1 would wrap; command(1) prices them from bar 0's close.
  domain::CommandTapeV5 make_tape() {
    std::vector<std::uint32_t> offsets{0};
    std::vector<TypedCommand> commands;
    for (std::uint64_t b = 0; b < n_bars_; ++b) {
      // Bar 0's commands are never executed; later bars are mostly without commands.
      if (b == 0 || below(4) == 0) {
        // A bar that has commands gets one to four.
        const std::uint64_t n = 1 + below(4);
        for (std::uint64_t i = 0; i < n; ++i) commands.push_back(command(b == 0 ? 1 : b));
      }
      offsets.push_back(static_cast<std::uint32_t>(commands.size()));
    }
    auto tape = domain::new_command_tape(std::move(offsets), std::move(commands));
    if (!tape) throw domain::InternalFailure(domain::domain_error_text(tape.error()));
    return std::move(*tape);
  }

  std::mt19937_64 rng_;
  std::uint64_t n_symbols_ = 1;
  std::uint64_t n_bars_ = 1;
  // The highest id handed out so far; it grows across the whole tape.
  std::uint64_t next_id_ = 0;
  std::vector<double> closes_;
};

// Both runs of a case share the market, params and event contract, and differ only in the
// quiet_bars switch.
FullSession session_for(const Scenario& scenario, bool quiet_bars) {
  FullSession session = testing::session_over(scenario.market, scenario.params);
  EXPECT_TRUE(set_event_contract_code(session, scenario.contract).has_value());
  session.quiet_bars = quiet_bars;
  return session;
}

// What the random tapes exercised, summed over every case, so that the comparison is known to
// cover each feature.
struct Coverage {
  std::uint64_t liquidations = 0;
  // These arrays are indexed by kind modulo 8 and by reject code modulo 7, so every value lands in
  // range.
  std::uint64_t event_kinds[8] = {};
  std::uint64_t reject_codes[7] = {};
  std::uint64_t triggered_holds = 0;
};

void count_coverage(Coverage& coverage, const AuditRunOutput& audit) {
  if (audit.totals.liquidated) ++coverage.liquidations;
  for (std::size_t i = 0; i < audit.events.kind.size(); ++i) {
    ++coverage.event_kinds[static_cast<std::size_t>(audit.events.kind[i]) % 8];
    ++coverage.reject_codes[static_cast<std::size_t>(audit.events.reject_code[i]) % 7];
  }
}

// The typed run under the audit profile, then the session it leaves.
Trace typed_run_trace(const Scenario& scenario, bool quiet_bars, std::uint64_t& quiet_bar_count,
                      Coverage* coverage = nullptr) {
  // The audit profile gives the fullest output, so the comparison covers fills and events as well
  // as totals.
  FullSession session = session_for(scenario, quiet_bars);
  Trace trace;
  auto output =
      run_command_tape(session, scenario.tape, OutputRequirements{1'000'000, true, true, OutputProfile::audit});
  trace.add("ok", output.has_value());
  if (output) {
    add_audit(trace, std::get<AuditRunOutput>(*output));
    if (coverage != nullptr) count_coverage(*coverage, std::get<AuditRunOutput>(*output));
  } else {
    // On failure the error text becomes an item name with value 0, so both runs must fail with the
    // same text.
    trace.items.emplace_back(domain::domain_error_text(output.error()), 0);
  }
  add_session(trace, session);
  // Returned so the caller can check that the run with quiet bars off takes none.
  quiet_bar_count = session.quiet_bar_count;
  return trace;
}

// The typed run under one profile with quiet stretches on or off (quiet bars on in both), then the
// session it leaves; counts the bars taken in stretches.
Trace profile_run_trace(const Scenario& scenario, const OutputRequirements& requirements, bool stretches,
                        std::uint64_t& stretched) {
  // Quiet bars are on in both runs, so only the stretch switch differs.
  FullSession session = session_for(scenario, true);
  session.quiet_stretches = stretches;
  Trace trace;
  auto output = run_command_tape(session, scenario.tape, requirements);
  trace.add("ok", output.has_value());
  if (!output) {
    trace.items.emplace_back(domain::domain_error_text(output.error()), 0);
  } else if (const auto* totals = std::get_if<RunTotals>(&*output)) {
    add_totals(trace, *totals);
  } else if (const auto* compact = std::get_if<CompactRunOutput>(&*output)) {
    add_totals(trace, compact->totals);
    add_paths(trace, compact->paths);
  } else {
    add_audit(trace, std::get<AuditRunOutput>(*output));
  }
  add_session(trace, session);
  trace.add("quiet_bar_count", session.quiet_bar_count);
  // Added to a running total across calls, whereas quiet_bar_count goes into the trace itself.
  stretched += session.stretched_bar_count;
  return trace;
}

// The same tape stepped bar by bar through 16-column rows with every output bit, rows materialised,
// until the first failing step; counts the quiet bars that had active orders.
Trace row_step_trace(const Scenario& scenario, bool quiet_bars, std::uint64_t& quiet_with_orders,
                     std::uint64_t& triggered_holds) {
  FullSession session = session_for(scenario, quiet_bars);
  Trace trace;
  std::vector<std::int64_t> codes;
  std::vector<double> values;
  std::vector<std::int64_t> expiry;
  // Steps every bar, from 0 to the last, through the row interface.
  for (std::uint64_t b = 0; b < scenario.market->n_bars; ++b) {
    codes.clear();
    values.clear();
    expiry.clear();
    // Bar 0 gets no commands, as in the typed run.
    const auto commands = b == 0 ? std::span<const TypedCommand>{} : domain::command_tape_bar(scenario.tape, b);
    // Typed commands are converted to the code, value and expiry columns the row step reads. The
    // buffers are cleared every bar, so each step sees only its own bar's commands.
    for (const TypedCommand& command : commands) domain::append_legacy_command(command, codes, values, expiry);
    // Taken before the step, so quiet_with_orders counts only quiet bars that began with orders in
    // the book.
    const bool resting = !session.arena.indexes.active_by_sequence.empty();
    const std::uint64_t quiet_before = session.quiet_bar_count;
    auto outcome = step_bar_with_columns(session, b, codes, values, expiry, commands.size(), kOutputAll);
    if (resting && session.quiet_bar_count > quiet_before) ++quiet_with_orders;
    for (const auto& [sequence, handle] : session.arena.indexes.active_by_sequence) {
      const OrderRecord* order = resolve_order(session.arena, handle);
      // Counts orders that are still active in the triggered state after a step that began with
      // resting orders.
      if (resting && order != nullptr && order->state == OrderState::triggered) ++triggered_holds;
    }
    if (!outcome) {
      // The failing bar index becomes the value, and stepping stops there.
      trace.items.emplace_back(domain::domain_error_text(outcome.error()), b);
      break;
    }
    add_outcome(trace, "bar" + std::to_string(b) + ".", *outcome);
  }
  add_session(trace, session);
  return trace;
}

TEST(QuietBars, RandomTapesGiveTheSameOutputsWithAndWithoutTheQuietPath) {
  constexpr std::uint64_t kSeeds = 400;
  std::uint64_t quiet_bars = 0;
  std::uint64_t quiet_bars_with_orders = 0;
  Coverage coverage;
  // Seeds 1 to 400. Each seed builds its scenario once, and both pairs of runs use it.
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Scenario scenario = ScenarioMaker(seed).make();
    std::uint64_t quiet = 0;
    std::uint64_t full = 0;
    // Coverage is counted from the quiet run only; equal traces mean the full run would add the
    // same.
    expect_same(typed_run_trace(scenario, true, quiet, &coverage), typed_run_trace(scenario, false, full));
    std::uint64_t unused = 0;
    expect_same(row_step_trace(scenario, true, quiet_bars_with_orders, coverage.triggered_holds),
                row_step_trace(scenario, false, unused, unused));
    // The run with quiet bars off must take no quiet bar at all.
    EXPECT_EQ(full, 0u);
    quiet_bars += quiet;
    // A failed ASSERT inside a helper only exits that helper, so the test stops here rather than
    // piling up follow-on failures over 400 seeds.
    if (HasFatalFailure()) return;
  }
  // The comparison means something only if the quiet path ran, and ran over resting orders.
  EXPECT_GT(quiet_bars, 10000u);
  // At least this many quiet bars must have begun with resting orders.
  EXPECT_GT(quiet_bars_with_orders, 3000u);
  // Every event kind and reject code, liquidations and stop orders held triggered across bars.
  EXPECT_GT(coverage.liquidations, 5u);
  EXPECT_GT(coverage.triggered_holds, 0u);
  for (std::size_t kind = 0; kind < 8; ++kind) {
    EXPECT_GT(coverage.event_kinds[kind], 0u) << "event kind " << kind;
  }
  // Reject codes 0 and 4 are not required.
  for (std::size_t code : {1, 2, 3, 5, 6}) {
    EXPECT_GT(coverage.reject_codes[code], 0u) << "reject code " << code;
  }
  std::printf("quiet bars %llu, with resting orders %llu\n", static_cast<unsigned long long>(quiet_bars),
              static_cast<unsigned long long>(quiet_bars_with_orders));
}

TEST(QuietBars, QuietStretchesOfTheTypedRunLeaveWhatBarByBarStepsLeave) {
  constexpr std::uint64_t kSeeds = 400;
  // Score, compact and audit each run with stretches on and off, and each profile is compared only
  // with itself.
  const std::pair<const char*, OutputRequirements> profiles[] = {
      {"score", OutputRequirements{std::nullopt, false, false, OutputProfile::score}},
      {"compact", OutputRequirements{std::nullopt, true, false, OutputProfile::compact}},
      {"audit", OutputRequirements{1'000'000, true, true, OutputProfile::audit}},
  };
  std::uint64_t stretched = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const Scenario scenario = ScenarioMaker(seed).make();
    for (const auto& [name, requirements] : profiles) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " " + name);
      std::uint64_t unused = 0;
      expect_same(profile_run_trace(scenario, requirements, true, stretched),
                  profile_run_trace(scenario, requirements, false, unused));
      // With stretches off, no bar may be taken in a stretch.
      EXPECT_EQ(unused, 0u);
      if (HasFatalFailure()) return;
    }
  }
  // The comparison means something only if stretches ran, over many bars.
  EXPECT_GT(stretched, 10000u);
  std::printf("bars taken in quiet stretches %llu\n", static_cast<unsigned long long>(stretched));
}

}  // namespace
}  // namespace corvane::engine
