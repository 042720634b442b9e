// The port forwards of the gateway process: made and deleted through the admin API, they
// belong to the process, not to a tunnel. A forward toward the guest holds its host listener
// from the moment it is made; a forward toward the host is a port of the gateway's address.
// While a tunnel is live, its network's port forwards are attached here, and the forwards
// work through them; across reconnects they attach again.
//
// Thread-safe: one mutex, held for a few instructions and never across a wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "device/guest_forwarding.hpp"
#include "forwards/forward_settings.hpp"

namespace tamrinet::forwards {

struct forwardRecord {
  std::string id;
  device::forwardTag tag = 0;
  forwardSettings settings;  // for toGuest, listenPort is the port bound
};

class forwardRegistry {
 public:
  // A forward holds a socket of the process; an administrator needs a handful.
  static constexpr std::size_t maxForwards = 64;

  // `executor` runs the listeners (each on a strand of its own).
  explicit forwardRegistry(boost::asio::any_io_executor executor);
  // closeAll(), unless it ran.
  ~forwardRegistry();
  forwardRegistry(const forwardRegistry&) = delete;
  forwardRegistry& operator=(const forwardRegistry&) = delete;

  // Makes a forward. Fails (a conflict, with the reason as its text) when the table is full,
  // when the listen address cannot be bound, or when a toHost forward's port is taken.
  common::result<forwardRecord> add(const forwardSettings& settings);
  // Deletes a forward: its listener closes and its connections and flows end; `closed` is
  // called (from another thread, or before this returns) once the listener takes nothing more.
  // False, and no call, when no forward has the id.
  bool remove(std::string_view id, std::function<void()> closed);
  // In the order they were made.
  std::vector<forwardRecord> list() const;

  // The live tunnel's network; nothing (or another attachment) replaces it. Returns the
  // attachment's number, for detach.
  std::uint64_t attach(std::shared_ptr<device::guestForwarding> forwarding);
  // Nothing happens unless the attachment is still the current one.
  void detach(std::uint64_t attachment);

  // Closes every listener at once and forgets every forward. Only once no thread runs the I/O
  // context, and before the context goes: the registry itself may outlive it (a tunnel's
  // coroutine destroyed with the context still lets go of its attachment here).
  void closeAll();

 private:
  struct state;
  std::shared_ptr<state> state_;
};

}  // namespace tamrinet::forwards
