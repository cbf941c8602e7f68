/*
 * Runs a target-position backtest in which every symbol of a portfolio trades against one shared
 * margin account. run_shared_portfolio_target steps each window bar after the first through
 * step_shared_bar. That step opens the bar by marking and charging funding, which may liquidate.
 * It then builds one intent per symbol whose quantised target differs from the position, admits
 * the intents under the chosen AdmissionPolicy, records fills and decisions, and liquidates if
 * maintenance margin is breached after trading. Bars after a liquidation are only recorded as
 * dead. The remaining public functions build and fingerprint the shared request and name or parse
 * the policies.
 */
#include "execution/target/shared_run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "engine/account/arithmetic.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "execution/target/recording.hpp"

namespace corvane::execution {

namespace {

using domain::saturating_increment;

// Upper bound an order id must not exceed so that the cast to std::int64_t in shared_order_id
// keeps its value.
constexpr std::uint64_t kI64MaxAsU64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Position differences below this are no trade; one quantity step is tried only where it fits.
constexpr std::uint64_t kReductionPhase = 0;
// record_bar adds one to a fill's phase, so reduction-phase fills take order-id slot 1 and
// later-phase fills take slot 2.
constexpr std::uint64_t kLaterPhase = 1;

// Messages handed to finish_target_output when the run's output is assembled.
constexpr TargetOutputMessages kSharedOutputMessages{kCompactSharedPortfolioNeedsPaths, kAuditSharedPortfolioNeedsPaths,
                                                     kAuditSharedPortfolioNeedsFills, kAuditSharedPortfolioNeedsEvents,
                                                     kAuditSharedPortfolioNeedsRetention};

// 2 * (b * symbols + s) + slot: slots 1 and 2 are the two phases of a fill, slot 2 also a rejection.
std::expected<std::int64_t, domain::Error> shared_order_id(std::uint64_t b, std::uint64_t symbols, std::uint64_t s,
                                                           std::uint64_t slot) {
  // Each step is checked for overflow, so a wrapped id never reaches the recorder. Example: b=3,
  // symbols=4, s=1, slot=2 gives (3*4+1)*2+2 = 28.
  std::uint64_t id = 0;
  if (__builtin_mul_overflow(b, symbols, &id) || __builtin_add_overflow(id, s, &id) ||
      __builtin_mul_overflow(id, std::uint64_t{2}, &id) || __builtin_add_overflow(id, slot, &id)) {
    return std::unexpected(domain::value_error(kSharedPortfolioOrderIdOverflow));
  }
  // An id that fits in 64 unsigned bits can still be too large for the signed id type, so it is
  // refused here.
  if (id > kI64MaxAsU64) return std::unexpected(domain::value_error(kSharedPortfolioOrderIdExceedsI64));
  return static_cast<std::int64_t>(id);
}

// The market, settings and request of one run, read-only.
struct SharedRunContext {
  // Only references are held, so the context must not outlive the request, tape, instruments and
  // model it points to.
  const TargetRequest& request;
  const engine::FullMarketTape& market;
  const InstrumentTable& instruments;
  const AccountModel& model;
  // Window start on the tape; window bar b is tape bar start + b.
  std::uint64_t start;
  std::uint64_t symbols;
  AdmissionPolicy admission_policy;
};

// Per-bar scratch, sized by the symbol count once and reused.
struct SharedBarScratch {
  // Rebuilt by build_intents on each bar, at most one per symbol and in symbol order.
  std::vector<SharedTargetIntent> intents;
  // Cleared at the start of each admission and in the order bookings happen, which is the order
  // record_bar reports them.
  std::vector<SharedTargetFill> fills;
  std::vector<TargetDecisionCode> decisions;  // by symbol
  // Parallel to intents; used only by admit_pro_rata to flag intents left short of their target.
  std::vector<std::uint8_t> cut;              // by intent
  // Used only by admit_all_or_none, and swapped with the live account when a bar is accepted.
  SharedPortfolioAccount trial;
};

// Where the reduction pass takes a position: the target when it keeps the position's side, 0 for
// a flip; empty when the intent does not reduce.
std::optional<double> reduction_target(double position, double target) {
  // A flat position has nothing to reduce; a NaN position also fails this negated test and gives
  // no reduction.
  if (!(std::fabs(position) >= domain::kTolerance)) return std::nullopt;
  // A zero target is not a flip even though target_sign(-0.0) is -1; the target == 0.0 test
  // catches both zeros first.
  const bool flip = target != 0.0 && target_sign(position) != target_sign(target);
  // Growing the position on its own side gives no reduction. Example: position 5 with target 8
  // returns empty.
  if (!(std::fabs(position) > std::fabs(target) + domain::kTolerance || flip)) return std::nullopt;
  // Position 5 with target 2 returns 2. Position 5 with target -3 returns 0, so the flip first
  // closes the position and the opening side is left to the later phase.
  return target == 0.0 || target_sign(target) == target_sign(position) ? target : 0.0;
}

// Books one trade and appends its fill; true when the margin check refused it.
bool book(const SharedRunContext& context, SharedPortfolioAccount& account, std::vector<SharedTargetFill>& fills,
          std::uint64_t symbol, std::uint64_t t, double target, bool skip_margin_check, std::uint64_t phase) {
  // The outcome decides what happens next: a fill is appended with its phase, a refusal is
  // reported to the caller, and a no-trade is dropped.
  const SharedTradeOutcome outcome =
      book_shared_target_trade(account, symbol, context.market.closes, t, target, context.model.slippage_rate,
                               context.instruments, skip_margin_check);
  if (const auto* filled = std::get_if<FilledSharedTrade>(&outcome)) {
    fills.push_back(
        SharedTargetFill{filled->symbol, filled->delta, filled->price, filled->fee, filled->notional, phase});
    return false;
  }
  // A NoSharedTrade outcome lands here and returns false, so it is never taken for a refusal.
  return std::holds_alternative<RefusedSharedTrade>(outcome);
}

// Both codes must still be accepted: the intent's own code from build_intents, and the symbol's
// decision, which an earlier margin refusal in this bar may have changed.
bool eligible(const SharedTargetIntent& intent, const SharedBarScratch& scratch) {
  return intent.code == TargetDecisionCode::accepted &&
         scratch.decisions[static_cast<std::size_t>(intent.symbol)] == TargetDecisionCode::accepted;
}

// Ineligible intents take their code; eligible reductions are booked without the margin check.
void reduction_pass(const SharedRunContext& context, SharedPortfolioAccount& account, SharedBarScratch& scratch,
                    std::uint64_t t) {
  for (const SharedTargetIntent& intent : scratch.intents) {
    // Rejected intents only copy their code into the symbol's decision; they never trade in any
    // phase.
    if (intent.code != TargetDecisionCode::accepted) {
      scratch.decisions[static_cast<std::size_t>(intent.symbol)] = intent.code;
      continue;
    }
    const auto reduced = reduction_target(account.positions[static_cast<std::size_t>(intent.symbol)], intent.target);
    // The margin check is skipped for reductions, so the refusal flag that book returns is
    // ignored.
    if (reduced) book(context, account, scratch.fills, intent.symbol, t, *reduced, true, kReductionPhase);
  }
}

// Books every eligible intent's target with the margin check; a refusal marks the symbol.
void increase_pass(const SharedRunContext& context, SharedPortfolioAccount& account, SharedBarScratch& scratch,
                   std::uint64_t t, std::uint64_t phase) {
  // After reduction_pass, intents already at their target give NoSharedTrade. Flips now open the
  // new side from zero, and this opening is what the margin check can refuse.
  for (const SharedTargetIntent& intent : scratch.intents) {
    if (!eligible(intent, scratch)) continue;
    if (book(context, account, scratch.fills, intent.symbol, t, intent.target, false, phase)) {
      // A refusal leaves any reduction booked earlier in the bar in place; only the symbol's
      // decision changes.
      scratch.decisions[static_cast<std::size_t>(intent.symbol)] = TargetDecisionCode::margin;
    }
  }
}

// Books each intent straight to its target in symbol order, with the margin check on reductions
// too. Earlier symbols therefore use up free margin before later ones are tried. Fills carry
// kReductionPhase and so take order-id slot 1.
void admit_sequential(const SharedRunContext& context, SharedPortfolioAccount& account, SharedBarScratch& scratch,
                      std::uint64_t t) {
  for (const SharedTargetIntent& intent : scratch.intents) {
    if (intent.code != TargetDecisionCode::accepted) {
      scratch.decisions[static_cast<std::size_t>(intent.symbol)] = intent.code;
    } else if (book(context, account, scratch.fills, intent.symbol, t, intent.target, false, kReductionPhase)) {
      scratch.decisions[static_cast<std::size_t>(intent.symbol)] = TargetDecisionCode::margin;
    }
  }
}

// After the reductions, every increase moves by one common fraction of its distance, sized so that
// the costs and added margin of all of them fit the free margin; each is then topped up by one
// quantity step where that still fits.
void admit_pro_rata(const SharedRunContext& context, SharedPortfolioAccount& account, SharedBarScratch& scratch,
                    std::uint64_t t) {
  // Reductions run first, so the margin they release counts toward the free margin computed below.
  reduction_pass(context, account, scratch, t);
  if (scratch.intents.empty()) return;
  const std::span<const double> closes = context.market.closes;
  const InstrumentTable& instruments = context.instruments;
  const TargetRequest& request = context.request;
  // Offset of tape bar t in the bar-major closes, so symbol s's close is closes[row + s].
  const std::size_t row = static_cast<std::size_t>(t * context.symbols);

  const double used =
      target_initial_margin(account.positions, closes, t, instruments.contract_sizes, instruments.leverages);
  const double unused = account.equity - used;
  // Free margin is clamped at zero, so an account already under its margin gives scale 0 instead
  // of a negative fraction.
  const double free = unused > 0.0 ? unused : 0.0;
  double needed = 0.0;
  for (const SharedTargetIntent& intent : scratch.intents) {
    const std::size_t s = static_cast<std::size_t>(intent.symbol);
    const double position = account.positions[s];
    // Intents already sitting at their target, such as reductions that reached it, add nothing to
    // the total needed.
    if (!eligible(intent, scratch) || !(std::fabs(intent.target - position) >= domain::kTolerance)) continue;
    const TargetTradeCost trade =
        target_trade_cost(position, intent.target, closes[row + s], context.model.slippage_rate,
                          instruments.contract_sizes[s], instruments.leverages[s], instruments.fee_rates[s]);
    // Only added margin counts; margin released by a trade does not offset the costs of the
    // others.
    needed += trade.fee + trade.slippage_cost + std::max(trade.margin_change, 0.0);
  }
  double scale = 1.0;
  // Example: free 50 and needed 200 give scale 0.25, so a move from 0 toward target 8 is scaled to
  // 2 before quantising. A NaN total fails needed > 0.0 and leaves scale at 1.
  if (!(needed <= free) && needed > 0.0) scale = std::min(1.0, free / needed);

  scratch.cut.assign(scratch.intents.size(), 0);
  for (std::size_t i = 0; i < scratch.intents.size(); ++i) {
    const SharedTargetIntent& intent = scratch.intents[i];
    if (!eligible(intent, scratch)) continue;
    const std::size_t s = static_cast<std::size_t>(intent.symbol);
    const double position = account.positions[s];
    // Quantising to the quantity step, minimum quantity and minimum notional can move the scaled
    // target away from the exact fraction. The booking is therefore still margin-checked below.
    const double scaled = quantize_target_delta(position + (intent.target - position) * scale, closes[row + s],
                                                instruments.contract_sizes[s], request.qty_step[s], request.min_qty[s],
                                                request.min_notional[s]);
    // A cut is marked here whenever quantising or scaling leaves the intent short of its target,
    // whether or not the booking below fills.
    scratch.cut[i] = std::fabs(scaled - intent.target) >= domain::kTolerance ? 1 : 0;
    if (book(context, account, scratch.fills, intent.symbol, t, scaled, false, kLaterPhase)) {
      scratch.decisions[s] = TargetDecisionCode::margin;
    }
  }
  for (std::size_t i = 0; i < scratch.intents.size(); ++i) {
    const SharedTargetIntent& intent = scratch.intents[i];
    const std::size_t s = static_cast<std::size_t>(intent.symbol);
    const double step = request.qty_step[s];
    // Only intents that were cut and are still accepted get a top-up, and only with a positive
    // step; a NaN step fails the test.
    if (scratch.cut[i] == 0 || scratch.decisions[s] != TargetDecisionCode::accepted || !(step > 0.0)) continue;
    const double position = account.positions[s];
    const double distance = intent.target - position;
    // A step is tried only when it is no larger than the remaining distance plus tolerance.
    // Example: position 2, target 8, step 1 gives next = 3, while a remaining distance of 0.5 with
    // step 1 takes no step.
    if (!(step > std::fabs(distance) + domain::kTolerance)) {
      const double next =
          distance > 0.0 ? std::min(position + step, intent.target) : std::max(position - step, intent.target);
      // A refused top-up leaves the cut booking as it stands.
      book(context, account, scratch.fills, intent.symbol, t, next, false, kLaterPhase);
    }
    // The cut flag is recomputed from the position actually held, so a top-up that reached the
    // target clears it.
    scratch.cut[i] = std::fabs(account.positions[s] - intent.target) >= domain::kTolerance ? 1 : 0;
  }
  for (std::size_t i = 0; i < scratch.intents.size(); ++i) {
    const std::size_t s = static_cast<std::size_t>(scratch.intents[i].symbol);
    // Only intents still accepted become pro_rata_cut; a margin refusal keeps its margin code.
    if (scratch.cut[i] != 0 && scratch.decisions[s] == TargetDecisionCode::accepted) {
      scratch.decisions[s] = TargetDecisionCode::pro_rata_cut;
    }
  }
}

// The whole bar on a trial copy: it replaces the account only when every intent is eligible and
// every booking passes.
void admit_all_or_none(const SharedRunContext& context, SharedPortfolioAccount& account, SharedBarScratch& scratch,
                       std::uint64_t t) {
  // With no intents the account is left untouched and every decision stays accepted.
  if (scratch.intents.empty()) return;
  // Rolling back discards the bar's fills and marks every intent, including any that were already
  // rejected, as all_or_none_rollback. The live account is never touched before the final swap.
  const auto roll_back = [&scratch] {
    scratch.fills.clear();
    for (const SharedTargetIntent& intent : scratch.intents) {
      scratch.decisions[static_cast<std::size_t>(intent.symbol)] = TargetDecisionCode::all_or_none_rollback;
    }
  };
  // A single invalid, non-tradable or stale intent cancels the whole bar before any booking is
  // tried.
  for (const SharedTargetIntent& intent : scratch.intents) {
    if (intent.code != TargetDecisionCode::accepted) {
      roll_back();
      return;
    }
  }
  SharedPortfolioAccount& trial = scratch.trial;
  // Copy assignment into the trial kept from earlier bars can reuse its vectors' storage.
  trial = account;
  for (const SharedTargetIntent& intent : scratch.intents) {
    const auto reduced = reduction_target(trial.positions[static_cast<std::size_t>(intent.symbol)], intent.target);
    // Reductions run first on the trial, without the margin check, so the margin they free is
    // available to the increases that follow.
    if (reduced) book(context, trial, scratch.fills, intent.symbol, t, *reduced, true, kReductionPhase);
  }
  for (const SharedTargetIntent& intent : scratch.intents) {
    // The first refusal cancels the bar, including the reductions already booked on the trial.
    if (book(context, trial, scratch.fills, intent.symbol, t, intent.target, false, kLaterPhase)) {
      roll_back();
      return;
    }
  }
  // The replaced account's storage stays behind as the next bar's trial.
  std::swap(account, trial);
}

// One intent per symbol whose target needs a decision, in symbol order.
std::expected<void, domain::Error> build_intents(const SharedRunContext& context, const SharedPortfolioAccount& account,
                                                 SharedBarScratch& scratch, std::uint64_t b, std::uint64_t t) {
  const TargetRequest& request = context.request;
  // Offset of window bar b in the request's bar-major targets, tradable and stale flags.
  const std::size_t cells = static_cast<std::size_t>(b * context.symbols);
  // Offset of tape bar t in the market's closes.
  const std::size_t row = static_cast<std::size_t>(t * context.symbols);
  scratch.intents.clear();
  for (std::size_t s = 0; s < account.positions.size(); ++s) {
    const double target = request.targets[cells + s];
    const double position = account.positions[s];
    // Resolution uses the account's equity as it stands after this bar's marking and funding, so
    // equity-fraction targets follow those changes.
    auto resolution = resolve_direct_target(request.target_kind, request.invalid_target_policy, target,
                                            context.market.closes[row + s], context.instruments.contract_sizes[s],
                                            account.equity, request.equity_fraction[s], request.qty_step[s],
                                            request.min_qty[s], request.min_notional[s]);
    // A resolution error aborts the whole run, not just this symbol.
    if (!resolution) return std::unexpected(std::move(resolution.error()));
    if (const auto* invalid = std::get_if<InvalidTarget>(&*resolution)) {
      // An invalid target keeps the current position as its target, so no later pass moves it.
      scratch.intents.push_back(SharedTargetIntent{s, target, position, invalid->code});
      continue;
    }
    const ResolvedTarget resolved = std::get<ResolvedTarget>(*resolution);
    // A symbol whose quantised target already matches the position makes no intent, so it gets
    // neither a decision log entry nor a command count.
    if (std::fabs(resolved.quantised_units - position) < domain::kTolerance) continue;
    TargetDecisionCode code = TargetDecisionCode::accepted;
    // A symbol that is both untradable and stale is reported as not_tradable, since that flag is
    // checked first.
    if (request.tradable[cells + s] == 0) {
      code = TargetDecisionCode::not_tradable;
    } else if (request.stale[cells + s] != 0) {
      code = TargetDecisionCode::stale;
    }
    // The requested field keeps the unquantised units for the decision log, while the target field
    // holds the quantised units that admission books.
    scratch.intents.push_back(SharedTargetIntent{s, resolved.units, resolved.quantised_units, code});
  }
  return {};
}

void admit(const SharedRunContext& context, SharedPortfolioAccount& account, SharedBarScratch& scratch,
           std::uint64_t t) {
  // Decisions are indexed by symbol and reset on each bar. Symbols with no intent therefore stay
  // accepted and are never read by record_bar.
  std::fill(scratch.decisions.begin(), scratch.decisions.end(), TargetDecisionCode::accepted);
  scratch.fills.clear();
  switch (context.admission_policy) {
    case AdmissionPolicy::sequential_legacy:
      admit_sequential(context, account, scratch, t);
      return;
    case AdmissionPolicy::reduce_first_then_increase:
      // Reductions take the refusal-free pass first, and increase_pass then books full targets in
      // symbol order.
      reduction_pass(context, account, scratch, t);
      increase_pass(context, account, scratch, t, kLaterPhase);
      return;
    case AdmissionPolicy::pro_rata_to_available_margin:
      admit_pro_rata(context, account, scratch, t);
      return;
    case AdmissionPolicy::all_or_none_rebalance:
      admit_all_or_none(context, account, scratch, t);
      return;
  }
}

// Mutable state carried across bars. The bar_ sums are reset at the start of each step_shared_bar.
struct SharedRunState {
  SharedPortfolioAccount account;
  SharedBarScratch scratch;
  double bar_fee = 0.0;
  double bar_turnover = 0.0;
  double bar_funding = 0.0;
  // Counts every intent over the run, saturating instead of wrapping.
  std::uint64_t command_count = 0;
};

std::expected<void, domain::Error> liquidate(const SharedRunContext& context, SharedRunState& state,
                                             TargetRunRecorder& recorder, std::uint64_t b, std::uint64_t t,
                                             TargetLiquidationReason reason) {
  // Loss attribution reads the open positions' notionals, so it must run before
  // realize_all_positions leaves the account flat.
  attribute_liquidation_loss(state.account, context.market.closes, t, context.instruments);
  realize_all_positions(state.account, context.market.closes, t, context.instruments);
  // Equity is set to zero after realisation, so the recorded liquidation and later dead bars carry
  // no equity.
  state.account.equity = 0.0;
  return record_target_liquidation(recorder, state.account.positions,
                                   context.market.timestamps_ns[static_cast<std::size_t>(t)], b, reason, state.bar_fee,
                                   state.bar_turnover, state.bar_funding);
}

// Records the bar's fills in booking order, then one decision per intent.
std::expected<void, domain::Error> record_bar(const SharedRunContext& context, SharedRunState& state,
                                              TargetRunRecorder& recorder, std::uint64_t b) {
  for (const SharedTargetFill& fill : state.scratch.fills) {
    // A fill's phase plus one gives its slot, so the two phases of one symbol on one bar get
    // distinct ids.
    auto id = shared_order_id(b, context.symbols, fill.symbol, fill.phase + 1);
    if (!id) return std::unexpected(std::move(id.error()));
    // Bar fee and turnover are summed from the recorded fills, so a rolled-back all-or-none bar
    // contributes none.
    state.bar_fee += fill.fee;
    state.bar_turnover += fill.notional;
    record_target_trade(recorder, b, *id, fill.symbol, fill.delta, fill.price, fill.fee);
  }
  for (const SharedTargetIntent& intent : state.scratch.intents) {
    saturating_increment(state.command_count);
    const TargetDecisionCode code = state.scratch.decisions[static_cast<std::size_t>(intent.symbol)];
    // Codes other than accepted and pro_rata_cut are recorded as refusals in slot 2; a cut intent
    // still traded, so it is not one.
    if (code != TargetDecisionCode::accepted && code != TargetDecisionCode::pro_rata_cut) {
      auto id = shared_order_id(b, context.symbols, intent.symbol, 2);
      if (!id) return std::unexpected(std::move(id.error()));
      record_target_refusal(recorder, b, *id, intent.symbol, code);
    }
    // The logged position is the one after admission, so it shows how far the symbol actually
    // moved.
    log_target_decision(recorder, b, intent.symbol, code, intent.requested,
                        state.account.positions[static_cast<std::size_t>(intent.symbol)]);
  }
  return {};
}

std::expected<void, domain::Error> step_shared_bar(const SharedRunContext& context, SharedRunState& state,
                                                   TargetRunRecorder& recorder, std::uint64_t b) {
  const engine::FullMarketTape& market = context.market;
  const std::span<const double> closes = market.closes;
  const std::span<const double> contract_sizes = context.instruments.contract_sizes;
  // b counts window bars and t counts tape bars; every tape lookup in this step uses t.
  const std::uint64_t t = context.start + b;
  SharedPortfolioAccount& account = state.account;
  state.bar_fee = 0.0;
  state.bar_turnover = 0.0;
  state.bar_funding = 0.0;

  // open_target_bar is given the marking and funding steps as callbacks. It returns a reason when
  // the bar must open with a liquidation.
  const std::optional<TargetLiquidationReason> opening = open_target_bar(
      market, t, context.model, account.positions, contract_sizes, account.equity,
      [&] { mark_shared_account(account, closes, t, context.instruments); },
      [&] { state.bar_funding = charge_shared_funding(account, closes, market.funding, t, context.instruments); });
  if (opening) return liquidate(context, state, recorder, b, t, *opening);

  // Intents are built only after opening, so they see the marked and funded equity.
  if (auto built = build_intents(context, account, state.scratch, b, t); !built) return built;
  admit(context, account, state.scratch, t);
  if (auto recorded = record_bar(context, state, recorder, b); !recorded) return recorded;

  // Both margins are measured on the post-trade positions; the initial margin is only reported at
  // bar end.
  const double initial_margin =
      target_initial_margin(account.positions, closes, t, contract_sizes, context.instruments.leverages);
  const double maintenance_margin =
      target_maintenance_margin(account.positions, closes, t, context.model.maintenance_ratio, contract_sizes);
  // Breaching maintenance after trading liquidates at the same close, and the bar-end record is
  // skipped.
  if (engine::account::breaches_maintenance(maintenance_margin, account.equity)) {
    return liquidate(context, state, recorder, b, t, TargetLiquidationReason::post_trade_maintenance);
  }
  return record_target_bar_end(recorder, account.positions, closes, t, contract_sizes,
                               market.timestamps_ns[static_cast<std::size_t>(t)], account.equity, state.bar_fee,
                               state.bar_turnover, state.bar_funding, initial_margin, maintenance_margin);
}

}  // namespace

const char* admission_policy_name(AdmissionPolicy policy) {
  switch (policy) {
    case AdmissionPolicy::sequential_legacy:
      return "sequential_legacy";
    case AdmissionPolicy::reduce_first_then_increase:
      return "reduce_first_then_increase";
    case AdmissionPolicy::pro_rata_to_available_margin:
      return "pro_rata_to_available_margin";
    case AdmissionPolicy::all_or_none_rebalance:
      return "all_or_none_rebalance";
  }
  // Reached only for a value outside the four enumerators, such as an unchecked cast.
  throw domain::InternalFailure("admission policy outside its table");
}

std::expected<AdmissionPolicy, domain::Error> parse_admission_policy(std::uint8_t code) {
  // Any code no greater than all_or_none_rebalance's value is cast directly to the enum.
  if (code > static_cast<std::uint8_t>(AdmissionPolicy::all_or_none_rebalance)) {
    return std::unexpected(domain::value_error(kUnsupportedAdmissionPolicy));
  }
  return static_cast<AdmissionPolicy>(code);
}

domain::Fingerprint256 compute_shared_portfolio_fingerprint(const domain::Fingerprint256& inner_fingerprint,
                                                            AdmissionPolicy admission_policy) {
  // Hashes a fixed tag, the inner request's fingerprint and the policy byte. The same direct
  // request run under two policies therefore gets two fingerprints.
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  domain::fingerprint_update_bytes(hasher, domain::kSharedPortfolioRequestTag);
  domain::fingerprint_update_bytes(hasher, inner_fingerprint);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(admission_policy));
  return domain::fingerprint_finish(hasher);
}

std::expected<SharedPortfolioTargetRequest, domain::Error> new_shared_portfolio_request(
    std::shared_ptr<const ExecutionTemplate> execution_template, std::vector<double> targets,
    DirectTargetKind target_kind, std::uint8_t timing, InvalidTargetPolicy invalid_target_policy,
    std::vector<std::uint8_t> tradable, std::vector<std::uint8_t> stale, std::vector<double> qty_step,
    std::vector<double> min_qty, std::vector<double> min_notional, std::vector<double> equity_fraction,
    AdmissionPolicy admission_policy, OutputProfile output_profile) {
  // All validation of targets, flags and quantity settings happens in the direct-target request;
  // this function only wraps the result with the policy.
  auto inner = new_direct_target_request(std::move(execution_template), std::move(targets), target_kind, timing,
                                         invalid_target_policy, std::move(tradable), std::move(stale),
                                         std::move(qty_step), std::move(min_qty), std::move(min_notional),
                                         std::move(equity_fraction), output_profile);
  if (!inner) return std::unexpected(std::move(inner.error()));
  const domain::Fingerprint256 fingerprint = compute_shared_portfolio_fingerprint(inner->fingerprint, admission_policy);
  return SharedPortfolioTargetRequest{std::make_shared<const TargetRequest>(std::move(*inner)), fingerprint,
                                      admission_policy};
}

std::expected<SharedPortfolioTargetRequest, domain::Error> shared_portfolio_with_audit_detail_limit(
    const SharedPortfolioTargetRequest& request, std::uint64_t limit) {
  // A detail limit is only meaningful for the audit profile, so any other profile is refused
  // before the inner request is copied.
  if (request.target->output_profile != OutputProfile::audit) {
    return std::unexpected(domain::value_error(kTargetAuditLimitNeedsAudit));
  }
  auto inner = with_audit_detail_limit(*request.target, limit);
  if (!inner) return std::unexpected(std::move(inner.error()));
  // The inner fingerprint changes with the limit, so the outer fingerprint is recomputed from it.
  const domain::Fingerprint256 fingerprint =
      compute_shared_portfolio_fingerprint(inner->fingerprint, request.admission_policy);
  return SharedPortfolioTargetRequest{std::make_shared<const TargetRequest>(std::move(*inner)), fingerprint,
                                      request.admission_policy};
}

domain::Hash128 shared_portfolio_contract_bundle_hash(const SharedPortfolioTargetRequest& request) {
  // The 128-bit bundle hash covers the shared fingerprint, the execution template's fingerprint
  // and the policy.
  domain::FingerprintHasher hasher = domain::new_fingerprint_hasher();
  domain::fingerprint_update_bytes(hasher, domain::kSharedPortfolioContractBundleTag);
  domain::fingerprint_update_bytes(hasher, request.fingerprint);
  domain::fingerprint_update_bytes(hasher, request.target->execution_template->fingerprint);
  domain::fingerprint_update_u8(hasher, static_cast<std::uint8_t>(request.admission_policy));
  return domain::fingerprint_finish_128(hasher);
}

std::expected<SharedPortfolioTargetRunResult, domain::Error> run_shared_portfolio_target(
    const SharedPortfolioTargetRequest& shared_request) {
  const TargetRequest& request = *shared_request.target;
  // start_target_run supplies the recorder that collects trades, decisions and bar sums for the
  // whole run.
  auto started = start_target_run(request);
  if (!started) return std::unexpected(std::move(started.error()));
  TargetRunRecorder& recorder = *started;

  const ExecutionTemplate& execution_template = *request.execution_template;
  const engine::FullMarketTape& market = *execution_template.window.market;
  const std::uint64_t bars = window_bar_count(execution_template.window);
  const std::uint64_t symbols = market.n_symbols;
  const SharedRunContext context{request,
                                 market,
                                 execution_template.instruments,
                                 execution_template.account,
                                 execution_template.window.start_bar,
                                 symbols,
                                 shared_request.admission_policy};
  const std::size_t width = static_cast<std::size_t>(symbols);
  SharedRunState state{new_shared_portfolio_account(symbols, execution_template.account.initial_capital),
                       SharedBarScratch{}};
  // Reserving by symbol count up front means later bars do not grow the scratch buffers.
  state.scratch.intents.reserve(width);
  // At most three bookings per symbol: a reduction, a scaled booking and a top-up step.
  state.scratch.fills.reserve(3 * width);
  // Decisions are sized once here; admit only refills them each bar and never resizes them.
  state.scratch.decisions.assign(width, TargetDecisionCode::accepted);
  state.scratch.cut.reserve(width);
  // Pre-filling the trial gives all-or-none bars storage of the right size to copy into.
  if (shared_request.admission_policy == AdmissionPolicy::all_or_none_rebalance) state.scratch.trial = state.account;

  // The loop starts at b = 1 so that each stepped bar has an earlier tape bar t - 1 to mark from.
  for (std::uint64_t b = 1; b < bars; ++b) {
    std::expected<void, domain::Error> stepped;
    // Once the recorder reports a liquidation, each remaining bar is recorded as dead with no
    // marking, funding or trading.
    if (recorder.sums.liquidated) {
      const std::uint64_t t = context.start + b;
      stepped =
          record_target_dead_bar(recorder, state.account.positions, market.timestamps_ns[static_cast<std::size_t>(t)]);
    } else {
      stepped = step_shared_bar(context, state, recorder, b);
    }
    if (!stepped) return std::unexpected(std::move(stepped.error()));
  }

  engine::TypedRunOutput output =
      finish_target_output(recorder, state.account.positions, state.account.equity, kSharedOutputMessages);
  const domain::Fingerprint256 terminal = compute_terminal_fingerprint(output);
  // The per-symbol report always uses the window's last bar, even after a liquidation.
  const std::uint64_t last_bar = execution_template.window.end_bar - 1;
  return SharedPortfolioTargetRunResult{
      std::move(recorder.decision_log),
      shared_portfolio_symbol_report(state.account, market.closes, last_bar, execution_template.instruments),
      std::move(output),
      shared_request.fingerprint,
      execution_template.fingerprint,
      shared_portfolio_contract_bundle_hash(shared_request),
      terminal,
      std::move(recorder.rejected_by_bar),
      std::move(recorder.reject_code_by_bar),
      state.command_count,
      bars,
      symbols,
      request.invalid_target_policy,
      shared_request.admission_policy,
      request.target_kind,
      request.timing};
}

}  // namespace corvane::execution
