#include "http/read_deadline.hpp"

namespace tamrinet::http {

readDeadline::readDeadline(boost::asio::any_io_executor executor, std::weak_ptr<void> owner,
                           std::function<void()> expire)
    : timer_(std::move(executor)), owner_(std::move(owner)), expire_(std::move(expire)) {}

void readDeadline::set(clock::time_point at) {
  deadline_ = at;
  if (!stopped_ && at < armedAt_) arm(at);
}

void readDeadline::stop() {
  stopped_ = true;
  deadline_ = clock::time_point::max();
  armedAt_ = clock::time_point::max();
  timer_.cancel();
}

void readDeadline::arm(clock::time_point at) {
  armedAt_ = at;
  timer_.expires_at(at);  // a wait already pending ends with operation_aborted, and is ignored
  timer_.async_wait([this, owner = owner_](const boost::system::error_code& ec) {
    if (ec) return;  // re-armed or stopped
    if (auto alive = owner.lock()) wake();
  });
}

void readDeadline::wake() {
  armedAt_ = clock::time_point::max();
  if (stopped_ || deadline_ == clock::time_point::max()) return;
  if (clock::now() < deadline_) {
    arm(deadline_);
    return;
  }
  deadline_ = clock::time_point::max();
  expire_();
}

}  // namespace tamrinet::http
