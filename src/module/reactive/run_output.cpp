/*
 * Turns a finished numeric run's payload into one Python dictionary, exactly once, through a
 * Python object that holds the payload in an optional slot. consume moves the payload out and
 * empties the slot, so a later call raises and the consumed property reads true. The dictionary is
 * built in a fixed order: the column buffers handed over first, then the totals and diagnostics,
 * the materialization time, the labels and retention flags, and last the score figures. Timers are
 * unsigned 128-bit counts, converted exactly to Python ints.
 */
#include "module/reactive/run_output.hpp"

#include <array>
#include <utility>

#include "module/binding/binding.hpp"
#include "module/binding/record.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/run_counters.hpp"

namespace corvane::py::reactive {

using corvane::reactive::add_elapsed_ns_saturating;
using corvane::reactive::kNumericRunPayloadColumns;
using corvane::reactive::NanosecondTimer;
using corvane::reactive::NumericRunPayload;
using corvane::reactive::ScoreMetrics;

namespace {

using binding::DictBuilder;

// An unsigned 128-bit count as an exact Python int.
PyObject* u128_to_python(NanosecondTimer value) {
  // The count is split into two 64-bit halves; a value that fits in 64 bits, such as 5 (high 0,
  // low 5), takes the direct path.
  const auto low = static_cast<unsigned long long>(value);
  const auto high = static_cast<unsigned long long>(value >> 64);
  if (high == 0) return PyLong_FromUnsignedLongLong(low);
  // A larger value is built as (high << 64) | low, e.g. 2^64 + 3 gives high 1 and low 3; each step
  // runs only if the previous object was made, so the first failure leaves sum null with its
  // exception set.
  PyObject* high_int = PyLong_FromUnsignedLongLong(high);
  PyObject* shift = PyLong_FromLong(64);
  PyObject* shifted = high_int != nullptr && shift != nullptr ? PyNumber_Lshift(high_int, shift) : nullptr;
  PyObject* low_int = shifted != nullptr ? PyLong_FromUnsignedLongLong(low) : nullptr;
  PyObject* sum = low_int != nullptr ? PyNumber_Or(shifted, low_int) : nullptr;
  // Every intermediate is released, null ones included through Py_XDECREF; only sum goes back to
  // the caller.
  Py_XDECREF(high_int);
  Py_XDECREF(shift);
  Py_XDECREF(shifted);
  Py_XDECREF(low_int);
  return sum;
}

// Adapts one timer member to the computed-field form, so each 128-bit timer column goes through
// u128_to_python.
template <NanosecondTimer NumericRunPayload::* Timer>
PyObject* timer_value(const NumericRunPayload& p) {
  return u128_to_python(p.*Timer);
}

using P = NumericRunPayload;
using S = engine::RunSums;
using binding::computed;
using binding::field;
using binding::field_as;

// Keys 59 to 101 of the run's dictionary: the totals, then the diagnostics up to engine_ns.
inline constexpr std::array kTotalsAndDiagnostics{
    field<&P::totals, &S::final_equity>("final_equity"),
    field<&P::totals, &S::total_fee>("total_fee"),
    field<&P::totals, &S::total_turnover>("total_turnover"),
    field<&P::totals, &S::total_funding>("total_funding"),
    field<&P::totals, &S::fill_count>("fill_count"),
    field<&P::totals, &S::event_count>("event_count"),
    field<&P::totals, &S::rejected_count>("rejected_count"),
    field<&P::totals, &S::canceled_count>("canceled_count"),
    field<&P::totals, &S::max_initial_margin>("max_initial_margin"),
    field<&P::totals, &S::max_maintenance_margin>("max_maintenance_margin"),
    field<&P::totals, &S::liquidated>("liquidated"),
    field<&P::totals, &S::liquidation_bar>("liquidation_bar"),
    field_as<std::int64_t, &P::totals, &S::liquidation_reason>("liquidation_reason"),
    field<&P::bars_processed>("bars_processed"),
    field<&P::python_callback_calls>("python_callback_calls"),
    computed<P>("callback_plan_compile_ns", timer_value<&P::callback_plan_compile_ns>),
    computed<P>("callback_lookup_ns", timer_value<&P::callback_lookup_ns>),
    field<&P::callback_dynamic_lookup_count>("callback_dynamic_lookup_count"),
    field<&P::callback_plan_compile_lookup_count>("callback_plan_compile_lookup_count"),
    field<&P::callback_binding_mode>("callback_binding_mode"),
    field<&P::context_projection_count>("context_projection_count"),
    field<&P::context_getter_calls>("context_getter_calls"),
    field<&P::command_writer_calls>("command_writer_calls"),
    field<&P::command_callbacks_completed>("command_callbacks_completed"),
    field<&P::command_staged_rows_discarded>("command_staged_rows_discarded"),
    field<&P::callback_state_dirty>("callback_state_dirty"),
    computed<P>("python_callback_ns", timer_value<&P::python_callback_ns>),
    computed<P>("context_projection_ns", timer_value<&P::context_projection_ns>),
    field<&P::context_copy_bytes>("context_copy_bytes"),
    computed<P>("command_ingest_ns", timer_value<&P::command_ingest_ns>),
    field<&P::command_ingest_bytes>("command_ingest_bytes"),
    field<&P::command_rows>("command_rows"),
    field<&P::command_rows_dropped>("command_rows_dropped"),
    field<&P::command_rows_quantized>("command_rows_quantized"),
    field<&P::native_entry_calls>("native_entry_calls"),
    field<&P::gil_acquisitions>("gil_acquisitions"),
    field<&P::wake_observation_refreshes>("wake_observation_refreshes"),
    field<&P::wake_observation_buffer_allocations>("wake_observation_buffer_allocations"),
    field<&P::native_gap_runs>("native_gap_runs"),
    field<&P::native_gap_bars>("native_gap_bars"),
    field<&P::native_cancellation_checks>("native_cancellation_checks"),
    field<&P::native_deadline_checks>("native_deadline_checks"),
    computed<P>("engine_ns", timer_value<&P::engine_ns>),
};

// Keys 103 to 109: the labels, the retention flags and whether a score was kept.
inline constexpr std::array kLabelsAndRetention{
    field<&P::gil_policy>("gil_policy"),
    field<&P::runtime_class>("runtime_class"),
    field<&P::retention_account_paths>("retention_account_paths"),
    field<&P::retention_command_rows>("retention_command_rows"),
    field<&P::retention_callback_trace>("retention_callback_trace"),
    field<&P::retention_terminal_active_orders>("retention_terminal_active_orders"),
    computed<P>("score_metrics_present", [](const P& p) { return binding::to_python(p.score_metrics.has_value()); }),
};

// Keys 110 to the last: the score figures (zero without a kept score), then the route's label.
constexpr bool kFullyNative = false;
// Turns each entry of the score metrics list into a named field; the trailing comma is part of the
// expansion, and the macro is undefined right after use.
#define CORVANE_SCORE_FIELD(T, name) field<&ScoreMetrics::name>(#name),
// The last entry is the constant false stored under fully_native, not a value read from the
// metrics.
inline constexpr std::array kScoreFields{
    CORVANE_SCORE_METRICS(CORVANE_SCORE_FIELD) binding::constant<ScoreMetrics, kFullyNative>("fully_native"),
};
#undef CORVANE_SCORE_FIELD

// Bound below with an exclusive borrow of the object, so the slot can be emptied here.
PyObject* consume(RunOutputSlot& self) { return consume_run_output(self.payload); }

// True once the payload has been moved out by consume.
PyObject* consumed(const RunOutputSlot& self) { return binding::to_python(!self.payload.has_value()); }

}  // namespace

PyObject* new_run_output_object(NumericRunPayload&& payload) {
  // The payload is moved into the new object's slot, which consume later empties.
  return binding::new_object(kReactiveNumericRunOutputV1, RunOutputSlot{std::move(payload)});
}

PyObject* consume_run_output(std::optional<NumericRunPayload>& slot) {
  // The clock starts before the consumed check, so building the dictionary counts toward
  // result_materialization_ns.
  const platform::MonotonicInstant started = platform::monotonic_now();
  // An empty slot means consume already ran, so a second call is refused with the runtime error.
  if (!slot.has_value()) return binding::raise(domain::runtime_error(kRunOutputConsumed));
  // The payload is moved into a local and the slot reset before any key is built, so the slot
  // stays empty even if building fails and any retry is refused.
  NumericRunPayload p = std::move(*slot);
  slot.reset();
  DictBuilder dict;
  binding::hand_over_into(dict, kNumericRunPayloadColumns, p);
  binding::set_fields(dict, kTotalsAndDiagnostics, p);
  // The clock is read just before the key is stored, so the keys after it are not timed.
  NanosecondTimer materialization = p.result_materialization_ns;
  // Time already in the payload is kept and this call's elapsed time added to it, saturating
  // instead of wrapping.
  add_elapsed_ns_saturating(materialization, started);
  dict.set("result_materialization_ns", u128_to_python(materialization));
  binding::set_fields(dict, kLabelsAndRetention, p);
  // A run without a kept score still gets every score key, filled from a default-constructed
  // ScoreMetrics.
  binding::set_fields(dict, kScoreFields, p.score_metrics.value_or(ScoreMetrics{}));
  return dict.finish();
}

// The class exposes two members: consume, called under an exclusive borrow, and the consumed
// property, read under a shared one.
const binding::ClassDef kReactiveNumericRunOutputV1 = binding::define_class<RunOutputSlot>(
    {"ReactiveNumericRunOutputV1", binding::ModulePart::Module, ""},
    {
        binding::method<consume, binding::Borrow::Exclusive>(
            "consume",
            "Transfers the native column buffers once to NumPy for cold-path adaptation. A second call is "
            "refused, so that a caller cannot keep a duplicated result tape while believing the hand-over "
            "was zero-copy."),
        binding::property<consumed, binding::Borrow::Shared>("consumed"),
    });

}  // namespace corvane::py::reactive
