// Time inside the stack: a monotonic instant with an arbitrary epoch, always passed in by the
// host; nothing here reads a clock.
#pragma once

#include <chrono>

namespace tamrinet::usernet::stack {

using instant = std::chrono::nanoseconds;

}  // namespace tamrinet::usernet::stack
