#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/error.hpp"
#include "domain/fingerprint.hpp"
#include "engine/market_tape.hpp"
#include "engine/session.hpp"

namespace corvane::execution {

// One row per market symbol. symbol_ids are exactly 0..n-1; the three rate columns are checked by
// new_instrument_table.
struct InstrumentTable {
  std::vector<std::uint32_t> symbol_ids;
  std::vector<double> contract_sizes;
  std::vector<double> leverages;
  std::vector<double> fee_rates;
};

// A half-open range [start_bar, end_bar) of a shared market. The market is referenced, never
// copied: any number of templates and sessions view one prepared market.
struct MarketWindow {
  std::uint64_t start_bar;
  std::uint64_t end_bar;
  std::shared_ptr<const engine::FullMarketTape> market;
};

struct AccountModel {
  double initial_capital;
  double maintenance_ratio;
  double slippage_rate;
  bool use_funding;
};

// Event contract of matching. Every other code is refused.
enum class EventContractCode : std::uint64_t {
  event_lifecycle_v2_next_bar_close = 2,
  event_lifecycle_v3_next_open = 3,
};

// The contract's identifier, from the one table of event contract names.
std::string_view event_contract_code_name(EventContractCode code);

// The immutable, shareable part of every whole-run request, stamped with its fingerprint once, at
// construction. Shared as std::shared_ptr<const ExecutionTemplate>.
struct ExecutionTemplate {
  InstrumentTable instruments;
  domain::Fingerprint256 fingerprint;
  MarketWindow window;
  EventContractCode event_contract_code;
  AccountModel account;
};

// The close column of one symbol over a template window, in local bar order.
struct SymbolCloseProjection {
  std::shared_ptr<const std::vector<double>> closes;
  domain::Fingerprint256 template_fingerprint;
  std::uint64_t symbol;
};

inline constexpr const char* kTooManySymbols = "native execution has too many symbols";
inline constexpr const char* kInstrumentTableMismatch =
    "native execution instrument table must match normalized market columns";
inline constexpr const char* kAccountModelInvalid = "native execution account model is invalid";
inline constexpr const char* kTemplateMarketViewMismatch =
    "native execution template does not match the prepared market view";
inline constexpr const char* kTemplateWindowOutside = "native execution template window is outside the prepared view";

// "unsupported native execution contract code " + code, the refusal of a template's code.
std::string unsupported_execution_contract_code_message(std::uint64_t code);
// "unsupported native-event contract code " + code, the refusal of a session's code.
std::string unsupported_event_contract_code_message(std::uint64_t code);

// Bars of the window: end_bar - start_bar.
inline std::uint64_t window_bar_count(const MarketWindow& window) { return window.end_bar - window.start_bar; }

// Builds symbol_ids 0..n-1 from the length of contract_sizes and validates the table.
std::expected<InstrumentTable, domain::Error> new_instrument_table(std::vector<double> contract_sizes,
                                                                   std::vector<double> leverages,
                                                                   std::vector<double> fee_rates);

std::expected<AccountModel, domain::Error> new_account_model(bool use_funding, double initial_capital,
                                                             double maintenance_ratio, double slippage_rate);

std::expected<EventContractCode, domain::Error> parse_event_contract_code(std::uint64_t code);

// Checks the window against the market, fingerprints the window's data and the settings, and
// assembles the template. Takes over the market reference and the table.
std::expected<ExecutionTemplate, domain::Error> compute_template_fingerprint(
    std::shared_ptr<const engine::FullMarketTape> market, std::uint64_t start_bar, std::uint64_t end_bar,
    InstrumentTable instruments, AccountModel account, EventContractCode event_contract_code);

// A zero-copy window [start, end) in the template's local bars; windows compose.
std::expected<ExecutionTemplate, domain::Error> window_execution_template(const ExecutionTemplate& execution_template,
                                                                          std::uint64_t start, std::uint64_t end);

// A template over a live session's window and settings; the session's account and orders are not
// part of it.
std::expected<ExecutionTemplate, domain::Error> template_from_session(const engine::FullSession& session);

// Sets a session's event contract, refusing codes other than 2 and 3 and any change after the
// session's first step.
std::expected<void, domain::Error> apply_event_contract_code(engine::FullSession& session, std::uint64_t code);

// A fresh session over the template's window and settings, carrying its event contract.
std::expected<engine::FullSession, domain::Error> new_execution_session(const ExecutionTemplate& execution_template);

std::expected<SymbolCloseProjection, domain::Error> project_symbol_closes(const ExecutionTemplate& execution_template,
                                                                          std::uint64_t symbol);

}  // namespace corvane::execution
