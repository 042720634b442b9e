#include "http/taken_connection_move.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace tamrinet::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool moveTakenConnection(takenConnection& taken, const asio::any_io_executor& executor) {
  auto* plain = std::get_if<takenConnection::plainStream>(&taken.stream);
  if (plain == nullptr) return false;
  auto& socket = plain->socket();
  boost::system::error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  const auto handle = socket.release(ec);
  if (ec) return false;  // not supported here: the socket is as it was
  tcp::socket moved(executor);
  moved.assign(protocol, handle, ec);
  if (ec) {
    // Not taken there: back where it was.
    socket.assign(protocol, handle, ec);
    return false;
  }
  taken.stream.emplace<takenConnection::plainStream>(std::move(moved));
  return true;
}

}  // namespace tamrinet::http
