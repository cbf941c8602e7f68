#pragma once

// Configuration and observation of a reactive FullSession between bars: the output mask, the bar-event
// contract, and the counters its owner reports without executing anything.

#include <cstdint>
#include <expected>
#include <string>

#include "domain/error.hpp"
#include "engine/session.hpp"

namespace corvane::engine {

inline constexpr const char* kOutputMaskUnsupportedBits = "full output mask contains unsupported bits";

// "unsupported native-event contract code {code}".
std::string unsupported_event_contract_text(std::int64_t code);

// True once a bar has executed since construction or the last reset.
bool session_started(const FullSession& session);

// Sets the projections of later steps (bits 1, 2, 4, 8); larger values are refused and change nothing.
std::expected<void, domain::DomainError> set_session_output_mask(FullSession& session, std::uint8_t mask);

// Sets the bar-event contract of a session that has not started: the code must be 2 or 3 (checked
// first, so an unsupported code reads the same before and after the start), then set_event_contract_code
// applies it.
std::expected<void, domain::Error> set_session_event_contract(FullSession& session, std::int64_t code);

// The observability counters of a session, in the order its owner reports them.
struct FullSessionCounters {
  std::uint64_t order_arena_slots;
  std::uint64_t order_arena_capacity;
  std::uint64_t order_compactions;
  std::uint64_t terminal_orders_removed;
  std::uint64_t order_arena_retired_slots;
  std::uint64_t step_fill_buffer_capacity;
  std::uint64_t step_event_buffer_capacity;
  std::uint64_t step_active_order_buffer_capacity;
  std::uint64_t matching_candidate_capacity;
  std::uint64_t lifecycle_candidate_capacity;
  std::uint64_t active_external_alias_count;
  std::uint64_t margin_recompute_count;
  std::uint64_t expiry_scan_count;
  std::uint64_t matching_scan_count;
  std::uint64_t relationship_scan_count;
  std::uint64_t session_reset_count;
  std::uint64_t derived_account_cache_hits;
  std::uint64_t derived_account_recomputes;
  SessionVersions versions;
};

FullSessionCounters full_session_counters(const FullSession& session);

}  // namespace corvane::engine
