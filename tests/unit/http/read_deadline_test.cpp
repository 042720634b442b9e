// The connection deadline that moves without re-arming its timer: it must still expire at the
// latest deadline set, earlier or later than the one its timer waits for, exactly once, and never
// once cleared, stopped or its owner gone.
#include "http/read_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tamrinet::http {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

struct deadlineCase {
  const char* name;
  // Applied one after another at the start; `owner` may be reset to let the owner go.
  std::function<void(readDeadline&, clock::time_point start, std::shared_ptr<int>& owner)> steps;
  std::optional<clock::duration> notBefore;  // empty: must not expire
  clock::duration before = 10s;              // expires before this
};

TEST(ReadDeadline, ExpiresOnceAtTheLastDeadlineSet) {
  const std::vector<deadlineCase> cases = {
      {"one deadline", [](readDeadline& d, clock::time_point t0, auto&) { d.set(t0 + 60ms); }, 60ms},
      {"moved earlier than the timer waits",
       [](readDeadline& d, clock::time_point t0, auto&) {
         d.set(t0 + 2s);
         d.set(t0 + 60ms);
       },
       60ms, 2s},
      {"moved later: the early wake-up waits again",
       [](readDeadline& d, clock::time_point t0, auto&) {
         d.set(t0 + 40ms);
         d.set(t0 + 250ms);
       },
       250ms},
      {"already past", [](readDeadline& d, clock::time_point t0, auto&) { d.set(t0 - 1s); }, 0ms},
      {"cleared",
       [](readDeadline& d, clock::time_point t0, auto&) {
         d.set(t0 + 40ms);
         d.clear();
       },
       std::nullopt},
      {"cleared, then set again",
       [](readDeadline& d, clock::time_point t0, auto&) {
         d.set(t0 + 40ms);
         d.clear();
         d.set(t0 + 150ms);
       },
       150ms},
      {"stopped",
       [](readDeadline& d, clock::time_point t0, auto&) {
         d.set(t0 + 40ms);
         d.stop();
         d.set(t0 + 60ms);
       },
       std::nullopt},
      {"owner gone",
       [](readDeadline& d, clock::time_point t0, std::shared_ptr<int>& owner) {
         d.set(t0 + 40ms);
         owner.reset();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ioc;
    auto owner = std::make_shared<int>(0);
    int expired = 0;
    std::optional<clock::duration> after;
    const auto start = clock::now();
    readDeadline deadline(ioc.get_executor(), owner, [&] {
      ++expired;
      after = clock::now() - start;
    });
    c.steps(deadline, start, owner);
    ioc.run_for(c.notBefore ? *c.notBefore + 400ms : 400ms);
    if (!c.notBefore) {
      EXPECT_EQ(expired, 0);
      continue;
    }
    ASSERT_EQ(expired, 1);
    EXPECT_GE(*after, *c.notBefore);
    EXPECT_LT(*after, c.before);
  }
}

}  // namespace
}  // namespace tamrinet::http
