// The host's name lookups for every virtual network of a process, under one bound: a service of
// the io_context (one per process in every mode), so the bound is shared by all the networks a
// process opens one after the other, and fresh ones included.
//
// A lookup counts against the bound from the moment it is taken until it has run: an A
// question is asked without a thread waiting on it (addressLookup, one per network, on the
// network's strand), the other types are run one after the other on the blocking pool, at most
// blockingAtOnce of them at a time, the rest waiting in a queue of this service (not the pool's,
// so that they can still be dropped). Each network also has a share it cannot pass, so that one
// guest's flood leaves room for the next network. When a network closes, its queued lookups are
// dropped before they run and their places freed at once; its A questions under way are ended
// (Linux: their c-ares channel goes) or, like blocking ones already running, discarded when they
// end. Nothing of the network (its strand's tasks, its tables) is held by a lookup.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "usernet/host/address_lookup.hpp"
#include "usernet/stack/dns_lookups.hpp"
#include "usernet/stack/dns_types.hpp"

namespace boost::asio {
class thread_pool;
}

namespace tamrinet::usernet::host {

// A blocking resolver for every question type (the system's, or a test's).
using resolveFunction = std::function<stack::dnsLookupResult(const stack::dnsLookup&)>;

// One network's access to the service.
class lookupClient {
 public:
  using answerHandler = std::function<void(stack::lookupId, const stack::dnsLookupResult&)>;

  virtual ~lookupClient() = default;
  // Starts a lookup, answered through the client's handler on its strand. False: the bound of
  // the process, or this network's share of it, is reached; nothing was started.
  virtual bool resolve(stack::lookupId id, const stack::dnsLookup& lookup) = 0;
  // Drops the queued lookups and every later answer; call it on the client's strand. Once only
  // acts.
  virtual void close() = 0;
};

struct lookupClientOptions {
  boost::asio::any_io_executor strand;               // where answers are delivered
  boost::asio::thread_pool* blockingPool = nullptr;  // none: blocking lookups run on the strand
  resolveFunction resolve;                           // replaces the system's, every type (tests)
  lookupClient::answerHandler onAnswer;
  std::shared_ptr<addressLookup> addresses;          // replaces the system's for A (tests)
};

class lookupService final : public boost::asio::execution_context::service {
 public:
  // Lookups under way at once in the whole process. A guest's own table holds at most 64; with
  // four times that, the tables of networks already closed, whose lookups still run out their
  // resolver's time-out, cannot shut a fresh network out.
  static constexpr std::size_t maxPending = 256;
  // One network's share: what its own table can ask for.
  static constexpr std::size_t maxPendingPerNetwork = stack::dnsLookupTable::maxPending;
  // Blocking lookups on the pool at once; the pool of server mode has two threads.
  static constexpr std::size_t blockingAtOnce = 2;

  static boost::asio::execution_context::id id;

  explicit lookupService(boost::asio::execution_context& context);
  ~lookupService() override;

  // The service of the io_context that `executor` belongs to.
  static lookupService& of(const boost::asio::any_io_executor& executor);

  std::shared_ptr<lookupClient> open(lookupClientOptions options);
  // Lookups counted against the bound now (tests and reports).
  std::size_t pending() const;

  struct state;

 private:
  void shutdown() override;

  std::shared_ptr<state> state_;
};

}  // namespace tamrinet::usernet::host
