#include "gateway/tunnel_thread.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace tamrinet::gateway {

// A concurrency hint of 1: run by one thread, so the scheduler wakes no other.
tunnelThread::tunnelThread() : io_(1), work_(io_.get_executor()) {
  // The io_context makes its reactor (three descriptors) with its first socket: made now, the
  // process holds after a tunnel exactly the descriptors it held before the first one.
  { boost::asio::ip::tcp::socket makesTheReactor(io_); }
  thread_ = std::thread([this] { io_.run(); });
}

tunnelThread::~tunnelThread() { stop(); }

void tunnelThread::stop() {
  if (!thread_.joinable()) return;
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace tamrinet::gateway
