#include "wire/dhcp.hpp"

#include <algorithm>

#include "wire/bytes.hpp"

namespace tamrinet::wire {
std::string dhcpMessageTypeName(std::uint8_t type) {
  static constexpr const char* names[] = {
      "DISCOVER",         "OFFER",           "REQUEST",      "DECLINE",
      "ACK",              "NAK",             "RELEASE",      "INFORM",
      "FORCERENEW",       "LEASEQUERY",      "LEASEUNASSIGNED", "LEASEUNKNOWN",
      "LEASEACTIVE",      "BULKLEASEQUERY",  "LEASEQUERYDONE", "ACTIVELEASEQUERY",
      "LEASEQUERYSTATUS", "TLS"};
  if (type >= 1 && type <= std::size(names)) return names[type - 1];
  return "UNKNOWN (" + std::to_string(type) + ")";
}

checked<dhcpMessageView> dhcpMessageView::parseFixedPart(std::span<const std::uint8_t> message) {
  if (message.size() < dhcpOffset::options) return refused(malformed::truncated);
  if (!std::equal(dhcpMagicCookie.begin(), dhcpMagicCookie.end(),
                  message.begin() + dhcpOffset::cookie)) {
    return refused(malformed::unsupported);
  }
  dhcpMessageView view(message);
  dhcpFixedHeader& h = view.header_;
  h.op = message[dhcpOffset::op];
  h.htype = message[dhcpOffset::htype];
  h.hlen = message[dhcpOffset::hlen];
  h.hops = message[dhcpOffset::hops];
  h.xid = readU32(message, dhcpOffset::xid);
  h.secs = readU16(message, dhcpOffset::secs);
  h.flags = readU16(message, dhcpOffset::flags);
  h.ciaddr = common::ipv4Address(readU32(message, dhcpOffset::ciaddr));
  h.yiaddr = common::ipv4Address(readU32(message, dhcpOffset::yiaddr));
  h.siaddr = common::ipv4Address(readU32(message, dhcpOffset::siaddr));
  h.giaddr = common::ipv4Address(readU32(message, dhcpOffset::giaddr));
  std::copy_n(message.begin() + dhcpOffset::chaddr, dhcpChaddrSize, h.chaddr.begin());
  return view;
}

checked<dhcpMessageView> dhcpMessageView::parseLenient(std::span<const std::uint8_t> message) {
  return parseFixedPart(message);
}

checked<dhcpMessageView> dhcpMessageView::parse(std::span<const std::uint8_t> message) {
  auto parsed = parseFixedPart(message);
  if (!parsed) return parsed;
  dhcpMessageView& view = *parsed;
  if (view.header_.hlen > dhcpChaddrSize) return refused(malformed::badLength);

  std::optional<std::uint8_t> overload;
  bool badOverload = false;
  const bool wellFormed =
      detail::walkDhcpOptions(message.subspan(dhcpOffset::options),
                              [&](std::uint8_t code, std::span<const std::uint8_t> v) {
                                if (code == dhcpOption::overload && !overload) {
                                  if (v.size() != 1 || v[0] < 1 || v[0] > 3) {
                                    badOverload = true;
                                  } else {
                                    overload = v[0];
                                  }
                                }
                                return false;
                              });
  if (!wellFormed || badOverload) return refused(malformed::badOption);
  // RFC 2132 section 9.3: 1 = file holds options, 2 = sname, 3 = both.
  view.fileHoldsOptions_ = overload && (*overload & 1) != 0;
  view.snameHoldsOptions_ = overload && (*overload & 2) != 0;
  auto ignore = [](std::uint8_t, std::span<const std::uint8_t>) { return false; };
  if (view.fileHoldsOptions_ &&
      !detail::walkDhcpOptions(message.subspan(dhcpOffset::file, dhcpFileSize), ignore)) {
    return refused(malformed::badOption);
  }
  if (view.snameHoldsOptions_ &&
      !detail::walkDhcpOptions(message.subspan(dhcpOffset::sname, dhcpSnameSize), ignore)) {
    return refused(malformed::badOption);
  }
  return parsed;
}

std::span<const std::uint8_t> dhcpMessageView::hardwareAddress() const {
  return message_.subspan(dhcpOffset::chaddr, std::min<std::size_t>(header_.hlen, dhcpChaddrSize));
}

std::optional<std::span<const std::uint8_t>> dhcpMessageView::option(std::uint8_t code) const {
  if (code == dhcpOption::pad || code == dhcpOption::end) return std::nullopt;
  std::optional<std::span<const std::uint8_t>> result;
  visitOptions([&](std::uint8_t c, std::span<const std::uint8_t> v) {
    if (c != code) return false;
    result = v;
    return true;
  });
  return result;
}

std::optional<std::uint8_t> dhcpMessageView::messageType() const {
  auto value = option(dhcpOption::messageType);
  if (!value || value->size() != 1) return std::nullopt;
  return (*value)[0];
}

dhcpMessageWriter::dhcpMessageWriter(const dhcpFixedHeader& h) {
  bytes_.reserve(bootpMinimumMessageSize);
  bytes_.resize(dhcpOffset::options, 0);  // sname and file stay zero
  bytes_[dhcpOffset::op] = h.op;
  bytes_[dhcpOffset::htype] = h.htype;
  bytes_[dhcpOffset::hlen] = h.hlen;
  bytes_[dhcpOffset::hops] = h.hops;
  writeU32(bytes_, dhcpOffset::xid, h.xid);
  writeU16(bytes_, dhcpOffset::secs, h.secs);
  writeU16(bytes_, dhcpOffset::flags, h.flags);
  writeU32(bytes_, dhcpOffset::ciaddr, h.ciaddr.value());
  writeU32(bytes_, dhcpOffset::yiaddr, h.yiaddr.value());
  writeU32(bytes_, dhcpOffset::siaddr, h.siaddr.value());
  writeU32(bytes_, dhcpOffset::giaddr, h.giaddr.value());
  std::copy(h.chaddr.begin(), h.chaddr.end(), bytes_.begin() + dhcpOffset::chaddr);
  std::copy(dhcpMagicCookie.begin(), dhcpMagicCookie.end(), bytes_.begin() + dhcpOffset::cookie);
}

bool dhcpMessageWriter::option(std::uint8_t code, std::span<const std::uint8_t> value) {
  if (code == dhcpOption::pad || code == dhcpOption::end || value.size() > 255) return false;
  bytes_.push_back(code);
  bytes_.push_back(static_cast<std::uint8_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return true;
}

bool dhcpMessageWriter::option(std::uint8_t code, common::ipv4Address value) {
  const auto b = value.bytes();
  return option(code, std::span<const std::uint8_t>(b));
}

bool dhcpMessageWriter::option(std::uint8_t code, std::uint32_t value) {
  const std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(value >> 24),
                                      static_cast<std::uint8_t>(value >> 16),
                                      static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value)};
  return option(code, std::span<const std::uint8_t>(b));
}

bool dhcpMessageWriter::option(std::uint8_t code, std::uint16_t value) {
  const std::array<std::uint8_t, 2> b{static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value)};
  return option(code, std::span<const std::uint8_t>(b));
}

bool dhcpMessageWriter::option(std::uint8_t code, std::uint8_t value) {
  const std::array<std::uint8_t, 1> b{value};
  return option(code, std::span<const std::uint8_t>(b));
}

std::vector<std::uint8_t> dhcpMessageWriter::finish(std::size_t minimumSize) && {
  bytes_.push_back(dhcpOption::end);
  if (bytes_.size() < minimumSize) bytes_.resize(minimumSize, 0);
  return std::move(bytes_);
}

}  // namespace tamrinet::wire
