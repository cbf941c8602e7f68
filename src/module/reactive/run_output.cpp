#include "reactive/run_output.hpp"

#include <utility>

#include "binding/binding.hpp"
#include "platform/monotonic_clock.hpp"
#include "reactive/run_counters.hpp"

namespace corvane::reactive {

namespace {

using binding::DictBuilder;

// An unsigned 128-bit count as an exact Python int.
PyObject* u128_to_python(NanosecondTimer value) {
  const auto low = static_cast<unsigned long long>(value);
  const auto high = static_cast<unsigned long long>(value >> 64);
  if (high == 0) return PyLong_FromUnsignedLongLong(low);
  PyObject* high_int = PyLong_FromUnsignedLongLong(high);
  PyObject* shift = PyLong_FromLong(64);
  PyObject* shifted = high_int != nullptr && shift != nullptr ? PyNumber_Lshift(high_int, shift) : nullptr;
  PyObject* low_int = shifted != nullptr ? PyLong_FromUnsignedLongLong(low) : nullptr;
  PyObject* sum = low_int != nullptr ? PyNumber_Or(shifted, low_int) : nullptr;
  Py_XDECREF(high_int);
  Py_XDECREF(shift);
  Py_XDECREF(shifted);
  Py_XDECREF(low_int);
  return sum;
}

// A declared column handed to NumPy without copying: bool columns as bool arrays.
template <class T>
PyObject* hand_over_column(engine::Column<T>&& values) {
  if constexpr (std::is_same_v<T, bool>) {
    return binding::hand_over_bools(std::move(values));
  } else {
    return binding::hand_over(std::move(values));
  }
}

PyObject* consume(RunOutputSlot& self) { return consume_run_output(self.payload); }

PyObject* consumed(const RunOutputSlot& self) { return binding::to_python(!self.payload.has_value()); }

}  // namespace

PyObject* new_run_output_object(NumericRunPayload&& payload) {
  return binding::new_object(kReactiveNumericRunOutputV1, RunOutputSlot{std::move(payload)});
}

PyObject* consume_run_output(std::optional<NumericRunPayload>& slot) {
  const platform::MonotonicInstant started = platform::monotonic_now();
  if (!slot.has_value()) return binding::raise(binding::BoundaryErrorKind::RuntimeError, kRunOutputConsumed);
  NumericRunPayload p = std::move(*slot);
  slot.reset();
  DictBuilder dict;
#define CORVANE_PUT_COLUMN(T, name) dict.set(#name, hand_over_column<T>(std::move(p.name)));
  CORVANE_NUMERIC_RUN_COLUMNS(CORVANE_PUT_COLUMN)
#undef CORVANE_PUT_COLUMN
#define CORVANE_PUT(name) .set(#name, p.name)
#define CORVANE_PUT_NS(name) .set(#name, u128_to_python(p.name))
  dict CORVANE_PUT(final_equity) CORVANE_PUT(total_fee) CORVANE_PUT(total_turnover) CORVANE_PUT(total_funding)
      CORVANE_PUT(fill_count) CORVANE_PUT(event_count) CORVANE_PUT(rejected_count) CORVANE_PUT(canceled_count)
          CORVANE_PUT(max_initial_margin) CORVANE_PUT(max_maintenance_margin) CORVANE_PUT(liquidated)
              CORVANE_PUT(liquidation_bar) CORVANE_PUT(liquidation_reason)
      // Diagnostics.
      CORVANE_PUT(bars_processed) CORVANE_PUT(python_callback_calls) CORVANE_PUT_NS(callback_plan_compile_ns)
          CORVANE_PUT_NS(callback_lookup_ns) CORVANE_PUT(callback_dynamic_lookup_count)
              CORVANE_PUT(callback_plan_compile_lookup_count)
                  .set("callback_binding_mode", std::string_view(p.callback_binding_mode))
                      CORVANE_PUT(context_projection_count) CORVANE_PUT(context_getter_calls)
                          CORVANE_PUT(command_writer_calls) CORVANE_PUT(command_callbacks_completed)
                              CORVANE_PUT(command_staged_rows_discarded) CORVANE_PUT(callback_state_dirty)
                                  CORVANE_PUT_NS(python_callback_ns) CORVANE_PUT_NS(context_projection_ns)
                                      CORVANE_PUT(context_copy_bytes) CORVANE_PUT_NS(command_ingest_ns)
                                          CORVANE_PUT(command_ingest_bytes) CORVANE_PUT(command_rows)
                                              CORVANE_PUT(command_rows_dropped) CORVANE_PUT(command_rows_quantized)
                                                  CORVANE_PUT(native_entry_calls) CORVANE_PUT(gil_acquisitions)
                                                      CORVANE_PUT(wake_observation_refreshes)
                                                          CORVANE_PUT(wake_observation_buffer_allocations)
                                                              CORVANE_PUT(native_gap_runs) CORVANE_PUT(native_gap_bars)
                                                                  CORVANE_PUT(native_cancellation_checks)
                                                                      CORVANE_PUT(native_deadline_checks)
                                                                          CORVANE_PUT_NS(engine_ns);
  // The clock is read just before the key is stored, so the keys after it are not timed.
  NanosecondTimer materialization = p.result_materialization_ns;
  add_elapsed_ns_saturating(materialization, started);
  dict.set("result_materialization_ns", u128_to_python(materialization))
      .set("gil_policy", std::string_view(p.gil_policy))
      .set("runtime_class", std::string_view(p.runtime_class))
      .set("retention_account_paths", p.retention_account_paths)
      .set("retention_command_rows", p.retention_command_rows)
      .set("retention_callback_trace", p.retention_callback_trace)
      .set("retention_terminal_active_orders", p.retention_terminal_active_orders)
      .set("score_metrics_present", p.score_metrics.has_value());
  const ScoreMetrics score = p.score_metrics.value_or(ScoreMetrics{});
#define CORVANE_PUT_SCORE(T, name) dict.set(#name, score.name);
  CORVANE_SCORE_METRICS(CORVANE_PUT_SCORE)
#undef CORVANE_PUT_SCORE
#undef CORVANE_PUT_NS
#undef CORVANE_PUT
  dict.set("fully_native", false);
  return dict.finish();
}

const binding::ClassDef kReactiveNumericRunOutputV1 = binding::define_class<RunOutputSlot>(
    {"ReactiveNumericRunOutputV1", binding::ModulePart::Module, ""},
    {
        binding::method<consume, binding::Borrow::Exclusive>(
            "consume($self)\n--\n\n"
            "Transfers the native column buffers once to NumPy for cold-path adaptation. A second call is "
            "refused, so that a caller cannot keep a duplicated result tape while believing the hand-over "
            "was zero-copy."),
        binding::property<consumed, binding::Borrow::Shared>("consumed"),
    });

}  // namespace corvane::reactive
