#pragma once

// NativeWfoRuntimeV2: the Python face of a persistent walk-forward runtime over strategy-program
// signals: an immutable plan and a pool of named worker threads that score and audit candidate batches.

#include <memory>

#include "batch/wfo_pool.hpp"
#include "module/binding/binding.hpp"

namespace corvane::py::batch {

// The object's payload: its one reference to the pool. Every method reads or changes state through
// the pool; releasing the last reference shuts the pool down and joins its workers.
struct WfoRuntimeObject {
  std::shared_ptr<corvane::batch::WfoWorkerPool> pool;
};

extern const binding::ClassDef kNativeWfoRuntimeV2;

}  // namespace corvane::py::batch
