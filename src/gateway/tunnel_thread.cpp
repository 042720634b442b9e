#include "gateway/tunnel_thread.hpp"

namespace tamrinet::gateway {

// A concurrency hint of 1: run by one thread, so the scheduler wakes no other.
tunnelThread::tunnelThread() : io_(1), work_(io_.get_executor()) {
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
