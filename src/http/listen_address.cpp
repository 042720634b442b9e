#include "http/listen_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>

#include "common/system_error_text.hpp"
#include "http/listener_options.hpp"
#include "http/service_port.hpp"

namespace tamrinet::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

common::error addressError(std::string_view address, std::string_view what) {
  return common::error("listen tcp: address " + std::string(address) + ": " + std::string(what));
}

std::string systemText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return common::systemErrorText(ec.value());
  return ec.message();
}

common::result<unsigned short> parsePort(std::string_view port) {
  if (port.empty()) return 0;
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return common::fail(addressError(port, "invalid port"));
    }
    return static_cast<unsigned short>(value);
  }
  std::string name(port);
  auto found = tcpServicePort(name);
  if (!found) return common::fail("listen tcp: lookup tcp/" + name + ": unknown port");
  return *found;
}

std::string endpointText(const tcp::endpoint& endpoint, bool anyHost) {
  std::string port = std::to_string(endpoint.port());
  if (anyHost) return ":" + port;
  std::string host = endpoint.address().to_string();
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

common::result<hostPort> splitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::fail(addressError(address, "missing port in address"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return common::fail(addressError(address, "missing ']' in address"));
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return common::fail(addressError(address, "unexpected '[' or ']' in address"));
  } else if (host.find(':') != std::string_view::npos) {
    return common::fail(addressError(address, "too many colons in address"));
  }
  return hostPort{std::string(host), std::string(port)};
}

common::result<tcp::endpoint> resolveListenEndpoint(std::string_view address, bool dualStack) {
  auto parts = splitHostPort(address);
  if (!parts) return common::fail(parts.error());
  auto port = parsePort(parts->port);
  if (!port) return common::fail(port.error());
  if (parts->host.empty()) {
    return dualStack ? tcp::endpoint(tcp::v6(), *port) : tcp::endpoint(tcp::v4(), *port);
  }
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(parts->host, ec);
  if (!ec) return tcp::endpoint(literal, *port);

  asio::io_context resolverContext;
  tcp::resolver resolver(resolverContext);
  auto results = resolver.resolve(parts->host, std::to_string(*port),
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return common::fail("listen tcp: lookup " + parts->host + ": no such host");
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return results.begin()->endpoint();
}

bool ipv6Available() {
  asio::io_context probeContext;
  tcp::socket probe(probeContext);
  boost::system::error_code ec;
  probe.open(tcp::v6(), ec);
  return !ec;
}

common::result<void> openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                  bool anyHost) {
  const std::string text = "listen tcp " + endpointText(endpoint, anyHost);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return common::fail(text + ": socket: " + systemText(ec));
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  setListenerAddressUse(acceptor);
  acceptor.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return common::fail(text + ": bind: " + systemText(ec));
  }
  acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return common::fail(text + ": listen: " + systemText(ec));
  }
  return {};
}

}  // namespace tamrinet::http
