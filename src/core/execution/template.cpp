/*
 * Builds the immutable execution template from an instrument table, account settings, an event
 * contract and a window over a shared market tape, and stamps it with a fingerprint of the
 * window's data and those settings. compute_template_fingerprint is the single assembly point.
 * template_from_session and window_execution_template both go through it, so every template passes
 * the same bounds checks and is hashed the same way. window_execution_template maps local bars
 * onto the same market, so nested windows never copy data. In the other direction,
 * new_execution_session opens a session from a template, and project_symbol_closes reads one
 * symbol's closes out of its window.
 */
#include "execution/template.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "domain/contract_registry.hpp"
#include "domain/numeric.hpp"
#include "strategy_ir/compiler.hpp"

namespace corvane::execution {

namespace {

using domain::finite_positive;

// These tags, like the other constants absorbed into the shared prefix, enter every template
// fingerprint, so changing any one of them changes every fingerprint.
constexpr std::string_view kFullCommandTag = "full-command-v1";
constexpr std::string_view kEventResultTag = "native-event-result-v1";
constexpr std::string_view kMarketWindowTag = "market-window-v1";
constexpr std::string_view kInstrumentsTag = "instruments-v1";

// Requires four columns of the same nonzero length, each id equal to its row index, finite
// positive contract sizes and leverages, and finite non-negative fees. For example, contract sizes
// [1, 0] fail at row 1, and an empty table fails on length alone.
bool valid_instrument_table(const InstrumentTable& table) {
  const std::size_t n = table.contract_sizes.size();
  if (n == 0 || table.leverages.size() != n || table.fee_rates.size() != n || table.symbol_ids.size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (table.symbol_ids[i] != i || !finite_positive(table.contract_sizes[i]) || !finite_positive(table.leverages[i]) ||
        !domain::finite_non_negative(table.fee_rates[i])) {
      return false;
    }
  }
  return true;
}

bool valid_account_settings(double initial_capital, double maintenance_ratio, double slippage_rate) {
  return finite_positive(initial_capital) && domain::finite_non_negative(maintenance_ratio) &&
         domain::finite_non_negative(slippage_rate);
}

// The count is absorbed before the values, so each column slice is delimited in the hash. subspan
// needs first + count to lie inside the column, which the caller's window check provides.
void feed_f64_column(domain::FingerprintHasher& hasher, const std::vector<double>& column, std::uint64_t first,
                     std::uint64_t count) {
  domain::fingerprint_update_u64(hasher, count);
  domain::fingerprint_update_f64_values(hasher, std::span<const double>(column).subspan(first, count));
}

// Serialises the window's data and the settings; reads the window once.
domain::Fingerprint256 template_fingerprint(const engine::FullMarketTape& market, std::uint64_t start_bar,
                                            std::uint64_t end_bar, const InstrumentTable& instruments,
                                            const AccountModel& account, EventContractCode event_contract_code) {
  // This is at least 1, because compute_template_fingerprint refuses start_bar >= end_bar before
  // calling here.
  const std::uint64_t bars = end_bar - start_bar;
  const std::uint64_t n = market.n_symbols;
  // The leading fields are the same for every template: absorbed once, so that windowing a template
  // per fold of a large plan hashes only what differs.
  static const domain::FingerprintHasher kConstantPrefix = [] {
    domain::FingerprintHasher prefix = domain::new_fingerprint_hasher();
    domain::fingerprint_update_bytes(prefix, domain::kTemplateFingerprintTag);
    domain::fingerprint_update_u16(prefix, 1);
    domain::fingerprint_update_u64(prefix, 1);
    domain::fingerprint_update_u64(prefix, 1);
    domain::fingerprint_update_bytes(prefix, std::string_view(domain::kLifecycleRegistryFingerprint));
    domain::fingerprint_update_bytes(prefix, kFullCommandTag);
    domain::fingerprint_update_bytes(prefix, kEventResultTag);
    domain::fingerprint_update_bytes(prefix, kMarketWindowTag);
    return prefix;
  }();
  // Copying the static hasher resumes from the absorbed prefix. The shared copy is never modified,
  // and C++ initialises it once even under concurrent calls.
  domain::FingerprintHasher hasher = kConstantPrefix;
  domain::fingerprint_update_u64(hasher, start_bar);
  domain::fingerprint_update_u64(hasher, end_bar);
  domain::fingerprint_update_u64(hasher, bars);
  domain::fingerprint_update_u64(hasher, n);
  // Timestamps hold one entry per bar, so they are sliced by bars alone. The price columns below
  // are bar-major with n cells per bar.
  domain::fingerprint_update_i64_values(hasher,
                                        std::span<const std::int64_t>(market.timestamps_ns).subspan(start_bar, bars));
  // Example: start_bar 10, 3 symbols and 5 bars give first = 30 and cells = 15, which are the
  // cells of bars 10 to 14 for all symbols.
  const std::uint64_t first = start_bar * n;
  const std::uint64_t cells = bars * n;
  for (const std::vector<double>* column :
       {&market.opens, &market.highs, &market.lows, &market.closes, &market.volumes, &market.funding}) {
    feed_f64_column(hasher, *column, first, cells);
  }
  // bars is absorbed again as the length prefix of the funding mask, which, like the timestamps,
  // holds one entry per bar.
  domain::fingerprint_update_u64(hasher, bars);
  domain::fingerprint_update_bool_bytes(hasher,
                                        std::span<const std::uint8_t>(market.funding_mask).subspan(start_bar, bars));
  domain::fingerprint_update_bytes(hasher, kInstrumentsTag);
  // The row count goes first, then each row's id and rates in row order, so reordering the
  // instruments changes the fingerprint.
  domain::fingerprint_update_u64(hasher, instruments.symbol_ids.size());
  for (std::size_t i = 0; i < instruments.symbol_ids.size(); ++i) {
    domain::fingerprint_update_u32(hasher, instruments.symbol_ids[i]);
    domain::fingerprint_update_f64(hasher, instruments.contract_sizes[i]);
    domain::fingerprint_update_f64(hasher, instruments.leverages[i]);
    domain::fingerprint_update_f64(hasher, instruments.fee_rates[i]);
  }
  domain::fingerprint_update_f64(hasher, account.initial_capital);
  domain::fingerprint_update_f64(hasher, account.maintenance_ratio);
  domain::fingerprint_update_f64(hasher, account.slippage_rate);
  domain::fingerprint_update_bool(hasher, account.use_funding);
  domain::fingerprint_update_u64(hasher, static_cast<std::uint64_t>(event_contract_code));
  return domain::fingerprint_finish(hasher);
}

}  // namespace

// Each code is looked up in the shared name table. A code missing from that table throws
// InternalFailure instead of returning an error value.
std::string_view event_contract_code_name(EventContractCode code) {
  const auto name = domain::event_contract_name(static_cast<std::int64_t>(code));
  if (!name.has_value()) {
    throw domain::InternalFailure("event contract code outside its table");
  }
  return *name;
}

std::string unsupported_execution_contract_code_message(std::uint64_t code) {
  return "unsupported native execution contract code " + std::to_string(code);
}

std::string unsupported_event_contract_code_message(std::uint64_t code) {
  return "unsupported native-event contract code " + std::to_string(code);
}

std::expected<InstrumentTable, domain::Error> new_instrument_table(std::vector<double> contract_sizes,
                                                                   std::vector<double> leverages,
                                                                   std::vector<double> fee_rates) {
  const std::size_t n = contract_sizes.size();
  // ids 0..n-1 must fit 32 bits.
  if (static_cast<std::uint64_t>(n) > (std::uint64_t{1} << 32)) {
    return std::unexpected(domain::value_error(kTooManySymbols));
  }
  // The id column is built here rather than taken from the caller, so the id check in
  // valid_instrument_table holds by construction. What it still rejects is mismatched lengths, an
  // empty table and bad values, all under kInstrumentTableMismatch.
  InstrumentTable table{{}, std::move(contract_sizes), std::move(leverages), std::move(fee_rates)};
  table.symbol_ids.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    table.symbol_ids[i] = static_cast<std::uint32_t>(i);
  }
  if (!valid_instrument_table(table)) {
    return std::unexpected(domain::value_error(kInstrumentTableMismatch));
  }
  return table;
}

std::expected<AccountModel, domain::Error> new_account_model(bool use_funding, double initial_capital,
                                                             double maintenance_ratio, double slippage_rate) {
  // Zero slippage and zero maintenance pass, but zero or non-finite capital fails.
  if (!valid_account_settings(initial_capital, maintenance_ratio, slippage_rate)) {
    return std::unexpected(domain::value_error(kAccountModelInvalid));
  }
  return AccountModel{initial_capital, maintenance_ratio, slippage_rate, use_funding};
}

// Refusals here use the template wording. Example: code 1 yields "unsupported native execution
// contract code 1", while apply_event_contract_code refuses with the native-event wording.
std::expected<EventContractCode, domain::Error> parse_event_contract_code(std::uint64_t code) {
  switch (code) {
    case 2:
      return EventContractCode::event_lifecycle_v2_next_bar_close;
    case 3:
      return EventContractCode::event_lifecycle_v3_next_open;
    default:
      return std::unexpected(domain::value_error(unsupported_execution_contract_code_message(code)));
  }
}

std::expected<ExecutionTemplate, domain::Error> compute_template_fingerprint(
    std::shared_ptr<const engine::FullMarketTape> market, std::uint64_t start_bar, std::uint64_t end_bar,
    InstrumentTable instruments, AccountModel account, EventContractCode event_contract_code) {
  // Four conditions must hold: the market is present, the window is non-empty, the window lies
  // within the tape, and there is one instrument row per market symbol. They must pass before
  // hashing, because template_fingerprint slices the columns without further bounds checks. The
  // account and the contract code are not revalidated here.
  if (market == nullptr || start_bar >= end_bar || end_bar > market->n_bars ||
      market->n_symbols != instruments.symbol_ids.size()) {
    return std::unexpected(domain::value_error(kTemplateMarketViewMismatch));
  }
  const domain::Fingerprint256 fingerprint =
      template_fingerprint(*market, start_bar, end_bar, instruments, account, event_contract_code);
  return ExecutionTemplate{std::move(instruments), fingerprint, MarketWindow{start_bar, end_bar, std::move(market)},
                           event_contract_code, account};
}

std::expected<ExecutionTemplate, domain::Error> window_execution_template(const ExecutionTemplate& execution_template,
                                                                          std::uint64_t start, std::uint64_t end) {
  const MarketWindow& window = execution_template.window;
  if (start >= end || end > window_bar_count(window)) {
    return std::unexpected(domain::value_error(kTemplateWindowOutside));
  }
  // start and end are local bars, so adding window.start_bar makes them absolute bars of the same
  // market. Example: a parent [100, 200) with local [10, 20) yields [110, 120). The child shares
  // the market pointer, copies the instruments and gets its own fingerprint over the narrower
  // window.
  return compute_template_fingerprint(window.market, window.start_bar + start, window.start_bar + end,
                                      execution_template.instruments, execution_template.account,
                                      execution_template.event_contract_code);
}

std::expected<ExecutionTemplate, domain::Error> template_from_session(const engine::FullSession& session) {
  auto instruments = new_instrument_table(session.contract_sizes, session.leverages, session.fee_rates);
  if (!instruments) {
    return std::unexpected(std::move(instruments.error()));
  }
  // The account is checked here because it is built directly rather than through
  // new_account_model. Errors from the instrument table and the code parse pass through unchanged,
  // and window errors come from compute_template_fingerprint.
  if (!valid_account_settings(session.initial_capital, session.maintenance_ratio, session.slippage_rate)) {
    return std::unexpected(domain::value_error(kAccountModelInvalid));
  }
  const auto code = parse_event_contract_code(session.event_contract_code);
  if (!code) {
    return std::unexpected(code.error());
  }
  const AccountModel account{session.initial_capital, session.maintenance_ratio, session.slippage_rate,
                             session.use_funding};
  return compute_template_fingerprint(session.market, session.start_bar, session.end_bar, std::move(*instruments),
                                      account, *code);
}

std::expected<void, domain::Error> apply_event_contract_code(engine::FullSession& session, std::uint64_t code) {
  // Only the two engine constants reach the engine. Any refusal from the engine itself is
  // converted to a domain error below.
  if (code != engine::kEventContractNextBarClose && code != engine::kEventContractNextOpen) {
    return std::unexpected(domain::value_error(unsupported_event_contract_code_message(code)));
  }
  if (auto set = engine::set_event_contract_code(session, code); !set) {
    return std::unexpected(domain::to_error(set.error()));
  }
  return {};
}

std::expected<engine::FullSession, domain::Error> new_execution_session(const ExecutionTemplate& execution_template) {
  const InstrumentTable& instruments = execution_template.instruments;
  const AccountModel& account = execution_template.account;
  auto session = engine::new_full_session(execution_template.window.market, execution_template.window.start_bar,
                                          execution_template.window.end_bar, instruments.contract_sizes,
                                          instruments.leverages, account.initial_capital, account.maintenance_ratio,
                                          account.slippage_rate, instruments.fee_rates, account.use_funding);
  if (!session) {
    return std::unexpected(domain::to_error(session.error()));
  }
  // The contract is applied straight after creation, before the caller can step the session,
  // because the engine refuses a contract change after the first step.
  if (auto applied =
          apply_event_contract_code(*session, static_cast<std::uint64_t>(execution_template.event_contract_code));
      !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  return std::move(*session);
}

std::expected<SymbolCloseProjection, domain::Error> project_symbol_closes(const ExecutionTemplate& execution_template,
                                                                          std::uint64_t symbol) {
  const MarketWindow& window = execution_template.window;
  const engine::FullMarketTape& market = *window.market;
  // Only the symbol is checked, since the window bounds were already checked when the template was
  // built.
  if (symbol >= market.n_symbols) {
    return std::unexpected(domain::value_error(strategy_ir::kWorkloadSymbolMessage));
  }
  const std::uint64_t bars = window_bar_count(window);
  auto closes = std::make_shared<std::vector<double>>();
  closes->reserve(bars);
  for (std::uint64_t i = 0; i < bars; ++i) {
    // Columns are bar-major. Example: with 4 symbols, window start 10 and symbol 2, the first
    // close is read from index 42.
    closes->push_back(market.closes[(window.start_bar + i) * market.n_symbols + symbol]);
  }
  // The projection carries the template's fingerprint, which ties these closes to the exact window
  // and settings they came from.
  return SymbolCloseProjection{std::move(closes), execution_template.fingerprint, symbol};
}

}  // namespace corvane::execution
