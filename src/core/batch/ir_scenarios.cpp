/*
 * Scores many scenarios of one strategy program over one market window. A context made by
 * bind_program_to_template, or by new_fold_batch_context for a fold, holds the shared template,
 * the program and the projected closes. run_scenario_batch splits the specs into contiguous
 * slices, one per started thread. Each worker rebuilds its own runner and turns every spec into a
 * row through bind_scenario_signals, build_execution_request and run_typed_request.
 * merge_worker_outcomes then joins the slices in start order and sorts the rows by scenario_id,
 * while run_fold_scenario_batch first narrows the context and every signal to the fold's test
 * window.
 */
#include "batch/ir_scenarios.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "domain/error.hpp"
#include "domain/numeric.hpp"
#include "engine/market_tape.hpp"
#include "engine/metrics.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "platform/thread.hpp"
#include "strategy_ir/compiler.hpp"

namespace corvane::batch {

namespace {

// Indexed by the ScenarioRowStatus value, so this order must follow the enum's 0, 1, 2; at()
// throws std::out_of_range for any other value.
constexpr std::array<std::string_view, 3> kScenarioRowStatusNames = {"ok", "bind_failed", "run_failed"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Bytes per bar and symbol of a shared market (six float columns), and per bar (timestamp and flag).
constexpr std::uint64_t kMarketBytesPerSymbolBar = 48;
constexpr std::uint64_t kMarketBytesPerBar = 9;

// Assembles the first eight fingerprint bytes little-endian, byte 0 lowest: bytes 0x01, 0x02
// followed by zeros give 0x0201.
std::uint64_t fingerprint_lane0(const domain::Fingerprint256& fingerprint) {
  std::uint64_t lane = 0;
  for (std::size_t i = 0; i < 8; ++i) lane |= static_cast<std::uint64_t>(fingerprint.bytes[i]) << (8 * i);
  return lane;
}

// The bar count of the context's template window, against which fold bounds and fold signal
// lengths are checked.
std::uint64_t context_bars(const ScenarioBatchContext& context) {
  return execution::window_bar_count(context.execution_template->window);
}

ScenarioResultRow failed_row(std::uint32_t scenario_id, ScenarioRowStatus status, std::string message) {
  return ScenarioResultRow{scenario_id, status, kNaN, kNaN, kNaN, kNaN, 0, 0, false, std::move(message)};
}

// Binds, requests and runs one scenario on the worker's runner; every outcome is a row.
ScenarioResultRow score_scenario(const ScenarioBatchContext& context, execution::ExecutionRunner& runner,
                                 const ScenarioSpec& spec) {
  // A binding or request error is a bind_failed row, and only an error from the run itself is
  // run_failed; none of these ends the batch.
  auto tape = bind_scenario_signals(context, spec);
  if (!tape) return failed_row(spec.scenario_id, ScenarioRowStatus::bind_failed, std::move(tape.error().text));
  auto request = execution::build_execution_request(context.execution_template, execution::OutputProfile::score,
                                                    execution::CommandTapeWorkload{std::move(*tape)});
  if (!request) return failed_row(spec.scenario_id, ScenarioRowStatus::bind_failed, std::move(request.error().text));
  auto run = execution::run_typed_request(runner, *request);
  if (!run) return failed_row(spec.scenario_id, ScenarioRowStatus::run_failed, std::move(run.error().text));
  // The score profile is expected to yield RunTotals; any other output variant throws, which the
  // worker's catch turns into an aborted outcome.
  const auto* totals = std::get_if<engine::RunTotals>(&run->output);
  if (totals == nullptr) throw domain::InternalFailure("score request produced a non-score output");
  return ScenarioResultRow{spec.scenario_id,
                           ScenarioRowStatus::ok,
                           totals->final_equity,
                           totals->total_fee,
                           totals->total_funding,
                           totals->total_turnover,
                           domain::count_at_least_zero(totals->fill_count),
                           domain::count_at_least_zero(totals->rejected_count),
                           totals->liquidated,
                           std::nullopt};
}

// One worker's share: one session for all its specs, walked chunk_size specs at a time in spec order.
void score_scenario_chunk(const ScenarioBatchContext& context, std::span<const ScenarioSpec> specs,
                          std::uint64_t chunk_size, WorkerOutcome& outcome) {
  // The runner is rebuilt once per worker and reused for every spec it scores; if it cannot be
  // built, the worker records that error and produces no rows.
  auto runner = execution::rebuild_execution_runner(context.execution_template, 0);
  if (!runner) {
    outcome.failure = std::move(runner.error());
    return;
  }
  // Exactly one row is pushed per spec, so this reservation is the only allocation the row vector
  // needs.
  outcome.rows.reserve(specs.size());
  std::size_t next = 0;
  while (next < specs.size()) {
    // The last chunk is cut to what remains: 10 specs with chunk_size 4 give chunks of 4, 4 and 2.
    // Chunking changes only the walk, and the rows still come out in spec order.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, specs.size() - next));
    for (const ScenarioSpec& spec : specs.subspan(next, chunk)) {
      outcome.rows.push_back(score_scenario(context, *runner, spec));
    }
    next += chunk;
  }
}

// A failure escaping a worker would end the process; it becomes the worker's aborted outcome instead.
void scenario_worker_thread_main(const ScenarioBatchContext& context, std::span<const ScenarioSpec> specs,
                                 std::uint64_t chunk_size, WorkerOutcome& outcome) noexcept {
  try {
    score_scenario_chunk(context, specs, chunk_size, outcome);
  } catch (...) {
    // Rows already pushed and any recorded failure are dropped, so an aborted outcome carries
    // neither.
    outcome.rows.clear();
    outcome.failure.reset();
    outcome.aborted = true;
  }
}

}  // namespace

std::string_view scenario_row_status_name(ScenarioRowStatus status) {
  return kScenarioRowStatusNames.at(static_cast<std::size_t>(status));
}

std::uint64_t scenario_batch_market_bytes(const ScenarioBatchContext& context) {
  return engine::market_tape_bytes(*context.execution_template->window.market);
}

std::expected<ScenarioBatchContext, domain::Error> bind_program_to_template(
    std::shared_ptr<const execution::ExecutionTemplate> execution_template,
    std::shared_ptr<const strategy_ir::StrategyProgram> program) {
  // A program whose symbol is not in the market is rejected before any closes are projected for
  // it.
  if (program->symbol_id >= execution_template->window.market->n_symbols) {
    return std::unexpected(domain::value_error(kProgramSymbolOutside));
  }
  auto projection = execution::project_symbol_closes(*execution_template, program->symbol_id);
  if (!projection) return std::unexpected(std::move(projection.error()));
  // A fresh context covers every projected close: offset 0 and length closes_len.
  const std::uint64_t closes_len = projection->closes->size();
  // The tag and the symbol id are read before execution_template and program are moved into the
  // result, since the moved-from pointers are then empty.
  const std::uint64_t template_tag = fingerprint_lane0(execution_template->fingerprint);
  const std::uint32_t symbol_id = program->symbol_id;
  return ScenarioBatchContext{std::move(execution_template),
                              std::move(program),
                              std::move(projection->closes),
                              closes_len,
                              0,
                              closes_len,
                              template_tag,
                              symbol_id};
}

std::expected<ScenarioBatchContext, domain::Error> new_scenario_batch_context(
    const engine::FullSession& session, std::shared_ptr<const strategy_ir::StrategyProgram> program) {
  auto built = execution::template_from_session(session);
  if (!built) return std::unexpected(std::move(built.error()));
  return bind_program_to_template(std::make_shared<const execution::ExecutionTemplate>(std::move(*built)),
                                  std::move(program));
}

std::expected<ScenarioBatchContext, domain::Error> new_fold_batch_context(const ScenarioBatchContext& parent,
                                                                          const WfoFold& fold) {
  // The fold is checked against the parent's bar count, so its indices count from the parent
  // window's first bar.
  if (!fold_is_causal(fold, context_bars(parent))) return std::unexpected(domain::value_error(kFoldNotCausal));
  auto windowed = execution::window_execution_template(*parent.execution_template, fold.test_start, fold.test_end);
  if (!windowed) return std::unexpected(std::move(windowed.error()));
  // Each sum of the parent's offset and a fold bound is checked before it is formed, so neither
  // wraps; a parent at offset 100 with test_start 20 gives offset 120.
  if (parent.projection_offset > kU64Max - fold.test_start) {
    return std::unexpected(domain::value_error(kFoldOffsetOverflow));
  }
  const std::uint64_t offset = parent.projection_offset + fold.test_start;
  if (parent.program->symbol_id >= windowed->window.market->n_symbols) {
    return std::unexpected(domain::value_error(kProgramSymbolOutside));
  }
  if (parent.projection_offset > kU64Max - fold.test_end) {
    return std::unexpected(domain::value_error(kFoldRangeOverflow));
  }
  // The fold's span must end within the closes, and the windowed template must cover exactly
  // test_end minus test_start bars, so that the closes line up bar for bar with the market view.
  const std::uint64_t execution_bars = fold.test_end - fold.test_start;
  if (parent.projection_offset + fold.test_end > parent.closes_len ||
      execution_bars != execution::window_bar_count(windowed->window)) {
    return std::unexpected(domain::value_error(kFoldProjectionMismatch));
  }
  const std::uint64_t template_tag = fingerprint_lane0(windowed->fingerprint);
  // The closes vector is shared with the parent and only the offset and length narrow it; the tag
  // comes from the windowed template's fingerprint.
  return ScenarioBatchContext{std::make_shared<const execution::ExecutionTemplate>(std::move(*windowed)),
                              parent.program,
                              parent.closes,
                              parent.closes_len,
                              offset,
                              execution_bars,
                              template_tag,
                              parent.symbol_id};
}

std::expected<domain::CommandTapeV5, domain::Error> bind_scenario_signals(const ScenarioBatchContext& context,
                                                                          const ScenarioSpec& spec) {
  // The signal needs one value per bar of the context's window; for a fold context that is the
  // test window's length.
  if (spec.signal.size() != context.projection_len) {
    return std::unexpected(domain::value_error(strategy_ir::kWorkloadSignalMessage));
  }
  if (!std::ranges::all_of(spec.signal, [](double value) { return std::isfinite(value); })) {
    return std::unexpected(domain::value_error(kScenarioSignalNotFinite));
  }
  // Parameters, when given, must be exactly kStrategyParameterWidth values, all finite.
  if (spec.parameters.has_value() &&
      (spec.parameters->size() != strategy_ir::kStrategyParameterWidth ||
       !std::ranges::all_of(*spec.parameters, [](double value) { return std::isfinite(value); }))) {
    return std::unexpected(domain::value_error(strategy_ir::kWorkloadRowMessage));
  }
  // The closes handed to the compiler are the context's own slice, aligned with the signal bar for
  // bar.
  const std::span<const double> closes =
      std::span<const double>(*context.closes).subspan(context.projection_offset, context.projection_len);
  auto tape = strategy_ir::compile_strategy_program(*context.program, spec.signal, closes, spec.parameters);
  if (!tape) return std::unexpected(domain::to_error(tape.error()));
  return std::move(*tape);
}

std::expected<std::vector<ScenarioResultRow>, domain::Error> merge_worker_outcomes(std::vector<WorkerOutcome> outcomes,
                                                                                   std::uint8_t keep_failed_rows) {
  // Rows of all workers are counted first, so that the merged vector is allocated once.
  std::size_t total = 0;
  for (const WorkerOutcome& outcome : outcomes) total += outcome.rows.size();
  std::vector<ScenarioResultRow> rows;
  rows.reserve(total);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    WorkerOutcome& outcome = outcomes[i];
    // A worker with neither an abort nor a failure contributes its rows in slice order.
    if (!outcome.aborted && !outcome.failure.has_value()) {
      std::ranges::move(outcome.rows, std::back_inserter(rows));
      continue;
    }
    // The collection ends here; a later worker that aborted as well breaks the batch's assumptions.
    for (std::size_t later = i + 1; later < outcomes.size(); ++later) {
      if (outcomes[later].aborted) throw domain::InternalFailure(kBatchWorkerPanicked);
    }
    // An aborted outcome carries no error of its own, so it is reported with the panicked message.
    if (outcome.aborted) return std::unexpected(domain::value_error(kBatchWorkerPanicked));
    return std::unexpected(std::move(*outcome.failure));
  }
  // Slices are contiguous in spec order and merged in start order, so the stable sort keeps rows
  // with equal ids in spec order.
  std::ranges::stable_sort(rows, {}, &ScenarioResultRow::scenario_id);
  // When failed rows are not kept, the batch fails on the lowest-id failed row, with that row's
  // message or the generic one when it has none.
  if (keep_failed_rows == 0) {
    const auto failed =
        std::ranges::find_if(rows, [](const ScenarioResultRow& row) { return row.status != ScenarioRowStatus::ok; });
    if (failed != rows.end()) {
      return std::unexpected(domain::value_error(failed->error.has_value() ? std::move(*failed->error)
                                                                           : std::string(kBatchScenarioFailed)));
    }
  }
  return rows;
}

std::expected<std::vector<ScenarioResultRow>, domain::Error> run_scenario_batch(const ScenarioBatchContext& context,
                                                                                std::span<const ScenarioSpec> specs,
                                                                                const ScenarioBatchOptions& options) {
  // Zero workers or a zero chunk size is rejected before anything else, even for an empty spec
  // list.
  if (options.workers == 0 || options.chunk_size == 0) {
    return std::unexpected(domain::value_error(kBatchWorkersAndChunk));
  }
  // An empty batch returns no rows and starts no thread.
  if (specs.empty()) return std::vector<ScenarioResultRow>{};
  // Checking up front makes the first bad spec, in spec order, fail the whole batch with its own
  // bind error before any run.
  if (options.keep_failed_rows == 0) {
    // Every scenario is bound once before any thread starts; the workers bind again for their runs.
    for (const ScenarioSpec& spec : specs) {
      if (auto tape = bind_scenario_signals(context, spec); !tape) return std::unexpected(std::move(tape.error()));
    }
  }
  const std::size_t count = specs.size();
  // Never more threads than specs.
  const std::size_t threads = static_cast<std::size_t>(std::min<std::uint64_t>(options.workers, count));
  // share is count divided by threads, rounded up, and started is count divided by share, rounded
  // up, so fewer threads than asked may start: 10 specs on 4 workers give share 3 and started 4
  // (slices 3, 3, 3, 1); 9 specs on 6 workers give share 2 and started 5.
  const std::size_t share = count / threads + (count % threads != 0 ? 1 : 0);
  const std::size_t started = count / share + (count % share != 0 ? 1 : 0);

  // Sized before any thread starts: each worker writes only its own outcome, and nothing moves while
  // the workers run.
  std::vector<WorkerOutcome> outcomes(started);
  {
    std::vector<std::jthread> workers;
    workers.reserve(started);
    // A slice whose thread the system refuses (too many threads asked for, say) is scored on the
    // calling thread instead: its rows are the same whichever thread scores it.
    std::vector<std::size_t> unstarted;
    // Slice i starts at i times share and is cut at count, so only the last slice may be shorter;
    // for every i below started it is non-empty.
    const auto slice_of = [&](std::size_t i) { return specs.subspan(i * share, std::min(share, count - i * share)); };
    for (std::size_t i = 0; i < started; ++i) {
      WorkerOutcome& outcome = outcomes[i];
      auto thread =
          platform::start_thread({}, [&context, slice = slice_of(i), chunk_size = options.chunk_size, &outcome] {
            scenario_worker_thread_main(context, slice, chunk_size, outcome);
          });
      if (thread) {
        workers.push_back(std::move(*thread));
      } else {
        unstarted.push_back(i);
      }
    }
    // Refused slices run on the calling thread while the started workers run, each writing only to
    // its own outcome.
    for (const std::size_t i : unstarted)
      scenario_worker_thread_main(context, slice_of(i), options.chunk_size, outcomes[i]);
    // Joining inside this block ensures that every worker has finished before the outcomes are
    // merged; a join error becomes an InternalFailure.
    for (std::jthread& worker : workers) {
      try {
        worker.join();
      } catch (const std::system_error& error) {
        throw domain::InternalFailure("failed to join native batch worker: " + error.code().message());
      }
    }
  }
  return merge_worker_outcomes(std::move(outcomes), options.keep_failed_rows);
}

std::expected<FoldBatchResult, domain::Error> run_fold_scenario_batch(const ScenarioBatchContext& context,
                                                                      std::span<const ScenarioSpec> specs,
                                                                      const WfoFold& fold,
                                                                      const ScenarioBatchOptions& options) {
  // Every signal must cover the whole parent window, not only the fold, because the signals are
  // cut to the test window below.
  const std::uint64_t bars = context_bars(context);
  if (!fold_is_causal(fold, bars)) return std::unexpected(domain::value_error(kFoldNotCausal));
  if (!std::ranges::all_of(specs, [bars](const ScenarioSpec& spec) { return spec.signal.size() == bars; })) {
    return std::unexpected(domain::value_error(kFoldSignalsMisaligned));
  }
  auto fold_context = new_fold_batch_context(context, fold);
  if (!fold_context) return std::unexpected(std::move(fold_context.error()));
  const std::uint64_t execution_bars = fold.test_end - fold.test_start;
  std::vector<ScenarioSpec> fold_specs;
  fold_specs.reserve(specs.size());
  for (const ScenarioSpec& spec : specs) {
    // Each signal is narrowed to [test_start, test_end) to match the fold context's
    // projection_len; the parameters and the id are kept, and no signal data is copied.
    fold_specs.push_back(
        ScenarioSpec{spec.signal.subspan(fold.test_start, execution_bars), spec.parameters, spec.scenario_id});
  }
  auto rows = run_scenario_batch(*fold_context, fold_specs, options);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The view size is execution_bars times (symbols times 48 plus 9) bytes: 100 bars over 2 symbols
  // give 100 times 105, which is 10,500. The window bytes stay 0, and the source bytes are those
  // of the parent's whole market.
  const std::uint64_t symbols = context.execution_template->window.market->n_symbols;
  return FoldBatchResult{std::move(*rows),
                         fold.fold_id,
                         fold.warmup_start,
                         fold.train_start,
                         fold.train_end,
                         fold.test_start,
                         fold.test_end,
                         execution_bars,
                         0,
                         execution_bars * (symbols * kMarketBytesPerSymbolBar + kMarketBytesPerBar),
                         scenario_batch_market_bytes(context)};
}

}  // namespace corvane::batch
