// The thread the tunnels of server mode run on: the WebSocket, the relay tasks, the device and,
// for the userspace backend, its network with its host sockets and timer, all on one io_context
// of their own. A frame then crosses no thread between the browser's socket and the host's: each
// hand-off on its way is a post to the thread that is already running, not a wake-up of another
// one. The HTTP server's pool of threads serves everything else.
//
// One VM is connected at a time, so one thread carries every tunnel; the previous tunnel's last
// steps share it with the next one's first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

namespace tamrinet::gateway {

class tunnelThread {
 public:
  tunnelThread();
  // Stops and joins; what is still queued is destroyed with the io_context.
  ~tunnelThread();
  tunnelThread(const tunnelThread&) = delete;
  tunnelThread& operator=(const tunnelThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Ends the thread after the handler it runs, and joins it. Only the first call acts.
  void stop();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

}  // namespace tamrinet::gateway
