// The prepared-evaluation runtime: validation, the worker pool, the worker's rows and the matrix.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch/ir_scenarios.hpp"
#include "batch/prepared_eval_matrix.hpp"
#include "batch/prepared_eval_pool.hpp"
#include "batch/prepared_eval_request.hpp"
#include "batch/prepared_eval_runtime.hpp"
#include "batch/prepared_eval_worker.hpp"
#include "domain/fingerprint.hpp"
#include "execution/intrabar/run.hpp"
#include "execution/request.hpp"
#include "execution/runner.hpp"
#include "execution/target/direct_run.hpp"
#include "execution/target/shared_run.hpp"
#include "intrabar_fixtures.hpp"
#include "target_fixtures.hpp"
#include "wfo_fixtures.hpp"

namespace {

using namespace corvane::batch;
namespace domain = corvane::domain;
namespace execution = corvane::execution;
namespace intrabar = corvane::execution::intrabar;
namespace engine = corvane::engine;

// The cancellation test expects this exact bit pattern in every floating field of a cancelled row.
// The comparison goes through as_bits because a NaN never compares equal to itself with ==.
constexpr std::uint64_t kNaNBits = 0x7ff8000000000000ULL;

// ---------------------------------------------------------------------------------------------
// Requests of the four classes.

std::shared_ptr<const execution::ExecutionRequest> execution_request(double bias) {
  // Each scenario signal is `bias` on every bar whose index is a multiple of three and zero on the
  // others. For example, a bias of 0.5 gives 0.5, 0, 0, 0.5, 0, 0 and so on across
  // wfo_fixtures::kCloses.
  const auto context = wfo_fixtures::default_context();
  std::vector<double> signal;
  for (std::size_t b = 0; b < wfo_fixtures::kCloses.size(); ++b) signal.push_back((b % 3 == 0 ? 1.0 : 0.0) * bias);
  auto tape = bind_scenario_signals(context, ScenarioSpec{signal, std::nullopt, 0});
  // Fixture failures are turned into exceptions, so a broken fixture aborts the test instead of
  // producing a job that would fail for the wrong reason.
  if (!tape) throw std::runtime_error(tape.error().text);
  // The score output profile is the one the prepared runtime scores, so every fixture request here
  // asks for it.
  auto request = execution::build_execution_request(context.execution_template, execution::OutputProfile::score,
                                                    execution::CommandTapeWorkload{std::move(*tape)});
  if (!request) throw std::runtime_error(request.error().text);
  // Requests are held as shared pointers to const, so several jobs and bindings can share one
  // request. The use-count test depends on this.
  return std::make_shared<const execution::ExecutionRequest>(std::move(*request));
}

std::shared_ptr<const execution::ExecutionTemplate> target_template() {
  // This template has four entries and a fee rate of 0.001. The direct and shared fixtures both
  // build on it.
  return execution::testing::flat_template({{100.0, 50.0}, {110.0, 40.0}, {105.0, 45.0}, {120.0, 60.0}},
                                           execution::testing::TargetSettings{.fee_rate = 0.001});
}

std::shared_ptr<const execution::TargetRequest> direct_request(
    double units, execution::DirectTargetKind kind = execution::DirectTargetKind::target_units_v1) {
  // The eight targets mix 0, `units` and `-units`, so the run has position changes to trade. The
  // test that checks fills expects at least one.
  auto args = execution::testing::target_args(target_template(), {0.0, 0.0, units, -units, units, 0.0, 0.0, units});
  // The profile and kind are set after target_args, so they override whatever defaults it
  // supplies. The kind lets the binding test build an equity_fraction_v1 request.
  args.profile = execution::OutputProfile::score;
  args.kind = kind;
  return std::make_shared<const execution::TargetRequest>(execution::testing::build_target_ok(std::move(args)));
}

std::shared_ptr<const execution::SharedPortfolioTargetRequest> shared_request(double units) {
  auto args = execution::testing::target_args(target_template(), {units, units, 0.0, units, units, 0.0, 0.0, 0.0});
  // The shared portfolio constructor takes the target arguments field by field. The fixture adds
  // the reduce-first admission policy and the score profile.
  auto built = execution::new_shared_portfolio_request(
      std::move(args.execution_template), std::move(args.targets), args.kind, args.timing, args.policy,
      std::move(args.tradable), std::move(args.stale), std::move(args.qty_step), std::move(args.min_qty),
      std::move(args.min_notional), std::move(args.equity_fraction),
      execution::AdmissionPolicy::reduce_first_then_increase, execution::OutputProfile::score);
  // The constructor returns an expected, and an error is raised like every other fixture failure.
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const execution::SharedPortfolioTargetRequest>(std::move(*built));
}

std::shared_ptr<const intrabar::IntrabarRequest> intrabar_request(double size) {
  using engine::testing::BarSpec;
  const std::vector<BarSpec> bars = {{100, 101, 99, 100}, {100, 104, 99, 103}, {103, 110, 102, 108},
                                     {108, 109, 95, 96},  {96, 100, 94, 99},   {99, 101, 98, 100}};
  // There are six bars. Only bar 0 (side 1) and bar 3 (side -1) carry an order of `size`. Every
  // other bar has side 0 and size 0.
  const std::size_t n = bars.size();
  std::vector<std::int8_t> side(n, 0);
  std::vector<double> sizes(n, 0.0);
  side[0] = 1;
  sizes[0] = size;
  side[3] = -1;
  sizes[3] = size;
  // The three level vectors are all NaN and the two flag vectors are all zero for every bar, under
  // the absolute-price level mode.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto intent = intrabar::new_intrabar_intent(std::move(side), std::move(sizes), std::vector<double>(n, nan),
                                              std::vector<double>(n, nan), std::vector<double>(n, nan),
                                              std::vector<std::uint8_t>(n, 0), std::vector<std::uint8_t>(n, 0),
                                              intrabar::kLevelAbsolutePrice);
  if (!intent) throw std::runtime_error(intent.error().text);
  intrabar::IntrabarAccountConfig account = intrabar::testing::plain_account();
  // The fee rate is nonzero, so fees enter the accounting that reconciliation later checks.
  account.fee_rate = 0.0009765625;
  auto built = intrabar::new_intrabar_request(
      engine::testing::one_symbol_bars(bars), std::move(*intent), account,
      intrabar::IntrabarFillPolicy{false, intrabar::kFundingAtClose, 1, intrabar::kTakeProfitAtLevel}, std::nullopt,
      execution::OutputProfile::score, 0);
  if (!built) throw std::runtime_error(built.error().text);
  return std::make_shared<const intrabar::IntrabarRequest>(std::move(*built));
}

std::string fingerprint_text_of(const PreparedRequest& request) {
  // Alternatives 0, 1 and 2 keep a fingerprint field that is turned into hex. The intrabar
  // alternative at index 3 has its own hex helper. Each branch dereferences the pointer, so
  // callers must not pass a null request.
  switch (request.index()) {
    case 0:
      return domain::fingerprint_hex(std::get<0>(request)->fingerprint);
    case 1:
      return domain::fingerprint_hex(std::get<1>(request)->fingerprint);
    case 2:
      return domain::fingerprint_hex(std::get<2>(request)->fingerprint);
    default:
      return intrabar::intrabar_request_fingerprint_hex(*std::get<3>(request));
  }
}

// A job as a binding of `runtime` would become, with the request's own fingerprint text.
PreparedJob job_of(const PreparedEvaluationRuntime& runtime, PreparedRequest request, std::uint64_t candidate,
                   std::uint32_t fold = 0, std::uint32_t scenario = 0, std::uint64_t cost = 1) {
  // A null request would be dereferenced by fingerprint_text_of, so it gets 64 '0' characters
  // instead. That keeps the 64-character length real fingerprints have.
  const bool present = std::visit([](const auto& pointer) { return pointer != nullptr; }, request);
  std::string text = present ? fingerprint_text_of(request) : std::string(64, '0');
  // The job is stamped with the runtime's id and current generation, so it passes validation
  // unless a test alters them. The workload is always static_command_tape, whatever the request
  // class. mixed_jobs shows such jobs still score by their request alternative.
  return PreparedJob{std::move(request),
                     std::move(text),
                     candidate,
                     cost,
                     runtime.runtime_id,
                     runtime.runtime_generation.load(),
                     fold,
                     scenario,
                     PreparedWorkload::static_command_tape};
}

// A job whose request reference is missing: running it breaks an internal assumption.
PreparedJob broken_job(const PreparedEvaluationRuntime& runtime, std::uint64_t candidate) {
  // The null TargetRequest makes the worker fail on this job. The failure tests count on that to
  // produce failed rows and pool recovery.
  return job_of(runtime, std::shared_ptr<const execution::TargetRequest>(), candidate);
}

std::unique_ptr<PreparedRuntimeHandle> runtime_of(std::uint64_t workers, std::uint64_t max_metric_rows = 1000000,
                                                  std::uint64_t max_error_rows = 64) {
  // The three arguments are the worker count, the metric-row budget and the error-message bound.
  // The defaults are large enough that only tests lowering them hit a limit.
  auto built = new_prepared_runtime(workers, max_metric_rows, max_error_rows);
  if (!built) throw std::runtime_error(built.error().text);
  return std::move(*built);
}

std::vector<PreparedJob> mixed_jobs(const PreparedEvaluationRuntime& runtime) {
  // The six jobs cover all four request classes. Their (candidate, fold, scenario) keys are listed
  // out of order, so the sorted matrix differs from input order. Sorted by candidate, then fold,
  // then scenario, they become (1,1,7) shared, (1,2,0) direct 3.0, (2,0,0) direct 1.0, (2,0,1)
  // execution 1.0, (3,0,0) execution 0.5 and (4,1,0) intrabar.
  return {job_of(runtime, intrabar_request(2.0), 4, 1, 0, 3),  job_of(runtime, execution_request(1.0), 2, 0, 1, 9),
          job_of(runtime, direct_request(3.0), 1, 2, 0, 5),    job_of(runtime, shared_request(1.5), 1, 1, 7, 5),
          job_of(runtime, execution_request(0.5), 3, 0, 0, 1), job_of(runtime, direct_request(1.0), 2, 0, 0, 2)};
}

// The row becomes 14 raw double bit patterns followed by 6 counts, 20 values in all. Bit
// comparison makes NaN fields comparable and tells -0.0 from 0.0, so "identical rows" means
// identical to the bit.
std::vector<std::uint64_t> as_bits(const PreparedMatrixRow& row) {
  std::vector<std::uint64_t> bits;
  for (const double value : {row.final_equity, row.total_fee, row.total_funding, row.turnover, row.total_return,
                             row.sharpe, row.sortino, row.max_drawdown, row.cagr, row.calmar, row.omega,
                             row.profit_factor, row.average_gross_exposure, row.annualization_factor}) {
    bits.push_back(std::bit_cast<std::uint64_t>(value));
  }
  for (const std::uint64_t count : {row.fill_count, row.report_trade_count, row.event_count, row.rejected_count,
                                    row.canceled_count, row.sample_count}) {
    bits.push_back(count);
  }
  return bits;
}

// Live threads of this process whose name the system keeps as `name`.
int threads_named(const std::string& name) {
  int count = 0;
  // On Linux each thread of the process has a directory under /proc/self/task, and its comm file
  // holds the thread's name. getline drops the trailing newline, so the text compares directly
  // with `name`.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  return count;
}

// Workers name themselves as they start, so a count is awaited rather than read once.
int await_threads_named(const std::string& name, int expected) {
  // The loop polls every millisecond, up to 5000 tries, or about five seconds. It returns the last
  // count seen, so a failing EXPECT shows the count actually reached rather than a bare timeout.
  int seen = threads_named(name);
  for (int tries = 0; tries < 5000 && seen != expected; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = threads_named(name);
  }
  return seen;
}

// Linux keeps at most 15 characters of a thread name, so the prefix is cut the same way. Otherwise
// the name could never match the comm text.
const std::string kWorkerThreadName = std::string(kPreparedWorkerThreadPrefix).substr(0, 15);

// The guard is taken and an exception is thrown while it is held, so the lock is released during
// unwinding. The later tests expect the lock to report itself poisoned after this.
void poison(auto& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// ---------------------------------------------------------------------------------------------
// Runtime construction and validation.

TEST(PreparedEvaluationRuntime, ConstructorRefusesAZeroWorkerCountOrBound) {
  // Each case zeroes exactly one of the three arguments. All three cases must give the same
  // ErrorKind::value refusal, so no single bound is checked more loosely than the others.
  struct Case {
    const char* name;
    std::uint64_t workers, max_metric_rows, max_error_rows;
  };
  for (const Case& c :
       std::vector<Case>{{"no workers", 0, 1, 1}, {"no metric rows", 1, 0, 1}, {"no errors", 1, 1, 0}}) {
    SCOPED_TRACE(c.name);
    auto built = new_prepared_runtime(c.workers, c.max_metric_rows, c.max_error_rows);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, domain::ErrorKind::value);
    EXPECT_EQ(built.error().text, "prepared evaluation workers and bounds must be positive");
  }
}

TEST(PreparedEvaluationRuntime, EachRuntimeTakesTheNextIdAndStartsFresh) {
  auto first = runtime_of(2);
  auto second = runtime_of(1);
  // The second runtime is built right after the first, so consecutive ids show each runtime takes
  // the next value of a process-wide counter.
  EXPECT_EQ(second->state->runtime_id, first->state->runtime_id + 1);
  const PreparedRuntimeDiagnostics d = prepared_runtime_diagnostics(*first->state);
  EXPECT_STREQ(d.runtime, "native_prepared_evaluation_core_v1");
  EXPECT_EQ(d.runtime_id, first->state->runtime_id);
  // A fresh runtime starts at generation 1 and has created its pool exactly once. Reset bumps the
  // generation to 2, as later tests check.
  EXPECT_EQ(d.runtime_generation, 1u);
  EXPECT_EQ(d.workers, 2u);
  EXPECT_EQ(d.worker_pool_creations, 1u);
  for (const std::uint64_t counter :
       {d.active_batches, d.score_batches, d.native_entry_calls, d.failed_rows, d.poison_recoveries}) {
    EXPECT_EQ(counter, 0u);
  }
  EXPECT_FALSE(d.closed || d.poisoned || d.canceled);
}

TEST(PreparedEvaluationRuntime, ScoreRefusalsComeInOrderBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::uint64_t max_metric_rows;
    std::function<void(PreparedEvaluationRuntime&)> prepare;
    std::function<std::vector<PreparedJob>(PreparedEvaluationRuntime&)> jobs;
    domain::ErrorKind kind;
    std::string message;
  };
  const auto nothing = [](PreparedEvaluationRuntime&) {};
  // Each case breaks two checks at once, so the reported message shows which check runs first. The
  // order is closed before empty, empty before the row budget, budget before the active flag, and
  // the active flag before the runtime stamps. The stamps are checked job by job, so the fault of
  // the earliest bad job wins, whether it is a wrong generation or a wrong runtime.
  const std::vector<Case> cases = {
      {"closed before empty", 1, [](PreparedEvaluationRuntime& r) { ASSERT_TRUE(close_prepared_runtime(r)); },
       [](PreparedEvaluationRuntime&) { return std::vector<PreparedJob>{}; }, domain::ErrorKind::runtime,
       "prepared evaluation runtime is closed"},
      {"empty before budget", 1, nothing, [](PreparedEvaluationRuntime&) { return std::vector<PreparedJob>{}; },
       domain::ErrorKind::value, "prepared evaluation requires at least one binding"},
      {"budget before active", 2, [](PreparedEvaluationRuntime& r) { r.active.store(true); },
       [](PreparedEvaluationRuntime& r) {
         // Three jobs need three metric rows, one per job, against a limit of 2. That produces "3
         // metric rows requested, limit=2".
         return std::vector<PreparedJob>{job_of(r, direct_request(1.0), 1), job_of(r, direct_request(1.0), 2),
                                         job_of(r, direct_request(1.0), 3)};
       },
       domain::ErrorKind::runtime, "runtime budget exceeded: 3 metric rows requested, limit=2"},
      {"active before stamps", 4, [](PreparedEvaluationRuntime& r) { r.active.store(true); },
       [](PreparedEvaluationRuntime& r) {
         auto jobs = std::vector<PreparedJob>{job_of(r, direct_request(1.0), 1)};
         jobs[0].runtime_id += 1000;
         return jobs;
       },
       domain::ErrorKind::runtime, "prepared evaluation runtime already has an active batch"},
      {"other runtime before generation", 4, nothing,
       [](PreparedEvaluationRuntime& r) {
         auto jobs = std::vector<PreparedJob>{job_of(r, direct_request(1.0), 1), job_of(r, direct_request(1.0), 2)};
         jobs[0].runtime_generation = 0;
         jobs[1].runtime_id += 1000;
         return jobs;
       },
       domain::ErrorKind::runtime, "prepared evaluation binding belongs to an earlier runtime generation"},
      {"other runtime", 4, nothing,
       [](PreparedEvaluationRuntime& r) {
         auto jobs = std::vector<PreparedJob>{job_of(r, direct_request(1.0), 1), job_of(r, direct_request(1.0), 2)};
         jobs[0].runtime_id += 1000;
         jobs[1].runtime_generation = 0;
         return jobs;
       },
       domain::ErrorKind::runtime, "prepared evaluation binding belongs to a different runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = runtime_of(1, c.max_metric_rows);
    PreparedEvaluationRuntime& r = *handle->state;
    c.prepare(r);
    // The flag is read after `prepare` runs, so the check shows a refusal neither sets the active
    // flag nor clears one it did not set.
    const bool was_active = r.active.load();
    auto scored = execute_prepared_score(handle->state, c.jobs(r));
    ASSERT_FALSE(scored.has_value());
    EXPECT_EQ(scored.error().kind, c.kind);
    EXPECT_EQ(scored.error().text, c.message);
    EXPECT_EQ(r.score_batches.load(), 0u);
    EXPECT_EQ(r.native_entry_calls.load(), 0u);
    EXPECT_EQ(r.active.load(), was_active);
    // The flag is cleared before the handle goes out of scope, because a release while a batch
    // looks active leaves the workers running.
    r.active.store(false);
  }
}

TEST(PreparedEvaluationRuntime, ResetRefusesEarlierBindingsAndLeavesTheRuntimeUsable) {
  auto handle = runtime_of(2);
  PreparedEvaluationRuntime& r = *handle->state;
  // This job is stamped with generation 1 before the reset moves the runtime to generation 2.
  const PreparedJob old = job_of(r, direct_request(1.0), 1);
  ASSERT_TRUE(reset_prepared_runtime(r));
  EXPECT_EQ(r.runtime_generation.load(), 2u);
  auto refused = execute_prepared_score(handle->state, {old});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "prepared evaluation binding belongs to an earlier runtime generation");
  EXPECT_FALSE(r.active.load());
  // A job built after the reset carries generation 2. It scores normally, so the refusal of the
  // old job did not leave the runtime unusable.
  auto scored = execute_prepared_score(handle->state, {job_of(r, direct_request(1.0), 1)});
  ASSERT_TRUE(scored.has_value());
  EXPECT_EQ(scored->rows.at(0).status, PreparedRowStatus::ok);
}

TEST(PreparedEvaluationRuntime, ResetAndCloseAreRefusedWhileABatchIsActive) {
  auto handle = runtime_of(1);
  PreparedEvaluationRuntime& r = *handle->state;
  r.active.store(true);
  EXPECT_EQ(reset_prepared_runtime(r).error().text, "cannot reset a prepared evaluation runtime while work is active");
  EXPECT_EQ(close_prepared_runtime(r).error().text, "cannot close a prepared evaluation runtime while work is active");
  // Both refusals leave the runtime untouched: the generation stays at 1 and the closed flag stays
  // false.
  EXPECT_EQ(r.runtime_generation.load(), 1u);
  EXPECT_FALSE(r.closed.load());
  r.active.store(false);
}

TEST(PreparedEvaluationRuntime, JobsAreDispatchedCostliestFirstThenByIds) {
  auto handle = runtime_of(1);
  const PreparedEvaluationRuntime& r = *handle->state;
  // The jobs' (cost, candidate) keys are (5,2), (9,1), (5,1) and (5,1). The expected order is
  // descending cost, then ascending candidate. The last two keys are equal, and the workload
  // marker on the later one shows the ordering keeps equal keys in their input order.
  std::vector<PreparedJob> jobs = {
      job_of(r, direct_request(1.0), 2, 0, 0, 5), job_of(r, direct_request(1.0), 1, 0, 0, 9),
      job_of(r, direct_request(1.0), 1, 0, 0, 5), job_of(r, direct_request(1.0), 1, 0, 0, 5)};
  jobs[3].workload = PreparedWorkload::shared_portfolio_target;  // marks the later of two equal keys
  order_prepared_jobs_for_dispatch(jobs);
  struct Expected {
    std::uint64_t cost, candidate;
    PreparedWorkload workload;
  };
  constexpr PreparedWorkload tape = PreparedWorkload::static_command_tape;
  constexpr PreparedWorkload marked = PreparedWorkload::shared_portfolio_target;
  const std::vector<Expected> expected = {{9, 1, tape}, {5, 1, tape}, {5, 1, marked}, {5, 2, tape}};
  ASSERT_EQ(jobs.size(), expected.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jobs[i].estimated_cost, expected[i].cost);
    EXPECT_EQ(jobs[i].candidate_id, expected[i].candidate);
    EXPECT_EQ(jobs[i].workload, expected[i].workload);
  }
}

// ---------------------------------------------------------------------------------------------
// Binding requests under workloads.

TEST(PreparedEvaluationBinding, RefusalsComeInOrderAndEachWorkloadAdmitsOnlyItsRequests) {
  struct Case {
    const char* name;
    bool closed;
    std::optional<PreparedRequest> request;
    std::string workload;
    std::uint64_t cost;
    std::optional<domain::ErrorKind> kind;  // absent: bound
    std::string message;
  };
  using execution::DirectTargetKind;
  constexpr auto value = domain::ErrorKind::value;
  // The first five cases check refusal order: closed before a zero cost, zero cost before an
  // unknown workload name, and the workload name before a missing request. The remaining cases
  // pair each workload with a request class it accepts or refuses.
  const std::vector<Case> cases = {
      {"closed before a zero cost", true, direct_request(1.0), "target_units", 0, domain::ErrorKind::runtime,
       "prepared evaluation runtime is closed"},
      {"zero cost before the workload", false, direct_request(1.0), "nope", 0, value,
       "prepared evaluation estimated_cost must be positive"},
      {"workload names are case-sensitive", false, std::nullopt, "Target_Units", 1, value,
       "unsupported prepared evaluation workload=\"Target_Units\""},
      {"workload shown as a quoted literal", false, direct_request(1.0), "a\"b\\c\n", 1, value,
       "unsupported prepared evaluation workload=\"a\\\"b\\\\c\\n\""},
      {"no request class", false, std::nullopt, "target_units", 1, value,
       "prepared evaluation request must be a certified native request core"},
      {"command tape", false, execution_request(1.0), "static_command_tape", 1, std::nullopt, ""},
      {"command tape under strategy_ir", false, execution_request(1.0), "strategy_ir", 1, value,
       "prepared evaluation workload=strategy_ir cannot bind native request workload=command_tape_v5"},
      {"target units", false, direct_request(1.0), "target_units", 1, std::nullopt, ""},
      {"equity fraction", false, direct_request(0.5, DirectTargetKind::equity_fraction_v1), "target_equity_fraction", 1,
       std::nullopt, ""},
      {"equity fraction under target_weight", false, direct_request(0.5, DirectTargetKind::equity_fraction_v1),
       "target_weight", 1, value,
       "prepared evaluation workload=target_weight cannot bind direct target kind=equity_fraction_v1"},
      {"direct target under a command tape workload", false, direct_request(1.0), "static_command_tape", 1, value,
       "prepared evaluation workload=static_command_tape cannot bind direct target kind=target_units_v1"},
      {"shared portfolio", false, shared_request(1.0), "shared_portfolio_target", 1, std::nullopt, ""},
      {"shared portfolio under target_units", false, shared_request(1.0), "target_units", 1, value,
       "prepared evaluation workload=target_units cannot bind a shared portfolio target request"},
      {"intrabar", false, intrabar_request(1.0), "single_symbol_intrabar", 1, std::nullopt, ""},
      {"intrabar under a package workload", false, intrabar_request(1.0), "bounded_same_account_package", 1, value,
       "prepared evaluation workload=bounded_same_account_package cannot bind an intrabar request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = runtime_of(1);
    PreparedEvaluationRuntime& r = *handle->state;
    if (c.closed) {
      ASSERT_TRUE(close_prepared_runtime(r));
    }
    // Only the cost is set here. The candidate, fold and scenario keys keep their defaults,
    // because these cases test admission rather than key copying.
    auto bound = bind_prepared_request(r, c.request, c.workload, PreparedBindingKeys{.estimated_cost = c.cost});
    if (!c.kind.has_value()) {
      ASSERT_TRUE(bound.has_value()) << bound.error().text;
      // A successful binding must name the same workload it was asked for, so the name-to-workload
      // mapping round-trips.
      EXPECT_STREQ(prepared_workload_name(bound->workload), c.workload.c_str());
      continue;
    }
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind, *c.kind);
    EXPECT_EQ(bound.error().text, c.message);
  }
}

TEST(PreparedEvaluationBinding, StampsTheRuntimeAndSharesTheRequestWithEveryBindingAndJob) {
  auto handle = runtime_of(1);
  PreparedEvaluationRuntime& r = *handle->state;
  // The reset moves the runtime to generation 2, so the check below shows binding stamps the
  // current generation rather than the first one.
  ASSERT_TRUE(reset_prepared_runtime(r));
  const PreparedRequest request = intrabar_request(1.0);
  const PreparedBindingKeys keys{.candidate_id = 7, .fold_id = 3, .scenario_id = 2, .estimated_cost = 11};
  auto bound = bind_prepared_request(r, request, "single_symbol_intrabar", keys);
  ASSERT_TRUE(bound.has_value()) << bound.error().text;
  EXPECT_EQ(bound->runtime_id, r.runtime_id);
  EXPECT_EQ(bound->runtime_generation, 2u);
  EXPECT_EQ(bound->request_fingerprint, intrabar::intrabar_request_fingerprint_hex(*std::get<3>(request)));
  // Each holder of the request adds one to the count. The local `request` holds one and the
  // binding a second, and copying the binding into `job` raises the count to three.
  EXPECT_EQ(prepared_request_use_count(request), 2u);
  {
    const PreparedJob job = *bound;
    EXPECT_EQ(prepared_request_use_count(request), 3u);
    EXPECT_EQ(job.candidate_id, 7u);
    EXPECT_EQ(job.fold_id, 3u);
    EXPECT_EQ(job.scenario_id, 2u);
    EXPECT_EQ(job.estimated_cost, 11u);
    EXPECT_EQ(job.workload, PreparedWorkload::single_symbol_intrabar);
  }
  // The same binding is submitted twice. The batch holds copies of the request while it runs.
  auto scored = execute_prepared_score(handle->state, {*bound, *bound});
  ASSERT_TRUE(scored.has_value()) << scored.error().text;
  // Jobs let go of the request before they answer, so none is left holding it.
  EXPECT_EQ(prepared_request_use_count(request), 2u);
  // Replacing the binding with an error value drops its reference, leaving only the local
  // `request`.
  bound = std::unexpected(domain::Error{});
  EXPECT_EQ(prepared_request_use_count(request), 1u);
}

// ---------------------------------------------------------------------------------------------
// Scoring on the pool.

TEST(PreparedEvaluationPool, ScoresEveryClassIntoTheSameSortedMatrixForOneOrSeveralWorkers) {
  std::optional<PreparedEvaluationMatrix> reference;
  // One worker gives the reference matrix. With three workers the rows must match it bit for bit,
  // so the result cannot depend on how jobs are spread over workers.
  for (const std::uint64_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    auto handle = runtime_of(workers);
    auto scored = execute_prepared_score(handle->state, mixed_jobs(*handle->state));
    ASSERT_TRUE(scored.has_value()) << scored.error().text;
    const PreparedEvaluationMatrix& matrix = *scored;
    // These columns follow the sorted key order worked out for mixed_jobs, not the order the jobs
    // were submitted in.
    EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::candidate_id),
              (std::vector<std::uint64_t>{1, 1, 2, 2, 3, 4}));
    EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::fold_id),
              (std::vector<std::uint32_t>{1, 2, 0, 0, 0, 1}));
    EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::scenario_id),
              (std::vector<std::uint32_t>{7, 0, 0, 1, 0, 0}));
    // Status 0 is ok for every row, and no error messages were collected.
    EXPECT_EQ(prepared_matrix_status_column(matrix), std::vector<std::uint16_t>(6, 0));
    EXPECT_TRUE(matrix.errors.empty());
    for (const PreparedMatrixRow& row : matrix.rows) {
      EXPECT_EQ(row.metric_contract_version, 2);
      EXPECT_EQ(row.annualization_factor, 365.0);
      EXPECT_EQ(row.error_slot, kPreparedNoErrorSlot);
      EXPECT_EQ(row.terminal_fingerprint.size(), 64u);
    }
    const PreparedEvaluationRuntime& r = *handle->state;
    EXPECT_EQ(r.score_batches.load(), 1u);
    // Six native entry calls mean exactly one run per job, with one score batch counted for the
    // whole call.
    EXPECT_EQ(r.native_entry_calls.load(), 6u);
    EXPECT_EQ(r.failed_rows.load(), 0u);
    if (!reference.has_value()) {
      reference = matrix;
      continue;
    }
    for (std::size_t i = 0; i < matrix.rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(as_bits(matrix.rows[i]), as_bits(reference->rows[i]));
      EXPECT_EQ(matrix.rows[i].request_fingerprint, reference->rows[i].request_fingerprint);
      EXPECT_EQ(matrix.rows[i].terminal_fingerprint, reference->rows[i].terminal_fingerprint);
    }
  }
}

TEST(PreparedEvaluationWorker, RowsCarryTheRunsOwnFiguresAndTradeCountOfTheirClass) {
  auto handle = runtime_of(1);
  const PreparedEvaluationRuntime& r = *handle->state;
  struct Case {
    const char* name;
    PreparedJob job;
    std::function<void(const PreparedMatrixRow&)> check;
  };
  // Each request is built once and shared by its job and by the direct rerun in the check. The
  // rerun therefore sees the same inputs, and exact equality of figures is expected.
  const auto exec = execution_request(1.0);
  const auto direct = direct_request(3.0);
  const auto shared = shared_request(1.5);
  const auto bracket = intrabar_request(2.0);
  const std::vector<Case> cases = {
      {"execution: trade count is the event count", job_of(r, exec, 1),
       [&](const PreparedMatrixRow& row) {
         // The request is rerun through the ordinary execution path, and the row's equity, Sharpe
         // ratio and fingerprints must equal that run's own. For this class the report trade count
         // equals the event count.
         auto run = execution::execute_request(*exec);
         const auto& totals = execution::testing::totals_of(run->output);
         EXPECT_EQ(row.final_equity, totals.final_equity);
         EXPECT_EQ(row.sharpe, totals.metrics.sharpe);
         EXPECT_EQ(row.report_trade_count, row.event_count);
         EXPECT_EQ(row.request_fingerprint, domain::fingerprint_hex(run->header.request_fingerprint));
         EXPECT_EQ(row.terminal_fingerprint, domain::fingerprint_hex(run->header.terminal_fingerprint));
       }},
      {"direct target: the run's own trade count", job_of(r, direct, 2),
       [&](const PreparedMatrixRow& row) {
         // For direct targets the trade count comes from the run's own report_trade_count rather
         // than from the event count.
         auto run = execution::run_direct_target(*direct);
         EXPECT_EQ(row.report_trade_count, run->report_trade_count);
         EXPECT_EQ(row.turnover, execution::testing::totals_of(run->output).total_turnover);
         EXPECT_GT(row.fill_count, 0u);
       }},
      {"shared portfolio: trade count is the event count", job_of(r, shared, 3),
       [&](const PreparedMatrixRow& row) {
         auto run = execution::run_shared_portfolio_target(*shared);
         EXPECT_EQ(row.total_fee, execution::testing::totals_of(run->output).total_fee);
         EXPECT_EQ(row.report_trade_count, row.event_count);
         EXPECT_EQ(row.request_fingerprint, domain::fingerprint_hex(run->request_fingerprint));
       }},
      {"intrabar: trade count is fills plus rejections", job_of(r, bracket, 4),
       [&](const PreparedMatrixRow& row) {
         // For intrabar runs the trade count is fills plus rejections, and the event count must
         // match it. These are the same relations reconcile_prepared_intrabar enforces.
         const auto run = intrabar::run_intrabar_bracket(*bracket).value();
         EXPECT_EQ(row.final_equity, run.final_equity);
         EXPECT_EQ(row.report_trade_count, run.fill_count + run.rejected_count);
         EXPECT_EQ(row.event_count, row.report_trade_count);
         EXPECT_EQ(row.canceled_count, 0u);
         EXPECT_GT(row.fill_count, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // run_prepared_job runs a single job on the calling thread without a pool. Any error text is
    // shown on failure, to explain a non-ok status.
    const PreparedEvaluationRow answer = run_prepared_job(c.job);
    ASSERT_EQ(answer.row.status, PreparedRowStatus::ok) << answer.error.value_or("");
    EXPECT_FALSE(answer.error.has_value());
    EXPECT_EQ(answer.row.candidate_id, c.job.candidate_id);
    c.check(answer.row);
  }
}

TEST(PreparedEvaluationPool, CancellationAnswersEveryLaterJobAsCancelledUntilReset) {
  auto handle = runtime_of(2);
  PreparedEvaluationRuntime& r = *handle->state;
  // The runtime is cancelled before any batch is submitted. The loop then shows the cancellation
  // holds across two separate batches.
  cancel_prepared_runtime(r);
  for (int batch = 0; batch < 2; ++batch) {
    SCOPED_TRACE(batch);
    auto scored = execute_prepared_score(handle->state, mixed_jobs(r));
    ASSERT_TRUE(scored.has_value());
    EXPECT_TRUE(scored->errors.empty());
    for (const PreparedMatrixRow& row : scored->rows) {
      EXPECT_EQ(row.status, PreparedRowStatus::cancelled);
      // A cancelled row has every floating field NaN and every count zero. It keeps its
      // 64-character request fingerprint but has no terminal fingerprint, no error slot and metric
      // contract version 0.
      EXPECT_EQ(as_bits(row),
                (std::vector<std::uint64_t>{kNaNBits, kNaNBits, kNaNBits, kNaNBits, kNaNBits, kNaNBits, kNaNBits,
                                            kNaNBits, kNaNBits, kNaNBits, kNaNBits, kNaNBits, kNaNBits, kNaNBits,
                                            0,        0,        0,        0,        0,        0}));
      EXPECT_EQ(row.request_fingerprint.size(), 64u);
      EXPECT_EQ(row.terminal_fingerprint, "");
      EXPECT_EQ(row.error_slot, kPreparedNoErrorSlot);
      EXPECT_EQ(row.metric_contract_version, 0);
    }
  }
  // No job reached native code, yet each cancelled batch still counts as a score batch, so the
  // total is 2.
  EXPECT_EQ(r.native_entry_calls.load(), 0u);
  EXPECT_EQ(r.failed_rows.load(), 0u);
  EXPECT_EQ(r.score_batches.load(), 2u);
  ASSERT_TRUE(reset_prepared_runtime(r));
  EXPECT_FALSE(r.canceled.load());
  auto scored = execute_prepared_score(handle->state, mixed_jobs(r));
  ASSERT_TRUE(scored.has_value());
  // After the reset the same jobs score normally, with status 0 on all six rows.
  EXPECT_EQ(prepared_matrix_status_column(*scored), std::vector<std::uint16_t>(6, 0));
}

TEST(PreparedEvaluationPool, FailedJobsBecomeBoundedErrorRowsAndAPanicRestartsThePool) {
  // The error bound of 1 means only one failure message can be kept, even though three jobs fail.
  auto handle = runtime_of(2, 100, 1);
  PreparedEvaluationRuntime& r = *handle->state;
  std::vector<PreparedJob> jobs = {broken_job(r, 9), job_of(r, direct_request(1.0), 5), broken_job(r, 3),
                                   broken_job(r, 7)};
  auto scored = execute_prepared_score(handle->state, std::move(jobs));
  ASSERT_TRUE(scored.has_value()) << scored.error().text;
  // Sorting puts candidates 3, 5, 7 and 9 in order. The failed rows (status 2) are 3, 7 and 9.
  // Only the first failed row in sorted order, candidate 3, gets error slot 0. The other two get
  // no slot because the single message slot is already used.
  EXPECT_EQ(prepared_matrix_column(*scored, &PreparedMatrixRow::candidate_id),
            (std::vector<std::uint64_t>{3, 5, 7, 9}));
  EXPECT_EQ(prepared_matrix_status_column(*scored), (std::vector<std::uint16_t>{2, 0, 2, 2}));
  EXPECT_EQ(prepared_matrix_column(*scored, &PreparedMatrixRow::error_slot),
            (std::vector<std::uint32_t>{0, kPreparedNoErrorSlot, kPreparedNoErrorSlot, kPreparedNoErrorSlot}));
  EXPECT_EQ(scored->errors, std::vector<std::string>{"InternalInvariantFailure: native prepared worker panicked"});
  // failed_rows counts all three failures, including the two whose messages were dropped. Native
  // entry calls count the failing jobs as well as the ok one.
  EXPECT_EQ(r.failed_rows.load(), 3u);
  EXPECT_EQ(r.native_entry_calls.load(), 4u);
  const PreparedRuntimeDiagnostics d = prepared_runtime_diagnostics(r);
  EXPECT_FALSE(d.poisoned);
  // The failing job made the pool be rebuilt once: one poison recovery and a second pool creation.
  // The runtime ends unpoisoned and scores the next batch normally.
  EXPECT_EQ(d.poison_recoveries, 1u);
  EXPECT_EQ(d.worker_pool_creations, 2u);
  auto again = execute_prepared_score(handle->state, {job_of(r, direct_request(1.0), 1)});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rows.at(0).status, PreparedRowStatus::ok);
}

TEST(PreparedEvaluationPool, TheSameBindingTwiceGivesTwoRows) {
  auto handle = runtime_of(3);
  const PreparedJob job = job_of(*handle->state, direct_request(2.0), 4, 1, 1);
  // The same binding is submitted twice. Two rows come back, bit-identical, so the runtime does
  // not merge duplicate jobs.
  auto scored = execute_prepared_score(handle->state, {job, job});
  ASSERT_TRUE(scored.has_value());
  ASSERT_EQ(scored->rows.size(), 2u);
  EXPECT_EQ(as_bits(scored->rows[0]), as_bits(scored->rows[1]));
}

// ---------------------------------------------------------------------------------------------
// Locks, shutdown and the release rule.

TEST(PreparedEvaluationPool, AnUnusableSenderLockStopsEveryLaterUseWithItsMessage) {
  auto handle = runtime_of(2);
  PreparedEvaluationRuntime& r = *handle->state;
  // The workers are stopped first so none is left waiting behind the unusable lock.
  ASSERT_TRUE(shutdown_prepared_workers(r));
  poison(r.job_sender);
  // Both attempts fail with the same message, so the poisoned sender lock stays unusable rather
  // than recovering after the first error. Each refusal also leaves the active flag cleared.
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    auto scored = execute_prepared_score(handle->state, {job_of(r, direct_request(1.0), 1)});
    ASSERT_FALSE(scored.has_value());
    EXPECT_EQ(scored.error().text, "prepared runtime sender lock poisoned");
    EXPECT_FALSE(r.active.load());
    EXPECT_EQ(spawn_prepared_workers(handle->state).error(), "prepared runtime sender lock poisoned");
  }
  // Close reports the poisoned lock but still marks the runtime closed. The second close then
  // succeeds because there is nothing left to do.
  EXPECT_EQ(close_prepared_runtime(r).error().text, "prepared runtime sender lock poisoned");
  EXPECT_TRUE(r.closed.load());
  EXPECT_TRUE(close_prepared_runtime(r).has_value());
}

TEST(PreparedEvaluationPool, AnUnusableWorkerLockIsReportedByEveryShutdown) {
  // Detached workers of earlier runtimes may still be ending.
  const int before = await_threads_named(kWorkerThreadName, 0);
  auto handle = runtime_of(2);
  PreparedEvaluationRuntime& r = *handle->state;
  poison(r.worker_list);
  for (int use = 0; use < 2; ++use) {
    SCOPED_TRACE(use);
    // Each shutdown reports the poisoned worker lock, and the lock does not recover between calls.
    EXPECT_EQ(shutdown_prepared_workers(r).error(), "prepared runtime worker lock poisoned");
  }
  // The stop messages went out before the lock was needed, so the workers end anyway.
  handle.reset();
  // The worker count returns to the baseline taken before this runtime existed.
  EXPECT_EQ(await_threads_named(kWorkerThreadName, before), before);
}

TEST(PreparedEvaluationPool, StartsNamedWorkersAndCloseJoinsThem) {
  // Detached workers of earlier runtimes may still be ending.
  const int before = await_threads_named(kWorkerThreadName, 0);
  auto handle = runtime_of(3);
  PreparedEvaluationRuntime& r = *handle->state;
  EXPECT_EQ(kWorkerThreadName, "corvane-prepare");
  // Each of the three workers shows up under the truncated prefix name, on top of any workers
  // still counted from before.
  EXPECT_EQ(await_threads_named(kWorkerThreadName, before + 3), before + 3);
  ASSERT_TRUE(close_prepared_runtime(r).has_value());
  EXPECT_EQ(await_threads_named(kWorkerThreadName, before), before);
  // A second close succeeds and does not rebuild the pool, so the creation count stays at 1.
  EXPECT_TRUE(close_prepared_runtime(r).has_value());
  EXPECT_EQ(r.worker_pool_creations.load(), 1u);
  // A closed runtime refuses scoring and reset. Cancel still sets its flag, and shutdown of the
  // already stopped pool succeeds.
  EXPECT_EQ(execute_prepared_score(handle->state, {job_of(r, direct_request(1.0), 1)}).error().text,
            "prepared evaluation runtime is closed");
  EXPECT_EQ(reset_prepared_runtime(r).error().text, "prepared evaluation runtime is closed");
  cancel_prepared_runtime(r);
  EXPECT_TRUE(prepared_runtime_diagnostics(r).canceled);
  EXPECT_TRUE(shutdown_prepared_workers(r).has_value());
}

TEST(PreparedEvaluationPool, ReleaseJoinsTheWorkersUnlessABatchIsActive) {
  // Detached workers of earlier runtimes may still be ending.
  const int before = await_threads_named(kWorkerThreadName, 0);
  {
    // The handle goes out of scope at the closing brace with no batch active, and that release
    // alone must join both workers.
    auto handle = runtime_of(2);
    EXPECT_EQ(await_threads_named(kWorkerThreadName, before + 2), before + 2);
  }
  EXPECT_EQ(await_threads_named(kWorkerThreadName, before), before);

  auto handle = runtime_of(2);
  // The extra shared pointer keeps the state alive after the handle is released.
  std::shared_ptr<PreparedEvaluationRuntime> state = handle->state;
  state->active.store(true);
  handle.reset();
  // The batch looks active, so releasing the handle neither closes the runtime nor stops its two
  // workers.
  EXPECT_EQ(await_threads_named(kWorkerThreadName, before + 2), before + 2);
  EXPECT_FALSE(state->closed.load());
  // Once the batch is over, whoever still holds the state can close the pool.
  state->active.store(false);
  ASSERT_TRUE(close_prepared_runtime(*state).has_value());
  EXPECT_EQ(await_threads_named(kWorkerThreadName, before), before);
}

// Waits until every holder of the state (the handle and every worker thread) has let it go.
bool await_released(const std::weak_ptr<PreparedEvaluationRuntime>& state) {
  // expired() becomes true only once no shared pointer to the state remains. The wait is bounded
  // at about five seconds, like the thread-count wait.
  for (int tries = 0; tries < 5000 && !state.expired(); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return state.expired();
}

TEST(PreparedEvaluationPool, EveryWayOutOfABatchClearsTheActiveFlagSoTheReleaseStopsThePool) {
  struct Case {
    const char* name;
    // Prepares the runtime and returns the jobs; may start a stand-in thread that outlives the batch.
    std::function<std::vector<PreparedJob>(PreparedEvaluationRuntime&, std::jthread&)> prepare;
    std::optional<std::string> error;
  };
  // Each case leaves the batch a different way: success, a stale binding, a failed send, a lost
  // reply and a failed recovery. In every case the active flag must end cleared and the state must
  // be released afterwards.
  const std::vector<Case> cases = {
      {"scored", [](PreparedEvaluationRuntime& r, std::jthread&) { return mixed_jobs(r); }, std::nullopt},
      {"stale binding",
       [](PreparedEvaluationRuntime& r, std::jthread&) {
         auto jobs = mixed_jobs(r);
         jobs.back().runtime_generation = 0;
         return jobs;
       },
       "prepared evaluation binding belongs to an earlier runtime generation"},
      {"nobody receives jobs",
       [](PreparedEvaluationRuntime& r, std::jthread&) {
         // The receiver is dropped when the lambda returns, so every send through the installed
         // sender fails. The runtime must report its pool as unavailable.
         auto [sender, receiver] = corvane::platform::make_channel<PreparedPoolMessage>();
         *r.job_sender.lock() = std::move(sender);
         return mixed_jobs(r);
       },
       "prepared evaluation worker pool is unavailable"},
      {"a worker drops its job",
       [](PreparedEvaluationRuntime& r, std::jthread& stand_in) {
         auto [sender, receiver] = corvane::platform::make_channel<PreparedPoolMessage>();
         // This thread takes each job and discards it without answering, so the batch sees a
         // worker end without returning a row. Its loop ends only when the channel closes, and
         // that happens once the runtime state, which holds the sender, is released.
         stand_in = std::jthread([jobs = std::move(receiver)] {
           while (jobs.recv().has_value()) {
           }
         });
         *r.job_sender.lock() = std::move(sender);
         return mixed_jobs(r);
       },
       "prepared evaluation worker exited before returning a row"},
      {"recovery failed",
       [](PreparedEvaluationRuntime& r, std::jthread&) {
         // Worker 0 is marked terminated before a failing job forces pool recovery. The recovery
         // then fails and the runtime closes itself with the combined message.
         r.worker_list.lock()->at(0).terminated->store(true);
         return std::vector<PreparedJob>{broken_job(r, 1), job_of(r, direct_request(1.0), 2)};
       },
       "prepared evaluation worker recovery failed; runtime closed: prepared evaluation worker terminated "
       "unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // stand_in is declared before the handle, so it is destroyed after the handle. Its join then
    // happens once the sender it waits on has been dropped.
    std::jthread stand_in;
    auto handle = runtime_of(2);
    std::vector<PreparedJob> jobs = c.prepare(*handle->state, stand_in);
    auto scored = execute_prepared_score(handle->state, std::move(jobs));
    if (c.error.has_value()) {
      ASSERT_FALSE(scored.has_value());
      EXPECT_EQ(scored.error().text, *c.error);
    } else {
      ASSERT_TRUE(scored.has_value()) << scored.error().text;
    }
    EXPECT_FALSE(handle->state->active.load());
    const std::weak_ptr<PreparedEvaluationRuntime> state = handle->state;
    handle.reset();
    // Expiry shows that neither the handle nor any worker thread still holds the state after every
    // exit path.
    EXPECT_TRUE(await_released(state));
  }
}

TEST(PreparedEvaluationPool, ShutdownStopsTheWorkersByDroppingTheJobSender) {
  // Detached workers of earlier runtimes may still be ending.
  const int before = await_threads_named(kWorkerThreadName, 0);
  auto handle = runtime_of(3);
  PreparedEvaluationRuntime& r = *handle->state;
  // The three workers must be running before the sender is taken, or their later absence would
  // prove nothing.
  ASSERT_EQ(await_threads_named(kWorkerThreadName, before + 3), before + 3);
  // Without its sending end the channel reports closed, and that alone ends every worker.
  std::optional<PreparedJobSender> taken = std::exchange(*r.job_sender.lock(), std::nullopt);
  taken.reset();
  EXPECT_EQ(await_threads_named(kWorkerThreadName, before), before);
  // Shutdown after the workers have already ended on their own still succeeds.
  EXPECT_TRUE(shutdown_prepared_workers(r).has_value());

  // A close leaves neither a sender nor a worker behind, so nothing can keep the state alive.
  auto second = runtime_of(2);
  // After close, the sender is empty and the worker list is cleared.
  ASSERT_TRUE(close_prepared_runtime(*second->state).has_value());
  EXPECT_FALSE(second->state->job_sender.lock()->has_value());
  EXPECT_TRUE(second->state->worker_list.lock()->empty());
  const std::weak_ptr<PreparedEvaluationRuntime> state = second->state;
  second.reset();
  // Nothing is left running to hold the state, so it expires as soon as the handle goes, with no
  // wait needed, unlike await_released.
  EXPECT_TRUE(state.expired());
}

// ---------------------------------------------------------------------------------------------
// Reconciliation.

engine::RunTotals consistent_totals() {
  // The totals and their metric summary agree field for field: equity, fee, turnover, funding and
  // the four counts. The summary adds a sample count of 11, a Sharpe ratio of 1.25 and contract
  // version 2. The metric contract is left as constructed, and the "consistent" case shows that
  // passes.
  engine::RunTotals totals;
  totals.final_equity = 10100.0;
  totals.total_fee = 2.5;
  totals.total_turnover = 5000.0;
  totals.total_funding = -0.25;
  totals.fill_count = 4;
  totals.event_count = 9;
  totals.rejected_count = 1;
  totals.canceled_count = 2;
  totals.metrics.final_equity = 10100.0;
  totals.metrics.total_fee = 2.5;
  totals.metrics.turnover = 5000.0;
  totals.metrics.total_funding = -0.25;
  totals.metrics.fill_count = 4;
  totals.metrics.event_count = 9;
  totals.metrics.rejected_count = 1;
  totals.metrics.canceled_count = 2;
  totals.metrics.sample_count = 11;
  totals.metrics.sharpe = 1.25;
  totals.metrics.contract_version = 2;
  return totals;
}

TEST(PreparedEvaluationWorker, ScoreReconciliationChecksVersionThenAnnualizationThenAccounting) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(engine::RunTotals&)> change;
    std::optional<std::string> error;
  };
  const std::string mismatch = "prepared native score metric/accounting reconciliation failed";
  // The cases set each check's boundary. Version is checked before annualization, and
  // annualization before accounting. A factor of 365.00000003 passes and 365.00000004 fails. An
  // equity drift of 1e-7 passes and 1e-5 fails. A NaN equity on either side fails, and a negative
  // totals count is treated as 0.
  const std::vector<Case> cases = {
      {"consistent", [](engine::RunTotals&) {}, std::nullopt},
      {"version before annualization",
       [](engine::RunTotals& t) {
         t.metrics.contract_version = 1;
         t.metric_contract.annualization_factor = 252.0;
       },
       "prepared native score requires MetricContractV2, got version=1"},
      {"252 periods", [](engine::RunTotals& t) { t.metric_contract.annualization_factor = 252.0; },
       "prepared native score supports the crypto-daily MetricContractV2 only, got annualization_factor=252"},
      {"365.00000003 passes", [](engine::RunTotals& t) { t.metric_contract.annualization_factor = 365.00000003; },
       std::nullopt},
      {"365.00000004 fails", [](engine::RunTotals& t) { t.metric_contract.annualization_factor = 365.00000004; },
       "prepared native score supports the crypto-daily MetricContractV2 only, got annualization_factor=365.00000004"},
      {"annualization before accounting",
       [](engine::RunTotals& t) {
         t.metric_contract.annualization_factor = 360.5;
         t.final_equity = 1.0;
       },
       "prepared native score supports the crypto-daily MetricContractV2 only, got annualization_factor=360.5"},
      {"NaN summary equity", [nan](engine::RunTotals& t) { t.metrics.final_equity = nan; }, mismatch},
      {"NaN totals equity", [nan](engine::RunTotals& t) { t.final_equity = nan; }, mismatch},
      {"equity within tolerance", [](engine::RunTotals& t) { t.final_equity += 1e-7; }, std::nullopt},
      {"equity beyond tolerance", [](engine::RunTotals& t) { t.final_equity += 1e-5; }, mismatch},
      {"negative totals count is read as 0",
       [](engine::RunTotals& t) {
         // The totals count of -3 is read as 0, which matches the summary's 0, so this change
         // passes.
         t.canceled_count = -3;
         t.metrics.canceled_count = 0;
       },
       std::nullopt},
      {"count differs", [](engine::RunTotals& t) { t.metrics.event_count = 8; }, mismatch},
      {"liquidation differs", [](engine::RunTotals& t) { t.liquidated = true; }, mismatch},
  };
  auto handle = runtime_of(1);
  // The job's keys 6, 2 and 3 must reach the reconciled row unchanged.
  const PreparedJob job = job_of(*handle->state, direct_request(1.0), 6, 2, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::RunTotals totals = consistent_totals();
    c.change(totals);
    // 17 is the trade count handed in by the caller, and the row carries it as is. The two strings
    // become the row's fingerprints unchanged.
    auto row = reconcile_prepared_score(job, totals, 17, "req", "term");
    if (c.error.has_value()) {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(row->candidate_id, 6u);
    EXPECT_EQ(row->fold_id, 2u);
    EXPECT_EQ(row->scenario_id, 3u);
    EXPECT_EQ(row->final_equity, totals.final_equity);
    EXPECT_EQ(row->turnover, 5000.0);
    EXPECT_EQ(row->sharpe, 1.25);
    EXPECT_EQ(row->report_trade_count, 17u);
    EXPECT_EQ(row->sample_count, 11u);
    EXPECT_EQ(row->request_fingerprint, "req");
    EXPECT_EQ(row->terminal_fingerprint, "term");
    // The row reports the contract's annualization factor, so the 365.00000003 case shows its own
    // value rather than a rounded one.
    EXPECT_EQ(row->annualization_factor, totals.metric_contract.annualization_factor);
  }
}

TEST(PreparedEvaluationWorker, IntrabarReconciliationFailsEveryCheckWithOneMessage) {
  struct Case {
    const char* name;
    std::function<void(intrabar::IntrabarRunResult&)> change;
    bool passes;
  };
  // Each change breaks one rule the intrabar path keeps: no canceled orders, contract version 2,
  // the crypto-daily annualization, events equal to fills plus rejections, and funding and
  // liquidation matching. Every broken rule gives the same single message.
  const std::vector<Case> cases = {
      {"the run as it is", [](intrabar::IntrabarRunResult&) {}, true},
      {"one canceled order", [](intrabar::IntrabarRunResult& r) { r.metrics.canceled_count = 1; }, false},
      {"contract version 1", [](intrabar::IntrabarRunResult& r) { r.metrics.contract_version = 1; }, false},
      {"252 periods", [](intrabar::IntrabarRunResult& r) { r.metric_contract.annualization_factor = 252.0; }, false},
      {"events are not fills plus rejections", [](intrabar::IntrabarRunResult& r) { r.rejected_count += 1; }, false},
      {"funding differs", [](intrabar::IntrabarRunResult& r) { r.total_funding += 1.0; }, false},
      {"liquidation differs", [](intrabar::IntrabarRunResult& r) { r.liquidated = !r.liquidated; }, false},
  };
  auto handle = runtime_of(1);
  const PreparedJob job = job_of(*handle->state, intrabar_request(2.0), 1);
  // The bracket is run once. Each case alters a fresh copy, so one change cannot leak into the
  // next case.
  const intrabar::IntrabarRunResult run = intrabar::run_intrabar_bracket(*std::get<3>(job.request)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    intrabar::IntrabarRunResult result = run;
    c.change(result);
    auto row = reconcile_prepared_intrabar(job, result, "req", "term");
    if (c.passes) {
      ASSERT_TRUE(row.has_value()) << row.error();
      // A passing row's trade count is fills plus rejections, taken from the result that was
      // reconciled.
      EXPECT_EQ(row->report_trade_count, result.fill_count + result.rejected_count);
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error(), "prepared intrabar metric/accounting reconciliation failed");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The matrix.

PreparedEvaluationRow answer(std::uint64_t candidate, std::uint32_t fold, std::uint32_t scenario,
                             PreparedRowStatus status, std::optional<std::string> error = std::nullopt,
                             double equity = 1.0) {
  // The request is an empty variant and the runtime stamps are 0, because these rows are never run
  // or validated. The 64-character fingerprint matches the length of real ones.
  PreparedJob job{PreparedRequest{},
                  std::string(64, 'a'),
                  candidate,
                  1,
                  0,
                  0,
                  fold,
                  scenario,
                  PreparedWorkload::static_command_tape};
  // prepared_unrun_row fills the metric fields for an unrun row. Equity is then overwritten so
  // rows with equal keys can be told apart after sorting.
  PreparedEvaluationRow row = prepared_unrun_row(job, status, std::move(error));
  row.row.final_equity = equity;
  return row;
}

TEST(PreparedEvaluationMatrix, SortsRowsStablyAndKeepsTheFirstMessagesInRowOrder) {
  struct Case {
    const char* name;
    std::vector<PreparedEvaluationRow> rows;
    std::uint64_t max_error_rows;
    std::vector<std::uint64_t> candidates;
    std::vector<double> equities;
    std::vector<std::uint32_t> slots;
    std::vector<std::string> errors;
    std::uint64_t failed;
  };
  constexpr std::uint32_t none = kPreparedNoErrorSlot;
  // In "ids then arrival order", candidate 1 sorts by fold, then scenario: (0,2), (0,5), (1,0).
  // The two (2,0,0) rows keep their arrival order, with equity 1.0 before 2.0. In the bounded case
  // only two messages are kept, for failed candidates 0 and 1 in sorted order. "third" is dropped.
  // Candidate 1 had no detail, so it gets the named invariant message. The failed count of 3 still
  // includes candidate 3.
  const std::vector<Case> cases = {
      {"empty", {}, 4, {}, {}, {}, {}, 0},
      {"ids then arrival order",
       {answer(2, 0, 0, PreparedRowStatus::ok, std::nullopt, 1.0), answer(1, 1, 0, PreparedRowStatus::ok),
        answer(1, 0, 5, PreparedRowStatus::ok), answer(2, 0, 0, PreparedRowStatus::ok, std::nullopt, 2.0),
        answer(1, 0, 2, PreparedRowStatus::cancelled)},
       4,
       {1, 1, 1, 2, 2},
       {1.0, 1.0, 1.0, 1.0, 2.0},
       {none, none, none, none, none},
       {},
       0},
      {"messages bounded, missing detail named",
       {answer(3, 0, 0, PreparedRowStatus::failed, "third"), answer(1, 0, 0, PreparedRowStatus::failed),
        answer(2, 0, 0, PreparedRowStatus::cancelled), answer(0, 0, 0, PreparedRowStatus::failed, "zeroth")},
       2,
       {0, 1, 2, 3},
       {1.0, 1.0, 1.0, 1.0},
       {0, 1, none, none},
       {"zeroth", "InternalInvariantFailure: native prepared request failed without detail"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assembly runs on its own, without a runtime, so sorting, slots and message bounds are tested
    // apart from the pool.
    const AssembledPreparedMatrix assembled = assemble_prepared_matrix(c.rows, c.max_error_rows);
    EXPECT_EQ(prepared_matrix_column(assembled.matrix, &PreparedMatrixRow::candidate_id), c.candidates);
    EXPECT_EQ(prepared_matrix_column(assembled.matrix, &PreparedMatrixRow::final_equity), c.equities);
    EXPECT_EQ(prepared_matrix_column(assembled.matrix, &PreparedMatrixRow::error_slot), c.slots);
    EXPECT_EQ(assembled.matrix.errors, c.errors);
    EXPECT_EQ(assembled.failed_rows, c.failed);
  }
}

TEST(PreparedEvaluationMatrix, ColumnsFollowRowOrderForEveryFieldKind) {
  std::vector<PreparedEvaluationRow> rows = {answer(2, 4, 1, PreparedRowStatus::failed, "boom"),
                                             answer(1, 3, 0, PreparedRowStatus::cancelled)};
  rows[0].row.liquidated = true;
  rows[0].row.terminal_fingerprint = "t";
  // Sorting puts candidate 1 (cancelled) before candidate 2 (failed), so every column lists the
  // cancelled row first.
  const PreparedEvaluationMatrix matrix = assemble_prepared_matrix(rows, 64).matrix;
  EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::fold_id), (std::vector<std::uint32_t>{3, 4}));
  // Status codes are 1 for cancelled and 2 for failed. Both unrun rows keep metric contract
  // version 0.
  EXPECT_EQ(prepared_matrix_status_column(matrix), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::liquidated), (std::vector<bool>{false, true}));
  EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::terminal_fingerprint),
            (std::vector<std::string>{"", "t"}));
  EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::metric_contract_version),
            (std::vector<std::uint16_t>{0, 0}));
  // Only the failed row gets a message slot. With a bound of 64 its "boom" takes slot 0.
  EXPECT_EQ(prepared_matrix_column(matrix, &PreparedMatrixRow::error_slot),
            (std::vector<std::uint32_t>{kPreparedNoErrorSlot, 0}));
  // The failed row was never run, so its Sharpe ratio is NaN. isnan is used because NaN cannot be
  // compared with ==.
  EXPECT_TRUE(std::isnan(prepared_matrix_column(matrix, &PreparedMatrixRow::sharpe)[1]));
}

}  // namespace
