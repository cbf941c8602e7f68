/*
 * Maps step event kinds and reject codes to their enumerator names, and records step events: each
 * one is counted in the tally, and is also written out as a row only when the tally has an event
 * sink.
 */
#include "engine/step_codes.hpp"

namespace corvane::engine {

const char* step_event_kind_name(StepEventKind kind) {
  switch (kind) {
    case StepEventKind::accepted:
      return "accepted";
    case StepEventKind::canceled:
      return "canceled";
    case StepEventKind::replaced:
      return "replaced";
    case StepEventKind::amended:
      return "amended";
    case StepEventKind::filled:
      return "filled";
    case StepEventKind::expired:
      return "expired";
    case StepEventKind::activated:
      return "activated";
    case StepEventKind::rejected:
      return "rejected";
  }
  // A value outside the listed kinds skips every case and gets "unknown".
  return "unknown";
}

const char* step_reject_code_name(StepRejectCode code) {
  switch (code) {
    case StepRejectCode::none:
      return "none";
    case StepRejectCode::no_capacity_or_margin:
      return "no_capacity_or_margin";
    case StepRejectCode::invalid_order:
      return "invalid_order";
    case StepRejectCode::target_not_found:
      return "target_not_found";
    case StepRejectCode::reduce_only_cannot_reduce:
      return "reduce_only_cannot_reduce";
    case StepRejectCode::unsupported_action:
      return "unsupported_action";
  }
  // Likewise, an unlisted reject code gets "unknown".
  return "unknown";
}

void record_event(StepTally& tally, StepEventKind kind, StepEventStatus status, std::int64_t order_id,
                  std::int64_t target_id, std::int64_t symbol, StepRejectCode reject_code) {
  // The count rises before the sink check, so event_count stays right when no rows are kept.
  ++tally.event_count;
  if (tally.event_sink != nullptr) {
    // The kind, status and reject code are widened to int64 to fill the row's integer columns.
    push_event_row(*tally.event_sink, static_cast<std::int64_t>(kind), static_cast<std::int64_t>(status), order_id,
                   target_id, symbol, static_cast<std::int64_t>(reject_code));
  }
}

}  // namespace corvane::engine
