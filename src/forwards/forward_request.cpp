#include "forwards/forward_request.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <string>

#include "wire/gateway_addresses.hpp"

namespace tamrinet::forwards {

namespace {

namespace json = boost::json;
using common::fail;

constexpr std::string_view listenRule =
    "listen must be a port, or an IPv4 address and a port (\"127.0.0.1:2222\")";
constexpr std::string_view targetRule =
    "target must be a unicast IPv4 address and a port from 1 (\"127.0.0.1:3000\")";
constexpr std::string_view guestAddressRule =
    "guestAddress must be an address of the guest network 10.77.0.0/24 other than 10.77.0.1";
constexpr std::string_view guestPortRule = "guestPort must be an integer from 1 to 65535";

// The members of the body, each the value given or null when absent.
struct members {
  const json::value* protocol = nullptr;
  const json::value* direction = nullptr;
  const json::value* guestPort = nullptr;
  const json::value* listen = nullptr;
  const json::value* guestAddress = nullptr;
  const json::value* target = nullptr;
};

std::optional<std::uint16_t> portOf(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> integerPort(const json::value& v) {
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 65535) {
    return static_cast<std::uint16_t>(v.get_int64());
  }
  if (v.is_uint64() && v.get_uint64() <= 65535) return static_cast<std::uint16_t>(v.get_uint64());
  return std::nullopt;
}

struct addressAndPort {
  common::ipv4Address address;
  std::uint16_t port = 0;
};

// "a.b.c.d:port"; with `bareDefault`, a port alone means that address.
std::optional<addressAndPort> parseEndpoint(std::string_view text,
                                            std::optional<common::ipv4Address> bareDefault) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    auto port = portOf(text);
    if (!port || !bareDefault) return std::nullopt;
    return addressAndPort{*bareDefault, *port};
  }
  auto address = common::ipv4Address::parse(text.substr(0, colon));
  auto port = portOf(text.substr(colon + 1));
  if (!address || !port) return std::nullopt;
  return addressAndPort{*address, *port};
}

bool unicast(common::ipv4Address a) {
  return !a.isUnspecified() && !a.isBroadcast() && (a.value() >> 28) != 0xE;
}

bool guestNetworkHost(common::ipv4Address a) {
  const common::ipv4Prefix guestNetwork(wire::gatewayIP, 24);
  const std::uint32_t host = a.value() & 0xFF;
  return guestNetwork.contains(a) && a != wire::gatewayIP && host != 0 && host != 0xFF;
}

common::result<members> membersOf(const json::object& object) {
  members m;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    const json::value* value = member.value().is_null() ? nullptr : &member.value();
    if (key == "protocol") {
      m.protocol = value;
    } else if (key == "direction") {
      m.direction = value;
    } else if (key == "guestPort") {
      m.guestPort = value;
    } else if (key == "listen") {
      m.listen = value;
    } else if (key == "guestAddress") {
      m.guestAddress = value;
    } else if (key == "target") {
      m.target = value;
    } else {
      return fail("unknown member \"" + std::string(key) +
                  "\" (known: protocol, direction, guestPort, listen, guestAddress, target)");
    }
  }
  return m;
}

common::result<void> decodeToGuest(const members& m, forwardSettings& settings) {
  if (m.target) return fail("target is for toHost forwards; a toGuest forward takes listen");
  if (!m.listen) return fail("listen is required");
  std::optional<addressAndPort> listen;
  if (m.listen->is_string()) {
    listen = parseEndpoint(m.listen->get_string(), common::ipv4Address(127, 0, 0, 1));
  } else if (auto port = integerPort(*m.listen)) {
    listen = addressAndPort{common::ipv4Address(127, 0, 0, 1), *port};
  }
  if (!listen || listen->address.isBroadcast() || (listen->address.value() >> 28) == 0xE) {
    return fail(std::string(listenRule));
  }
  settings.listenAddress = listen->address;
  settings.listenPort = listen->port;
  if (m.guestAddress) {
    std::optional<common::ipv4Address> address;
    if (m.guestAddress->is_string()) address = common::ipv4Address::parse(m.guestAddress->get_string());
    if (!address || !guestNetworkHost(*address)) return fail(std::string(guestAddressRule));
    settings.guestAddress = *address;
  }
  return {};
}

common::result<void> decodeToHost(const members& m, forwardSettings& settings) {
  if (settings.protocol != forwardProtocol::tcp) return fail("toHost forwards carry tcp only");
  if (m.listen || m.guestAddress) {
    return fail("listen and guestAddress are for toGuest forwards; a toHost forward takes target");
  }
  if (!m.target) return fail("target is required for a toHost forward");
  std::optional<addressAndPort> target;
  if (m.target->is_string()) target = parseEndpoint(m.target->get_string(), std::nullopt);
  if (!target || target->port == 0 || !unicast(target->address)) return fail(std::string(targetRule));
  settings.targetAddress = target->address;
  settings.targetPort = target->port;
  return {};
}

}  // namespace

common::result<forwardSettings> decodeForwardRequest(std::string_view body) {
  json::error_code ec;
  const json::value document = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return fail("invalid JSON");
  if (!document.is_object()) return fail("a forward is a JSON object");
  auto m = membersOf(document.get_object());
  if (!m) return fail(m.error());

  forwardSettings settings;
  if (!m->protocol || !m->protocol->is_string() ||
      (m->protocol->get_string() != "tcp" && m->protocol->get_string() != "udp")) {
    return fail("protocol must be \"tcp\" or \"udp\"");
  }
  settings.protocol = m->protocol->get_string() == "tcp" ? forwardProtocol::tcp : forwardProtocol::udp;
  if (m->direction) {
    if (!m->direction->is_string() ||
        (m->direction->get_string() != "toGuest" && m->direction->get_string() != "toHost")) {
      return fail("direction must be \"toGuest\" or \"toHost\"");
    }
    if (m->direction->get_string() == "toHost") settings.direction = forwardDirection::toHost;
  }
  auto guestPort = m->guestPort ? integerPort(*m->guestPort) : std::nullopt;
  if (!guestPort || *guestPort == 0) return fail(std::string(guestPortRule));
  settings.guestPort = *guestPort;

  auto decoded = settings.direction == forwardDirection::toGuest ? decodeToGuest(*m, settings)
                                                             : decodeToHost(*m, settings);
  if (!decoded) return fail(decoded.error());
  return settings;
}

}  // namespace tamrinet::forwards
