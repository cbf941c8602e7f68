#pragma once

// A claim on an atomic "one thing at a time" flag: taken by compare-and-swap, never by holding a lock,
// and given back when the claim goes away, on every exit.

#include <atomic>

namespace corvane::platform {

class ActiveFlagClaim {
 public:
  // Tries to set `flag` from false to true; held() says whether it did.
  explicit ActiveFlagClaim(std::atomic<bool>& flag) : flag_(flag) {
    bool idle = false;
    held_ = flag.compare_exchange_strong(idle, true);
  }
  ActiveFlagClaim(const ActiveFlagClaim&) = delete;
  ActiveFlagClaim& operator=(const ActiveFlagClaim&) = delete;
  ~ActiveFlagClaim() {
    if (held_) flag_.store(false);
  }

  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

}  // namespace corvane::platform
