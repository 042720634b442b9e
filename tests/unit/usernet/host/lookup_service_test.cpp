// The process's lookup service: its bound, each network's share, and what a closed network
// leaves behind. A questions go to a stand-in that answers only when the test says so (a
// resolver that never answers is one that the test never lets answer).
#include "usernet/host/lookup_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

namespace tamrinet::usernet::host {
namespace {

namespace asio = boost::asio;
using common::ipv4Address;
using stack::dnsLookup;
using stack::dnsLookupResult;
using stack::lookupId;

class heldAddressLookup final : public addressLookup {
 public:
  void lookup(const std::string& name, completion done) override {
    held.emplace_back(name, std::move(done));
  }
  // Answers the held lookup at `index` with one address.
  void answer(std::size_t index, ipv4Address address = ipv4Address(192, 0, 2, 1)) {
    auto done = std::move(held.at(index).second);
    done(dnsLookupResult{false, {{stack::dnsType::A, address}}});
  }
  std::vector<std::pair<std::string, completion>> held;
};

struct received {
  std::vector<std::pair<lookupId, dnsLookupResult>> answers;
};

class lookupServiceTest : public ::testing::Test {
 protected:
  lookupService& service() { return lookupService::of(io.get_executor()); }

  std::shared_ptr<lookupClient> network(std::shared_ptr<received> into,
                                        asio::thread_pool* pool = nullptr,
                                        resolveFunction resolve = {}) {
    return service().open({asio::make_strand(io), pool, std::move(resolve),
                           [into](lookupId id, const dnsLookupResult& result) {
                             into->answers.emplace_back(id, result);
                           },
                           addresses});
  }

  // Runs what is ready now (deliveries posted to the strands).
  void deliver() {
    io.restart();
    io.poll();
  }

  asio::io_context io;
  // Every network's A questions: held until the test answers them (a resolver that never
  // answers is one the test never lets answer; closing a network does not end them here).
  std::shared_ptr<heldAddressLookup> addresses = std::make_shared<heldAddressLookup>();
};

dnsLookup a(std::string name) { return {std::move(name), stack::dnsType::A}; }

TEST_F(lookupServiceTest, aResolverThatNeverAnswersLeavesAFreshNetworkItsLookups) {
  auto floodSeen = std::make_shared<received>();
  auto flooding = network(floodSeen);
  std::uint32_t next = 1;
  for (std::size_t i = 0; i < lookupService::maxPendingPerNetwork; ++i) {
    ASSERT_TRUE(flooding->resolve(lookupId(next++), a("never.test")));
  }
  EXPECT_FALSE(flooding->resolve(lookupId(next++), a("never.test"))) << "past its share";
  flooding->close();
  // Still under way, so still counted.
  EXPECT_EQ(service().pending(), lookupService::maxPendingPerNetwork);

  auto freshSeen = std::make_shared<received>();
  auto fresh = network(freshSeen);
  ASSERT_TRUE(fresh->resolve(lookupId(1), a("answered.test")));
  addresses->answer(addresses->held.size() - 1, ipv4Address(198, 18, 0, 77));
  // A numeric name is its own answer: no resolver asked.
  const std::size_t asked = addresses->held.size();
  ASSERT_TRUE(fresh->resolve(lookupId(2), a("192.0.2.9")));
  EXPECT_EQ(addresses->held.size(), asked);
  deliver();
  ASSERT_EQ(freshSeen->answers.size(), 2u);
  EXPECT_EQ(freshSeen->answers[0].first, lookupId(1));
  EXPECT_EQ(std::get<ipv4Address>(freshSeen->answers[0].second.records.at(0).data),
            ipv4Address(198, 18, 0, 77));
  EXPECT_EQ(std::get<ipv4Address>(freshSeen->answers[1].second.records.at(0).data),
            ipv4Address(192, 0, 2, 9));

  // When the closed network's lookups end at last, their answers go nowhere.
  for (std::size_t i = 0; i < lookupService::maxPendingPerNetwork; ++i) addresses->answer(i);
  deliver();
  EXPECT_TRUE(floodSeen->answers.empty());
  EXPECT_EQ(service().pending(), 0u);
}

TEST_F(lookupServiceTest, theBoundIsSharedByEveryNetworkOfTheProcess) {
  auto seen = std::make_shared<received>();
  std::vector<std::shared_ptr<lookupClient>> networks;
  constexpr std::size_t filling = lookupService::maxPending / lookupService::maxPendingPerNetwork;
  for (std::size_t n = 0; n < filling; ++n) {
    networks.push_back(network(seen));
    for (std::uint32_t i = 1; i <= lookupService::maxPendingPerNetwork; ++i) {
      ASSERT_TRUE(networks.back()->resolve(lookupId(i), a("never.test")));
    }
  }
  EXPECT_EQ(service().pending(), lookupService::maxPending);
  auto late = network(seen);
  EXPECT_FALSE(late->resolve(lookupId(1), a("answered.test")));

  // One lookup that ends makes room for one more, whoever asks.
  addresses->answer(0);
  EXPECT_TRUE(late->resolve(lookupId(2), a("answered.test")));
  EXPECT_FALSE(late->resolve(lookupId(3), a("answered.test")));
}

TEST_F(lookupServiceTest, aClosedNetworksQueuedLookupsAreDroppedBeforeTheyRunAndHoldNothing) {
  // Blocking lookups that wait for the test to open the gate.
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  std::atomic<int> started = 0;
  auto blocking = [&](const dnsLookup&) {
    ++started;
    changed.notify_all();
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return open; });
    return dnsLookupResult{true, {}};
  };
  asio::thread_pool pool(4);
  auto networkState = std::make_shared<received>();
  std::weak_ptr<received> held = networkState;
  auto closing = network(networkState, &pool, blocking);
  constexpr std::uint32_t asked = 10;
  for (std::uint32_t i = 1; i <= asked; ++i) {
    ASSERT_TRUE(closing->resolve(lookupId(i), {"mail.test", stack::dnsType::MX}));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return started == int(lookupService::blockingAtOnce); }));
  }
  EXPECT_EQ(service().pending(), asked);

  closing->close();
  EXPECT_EQ(service().pending(), lookupService::blockingAtOnce) << "the queued ones are freed";
  networkState.reset();
  EXPECT_TRUE(held.expired()) << "nothing of the network is kept";

  {
    std::lock_guard lock(mu);
    open = true;
  }
  changed.notify_all();
  pool.join();
  EXPECT_EQ(started, int(lookupService::blockingAtOnce)) << "the dropped ones never ran";
  EXPECT_EQ(service().pending(), 0u);
  deliver();
}

}  // namespace
}  // namespace tamrinet::usernet::host
