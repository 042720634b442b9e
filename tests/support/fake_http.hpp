// A request whose body arrives in given pieces and a response that records what the handler
// set, for running handlers without a connection.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <string>
#include <utility>

#include "http/http_handler.hpp"
#include "http/http_takeover.hpp"

namespace tamrinet::http::testing {

class fakeRequest final : public httpRequest {
 public:
  fakeRequest(std::string method, std::string path, std::deque<std::string> bodyPieces = {})
      : httpRequest(makeHead(std::move(method), std::move(path))), pieces_(std::move(bodyPieces)) {}
  fakeRequest(requestHead head, std::deque<std::string> bodyPieces = {})
      : httpRequest(std::move(head)), pieces_(std::move(bodyPieces)) {}

  // Serves one piece per call, so a read never spans two: "abc" and "de" read through a 2-byte
  // buffer give 2, 1, 2, then 0.
  boost::asio::awaitable<common::result<std::size_t>> readBody(std::span<char> into) override {
    while (!pieces_.empty() && pieces_.front().empty()) pieces_.pop_front();
    // Zero stands for the end of the body, which is why empty pieces are dropped first: one in the
    // middle would look like the end.
    if (pieces_.empty() || into.empty()) co_return 0;
    std::string& piece = pieces_.front();
    std::size_t n = std::min(into.size(), piece.size());
    piece.copy(into.data(), n);
    piece.erase(0, n);
    bytesRead_ += n;
    co_return n;
  }

  std::size_t bytesRead() const { return bytesRead_; }

  static requestHead makeHead(std::string method, std::string path) {
    requestHead head;
    head.method = std::move(method);
    // Copied before the move below empties path; a query in it stays in both fields, unsplit.
    head.target = path;
    head.path = std::move(path);
    head.protocol = "HTTP/1.1";
    return head;
  }

 private:
  std::deque<std::string> pieces_;
  std::size_t bytesRead_ = 0;
};

class fakeResponse final : public httpResponse {
 public:
  // Null because there is no connection to hand over.
  std::unique_ptr<takenConnection> takeOver() override { return nullptr; }
};

// Runs one handler coroutine to its end.
inline void runHandler(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  // Rethrows what the handler threw. It must follow run(), which drives the coroutine on this
  // thread; waiting first would block forever.
  done.get();
}

}  // namespace tamrinet::http::testing
