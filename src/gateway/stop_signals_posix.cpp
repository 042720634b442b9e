/*
 * Delivers SIGINT and SIGTERM as completions of next() through one Asio signal_set; clearing that
 * set in the destructor cancels a wait still pending.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "gateway/stop_signals.hpp"

namespace tamrinet::gateway {

struct stopSignals::impl {
  explicit impl(boost::asio::any_io_executor executor) : signals(executor, SIGINT, SIGTERM) {}
  boost::asio::signal_set signals;
};

stopSignals::stopSignals(boost::asio::any_io_executor executor)
    : impl_(std::make_shared<impl>(std::move(executor))) {}

stopSignals::~stopSignals() {
  boost::system::error_code ignored;
  impl_->signals.clear(ignored);
}

boost::asio::awaitable<bool> stopSignals::next() {
  auto [ec, signal] =
      co_await impl_->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Which signal came is dropped: either one yields true, a cancelled wait false.
  co_return !ec;
}

}  // namespace tamrinet::gateway
