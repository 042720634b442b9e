#include "usernet/host/lookup_service.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "usernet/host/system_resolver.hpp"

namespace tamrinet::usernet::host {

namespace asio = boost::asio;

asio::execution_context::id lookupService::id;

namespace {
struct clientState;
}  // namespace

struct lookupService::state : std::enable_shared_from_this<lookupService::state> {
  struct blockingJob {
    std::shared_ptr<clientState> client;
    stack::lookupId id;
    stack::dnsLookup lookup;
  };

  // Under mu: takes a place for the client, or says there is none.
  bool admitLocked(clientState& client);
  // The lookup has run (or was dropped): frees its place and delivers the answer, if any.
  void finish(const std::shared_ptr<clientState>& client, stack::lookupId id,
              std::optional<stack::dnsLookupResult> result);
  // Starts queued blocking lookups while fewer than blockingAtOnce run.
  void startBlocking();
  void runBlocking(blockingJob job);

  mutable std::mutex mu;
  std::size_t pending = 0;
  std::size_t blockingRunning = 0;
  std::deque<blockingJob> queue;
  bool shutDown = false;
};

namespace {

struct clientState {
  std::shared_ptr<lookupService::state> service;
  lookupClientOptions options;
  std::size_t pending = 0;  // under the service's mu
  bool closed = false;      // under the service's mu
  // The network's own asker of A questions, on its strand: no hand-off to another thread on the
  // way out or back. Made at the first A question; used on the strand only.
  std::shared_ptr<addressLookup> addresses;
  bool addressesMade = false;
};

class serviceClient final : public lookupClient {
 public:
  explicit serviceClient(std::shared_ptr<clientState> client) : client_(std::move(client)) {}
  ~serviceClient() override { close(); }

  bool resolve(stack::lookupId id, const stack::dnsLookup& lookup) override;
  void close() override;

 private:
  std::shared_ptr<clientState> client_;
};

bool serviceClient::resolve(stack::lookupId id, const stack::dnsLookup& lookup) {
  auto& service = *client_->service;
  // A test's resolver answers everything itself; otherwise some questions need no resolver, A
  // is asked without blocking where the platform can, and the rest waits for the pool.
  std::optional<stack::dnsLookupResult> settled;
  if (!client_->options.resolve) settled = answerWithoutLookup(lookup);
  addressLookup* addresses = nullptr;
  if (!settled && !client_->options.resolve && lookup.type == stack::dnsType::A) {
    if (!client_->addressesMade) {
      client_->addressesMade = true;
      client_->addresses = client_->options.addresses
                               ? client_->options.addresses
                               : std::shared_ptr<addressLookup>(
                                     makeSystemAddressLookup(client_->options.strand));
    }
    addresses = client_->addresses.get();
  }
  {
    std::lock_guard lock(service.mu);
    if (!service.admitLocked(*client_)) return false;
    if (!settled && addresses == nullptr) service.queue.push_back({client_, id, lookup});
  }
  if (settled) {
    service.finish(client_, id, std::move(settled));
  } else if (addresses != nullptr) {
    addresses->lookup(lookup.name, [client = client_, id](stack::dnsLookupResult result) {
      client->service->finish(client, id, std::move(result));
    });
  } else {
    service.startBlocking();
  }
  return true;
}

void serviceClient::close() {
  auto& service = *client_->service;
  lookupClient::answerHandler handler;
  resolveFunction resolve;
  // A lookup under way holds this state, and this state its asker: let go of it, or neither goes.
  std::shared_ptr<addressLookup> addresses = std::move(client_->addresses);
  std::shared_ptr<addressLookup> replaced = std::move(client_->options.addresses);
  {
    std::lock_guard lock(service.mu);
    if (client_->closed) return;
    client_->closed = true;
    // What waits in the queue never runs: its places are free from now on.
    std::erase_if(service.queue, [&](const lookupService::state::blockingJob& job) {
      if (job.client != client_) return false;
      --service.pending;
      --client_->pending;
      return true;
    });
    // The network's handler and resolver may hold the network; answers still under way hold
    // only this state. Destroyed outside the lock.
    handler = std::move(client_->options.onAnswer);
    resolve = std::move(client_->options.resolve);
  }
  // Ends the network's A questions under way: they complete (failed) and free their places.
  addresses.reset();
}

}  // namespace

bool lookupService::state::admitLocked(clientState& client) {
  if (shutDown || client.closed) return false;
  if (pending >= maxPending || client.pending >= maxPendingPerNetwork) return false;
  ++pending;
  ++client.pending;
  return true;
}

void lookupService::state::finish(const std::shared_ptr<clientState>& client, stack::lookupId id,
                                  std::optional<stack::dnsLookupResult> result) {
  {
    std::lock_guard lock(mu);
    --pending;
    --client->pending;
    if (client->closed || shutDown || !result) return;
  }
  asio::post(client->options.strand, [client, id, result = std::move(*result)] {
    lookupClient::answerHandler handler;
    {
      std::lock_guard lock(client->service->mu);
      if (client->closed) return;  // closed after the answer came
      handler = client->options.onAnswer;
    }
    if (handler) handler(id, result);
  });
}

void lookupService::state::startBlocking() {
  std::vector<blockingJob> starting;
  {
    std::lock_guard lock(mu);
    while (!shutDown && blockingRunning < blockingAtOnce && !queue.empty()) {
      starting.push_back(std::move(queue.front()));
      queue.pop_front();
      ++blockingRunning;
    }
  }
  for (auto& job : starting) {
    auto* pool = job.client->options.blockingPool;
    auto work = [self = shared_from_this(), job = std::move(job)]() mutable {
      self->runBlocking(std::move(job));
    };
    if (pool != nullptr) {
      asio::post(*pool, std::move(work));
    } else {
      asio::post(job.client->options.strand, std::move(work));
    }
  }
}

void lookupService::state::runBlocking(blockingJob job) {
  resolveFunction resolve;
  bool closed;
  {
    std::lock_guard lock(mu);
    closed = job.client->closed;
    if (!closed) resolve = job.client->options.resolve;
  }
  // Dropped before it runs when its network closed meanwhile.
  std::optional<stack::dnsLookupResult> result;
  if (!closed) result = resolve ? resolve(job.lookup) : resolveWithSystem(job.lookup);
  {
    std::lock_guard lock(mu);
    --blockingRunning;
  }
  finish(job.client, job.id, std::move(result));
  startBlocking();
}

lookupService::lookupService(asio::execution_context& context)
    : asio::execution_context::service(context), state_(std::make_shared<state>()) {}

lookupService::~lookupService() = default;

lookupService& lookupService::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<lookupService>(context);
}

std::shared_ptr<lookupClient> lookupService::open(lookupClientOptions options) {
  auto client = std::make_shared<clientState>();
  client->service = state_;
  client->options = std::move(options);
  return std::make_shared<serviceClient>(std::move(client));
}

std::size_t lookupService::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending;
}

void lookupService::shutdown() {
  std::lock_guard lock(state_->mu);
  state_->shutDown = true;  // nothing is delivered any more
  state_->pending -= state_->queue.size();
  for (auto& job : state_->queue) --job.client->pending;
  state_->queue.clear();
}

}  // namespace tamrinet::usernet::host
