// BOOTP/DHCP messages (RFC 2131 section 2, options of RFC 2132): a checked view over a received
// message and a writer for replies.
//
// Theory of operation: a message is the 236-byte fixed header, the magic cookie 63 82 53 63 and
// a list of options. Each option is a code byte and, except for pad (0) and end (255), a length
// byte and that many value bytes. dhcpMessageView::parse walks every option area once and refuses
// the message when an option runs past its area, so that later look-ups never read out of
// bounds. Option overload (52, RFC 2132 section 9.3) is honoured: the file and sname fields then
// hold further options, searched after the options field, in that order (RFC 2131 section 4.1);
// an overload option inside those fields is not followed again, so there is no loop.
// dhcpMessageView::parseLenient reads as a forgiving responder does: it walks nothing up front,
// and every walk stops at an option that runs past its area. Either way no walk reads out of
// bounds.
//
// Invariants: a view never outlives the bytes it was parsed from; every span it hands out lies
// inside them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/ipv4_address.hpp"
#include "wire/checked.hpp"

namespace tamrinet::wire {

inline constexpr std::size_t dhcpFixedHeaderSize = 236;                      // RFC 2131 section 2
inline constexpr std::array<std::uint8_t, 4> dhcpMagicCookie{99, 130, 83, 99};  // RFC 2131 3
inline constexpr std::size_t dhcpChaddrSize = 16;
inline constexpr std::size_t dhcpSnameSize = 64;
inline constexpr std::size_t dhcpFileSize = 128;

// The fields of RFC 2131 section 2, figure 1, then the cookie and the options after it.
namespace dhcpOffset {
inline constexpr std::size_t op = 0;
inline constexpr std::size_t htype = 1;
inline constexpr std::size_t hlen = 2;
inline constexpr std::size_t hops = 3;
inline constexpr std::size_t xid = 4;
inline constexpr std::size_t secs = 8;
inline constexpr std::size_t flags = 10;
inline constexpr std::size_t ciaddr = 12;
inline constexpr std::size_t yiaddr = 16;
inline constexpr std::size_t siaddr = 20;
inline constexpr std::size_t giaddr = 24;
inline constexpr std::size_t chaddr = 28;
inline constexpr std::size_t sname = 44;
inline constexpr std::size_t file = 108;
inline constexpr std::size_t cookie = dhcpFixedHeaderSize;
inline constexpr std::size_t options = cookie + dhcpMagicCookie.size();  // 240
}  // namespace dhcpOffset
// A BOOTP relay agent may drop messages shorter than this (RFC 1542 section 2.1).
inline constexpr std::size_t bootpMinimumMessageSize = 300;

inline constexpr std::uint8_t bootRequest = 1;
inline constexpr std::uint8_t bootReply = 2;

// Option codes (RFC 2132, 3046 for 82, 3397 for 119).
namespace dhcpOption {
inline constexpr std::uint8_t pad = 0;
inline constexpr std::uint8_t subnetMask = 1;
inline constexpr std::uint8_t router = 3;
inline constexpr std::uint8_t domainNameServer = 6;
inline constexpr std::uint8_t interfaceMtu = 26;
inline constexpr std::uint8_t leaseTime = 51;
inline constexpr std::uint8_t overload = 52;
inline constexpr std::uint8_t messageType = 53;
inline constexpr std::uint8_t serverIdentifier = 54;
inline constexpr std::uint8_t clientIdentifier = 61;
inline constexpr std::uint8_t relayAgentInformation = 82;
inline constexpr std::uint8_t domainSearch = 119;
inline constexpr std::uint8_t end = 255;
}  // namespace dhcpOption

// Message types, option 53 (RFC 2132 section 9.6, later ones from the DHCP registry).
namespace dhcpMessageType {
inline constexpr std::uint8_t discover = 1;
inline constexpr std::uint8_t offer = 2;
inline constexpr std::uint8_t request = 3;
inline constexpr std::uint8_t decline = 4;
inline constexpr std::uint8_t ack = 5;
inline constexpr std::uint8_t nak = 6;
inline constexpr std::uint8_t release = 7;
inline constexpr std::uint8_t inform = 8;
}  // namespace dhcpMessageType

// The type's name in capitals ("DISCOVER", "INFORM"); "UNKNOWN (n)" outside the registry.
std::string dhcpMessageTypeName(std::uint8_t type);

// The fixed header as values; sname and file are not carried (replies send them zeroed).
struct dhcpFixedHeader {
  std::uint8_t op = 0;
  std::uint8_t htype = 0;
  std::uint8_t hlen = 0;
  std::uint8_t hops = 0;
  std::uint32_t xid = 0;
  std::uint16_t secs = 0;
  std::uint16_t flags = 0;
  common::ipv4Address ciaddr;
  common::ipv4Address yiaddr;
  common::ipv4Address siaddr;
  common::ipv4Address giaddr;
  std::array<std::uint8_t, dhcpChaddrSize> chaddr{};
};

namespace detail {

// Visits the options of one area in order until end or the end of the area. Returns false when
// an option's length byte or value lies beyond the area, having visited the options before it;
// the visitor stops the walk early by returning true.
template <typename Visit>
bool walkDhcpOptions(std::span<const std::uint8_t> area, Visit&& visit) {
  std::size_t at = 0;
  while (at < area.size()) {
    const std::uint8_t code = area[at];
    if (code == dhcpOption::end) break;
    if (code == dhcpOption::pad) {
      ++at;
      continue;
    }
    if (at + 1 >= area.size()) return false;
    const std::size_t length = area[at + 1];
    if (at + 2 + length > area.size()) return false;
    if (visit(code, area.subspan(at + 2, length))) return true;
    at += 2 + length;
  }
  return true;
}

}  // namespace detail

class dhcpMessageView {
 public:
  // Refused as truncated when shorter than the fixed header and cookie, unsupported without the
  // DHCP cookie (plain BOOTP), badLength when hlen exceeds 16, and badOption when an option runs
  // past its area or the overload option is malformed.
  static checked<dhcpMessageView> parse(std::span<const std::uint8_t> message);
  // Only the length and the cookie are checked, for a responder that takes the client's message
  // as it comes: hlen is taken as given, overload is not followed, and an option running past the
  // end of the message ends the options, those before it still counting.
  static checked<dhcpMessageView> parseLenient(std::span<const std::uint8_t> message);

  const dhcpFixedHeader& header() const { return header_; }
  // The first hlen bytes of chaddr (at most its 16).
  std::span<const std::uint8_t> hardwareAddress() const;
  // The value of the first instance of the option, searched in the options field, then file,
  // then sname (when overloaded). nullopt when absent; pad and end are never found.
  std::optional<std::span<const std::uint8_t>> option(std::uint8_t code) const;
  // The value of option 53 when present with length 1.
  std::optional<std::uint8_t> messageType() const;
  // Calls visit(code, value) for every option, in the order option() searches them.
  template <typename Visit>
  void forEachOption(Visit&& visit) const {
    visitOptions([&](std::uint8_t code, std::span<const std::uint8_t> value) {
      visit(code, value);
      return false;
    });
  }

 private:
  explicit dhcpMessageView(std::span<const std::uint8_t> message) : message_(message) {}
  static checked<dhcpMessageView> parseFixedPart(std::span<const std::uint8_t> message);

  // Walks the option areas in search order until visit returns true. A walk cannot fail after
  // parse(); after parseLenient() a failed walk has visited the options before the bad one.
  template <typename Visit>
  void visitOptions(Visit&& visit) const {
    bool stopped = false;
    auto each = [&](std::uint8_t code, std::span<const std::uint8_t> value) {
      stopped = visit(code, value);
      return stopped;
    };
    detail::walkDhcpOptions(message_.subspan(dhcpOffset::options), each);
    if (!stopped && fileHoldsOptions_) {
      detail::walkDhcpOptions(message_.subspan(dhcpOffset::file, dhcpFileSize), each);
    }
    if (!stopped && snameHoldsOptions_) {
      detail::walkDhcpOptions(message_.subspan(dhcpOffset::sname, dhcpSnameSize), each);
    }
  }

  std::span<const std::uint8_t> message_;
  dhcpFixedHeader header_;
  bool fileHoldsOptions_ = false;
  bool snameHoldsOptions_ = false;
};

// Writes one message: the fixed header and cookie at construction, then options in the order
// given, then finish() adds the end option and zero padding.
class dhcpMessageWriter {
 public:
  explicit dhcpMessageWriter(const dhcpFixedHeader& header);

  // false, and nothing written, for a value longer than 255 bytes or for pad/end.
  bool option(std::uint8_t code, std::span<const std::uint8_t> value);
  bool option(std::uint8_t code, common::ipv4Address value);
  bool option(std::uint8_t code, std::uint32_t value);  // four bytes, network order
  bool option(std::uint8_t code, std::uint16_t value);  // two bytes, network order
  bool option(std::uint8_t code, std::uint8_t value);

  std::vector<std::uint8_t> finish(std::size_t minimumSize = bootpMinimumMessageSize) &&;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tamrinet::wire
