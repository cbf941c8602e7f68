/*
 * Validates the inputs of an intrabar run and assembles them into a request that carries a digest
 * of everything defining it. Each constructor checks its own part alone: column lengths,
 * finiteness and code ranges. On failure it returns a value error with a fixed message.
 * new_intrabar_request then checks the parts against the market and builds the cost model from the
 * slippage rate. It computes the digest before moving the parts into the request. The digest
 * writes fields in a fixed order, each as its own write, so reordering or adding a field changes
 * every fingerprint.
 */
#include "execution/intrabar/request.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "execution/intrabar/digest.hpp"

namespace corvane::execution::intrabar {

namespace {

using domain::finite_non_negative;
using domain::finite_positive;

// Every refusal in this file is a value error carrying one of the fixed message constants.
std::unexpected<domain::Error> refuse(const char* message) { return std::unexpected(domain::value_error(message)); }

// -0.0 passes: it compares equal to 0.

bool in_range(std::uint8_t code, std::uint8_t low, std::uint8_t high) { return code >= low && code <= high; }

// Views the signed sides as raw bytes for hashing, so a side of -1 is written as 0xff; the lengths
// match because both types are one byte wide.
std::span<const std::uint8_t> bytes_of(std::span<const std::int8_t> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size()};
}

}  // namespace

std::expected<IntrabarIntent, domain::Error> new_intrabar_intent(
    std::vector<std::int8_t> entry_side, std::vector<double> entry_size, std::vector<double> stop_value,
    std::vector<double> take_profit_value, std::vector<double> trailing_value, std::vector<std::uint8_t> exit_long,
    std::vector<std::uint8_t> exit_short, std::uint8_t level_mode) {
  // The side column sets the bar count every other column must match; an empty intent is refused.
  const std::size_t bars = entry_side.size();
  const bool shape_ok = bars != 0 && entry_size.size() == bars && stop_value.size() == bars &&
                        take_profit_value.size() == bars && trailing_value.size() == bars && exit_long.size() == bars &&
                        exit_short.size() == bars;
  // level_mode must lie in kLevelAbsolutePrice through kLevelReferenceFraction inclusive.
  if (!shape_ok || !in_range(level_mode, kLevelAbsolutePrice, kLevelReferenceFraction)) {
    return refuse(kIntrabarIntentInvalid);
  }
  // Sides are limited to -1, 0 and 1.
  const bool sides_ok =
      std::all_of(entry_side.begin(), entry_side.end(), [](std::int8_t side) { return side >= -1 && side <= 1; });
  // Unlike the level columns, sizes must be finite, so a NaN size is refused.
  const bool sizes_ok = std::all_of(entry_size.begin(), entry_size.end(), [](double v) { return std::isfinite(v); });
  // NaN means "no level"; only the infinities are refused.
  const auto no_infinity = [](const std::vector<double>& values) {
    // isinf is true for both infinities and false for NaN.
    return std::none_of(values.begin(), values.end(), [](double v) { return std::isinf(v); });
  };
  if (!sides_ok || !sizes_ok || !no_infinity(stop_value) || !no_infinity(take_profit_value) ||
      !no_infinity(trailing_value)) {
    return refuse(kIntrabarIntentInvalid);
  }
  return IntrabarIntent{
      std::move(entry_side),     std::move(entry_size), std::move(stop_value), std::move(take_profit_value),
      std::move(trailing_value), std::move(exit_long),  std::move(exit_short), level_mode};
}

std::expected<IntrabarAccountConfig, domain::Error> new_intrabar_account_config(const IntrabarAccountConfig& account) {
  const IntrabarAccountConfig& a = account;
  // Capital, leverage and contract size must be strictly positive. Ratios, rates, quantity step,
  // minimums and tick size may be zero. Fixed notional, equity fraction and risk fraction need
  // only be finite, so they may be negative or zero. sizing_mode must lie in kSizingUnits through
  // kSizingRiskFraction.
  const bool valid =
      finite_positive(a.initial_capital) && finite_positive(a.leverage) && finite_non_negative(a.maintenance_ratio) &&
      finite_non_negative(a.margin_buffer) && finite_positive(a.contract_size) && finite_non_negative(a.fee_rate) &&
      finite_non_negative(a.slippage_rate) && std::isfinite(a.fixed_notional) && std::isfinite(a.equity_fraction) &&
      std::isfinite(a.risk_fraction) && finite_non_negative(a.qty_step) && finite_non_negative(a.min_qty) &&
      finite_non_negative(a.min_notional) && finite_non_negative(a.tick_size) &&
      in_range(a.sizing_mode, kSizingUnits, kSizingRiskFraction);
  if (!valid) return refuse(kIntrabarAccountInvalid);
  // An accepted config is returned unchanged.
  return account;
}

std::expected<IntrabarFillPolicy, domain::Error> new_intrabar_fill_policy(std::uint8_t bar_timestamp_semantics,
                                                                          std::uint8_t same_bar_policy,
                                                                          std::uint8_t take_profit_gap_policy,
                                                                          bool close_on_last_bar) {
  // The timestamp code must lie in kFundingAtClose through kFundingAtOpen.
  if (!in_range(bar_timestamp_semantics, kFundingAtClose, kFundingAtOpen)) {
    return refuse(kIntrabarTimestampSemanticsInvalid);
  }
  // This policy gets its own message and is checked before the generic range, so it never reports
  // as merely unsupported.
  if (same_bar_policy == kSameBarRejectAmbiguous) return refuse(kIntrabarRejectAmbiguousUnsupported);
  // Same-bar codes 1 through 5 are accepted, minus the one refused above.
  if (!in_range(same_bar_policy, 1, 5) || !in_range(take_profit_gap_policy, kTakeProfitAtLevel, kTakeProfitAtGapOpen)) {
    return refuse(kIntrabarPolicyUnsupported);
  }
  return IntrabarFillPolicy{close_on_last_bar, bar_timestamp_semantics, same_bar_policy, take_profit_gap_policy};
}

std::expected<IntrabarSessionConfig, domain::Error> new_intrabar_session_config(
    std::vector<std::int64_t> session_id, std::vector<std::uint8_t> entry_allowed_at_open,
    std::vector<std::uint8_t> force_flat_at_open, std::uint8_t entry_position_policy, std::uint8_t counter_basis,
    std::uint8_t protective_reentry_policy, std::int64_t max_long_entries_per_session,
    std::int64_t max_short_entries_per_session, bool cancel_pending_on_session_change,
    bool suppress_entry_on_force_flat_bar) {
  const std::size_t bars = session_id.size();
  // Policy codes are checked against literal ranges: entry position 1 to 3, counter basis 1 to 2,
  // protective reentry 1 to 2. Both entry quotas may go no lower than kNoEntryQuota.
  const bool valid = bars != 0 && entry_allowed_at_open.size() == bars && force_flat_at_open.size() == bars &&
                     in_range(entry_position_policy, 1, 3) && in_range(counter_basis, 1, 2) &&
                     in_range(protective_reentry_policy, 1, 2) && max_long_entries_per_session >= kNoEntryQuota &&
                     max_short_entries_per_session >= kNoEntryQuota;
  if (!valid) return refuse(kIntrabarSessionInvalid);
  // Asks to drop spare capacity, since these columns are held for the request's lifetime.
  session_id.shrink_to_fit();
  entry_allowed_at_open.shrink_to_fit();
  force_flat_at_open.shrink_to_fit();
  return IntrabarSessionConfig{std::move(session_id),
                               std::move(entry_allowed_at_open),
                               std::move(force_flat_at_open),
                               max_long_entries_per_session,
                               max_short_entries_per_session,
                               entry_position_policy,
                               counter_basis,
                               protective_reentry_policy,
                               cancel_pending_on_session_change,
                               suppress_entry_on_force_flat_bar};
}

std::expected<OutputProfile, domain::Error> parse_intrabar_output_profile(std::uint8_t code) {
  // Any code above the audit value is refused; the rest are cast directly to the profile.
  if (code > static_cast<std::uint8_t>(OutputProfile::audit)) return refuse(kIntrabarOutputProfileUnsupported);
  return static_cast<OutputProfile>(code);
}

std::expected<IntrabarRequest, domain::Error> new_intrabar_request(std::shared_ptr<const engine::FullMarketTape> market,
                                                                   IntrabarIntent intent, IntrabarAccountConfig account,
                                                                   IntrabarFillPolicy fill_policy,
                                                                   std::optional<IntrabarSessionConfig> session,
                                                                   OutputProfile output_profile,
                                                                   std::uint64_t audit_detail_limit) {
  // A null market is refused before it is dereferenced. Only single-symbol, non-empty markets
  // pass, and the intent must have exactly one row per market bar.
  if (market == nullptr || market->n_symbols != 1 || market->n_bars == 0 ||
      intent.entry_side.size() != market->n_bars) {
    return refuse(kIntrabarMarketMismatch);
  }
  // A session, when given, must also cover every market bar.
  if (session.has_value() && session->session_id.size() != market->n_bars) {
    return refuse(kIntrabarSessionBarsMismatch);
  }
  // Fails when the cost model rejects the slippage rate; its error text is appended to the fixed
  // prefix.
  auto cost_model = engine::new_cost_model(account.slippage_rate);
  if (!cost_model) {
    return std::unexpected(
        domain::value_error(kIntrabarExecutionModelInvalidPrefix + domain::domain_error_text(cost_model.error())));
  }
  // Computed before the arguments are moved into the request, because the moved-from vectors would
  // hash as empty.
  const domain::Fingerprint256 fingerprint = compute_intrabar_request_digest(
      *market, intent, account, fill_policy, session, output_profile, audit_detail_limit);
  return IntrabarRequest{std::move(*cost_model), std::move(session), std::move(market), std::move(intent), account,
                         audit_detail_limit,     fingerprint,        fill_policy,       output_profile};
}

domain::Fingerprint256 compute_intrabar_request_digest(const engine::FullMarketTape& market,
                                                       const IntrabarIntent& intent,
                                                       const IntrabarAccountConfig& account,
                                                       const IntrabarFillPolicy& fill_policy,
                                                       const std::optional<IntrabarSessionConfig>& session,
                                                       OutputProfile output_profile, std::uint64_t audit_detail_limit) {
  // Starts from the request seeds rather than the terminal seeds, so identical bytes give
  // different request and terminal digests.
  IntrabarDigest digest{kIntrabarRequestSeeds};
  intrabar_digest_write_each(digest, market.timestamps_ns);
  // The volumes take no part in this route, so they stay out of its identity.
  for (const std::vector<double>* column :
       {&market.opens, &market.highs, &market.lows, &market.closes, &market.funding}) {
    intrabar_digest_write_each(digest, *column);
  }
  for (const std::vector<double>* column :
       {&intent.entry_size, &intent.stop_value, &intent.take_profit_value, &intent.trailing_value}) {
    intrabar_digest_write_each(digest, *column);
  }
  // Byte columns go in as one write each. Numeric columns are written value by value, so a byte
  // column adds one rotation whatever its length.
  intrabar_digest_write(digest, bytes_of(intent.entry_side));
  intrabar_digest_write(digest, market.funding_mask);
  intrabar_digest_write(digest, intent.exit_long);
  intrabar_digest_write(digest, intent.exit_short);
  for (const double value :
       {account.initial_capital, account.leverage, account.maintenance_ratio, account.margin_buffer,
        account.contract_size, account.fee_rate, account.slippage_rate, account.fixed_notional, account.equity_fraction,
        account.risk_fraction, account.qty_step, account.min_qty, account.min_notional, account.tick_size}) {
    intrabar_digest_write_f64(digest, value);
  }
  // Seven one-byte codes are written together as one write; each boolean becomes 0 or 1.
  const std::array<std::uint8_t, 7> codes = {account.sizing_mode,
                                             intent.level_mode,
                                             fill_policy.bar_timestamp_semantics,
                                             fill_policy.same_bar_policy,
                                             fill_policy.take_profit_gap_policy,
                                             static_cast<std::uint8_t>(fill_policy.close_on_last_bar ? 1 : 0),
                                             static_cast<std::uint8_t>(output_profile)};
  intrabar_digest_write(digest, codes);
  // The limit is hashed under every profile, so two non-audit requests that differ only in their
  // limit fingerprint apart.
  intrabar_digest_write_u64(digest, audit_detail_limit);
  // Without a session, the digest ends after the detail limit.
  if (session.has_value()) {
    intrabar_digest_write_each(digest, session->session_id);
    intrabar_digest_write(digest, session->entry_allowed_at_open);
    intrabar_digest_write(digest, session->force_flat_at_open);
    const std::array<std::uint8_t, 5> rules = {
        session->entry_position_policy, session->counter_basis, session->protective_reentry_policy,
        static_cast<std::uint8_t>(session->cancel_pending_on_session_change ? 1 : 0),
        static_cast<std::uint8_t>(session->suppress_entry_on_force_flat_bar ? 1 : 0)};
    intrabar_digest_write(digest, rules);
    intrabar_digest_write_i64(digest, session->max_long_entries_per_session);
    intrabar_digest_write_i64(digest, session->max_short_entries_per_session);
  }
  return intrabar_digest_finish(digest);
}

// Formats the fingerprint stored at construction; nothing is rehashed.
std::string intrabar_request_fingerprint_hex(const IntrabarRequest& request) {
  return domain::fingerprint_hex(request.fingerprint);
}

}  // namespace corvane::execution::intrabar
