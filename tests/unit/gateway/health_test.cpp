/*
 * Calls the health and metrics handlers on a gateway record filled in by hand and compares the
 * complete response text, so a renamed key, a changed order or a missing newline fails. The
 * session count comes from a store whose clock is a plain variable, which lets a session expire
 * without waiting.
 */
#include "gateway/health.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_http.hpp"
#include "sessions/session_store.hpp"

namespace tamrinet::gateway {
namespace {

using namespace std::chrono_literals;
using http::testing::fakeRequest;
using http::testing::fakeResponse;
using http::testing::runHandler;

// Member order matters: now is initialised before the store that reads it through this, and store
// before the record built on it.
struct healthFixture {
  healthFixture() : store([this] { return now; }), record(settings(), store) {}
  static serverSettings settings() {
    serverSettings s;
    s.backend = "native";
    s.tapName = "tap<&>";
    return s;
  }
  sessions::instant now{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}};
  sessions::sessionStore store;
  gateway record;
};

TEST(Health, ReportsEveryFieldWithUnsignedCounters) {
  healthFixture f;
  f.record.active = true;
  f.record.bytesFromGuest = 18446744073709551615ull;
  // 2^63 + 1 is above the signed 64-bit maximum and has no exact double, so a detour through
  // either type would change the digits.
  f.record.bytesToGuest = (1ull << 63) + 1;
  f.record.framesDropped = 7;
  ASSERT_TRUE(f.store.create("", 10s).has_value());
  ASSERT_TRUE(f.store.create("https://a.test", 1ns).has_value());
  f.now += 1ns;  // the second session has just expired

  // The handler is expected to answer 200 whatever the method, hence DELETE here and PUT for the
  // metrics.
  fakeRequest request("DELETE", "/health");
  fakeResponse response;
  runHandler(handleHealth(f.record, request, response));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(response.body(),
            "{\"active\":true,\"backend\":\"native\",\"bytesFromGuest\":18446744073709551615,"
            "\"bytesToGuest\":9223372036854775809,\"framesDropped\":7,\"ok\":true,"
            "\"sessions\":1,\"tap\":\"tap\\u003c\\u0026\\u003e\"}\n");
}

TEST(Metrics, FiveLinesInOrder) {
  healthFixture f;
  f.record.bytesFromGuest = (1ull << 63) + 2;
  f.record.framesDropped = 3;
  ASSERT_TRUE(f.store.create("", 1min).has_value());

  fakeRequest request("PUT", "/metrics");
  fakeResponse response;
  runHandler(handleMetrics(f.record, request, response));
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.headers().get("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(response.body(),
            "tamrinet_active 0\n"
            "tamrinet_sessions 1\n"
            "tamrinet_bytes_from_guest_total 9223372036854775810\n"
            "tamrinet_bytes_to_guest_total 0\n"
            "tamrinet_frames_dropped_total 3\n");
}

}  // namespace
}  // namespace tamrinet::gateway
