#include "session_request.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "beast_connection.hpp"
#include "gateway_session.hpp"

namespace tamrinet::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

constexpr std::string_view sessionsPath = "/v1/sessions";

template <class Stream>
asio::awaitable<common::result<std::string>> requestSessionOver(const asio::any_io_executor& executor,
                                                                asio::ssl::context* tls,
                                                                const websocketEndpoint& where,
                                                                const websocketLinkOptions& options) {
  auto stream = makeStream<Stream>(executor, tls);
  if (auto connected = co_await connectStream(stream, where, options.insecure); !connected) {
    co_return common::fail(connected.error().wrap("session request"));
  }
  beast::get_lowest_layer(stream).expires_after(setupTimeout);
  http::request<http::string_body> request{http::verb::post, sessionsPath, 11};
  request.set(http::field::host, where.hostHeader);
  request.set(http::field::authorization, "Bearer " + options.adminToken);
  request.set(http::field::content_type, "application/json");
  request.keep_alive(false);
  request.body() = sessionRequestBody(options.origin);
  request.prepare_payload();
  auto [writeError, written] = co_await http::async_write(stream, request, asio::as_tuple(use_awaitable));
  if (writeError) co_return common::fail("session request: " + writeError.message());
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  auto [readError, read] = co_await http::async_read(stream, buffer, answer, asio::as_tuple(use_awaitable));
  beast::get_lowest_layer(stream).close();
  if (readError) co_return common::fail("session request: " + readError.message());
  co_return subprotocolFromAnswer(answer.result_int(), answer.body());
}

}  // namespace

common::result<std::unique_ptr<asio::ssl::context>> makeTlsClientContext(bool insecure) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  if (insecure) {
    tls->set_verify_mode(asio::ssl::verify_none);
  } else {
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return common::fail("TLS: the system's certificates: " + ec.message());
    tls->set_verify_mode(asio::ssl::verify_peer);
  }
  return tls;
}

asio::awaitable<common::result<std::string>> requestSession(asio::any_io_executor executor,
                                                            asio::ssl::context* tls,
                                                            const websocketEndpoint& where,
                                                            const websocketLinkOptions& options) {
  if (tls) co_return co_await requestSessionOver<beastTlsStream>(executor, tls, where, options);
  co_return co_await requestSessionOver<beastPlainStream>(executor, tls, where, options);
}

}  // namespace tamrinet::tools
