// The gate between the host's detached reader and writer threads and its executor. Completions
// from those threads pass through it; once it is closed none does, and closing waits for one
// that is on its way (a post still signals the executor's threads after it has queued the
// handler), so the host may let its executor go as soon as close() has returned.
#pragma once

#include <mutex>

namespace tamrinet::nativemsg {

class completionFence {
 public:
  // Runs complete() unless the fence is closed; close() waits until it has returned.
  template <class Complete>
  void pass(Complete complete) {
    std::lock_guard lock(mu_);
    if (!closed_) complete();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace tamrinet::nativemsg
