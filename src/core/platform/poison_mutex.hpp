#pragma once

// A mutex owning the value it guards. A holder that leaves by an exception may have left the value
// half updated, so the mutex becomes unusable: that use and every later one fail with the lock's own
// message as an InternalFailure.

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "domain/error.hpp"

namespace corvane::platform {

template <class T>
class PoisonMutex;

// Exclusive access to the guarded value for the guard's scope.
template <class T>
class PoisonGuard {
 public:
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_ = true;
  }

  T& operator*() const { return owner_.value_; }
  T* operator->() const { return &owner_.value_; }

 private:
  friend class PoisonMutex<T>;
  PoisonGuard(PoisonMutex<T>& owner, std::unique_lock<std::mutex> lock)
      : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

  PoisonMutex<T>& owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_;
};

template <class T>
class PoisonMutex {
 public:
  // `poisoned_message` is what every use reports once the lock is unusable.
  PoisonMutex(std::string poisoned_message, T value)
      : poisoned_message_(std::move(poisoned_message)), value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the lock; throws InternalFailure with the lock's message when it is unusable.
  PoisonGuard<T> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) throw domain::InternalFailure(poisoned_message_);
    return PoisonGuard<T>(*this, std::move(lock));
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  friend class PoisonGuard<T>;
  std::mutex mutex_;
  std::string poisoned_message_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace corvane::platform
