#pragma once

// Command ingestion: after every strategy callback the rows it wrote are given their effective bar,
// new orders are quantised and filtered against the instrument's quantity step, minimum quantity and
// minimum notional, every row is recorded in the run's command columns, and the accepted rows are filed
// into the bucket of the bar at which the engine steps them. Ingestion also closes the callback: the
// command buffer is deactivated and the context invalidated.

#include <cstdint>
#include <expected>
#include <optional>

#include "domain/error.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/command_buffer.hpp"
#include "reactive/context_buffer.hpp"
#include "reactive/numeric_runner.hpp"
#include "reactive/run_payload.hpp"

namespace corvane::reactive {

inline constexpr const char* kEffectiveBarNotAfterCallback =
    "reactive command effective_bar must be after its callback bar";
inline constexpr const char* kEffectiveBarNotNext =
    "this reactive runtime only accepts commands effective on the next bar";

// A block's bars [start, stop).
struct BarWindow {
  std::uint64_t start;
  std::uint64_t stop;
};

// Where a callback's rows may take effect: `default_bar` for rows that name none; any later bar only
// when `later_bars` is set; within `window` when one is given.
struct IngestRule {
  std::uint64_t callback_bar;
  std::uint64_t default_bar;
  bool later_bars = false;
  std::optional<BarWindow> window;
};

// The every-bar and sparse rule: rows take effect at the next bar and nowhere else.
inline IngestRule next_bar_rule(std::uint64_t callback_bar) {
  return IngestRule{callback_bar, callback_bar + 1, false, std::nullopt};
}

// "block command effective_bar={} is outside [{}, {})"
std::string block_effective_bar_message(std::uint64_t bar, BarWindow window);

// The effective bar of a row whose effective_bar column holds `requested` (negative = not given).
std::expected<std::uint64_t, domain::Error> resolve_effective_bar(std::int64_t requested, const IngestRule& rule);

// Ingests the buffer's rows (all or none: the effective bars are checked first), then deactivates the
// buffer and invalidates the context. Both buffers are passed in under their exclusive borrows.
// `started` is where command_ingest_ns starts counting (the clock is read when it is not given); returns
// the instant at which the count ended.
std::expected<platform::MonotonicInstant, domain::Error> ingest_command_rows(
    NumericRunner& runner, CommandColumns& commands, ContextProjection& context, NumericRunPayload& payload,
    const IngestRule& rule, std::optional<platform::MonotonicInstant> started = std::nullopt);

}  // namespace corvane::reactive
