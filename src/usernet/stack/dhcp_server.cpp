// Theory of operation: a request is parsed (anything that is not a well-formed BOOTREQUEST with
// a message type and a hardware address is dropped without a word), then bound, then answered
// by its type. Binding comes first for every type, so even a RELEASE or an INFORM takes an
// address from the pool, and an exhausted pool silences every type alike. Replies carry the
// fixed option set in ascending code order with the two copied options (61 in its place, 82
// last, as RFC 3046 section 2.2 wants relay information to close the list).
#include "usernet/stack/dhcp_server.hpp"

#include <algorithm>

#include "usernet/stack/network_settings.hpp"
#include "wire/dhcp.hpp"

namespace tamrinet::usernet::stack {
namespace {

namespace opt = wire::dhcpOption;
namespace msg = wire::dhcpMessageType;

constexpr common::ipv4Address subnetMask{255, 255, 255, 0};
constexpr common::ipv4Address poolFirst{10, 77, 0, 2};
constexpr common::ipv4Address poolLast{10, 77, 0, 254};
constexpr std::uint32_t leaseSeconds = 3600;

std::vector<std::uint8_t> buildReply(const wire::dhcpMessageView& request, std::uint8_t type,
                                     common::ipv4Address clientAddress) {
  const wire::dhcpFixedHeader& in = request.header();
  wire::dhcpFixedHeader out;
  out.op = wire::bootReply;
  out.htype = in.htype;
  out.hlen = in.hlen;
  out.xid = in.xid;
  out.flags = in.flags;
  out.yiaddr = clientAddress;
  out.giaddr = in.giaddr;
  const auto hardware = request.hardwareAddress();
  std::copy(hardware.begin(), hardware.end(), out.chaddr.begin());

  wire::dhcpMessageWriter writer(out);
  writer.option(opt::subnetMask, subnetMask);
  writer.option(opt::router, gatewayIP);
  writer.option(opt::domainNameServer, gatewayIP);
  writer.option(opt::interfaceMtu, static_cast<std::uint16_t>(linkMtu));
  writer.option(opt::leaseTime, leaseSeconds);
  writer.option(opt::messageType, type);
  writer.option(opt::serverIdentifier, gatewayIP);
  if (auto id = request.option(opt::clientIdentifier)) writer.option(opt::clientIdentifier, *id);
  // No search domains: the option is still sent, empty (RFC 3397 section 2).
  writer.option(opt::domainSearch, std::span<const std::uint8_t>{});
  if (auto relay = request.option(opt::relayAgentInformation)) {
    writer.option(opt::relayAgentInformation, *relay);
  }
  return std::move(writer).finish();
}

}  // namespace

std::optional<common::ipv4Address> dhcpServer::addressOf(
    std::span<const std::uint8_t> hardwareAddress) const {
  for (const binding& b : bindings_) {
    if (std::equal(b.hardwareAddress.begin(), b.hardwareAddress.end(), hardwareAddress.begin(),
                   hardwareAddress.end())) {
      return b.address;
    }
  }
  return std::nullopt;
}

std::optional<common::ipv4Address> dhcpServer::bind(
    std::span<const std::uint8_t> hardwareAddress) {
  if (auto bound = addressOf(hardwareAddress)) return bound;
  // Bindings are never released, so the lowest free address follows the last one bound.
  const std::uint32_t next = poolFirst.value() + static_cast<std::uint32_t>(bindings_.size());
  if (next > poolLast.value()) return std::nullopt;
  const common::ipv4Address address(next);
  bindings_.push_back({{hardwareAddress.begin(), hardwareAddress.end()}, address});
  return address;
}

dhcpOutcome dhcpServer::onRequest(std::span<const std::uint8_t> payload,
                                  common::ipv4Address source, std::uint16_t sourcePort) {
  dhcpOutcome outcome;
  const auto request = wire::dhcpMessageView::parse(payload);
  if (!request || request->header().op != wire::bootRequest || request->header().hlen == 0) {
    return outcome;
  }
  const auto type = request->messageType();
  if (!type) return outcome;

  const auto address = bind(request->hardwareAddress());
  if (!address) {
    outcome.errorLine = "dhcp: cannot assign ip: cannot find available IP";
    return outcome;
  }

  std::uint8_t replyType = 0;
  switch (*type) {
    case msg::discover:
      replyType = msg::offer;
      break;
    case msg::request:
      replyType = msg::ack;
      break;
    case msg::release:
      return outcome;
    default:
      outcome.errorLine = "dhcp: unhandled message type: " + wire::dhcpMessageTypeName(*type);
      return outcome;
  }

  dhcpReply reply;
  reply.payload = buildReply(*request, replyType, *address);
  // A client without an address yet cannot take a unicast reply (RFC 2131 section 4.1).
  reply.destination = source.isUnspecified() ? common::ipv4Address(0xFFFFFFFFu) : source;
  reply.destinationPort = sourcePort;
  outcome.reply = std::move(reply);
  return outcome;
}

}  // namespace tamrinet::usernet::stack
