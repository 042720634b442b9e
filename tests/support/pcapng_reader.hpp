// A strict little reader of the pcapng the gateway writes, for the tests: it checks what every
// block must be (both total lengths equal, a multiple of 4, options padded with zeros, the list
// ended by opt_endofopt) and gives the fields and options as plain values.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamrinet::capture::testing {

inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline std::uint64_t le64(const std::string& v) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < 8 && i < v.size(); ++i) {
    out |= std::uint64_t{static_cast<std::uint8_t>(v[i])} << (8 * i);
  }
  return out;
}
// A timestamp option: the upper 32 bits first.
inline std::uint64_t timestampValue(const std::string& v) {
  std::uint64_t high = le64(v.substr(0, 4)), low = le64(v.substr(4, 4));
  return high << 32 | low;
}

struct block {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> body;  // between the total length fields
  std::multimap<std::uint16_t, std::string> options;

  std::optional<std::string> option(std::uint16_t code) const {
    auto it = options.find(code);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
};

// Reads the options from `at` in a block's body to its end; fails the test on a bad list.
inline void readOptions(block& b, std::size_t at) {
  bool ended = false;
  while (at + 4 <= b.body.size()) {
    const std::uint16_t code = le16(b.body, at), length = le16(b.body, at + 2);
    at += 4;
    if (code == 0) {
      EXPECT_EQ(length, 0);
      ended = true;
      break;
    }
    const std::size_t padded = (length + 3u) & ~3u;
    ASSERT_LE(at + padded, b.body.size()) << "option " << code << " runs past its block";
    b.options.emplace(code, std::string(b.body.begin() + at, b.body.begin() + at + length));
    for (std::size_t i = at + length; i < at + padded; ++i) EXPECT_EQ(b.body[i], 0) << "padding";
    at += padded;
  }
  EXPECT_TRUE(ended) << "no opt_endofopt";
  EXPECT_EQ(at, b.body.size()) << "bytes after opt_endofopt";
}

inline std::vector<block> readBlocks(std::span<const std::uint8_t> bytes) {
  std::vector<block> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_LE(at + 12, bytes.size()) << "a block cut short";
    if (at + 12 > bytes.size()) break;
    block b;
    b.type = le32(bytes, at);
    const std::uint32_t total = le32(bytes, at + 4);
    EXPECT_EQ(total % 4, 0u);
    EXPECT_GE(total, 12u);
    EXPECT_LE(at + total, bytes.size()) << "block of " << total << " bytes past the end";
    if (total < 12 || at + total > bytes.size()) break;
    EXPECT_EQ(le32(bytes, at + total - 4), total) << "the two total lengths differ";
    b.body.assign(bytes.begin() + at + 8, bytes.begin() + at + total - 4);
    out.push_back(std::move(b));
    at += total;
  }
  return out;
}

struct packet {
  std::uint64_t timestamp = 0;
  std::uint32_t captured = 0;
  std::uint32_t original = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> flags;
  std::optional<std::uint64_t> drops;
  std::optional<std::string> comment;
};

// An Enhanced Packet Block's fields; its padding must be zeros.
inline packet readPacket(block& b) {
  packet p;
  EXPECT_EQ(b.type, 6u);
  EXPECT_EQ(le32(b.body, 0), 0u) << "interface";
  p.timestamp = std::uint64_t{le32(b.body, 4)} << 32 | le32(b.body, 8);
  p.captured = le32(b.body, 12);
  p.original = le32(b.body, 16);
  const std::size_t data = 20, padded = (p.captured + 3u) & ~3u;
  EXPECT_LE(data + padded, b.body.size());
  if (data + padded > b.body.size()) return p;
  p.data.assign(b.body.begin() + data, b.body.begin() + data + p.captured);
  for (std::size_t i = data + p.captured; i < data + padded; ++i) EXPECT_EQ(b.body[i], 0) << "padding";
  readOptions(b, data + padded);
  if (auto f = b.option(2)) p.flags = static_cast<std::uint32_t>(le64(*f));
  if (auto d = b.option(4)) p.drops = le64(*d);
  p.comment = b.option(1);
  return p;
}

}  // namespace tamrinet::capture::testing
