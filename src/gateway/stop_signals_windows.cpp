// Console control events arrive on a thread the system starts for each event, through a plain
// function registered with SetConsoleCtrlHandler. That function reaches the live watcher through
// one registration slot (the only process-wide state here: the system's handler list is itself
// process-wide) and posts the request to the watcher's executor.
//
// For the terminate events the system ends the process as soon as the handler returns (and
// after a few seconds regardless), so the handler holds on until the watcher goes away, which
// happens once the server has shut down, or until terminateGrace has passed.
#include <windows.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/wake_signal.hpp"
#include "gateway/stop_signals.hpp"

namespace tamrinet::gateway {

namespace {

// Below the five seconds Windows gives a console close before it ends the process.
constexpr std::chrono::milliseconds terminateGrace{4500};

}  // namespace

struct stopSignals::impl {
  explicit impl(boost::asio::any_io_executor ex) : executor(ex), wake(ex) {}

  boost::asio::any_io_executor executor;
  common::wakeSignal wake;  // wakes next(); touched only on executor
  int pending = 0;          // requests not yet handed out; only on executor
  bool closing = false;     // only on executor
};

namespace {

struct registration {
  std::mutex lock;
  std::condition_variable released;
  std::shared_ptr<stopSignals::impl> watcher;
};

registration& slot() {
  static registration r;
  return r;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  const bool terminate =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!interrupt && !terminate) return FALSE;
  registration& r = slot();
  std::unique_lock lock(r.lock);
  if (!r.watcher) return FALSE;  // the system's default: end the process
  auto watcher = r.watcher;
  boost::asio::post(watcher->executor, [watcher] {
    ++watcher->pending;
    watcher->wake.notify();
  });
  if (terminate) {
    r.released.wait_for(lock, terminateGrace, [&] { return r.watcher == nullptr; });
  }
  return TRUE;
}

}  // namespace

stopSignals::stopSignals(boost::asio::any_io_executor executor)
    : impl_(std::make_shared<impl>(std::move(executor))) {
  registration& r = slot();
  std::lock_guard lock(r.lock);
  r.watcher = impl_;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

stopSignals::~stopSignals() {
  registration& r = slot();
  {
    std::lock_guard lock(r.lock);
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    if (r.watcher == impl_) r.watcher.reset();
  }
  r.released.notify_all();
  boost::asio::post(impl_->executor, [watcher = impl_] {
    watcher->closing = true;
    watcher->wake.notify();
  });
}

boost::asio::awaitable<bool> stopSignals::next() {
  auto watcher = impl_;
  // Runs on the watcher's executor (the caller's strand), like every change of pending.
  while (watcher->pending == 0 && !watcher->closing) {
    co_await watcher->wake.wait();
  }
  if (watcher->pending == 0) co_return false;
  --watcher->pending;
  co_return true;
}

}  // namespace tamrinet::gateway
