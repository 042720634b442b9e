// A connection taken over by a handler (the WebSocket upgrade): the stream, the bytes already
// read past the request header, and the request header itself (to answer the upgrade). From the
// moment of the takeover the server neither writes to the stream nor waits for it at shutdown.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <utility>
#include <variant>

namespace tamrinet::http {

class takenConnection {
 public:
  using plainStream = boost::beast::tcp_stream;
  using tlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using request = boost::beast::http::request<boost::beast::http::empty_body>;

  template <class Stream>
  takenConnection(Stream&& s, boost::beast::flat_buffer b, request r)
      : stream(std::in_place_type<std::decay_t<Stream>>, std::forward<Stream>(s)),
        buffer(std::move(b)),
        header(std::move(r)) {}

  std::variant<plainStream, tlsStream> stream;
  boost::beast::flat_buffer buffer;  // bytes received after the request header
  request header;
};

}  // namespace tamrinet::http
