#include "gateway/capture_route.hpp"

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <memory>
#include <chrono>
#include <string>

#include "capture/pcapng_blocks.hpp"
#include "common/program_version.hpp"
#include "gateway/admin_api.hpp"
#include "http/query_parameter.hpp"

namespace tamrinet::gateway {

namespace {

namespace asio = boost::asio;

constexpr std::string_view capturePrefix = "/v1/capture/";
constexpr std::string_view interfaceDescription = "the VM's Ethernet tunnel";

std::uint64_t nowNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool refusedBeforeCapture(gateway& g, http::httpRequest& request, http::httpResponse& response,
                          std::string_view method) {
  if (request.method() != method) {
    response.headers().set("Allow", method);
    http::writeHttpError(response, 405, "method not allowed");
    return true;
  }
  if (!authorizeAdmin(g.adminToken, request.header("Authorization"))) {
    http::writeHttpError(response, 401, "unauthorized");
    return true;
  }
  return false;
}

// While the response runs the reader is listed; afterwards nothing can cut it off any more.
struct readerListing {
  captureReaders& readers;
  captureReader& reader;
  ~readerListing() {
    readers.remove(reader.id);
    reader.detach();
  }
};

std::string statisticsBlock(const captureReader& reader, capture::captureChannel::burstCount got) {
  capture::captureStatistics s;
  s.timestampNs = nowNs();
  s.startNs = static_cast<std::uint64_t>(reader.startedAt.time_since_epoch().count());
  s.framesSeen = got.frames;
  s.framesDropped = got.dropped;
  s.framesDelivered = got.frames - got.dropped;
  std::string comment;
  if (got.dropped > 0) {
    comment = std::to_string(got.dropped) + " frames lost: this reader fell behind";
  }
  s.comment = comment;
  return capture::interfaceStatistics(s);
}

}  // namespace

std::optional<std::uint32_t> captureSnaplen(std::string_view value) {
  if (value.empty()) return 0;
  if (value.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n > 65535) return std::nullopt;
  return n;
}

asio::awaitable<void> handleCapture(gateway& g, tunnelWatch& watch, http::httpRequest& request,
                                    http::httpResponse& response) {
  if (refusedBeforeCapture(g, request, response, "GET")) co_return;
  auto snaplen = captureSnaplen(http::firstQueryValue(request.head().rawQuery, "snaplen"));
  if (!snaplen) {
    http::writeHttpError(response, 400, "invalid snaplen");
    co_return;
  }
  http::responseStream* stream = response.streamBody();
  if (stream == nullptr) {
    http::writeHttpError(response, 501, "Not Implemented");
    co_return;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto added = watch.captures.add(
      {*snaplen, request.head().remoteAddress, request.head().protocol}, executor);
  if (!added) {
    if (added.error() == captureRefusal::tooMany) {
      http::writeHttpError(response, 409, "too many captures");
    } else {
      http::writeHttpError(response, 503, "gateway shutting down");
    }
    co_return;
  }
  captureReader& reader = **added;
  readerListing listed{watch.captures, reader};
  reader.attach(stream);
  stream->onGone([weak = std::weak_ptr<captureReader>(*added)] {
    if (auto r = weak.lock()) r->signal().notify();
  });

  response.headers().set("Content-Type", captureContentType);
  response.headers().set("Cache-Control", "no-store");
  response.headers().set("X-Content-Type-Options", "nosniff");
  response.writeHeader(200);
  const std::string header = capture::captureHeader(
      "tamrinet-gateway " + std::string(common::programVersion()), g.tapName, interfaceDescription,
      *snaplen);
  auto started = co_await stream->write(bytesOf(header));
  if (!started) co_return;

  capture::captureChannel::burstCount delivered;
  for (;;) {
    const auto portion = reader.channel.next(captureWriteSlice);
    if (!portion.empty()) {
      if (portion.pieceCount > 0) {
        auto written = co_await stream->write(std::span(portion.pieces.data(), portion.pieceCount));
        if (!written) co_return;  // the reader went
      }
      reader.bytesSent.fetch_add(portion.blockBytes(), std::memory_order_relaxed);
      delivered.frames += portion.counted.frames;
      delivered.dropped += portion.counted.dropped;
      reader.channel.release(portion);
      continue;
    }
    if (stream->gone()) co_return;
    if (reader.endAsked()) break;
    reader.waiting.store(true, std::memory_order_seq_cst);
    if (!reader.channel.empty()) {
      reader.waiting.store(false, std::memory_order_relaxed);
      continue;
    }
    co_await reader.signal().wait();
    reader.waiting.store(false, std::memory_order_relaxed);
  }
  // Frames lost after the last burst that left anything: seen, and lost.
  const std::uint64_t lostSince = reader.channel.unpublishedLosses();
  delivered.frames += lostSince;
  delivered.dropped += lostSince;
  const std::string statistics = statisticsBlock(reader, delivered);
  co_await stream->write(bytesOf(statistics));
}

asio::awaitable<void> handleCaptureEnd(gateway& g, tunnelWatch& watch, http::httpRequest& request,
                                       http::httpResponse& response) {
  if (refusedBeforeCapture(g, request, response, "DELETE")) co_return;
  std::string_view id = request.path();
  if (id.starts_with(capturePrefix)) id.remove_prefix(capturePrefix.size());
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size() || !watch.captures.end(number)) {
    http::writeHttpError(response, 404, "404 page not found");
    co_return;
  }
  response.writeHeader(204);
}

}  // namespace tamrinet::gateway
