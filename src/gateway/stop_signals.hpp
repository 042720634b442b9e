// The operating system's requests that the server stop. POSIX: SIGINT and SIGTERM. Windows:
// Ctrl+C and Ctrl+Break (the interrupt), closing the console window, logoff and shutdown (the
// terminate request). While a watcher exists these requests no longer end the process by
// themselves; every one of them is delivered through next(). One file per platform:
// stop_signals_posix.cpp, stop_signals_windows.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tamrinet::gateway {

class stopSignals {
 public:
  // Requests are delivered on executor (a strand of the server's io_context).
  explicit stopSignals(boost::asio::any_io_executor executor);
  ~stopSignals();
  stopSignals(const stopSignals&) = delete;
  stopSignals& operator=(const stopSignals&) = delete;

  // Completes with true at the next request; false when the wait was abandoned (the watcher is
  // going away). One waiter at a time.
  boost::asio::awaitable<bool> next();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace tamrinet::gateway
