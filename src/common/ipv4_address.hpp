// IPv4 addresses and prefixes as small value types. The address is held in host order; network
// byte order exists only where bytes are read or written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrinet::common {

class ipv4Address {
 public:
  constexpr ipv4Address() = default;
  constexpr explicit ipv4Address(std::uint32_t hostOrder) : value_(hostOrder) {}
  constexpr ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
      : value_((std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d) {}

  constexpr std::uint32_t value() const { return value_; }
  constexpr std::array<std::uint8_t, 4> bytes() const {
    return {static_cast<std::uint8_t>(value_ >> 24), static_cast<std::uint8_t>(value_ >> 16),
            static_cast<std::uint8_t>(value_ >> 8), static_cast<std::uint8_t>(value_)};
  }
  constexpr bool isUnspecified() const { return value_ == 0; }
  constexpr bool isBroadcast() const { return value_ == 0xFFFFFFFFu; }
  constexpr bool isLoopback() const { return (value_ >> 24) == 127; }
  constexpr bool isLinkLocal() const { return (value_ >> 16) == 0xA9FE; }

  // Dotted quad of four decimal octets without leading zeros; nothing else is accepted.
  static std::optional<ipv4Address> parse(std::string_view text);
  std::string toString() const;

  friend constexpr bool operator==(ipv4Address, ipv4Address) = default;
  friend constexpr auto operator<=>(ipv4Address, ipv4Address) = default;

 private:
  std::uint32_t value_ = 0;
};

class ipv4Prefix {
 public:
  constexpr ipv4Prefix() = default;
  // Host bits of the address are cleared.
  constexpr ipv4Prefix(ipv4Address address, int length)
      : address_(address.value() & maskFor(length)), length_(length) {}

  constexpr ipv4Address address() const { return address_; }
  constexpr int length() const { return length_; }
  constexpr bool contains(ipv4Address a) const {
    return (a.value() & maskFor(length_)) == address_.value();
  }

  // "a.b.c.d/n" with n of 0 to 32 in decimal without sign or leading zeros.
  static std::optional<ipv4Prefix> parse(std::string_view text);

  friend constexpr bool operator==(ipv4Prefix, ipv4Prefix) = default;

 private:
  static constexpr std::uint32_t maskFor(int length) {
    return length <= 0 ? 0u : length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - length)) - 1u);
  }
  ipv4Address address_;
  int length_ = 0;
};

}  // namespace tamrinet::common
