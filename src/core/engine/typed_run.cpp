#include "engine/typed_run.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"
#include "engine/margins.hpp"
#include "engine/step.hpp"

namespace corvane::engine {

namespace {

using domain::DomainError;
using domain::Message;
using domain::saturating_add;

// Mismatch texts by wrapper profile (row) and produced variant (column, the variant index).
constexpr const char* kProfileMismatch[3][3] = {
    {"typed score output profile mismatch: Score", "typed score output profile mismatch: Compact",
     "typed score output profile mismatch: Audit"},
    {"typed compact output profile mismatch: Score", "typed compact output profile mismatch: Compact",
     "typed compact output profile mismatch: Audit"},
    {"typed audit output profile mismatch: Score", "typed audit output profile mismatch: Compact",
     "typed audit output profile mismatch: Audit"},
};

constexpr OutputRequirements kScoreRequirements{std::nullopt, false, false, OutputProfile::score};
constexpr OutputRequirements kCompactRequirements{std::nullopt, true, false, OutputProfile::compact};
constexpr OutputRequirements kAuditRequirements{kAuditDetailRowLimit, true, true, OutputProfile::audit};

// How many of `rows` rows the budget still takes; the taken rows are counted as retained and the rest
// as dropped.
std::size_t take_rows(DetailRetention& retention, std::size_t rows) {
  const std::uint64_t room =
      retention.detail_row_limit > retention.retained_rows ? retention.detail_row_limit - retention.retained_rows : 0;
  const std::uint64_t taken = std::min<std::uint64_t>(room, rows);
  retention.retained_rows += taken;
  retention.dropped_rows = saturating_add(retention.dropped_rows, rows - taken);
  return static_cast<std::size_t>(taken);
}

// The totals of an output of any profile, as const as the output.
template <class Output>
auto& totals_in(Output& output) {
  return std::visit(
      [](auto& payload) -> auto& {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(payload)>, RunTotals>) {
          return payload;
        } else {
          return payload.totals;
        }
      },
      output);
}

void move_paths(DensePaths&& paths, FlatRunOutput& flat) {
  move_columns(kDensePathColumns, paths, kFlatPathColumns, flat);
}

void move_details(AuditFillColumns&& fills, AuditEventColumns&& events, FlatRunOutput& flat) {
  move_columns(kAuditFillColumns, fills, kFlatFillColumns, flat);
  move_columns(kAuditEventColumns, events, kFlatEventColumns, flat);
}

// Runs the tape under fixed requirements and unwraps the variant those requirements produce.
template <typename Payload>
std::expected<Payload, DomainError> run_profile(FullSession& session, const domain::CommandTapeV5& tape,
                                                const OutputRequirements& requirements) {
  auto output = run_command_tape(session, tape, requirements);
  if (!output) {
    return std::unexpected(output.error());
  }
  if (Payload* payload = std::get_if<Payload>(&*output)) {
    return std::move(*payload);
  }
  return std::unexpected(Message{kProfileMismatch[static_cast<std::size_t>(requirements.profile)][output->index()]});
}

template <typename Payload>
std::expected<FlatRunOutput, DomainError> flatten_result(std::expected<Payload, DomainError> payload) {
  if (!payload) {
    return std::unexpected(payload.error());
  }
  return flatten_typed_output(TypedRunOutput{std::move(*payload)});
}

// step_bar_typed into the run's one outcome. The run's columns receive rows only under a mask that
// asks for them, so they are emptied before a step only then.
std::expected<void, DomainError> step_typed_into(FullSession& session, std::uint64_t bar,
                                                 std::span<const domain::TypedCommand> commands,
                                                 std::uint8_t output_mask, StepColumns& sink, StepOutcome& outcome) {
  return step_bar_typed_into(session, bar, commands, output_mask, false, sink, output_mask != 0, outcome);
}

// Writes back what `taken` quiet bars ending at `last` leave in the session: each bar's step would have
// raised the mark and wallet versions, refilled the margin cache (counted), counted the active orders
// as scanned, and rebuilt the account snapshot (counted, saturating) from the versions it left.
void close_quiet_stretch(FullSession& session, std::uint64_t last, std::uint64_t taken, double equity,
                         const Margins& margins) {
  session.equity = equity;
  session.versions.mark_version += taken;
  session.versions.wallet_version += taken;
  session.margin_cache = MarginCache{last, margins.initial_margin, margins.maintenance_margin, true};
  session.margin_recompute_count += taken;
  session.lifecycle_candidates.clear();
  session.matching_candidates.clear();
  session.matching_scan_count += taken * session.arena.indexes.active_by_sequence.size();
  session.quiet_bar_count += taken;
  session.stretched_bar_count += taken;
  session.last_bar = last;
  session.derived_account_recomputes = saturating_add(session.derived_account_recomputes, taken);
  session.derived_account_cache.emplace(last, equity, equity - margins.initial_margin, margins.initial_margin,
                                        margins.maintenance_margin, session.versions, false);
}

// GCC's straight-line vectoriser packs neighbouring fields of a loop's state into one register and then
// moves them through memory on every iteration; the quiet loop keeps it off. Other compilers ignore it.
#if defined(__GNUC__) && !defined(__clang__)
#define CORVANE_NO_SLP_VECTORIZE gnu::optimize("no-tree-slp-vectorize")
#else
#define CORVANE_NO_SLP_VECTORIZE
#endif

// The first bar after `bar` with commands, or `bars` when none has. The offsets never decrease, so that is
// the bar before the first offset above `bar`'s: found by galloping from `bar` and then halving, so
// that a short stretch costs a few reads and a long one a few dozen, not one per bar.
std::uint64_t next_command_bar(const std::uint32_t* offsets, std::uint64_t bar, std::uint64_t bars) {
  const std::uint32_t at = offsets[bar];
  std::uint64_t low = bar;  // offsets[low] == at
  std::uint64_t step = 1;
  while (bars - low > step && offsets[low + step] == at) {
    low += step;
    step *= 2;
  }
  const std::uint32_t* const above = std::upper_bound(offsets + low + 1, offsets + std::min(low + step, bars) + 1, at);
  return static_cast<std::uint64_t>(above - offsets) - 1;
}

// What a run of quiet bars reads and leaves unchanged: the market window from window bar 0 and the
// account's settings.
struct QuietBarsInput {
  FullSession* session;              // for the step's quiet test while orders are active
  DensePaths* paths;                 // for a run that keeps dense paths
  const std::uint8_t* funding_mask;  // null without funding
  const std::int64_t* timestamps;
  const double* closes;
  const double* lows;
  const double* highs;
  const double* volumes;
  const double* positions;
  const double* contract_sizes;
  const double* leverages;
  double maintenance_ratio;
  std::uint64_t n_symbols;
  std::uint64_t end;  // the bar at which the run stops at the latest: the next with commands, or earlier
};

// What a run of quiet bars carries from bar to bar.
struct QuietBarsState {
  std::uint64_t bar;          // the next bar
  double equity;              // after the last taken bar, or of a bar whose observation is pending
  double max_initial_margin;  // the run's sums
  double max_maintenance_margin;
  // One symbol without dense paths: the largest notional of the taken bars. Its initial margin
  // notional / leverage is the largest of theirs (the division by a positive leverage is monotonic,
  // rounding included), so the division is made once at the end instead of on every bar.
  double max_notional;
  // The margins at the close of the last bar taken or pending; not kept for one symbol without dense
  // paths, whose loop leaves the initial margin out (the margins are taken again at the end).
  Margins margins;
};

// Whether the quiet loop keeps only the largest notional, not the initial margin (see QuietBarsState).
template <bool Dense, bool Single>
constexpr bool kLargestByNotional = Single && !Dense;

// add_bar_sums of a quiet bar's outcome: nothing traded, charged or counted. Its zero fee, turnover and
// funding leave the sums as they are, since a sum started at +0.0 is never -0.0.
inline void add_quiet_bar_sums(QuietBarsState& state, double initial_margin, double maintenance_margin) {
  if (initial_margin > state.max_initial_margin) {
    state.max_initial_margin = initial_margin;
  }
  if (maintenance_margin > state.max_maintenance_margin) {
    state.max_maintenance_margin = maintenance_margin;
  }
}

// Takes the quiet bars from state.bar before input.end (no funding charge, the step's quiet test passes
// and neither liquidation test fires), each doing the arithmetic of the step and the run loop in their
// order, until a bar that is not quiet or whose observation the metric locals refuse: then true, with
// state.bar that bar, marked (state.equity) and not yet observed. The loop calls nothing (unless
// orders are active) and keeps its state in registers: it works on copies of the input and state.
// `Dense`: the run keeps dense paths. `Single`: the market has one symbol. `Working`: some order is
// active, so each bar asks the step's quiet test; without one that test is only the check of the
// bar's volumes.
template <bool Dense, bool Single, bool Working>
[[gnu::noinline, CORVANE_NO_SLP_VECTORIZE]] bool take_quiet_bars(const QuietBarsInput& input, QuietBarsState& carried,
                                                                 MetricLocals& carried_metric) {
  constexpr bool kLargestOnly = kLargestByNotional<Dense, Single>;
  const std::uint64_t n = Single ? 1 : input.n_symbols;
  const std::uint64_t end = input.end;
  const std::uint8_t* const funding_mask = input.funding_mask;
  const std::int64_t* const timestamps = input.timestamps;
  const double* const window_closes = input.closes;
  const double* const window_lows = input.lows;
  const double* const window_highs = input.highs;
  const double* const window_volumes = input.volumes;
  const double maintenance_ratio = input.maintenance_ratio;
  const double* positions = input.positions;
  const double* contract_sizes = input.contract_sizes;
  const double* leverages = input.leverages;
  // One symbol's settings are copied where the compiler sees that nothing in the loop changes them.
  double single_position = 0.0;
  double single_contract_size = 0.0;
  double single_leverage = 0.0;
  if constexpr (Single) {
    single_position = positions[0];
    single_contract_size = contract_sizes[0];
    single_leverage = leverages[0];
    positions = &single_position;
    contract_sizes = &single_contract_size;
    leverages = &single_leverage;
  }

  QuietBarsState state = carried;
  MetricLocals metric = carried_metric;
  bool pending = false;
  for (; state.bar < end; ++state.bar) {
    const std::uint64_t bar = state.bar;
    if (funding_mask != nullptr && funding_mask[bar] != 0) {
      break;
    }
    if constexpr (Working) {
      if (!quiet_bar_ahead(*input.session, bar)) {
        break;
      }
    } else if (!volumes_reset_cleanly(window_volumes + bar * n, n)) {
      break;
    }
    const std::uint64_t at = bar * n;
    const double* closes = window_closes + at;
    const double* previous = closes - n;
    const double* lows = window_lows + at;
    const double* highs = window_highs + at;
    // Mark-to-market first: the adverse-price test starts from the marked equity.
    double marked = state.equity;
    for (std::uint64_t s = 0; s < n; ++s) {
      marked += account::price_pnl(positions[s], previous[s], closes[s], contract_sizes[s]);
    }
    // The adverse-price test, the margins at the close and the gross notional, each summed over the
    // symbols in their order as breaches_adverse_price, margin_at_close and gross_exposure_ratio sum.
    double eq_adverse = marked;
    double maint_adverse = 0.0;
    Margins at_close{0.0, 0.0};
    double gross = 0.0;
    double notional = 0.0;
    for (std::uint64_t s = 0; s < n; ++s) {
      const double position = positions[s];
      notional = account::notional_of(position, closes[s], contract_sizes[s]);
      if constexpr (!kLargestOnly) {
        at_close.initial_margin += account::initial_margin_of(notional, leverages[s]);
      }
      at_close.maintenance_margin += account::maintenance_margin_of(notional, maintenance_ratio);
      gross += notional;
      if (position == 0.0) {
        continue;
      }
      const double adverse = position > 0.0 ? lows[s] : highs[s];
      maint_adverse +=
          account::maintenance_margin_of(account::notional_of(position, adverse, contract_sizes[s]), maintenance_ratio);
      eq_adverse += account::price_pnl(position, closes[s], adverse, contract_sizes[s]);
    }
    if (breaches_maintenance(maint_adverse, eq_adverse) || breaches_maintenance(at_close.maintenance_margin, marked)) {
      break;
    }
    state.equity = marked;
    if constexpr (!kLargestOnly) {
      state.margins = at_close;
    }
    if constexpr (Dense) {
      DensePaths& paths = *input.paths;
      paths.equity.push_back(marked);
      paths.positions.insert(paths.positions.end(), positions, positions + n);
      paths.fees.push_back(0.0);
      paths.turnover.push_back(0.0);
      paths.funding.push_back(0.0);
      paths.initial_margin.push_back(at_close.initial_margin);
      paths.maintenance_margin.push_back(at_close.maintenance_margin);
    }
    // gross_exposure_ratio; without positions it is 0 / equity, which is +0.
    const double exposure = marked <= 0.0 || gross == 0.0 ? 0.0 : gross / marked;
    if (!observe_on_open_day(metric, timestamps[bar], marked, exposure)) {
      pending = true;
      break;
    }
    if constexpr (kLargestOnly) {
      if (notional > state.max_notional) {
        state.max_notional = notional;
      }
      if (at_close.maintenance_margin > state.max_maintenance_margin) {
        state.max_maintenance_margin = at_close.maintenance_margin;
      }
    } else {
      add_quiet_bar_sums(state, at_close.initial_margin, at_close.maintenance_margin);
    }
  }
  carried = state;
  carried_metric = metric;
  return pending;
}

// Runs the quiet bars [first, end) in one loop (take_quiet_bars) with the account and the metric
// reducer's per-bar state in locals; what the steps would leave in the session is written back once.
// Returns the first bar not taken.
template <bool Dense, bool Single, bool Working>
std::expected<std::uint64_t, DomainError> run_quiet_bars(FullSession& session, std::uint64_t first, std::uint64_t end,
                                                         DensePaths& paths, MetricReducer& reducer,
                                                         MetricLocals& metric, RunSums& sums) {
  const FullMarketTape& market = *session.market;
  const std::uint64_t window = market_index(session, 0, 0);
  const QuietBarsInput input{&session,
                             &paths,
                             session.use_funding ? market.funding_mask.data() + session.start_bar : nullptr,
                             market.timestamps_ns.data() + session.start_bar,
                             market.closes.data() + window,
                             market.lows.data() + window,
                             market.highs.data() + window,
                             market.volumes.data() + window,
                             session.positions.data(),
                             session.contract_sizes.data(),
                             session.leverages.data(),
                             session.maintenance_ratio,
                             market.n_symbols,
                             end};
  QuietBarsState state{first,
                       session.equity,
                       sums.max_initial_margin,
                       sums.max_maintenance_margin,
                       -std::numeric_limits<double>::infinity(),
                       Margins{0.0, 0.0}};
  // The margins at the close of a bar the loop has just taken or left pending.
  const auto margins_at = [&](std::uint64_t bar) {
    return kLargestByNotional<Dense, Single> ? margin_at_close(session, bar) : state.margins;
  };
  // A bar whose observation the locals refuse (a new day, or a bad value or time) is observed on the
  // reducer here, outside the loop, with its exposure and margins taken again as the loop took them.
  std::optional<DomainError> failure;
  while (take_quiet_bars<Dense, Single, Working>(input, state, metric)) {
    const double exposure = gross_exposure_ratio(session, state.bar, state.equity);
    if (auto observed = observe_metric_on_reducer(metric, reducer, input.timestamps[state.bar], state.equity, exposure);
        !observed) {
      failure = std::move(observed.error());
      ++state.bar;
      break;
    }
    const Margins margins = margins_at(state.bar);
    add_quiet_bar_sums(state, margins.initial_margin, margins.maintenance_margin);
    ++state.bar;
  }
  if (state.bar == first) {
    return first;
  }
  // The margins of the last bar taken (or refused), for the margin cache.
  const Margins margins = margins_at(state.bar - 1);
  if (failure) {
    // The run fails with the observation's error and drops its sums and reducer; the session keeps
    // what the bars, the refused one included, left in it.
    close_quiet_stretch(session, state.bar - 1, state.bar - first, state.equity, margins);
    return std::unexpected(std::move(*failure));
  }
  if constexpr (kLargestByNotional<Dense, Single>) {
    double largest = 0.0;
    largest += account::initial_margin_of(state.max_notional, session.leverages[0]);
    add_quiet_bar_sums(state, largest, state.max_maintenance_margin);
  }
  sums.max_initial_margin = state.max_initial_margin;
  sums.max_maintenance_margin = state.max_maintenance_margin;
  sums.final_equity = state.equity;
  sums.liquidation_bar = session.liquidation_bar;
  sums.liquidation_reason = session.liquidation_reason;
  sums.liquidated = false;
  close_quiet_stretch(session, state.bar - 1, state.bar - first, state.equity, margins);
  return state.bar;
}

// Runs the quiet bars from `bar` in one loop (run_quiet_bars) and returns the first bar not taken, which
// the caller steps in full (the bar that stopped the stretch has changed nothing but what the step's own
// quiet test changes).
template <bool Dense>
std::expected<std::uint64_t, DomainError> run_quiet_stretch(FullSession& session, const domain::CommandTapeV5& tape,
                                                            std::uint64_t bar, std::uint64_t bars, DensePaths& paths,
                                                            MetricReducer& reducer, MetricLocals& metric,
                                                            RunSums& sums) {
  // The orders do not change within a stretch, so the parts of the quiet test that read only them
  // hold for all of it: the switch, the cost model, and no order expiring before its first
  // expiry bar. A margin cache already filled for the first bar would not be refilled (nor counted) by
  // its step.
  if (!session.quiet_bars || !std::holds_alternative<SlippageOnlyModel>(session.cost_model) ||
      (session.margin_cache.valid && session.margin_cache.bar == bar)) {
    return bar;
  }
  const std::uint64_t end =
      std::min(next_command_bar(tape.offsets.data(), bar, bars), first_expiring_bar(session.arena.indexes));
  const bool single = session.market->n_symbols == 1;
  if (session.arena.indexes.active_by_sequence.empty()) {
    return single ? run_quiet_bars<Dense, true, false>(session, bar, end, paths, reducer, metric, sums)
                  : run_quiet_bars<Dense, false, false>(session, bar, end, paths, reducer, metric, sums);
  }
  return single ? run_quiet_bars<Dense, true, true>(session, bar, end, paths, reducer, metric, sums)
                : run_quiet_bars<Dense, false, true>(session, bar, end, paths, reducer, metric, sums);
}

}  // namespace

const RunTotals& run_totals_of(const TypedRunOutput& output) { return totals_in(output); }

RunTotals& run_totals_of(TypedRunOutput& output) { return totals_in(output); }

const char* typed_run_output_name(const TypedRunOutput& output) {
  switch (output.index()) {
    case 0:
      return "Score";
    case 1:
      return "Compact";
    default:
      return "Audit";
  }
}

StepColumns new_step_columns() { return StepColumns{}; }

std::expected<void, DomainError> check_output_requirements(const OutputRequirements& requirements) {
  if (requirements.dense_paths != (requirements.profile != OutputProfile::score) ||
      requirements.detail_columns != (requirements.profile == OutputProfile::audit)) {
    return std::unexpected(Message{kRequirementsConflict});
  }
  if (requirements.detail_columns && !requirements.detail_row_limit) {
    return std::unexpected(Message{kAuditNeedsLimit});
  }
  if (!requirements.detail_columns && requirements.detail_row_limit) {
    return std::unexpected(Message{kNonAuditLimit});
  }
  return {};
}

std::expected<StepOutcome, DomainError> step_bar_typed(FullSession& session, std::uint64_t bar,
                                                       std::span<const domain::TypedCommand> commands,
                                                       std::uint8_t output_mask, bool materialize_rows,
                                                       StepColumns& sink) {
  // Every return hands back this one object, so the outcome is built in the caller's slot.
  std::expected<StepOutcome, DomainError> result;
  if (auto stepped = step_bar_typed_into(session, bar, commands, output_mask, materialize_rows, sink, true, *result);
      !stepped) {
    result = std::unexpected(stepped.error());
  }
  return result;
}

void append_audit_detail_rows(AuditFillColumns& fills, AuditEventColumns& events, DetailRetention& retention,
                              const StepColumns& sink, std::uint64_t bar) {
  const std::int64_t bar_index = static_cast<std::int64_t>(bar);
  // Fills are taken before events, so a bar's fills win the budget over its events.
  const std::size_t kept_fills = take_rows(retention, sink.fills.order_id.size());
  if (kept_fills > 0) {
    append_step_rows(kAuditFillColumns, fills, kStepFillColumns, sink.fills, kept_fills, bar_index);
  }
  const std::size_t kept_events = take_rows(retention, sink.events.kind.size());
  if (kept_events > 0) {
    append_step_rows(kAuditEventColumns, events, kStepEventColumns, sink.events, kept_events, bar_index);
  }
}

void reserve_paths(DensePaths& paths, std::size_t bars, std::size_t n_symbols) {
  paths.equity.reserve(bars);
  paths.positions.reserve(bars * n_symbols);
  paths.fees.reserve(bars);
  paths.turnover.reserve(bars);
  paths.funding.reserve(bars);
  paths.initial_margin.reserve(bars);
  paths.maintenance_margin.reserve(bars);
}

TypedRunOutput package_run_output(const OutputRequirements& requirements, RunTotals totals, MetricReducer reducer,
                                  DensePaths paths, AuditFillColumns fills, AuditEventColumns events,
                                  DetailRetention retention) {
  totals.metrics = finish_metrics(std::move(reducer), totals);
  switch (requirements.profile) {
    case OutputProfile::score:
      return TypedRunOutput{std::in_place_index<0>, std::move(totals)};
    case OutputProfile::compact:
      return TypedRunOutput{std::in_place_index<1>, CompactRunOutput{std::move(totals), std::move(paths)}};
    case OutputProfile::audit:
      break;
  }
  return TypedRunOutput{std::in_place_index<2>, AuditRunOutput{std::move(totals), std::move(paths), std::move(fills),
                                                               std::move(events), retention}};
}

RunTotals run_totals_from_sums(const RunSums& sums, std::vector<double> final_positions,
                               const MetricContractV2& metric_contract) {
  RunTotals totals = new_run_totals(sums.final_equity);
  totals.final_equity = sums.final_equity;
  totals.total_fee = sums.total_fee;
  totals.total_turnover = sums.total_turnover;
  totals.total_funding = sums.total_funding;
  totals.fill_count = sums.fill_count;
  totals.event_count = sums.event_count;
  totals.rejected_count = sums.rejected_count;
  totals.canceled_count = sums.canceled_count;
  totals.max_initial_margin = sums.max_initial_margin;
  totals.max_maintenance_margin = sums.max_maintenance_margin;
  totals.liquidation_bar = sums.liquidation_bar;
  totals.liquidation_reason = sums.liquidation_reason;
  totals.liquidated = sums.liquidated;
  totals.final_positions = std::move(final_positions);
  totals.metric_contract = metric_contract;
  return totals;
}

std::expected<TypedRunOutput, DomainError> run_command_tape(FullSession& session, const domain::CommandTapeV5& tape,
                                                            const OutputRequirements& requirements) {
  if (auto checked = check_output_requirements(requirements); !checked) {
    return std::unexpected(checked.error());
  }
  const std::uint64_t bars = window_length(session);
  if (domain::command_tape_bar_count(tape) != bars) {
    return std::unexpected(Message{kTapeBarsMismatch});
  }
  auto reducer = new_metric_reducer(session.metric_contract, session.equity);
  if (!reducer) {
    return std::unexpected(reducer.error());
  }

  const FullMarketTape& market = *session.market;
  const std::size_t n_symbols = static_cast<std::size_t>(market.n_symbols);
  DensePaths paths;
  if (requirements.dense_paths) {
    reserve_paths(paths, static_cast<std::size_t>(bars), n_symbols);
  }
  AuditFillColumns fills;
  AuditEventColumns events;
  DetailRetention retention{requirements.detail_row_limit.value_or(0), 0, 0};
  StepColumns sink = new_step_columns();
  const std::uint8_t mask = requirements.detail_columns ? (kOutputFills | kOutputEvents) : 0;

  RunSums sums;
  sums.final_equity = session.equity;
  // The reducer's per-bar state, in locals until the run ends.
  MetricLocals metric = load_metric_locals(*reducer);
  // The step may write anything the compiler cannot see past, so what the loop reads on every bar and
  // nothing changes is copied here once rather than loaded again through references after each step.
  const bool dense = requirements.dense_paths;
  const bool detail = requirements.detail_columns;
  const std::uint32_t* const offsets = tape.offsets.data();
  const domain::TypedCommand* const tape_commands = tape.commands.data();
  const std::int64_t* const timestamps = market.timestamps_ns.data() + session.start_bar;
  // One outcome for the whole run: the step writes its scalars every bar and, asked for neither
  // positions nor materialised rows, leaves its vectors empty.
  StepOutcome outcome{};
  for (std::uint64_t b = 0; b < bars; ++b) {
    // Bar 0 is never marked, so a stretch starts after it, at a bar without commands, and never once the
    // account is liquidated.
    if (b > 0 && offsets[b + 1] == offsets[b] && session.quiet_stretches && !session.liquidated) {
      auto stretched = dense ? run_quiet_stretch<true>(session, tape, b, bars, paths, *reducer, metric, sums)
                             : run_quiet_stretch<false>(session, tape, b, bars, paths, *reducer, metric, sums);
      if (!stretched) {
        return std::unexpected(stretched.error());
      }
      b = *stretched;
      if (b == bars) {
        break;
      }
    }
    // The tape's bar-0 commands are never executed: a run starts from the account as it stands at bar 0.
    // The tape's offsets are checked when it is sealed, so the bar's commands are sliced in place.
    const std::uint32_t first = offsets[b];
    const std::span<const domain::TypedCommand> commands =
        b == 0 ? std::span<const domain::TypedCommand>{}
               : std::span<const domain::TypedCommand>{tape_commands + first, offsets[b + 1] - first};
    if (auto stepped = step_typed_into(session, b, commands, mask, sink, outcome); !stepped) {
      return std::unexpected(stepped.error());
    }

    if (dense) {
      append_dense_row(paths, outcome, session.positions);
    }
    if (detail) {
      append_audit_detail_rows(fills, events, retention, sink, b);
    }
    const double exposure = gross_exposure_ratio(session, b, outcome.equity);
    if (auto observed = observe_metric_through(metric, *reducer, timestamps[b], outcome.equity, exposure); !observed) {
      return std::unexpected(observed.error());
    }
    add_bar_sums(sums, outcome);
  }
  store_metric_locals(metric, *reducer);

  return package_run_output(requirements, run_totals_from_sums(sums, session.positions, session.metric_contract),
                            std::move(*reducer), std::move(paths), std::move(fills), std::move(events), retention);
}

std::expected<RunTotals, DomainError> run_tape_score_output(FullSession& session, const domain::CommandTapeV5& tape) {
  return run_profile<RunTotals>(session, tape, kScoreRequirements);
}

std::expected<CompactRunOutput, DomainError> run_tape_compact_output(FullSession& session,
                                                                     const domain::CommandTapeV5& tape) {
  return run_profile<CompactRunOutput>(session, tape, kCompactRequirements);
}

std::expected<AuditRunOutput, DomainError> run_tape_audit_output(FullSession& session,
                                                                 const domain::CommandTapeV5& tape) {
  return run_profile<AuditRunOutput>(session, tape, kAuditRequirements);
}

std::expected<FlatRunOutput, DomainError> run_tape_score_flat(FullSession& session, const domain::CommandTapeV5& tape) {
  return flatten_result(run_tape_score_output(session, tape));
}

std::expected<FlatRunOutput, DomainError> run_tape_compact_flat(FullSession& session,
                                                                const domain::CommandTapeV5& tape) {
  return flatten_result(run_tape_compact_output(session, tape));
}

std::expected<FlatRunOutput, DomainError> run_tape_audit_flat(FullSession& session, const domain::CommandTapeV5& tape) {
  return flatten_result(run_tape_audit_output(session, tape));
}

FlatRunOutput flatten_typed_output(TypedRunOutput output) {
  FlatRunOutput flat;
  flat.totals = std::move(run_totals_of(output));
  if (CompactRunOutput* compact = std::get_if<CompactRunOutput>(&output)) {
    move_paths(std::move(compact->paths), flat);
  } else if (AuditRunOutput* audit = std::get_if<AuditRunOutput>(&output)) {
    move_paths(std::move(audit->paths), flat);
    move_details(std::move(audit->fills), std::move(audit->events), flat);
  }
  return flat;
}

}  // namespace corvane::engine
