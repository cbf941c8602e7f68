/*
 * Handles a FullSession's controls between bars. It checks the output mask and stores it, and it
 * checks an event-contract code against the two supported values before set_event_contract_code
 * applies it with its own checks. It also gathers arena, buffer-capacity, scan and version figures
 * into one FullSessionCounters value without changing the session.
 */
#include "engine/session_controls.hpp"

#include "engine/matching.hpp"

namespace corvane::engine {

std::string unsupported_event_contract_text(std::int64_t code) {
  return "unsupported native-event contract code " + std::to_string(code);
}

// This reads last_bar alone, which run_bar sets on every completed bar, including bars taken by a
// liquidated account.
bool session_started(const FullSession& session) { return session.last_bar.has_value(); }

std::expected<void, domain::DomainError> set_session_output_mask(FullSession& session, std::uint8_t mask) {
  // kOutputAll is the four bits together, so every value up to 15 is some mix of them, and 16 or
  // more must carry an unsupported bit.
  if (mask > kOutputAll) return std::unexpected(domain::Message{kOutputMaskUnsupportedBits});
  session.output_mask = mask;
  return {};
}

std::expected<void, domain::Error> set_session_event_contract(FullSession& session, std::int64_t code) {
  // The code is compared while still signed, so a negative code is refused here instead of
  // wrapping to a huge unsigned value in the cast below.
  if (code != static_cast<std::int64_t>(kEventContractNextBarClose) &&
      code != static_cast<std::int64_t>(kEventContractNextOpen)) {
    return std::unexpected(domain::value_error(unsupported_event_contract_text(code)));
  }
  auto set = set_event_contract_code(session, static_cast<std::uint64_t>(code));
  // Refusals from set_event_contract_code arrive as DomainError and are converted to the Error
  // type this function returns.
  if (!set) return std::unexpected(domain::to_error(set.error()));
  return {};
}

FullSessionCounters full_session_counters(const FullSession& session) {
  const OrderArena& arena = session.arena;
  const StepColumns& columns = session.step_columns;
  // order_arena_slots takes the live order count and order_arena_capacity the slot vector's
  // length. The buffer fields read capacity(), which is the memory kept between steps, not the
  // rows held.
  return FullSessionCounters{
      .order_arena_slots = arena.live_orders,
      .order_arena_capacity = arena.slots.size(),
      .order_compactions = session.order_compactions,
      .terminal_orders_removed = arena.terminal_orders_removed,
      .order_arena_retired_slots = arena.retired_slots,
      .step_fill_buffer_capacity = columns.fills.order_id.capacity(),
      .step_event_buffer_capacity = columns.events.kind.capacity(),
      .step_active_order_buffer_capacity = columns.orders.order_id.capacity(),
      .matching_candidate_capacity = session.matching_candidates.capacity(),
      .lifecycle_candidate_capacity = session.lifecycle_candidates.capacity(),
      .active_external_alias_count = arena.registry.id_to_handle.size(),
      .margin_recompute_count = session.margin_recompute_count,
      .expiry_scan_count = session.expiry_scan_count,
      .matching_scan_count = session.matching_scan_count,
      .relationship_scan_count = session.relationship_scan_count,
      .session_reset_count = session.session_reset_count,
      .derived_account_cache_hits = session.derived_account_cache_hits,
      .derived_account_recomputes = session.derived_account_recomputes,
      .versions = session.versions,
  };
}

}  // namespace corvane::engine
