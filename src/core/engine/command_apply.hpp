#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "domain/commands.hpp"
#include "domain/error.hpp"
#include "engine/session.hpp"
#include "engine/step_codes.hpp"

namespace corvane::engine {

// One row of a 16-column command tape: codes, (qty, price, trigger_price) and the expiry bar.
struct CommandRow {
  std::span<const std::int64_t, 16> codes;
  std::span<const double, 3> values;
  std::int64_t expiry;
};

// record_event with the count taken inline: a step that records no rows (every bar of a score run)
// only counts its events, several per bar.
inline void count_event(StepTally& tally, StepEventKind kind, StepEventStatus status, std::int64_t order_id,
                        std::int64_t target_id, std::int64_t symbol, StepRejectCode reject_code) {
  if (tally.event_sink == nullptr) {
    ++tally.event_count;
  } else {
    record_event(tally, kind, status, order_id, target_id, symbol, reject_code);
  }
}

inline constexpr const char* kStaleAmendHandle = "order handle became stale during amend";

// Whether a PLACE row (or the new order of a REPLACE) describes an order the engine can work.
bool is_valid_new_order(const CommandRow& row, std::uint64_t n_symbols);

// Applies one command to the session's working orders, counting and recording its events. Commands
// never move money or positions. Fails only on an arena inconsistency during AMEND.
std::expected<void, domain::DomainError> apply_command(FullSession& session, const CommandRow& row, StepTally& tally);
// The same for a typed command, read as its 16-column row would be, without building the row.
std::expected<void, domain::DomainError> apply_command(FullSession& session, const domain::TypedCommand& command,
                                                       StepTally& tally);
// apply_command for a typed PLACE, for a caller that has read the action: it cannot fail, and it
// saves the dispatch over every action.
void apply_place_command(FullSession& session, const domain::TypedCommand& command, StepTally& tally);

}  // namespace corvane::engine
