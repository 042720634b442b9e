// Completion for a spawned coroutine: an exception that escaped it (only allocation failure can)
// is logged with the task's name instead of vanishing, and the owner's fallback runs.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "common/log.hpp"

namespace tamrinet::common {

inline auto onTaskFailure(std::string task, std::function<void()> fallback = {}) {
  return [task = std::move(task), fallback = std::move(fallback)](std::exception_ptr failure) {
    if (!failure) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logLine(task + " failed: " + what);
    if (fallback) fallback();
  };
}

}  // namespace tamrinet::common
