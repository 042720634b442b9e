// DNS messages (RFC 1035 section 4): header, questions, resource records, names with
// compression pointers, and the EDNS0 OPT pseudo-record (RFC 6891).
//
// Theory of operation: reading works on the whole message, because a compressed name (RFC 1035
// section 4.1.4) may point anywhere before itself. readDnsName follows a pointer only when it
// leads strictly below every position the name has used so far, so each jump makes progress
// toward the start of the message and a loop, a self-reference or a forward pointer is refused;
// labels are at most 63 bytes and a name at most 255 bytes on the wire (RFC 1035 section 2.3.4).
// Records of the types we answer with are decoded into values; others keep their raw RDATA.
// Every count in a header is only a claim: readers stop at the first record that does not fit.
//
// Writing goes through dnsWriter, which may compress names: each name written is remembered by
// its suffixes, and a later name that ends in a remembered suffix points to it. Only owner names
// and the names inside NS, CNAME and MX data are compressed (RFC 3597 section 4); SRV targets are
// written whole (RFC 2782).
//
// Names in text form are in presentation form without the final dot ("" is the root): a dot or
// backslash inside a label is escaped with a backslash, and bytes outside the printable ASCII
// range as \DDD in decimal, so text form and wire form convert both ways without loss.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/checked.hpp"

namespace tamrinet::wire {

inline constexpr std::size_t dnsHeaderSize = 12;
inline constexpr std::size_t dnsMaxLabelLength = 63;     // RFC 1035 section 2.3.4
inline constexpr std::size_t dnsMaxNameLength = 255;     // wire octets, final zero included
inline constexpr std::size_t dnsMaxCharacterString = 255;  // RFC 1035 section 3.3
// Over TCP every message goes behind its 2-byte length (RFC 1035 section 4.2.2).
inline constexpr std::size_t dnsTcpLengthSize = 2;

// The header's words (RFC 1035 section 4.1.1).
namespace dnsHeaderOffset {
inline constexpr std::size_t id = 0;
inline constexpr std::size_t flags = 2;
inline constexpr std::size_t questionCount = 4;
inline constexpr std::size_t answerCount = 6;
inline constexpr std::size_t authorityCount = 8;
inline constexpr std::size_t additionalCount = 10;
}  // namespace dnsHeaderOffset

// What follows a question's name (RFC 1035 section 4.1.2).
namespace dnsQuestionOffset {
inline constexpr std::size_t type = 0;
inline constexpr std::size_t qclass = 2;
inline constexpr std::size_t end = 4;
}  // namespace dnsQuestionOffset

// What follows a resource record's owner name (RFC 1035 section 4.1.3).
namespace dnsRecordOffset {
inline constexpr std::size_t type = 0;
inline constexpr std::size_t rclass = 2;
inline constexpr std::size_t ttl = 4;
inline constexpr std::size_t rdataLength = 8;
inline constexpr std::size_t rdata = 10;
}  // namespace dnsRecordOffset

// Flags word (RFC 1035 section 4.1.1, RFC 4035 section 3.2 for AD and CD).
namespace dnsFlag {
inline constexpr std::uint16_t response = 0x8000;
inline constexpr std::uint16_t opcodeMask = 0x7800;
inline constexpr int opcodeShift = 11;
inline constexpr std::uint16_t authoritative = 0x0400;
inline constexpr std::uint16_t truncated = 0x0200;
inline constexpr std::uint16_t recursionDesired = 0x0100;
inline constexpr std::uint16_t recursionAvailable = 0x0080;
inline constexpr std::uint16_t authenticData = 0x0020;
inline constexpr std::uint16_t checkingDisabled = 0x0010;
inline constexpr std::uint16_t rcodeMask = 0x000F;
}  // namespace dnsFlag

namespace dnsOpcode {
inline constexpr std::uint16_t query = 0;
inline constexpr std::uint16_t notify = 4;  // RFC 1996
}  // namespace dnsOpcode

namespace dnsRcode {
inline constexpr std::uint16_t noError = 0;
inline constexpr std::uint16_t formatError = 1;
inline constexpr std::uint16_t serverFailure = 2;
inline constexpr std::uint16_t nameError = 3;
inline constexpr std::uint16_t notImplemented = 4;
}  // namespace dnsRcode

namespace dnsClass {
// Class IN (RFC 1035 section 3.2.4), spelled out: Windows headers define IN as a macro.
inline constexpr std::uint16_t internet = 1;
}

namespace dnsRecordType {
inline constexpr std::uint16_t A = 1;
inline constexpr std::uint16_t NS = 2;
inline constexpr std::uint16_t CNAME = 5;
inline constexpr std::uint16_t SOA = 6;
inline constexpr std::uint16_t PTR = 12;
inline constexpr std::uint16_t MX = 15;
inline constexpr std::uint16_t TXT = 16;
inline constexpr std::uint16_t AAAA = 28;
inline constexpr std::uint16_t SRV = 33;
inline constexpr std::uint16_t OPT = 41;
}  // namespace dnsRecordType

struct dnsHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t questionCount = 0;
  std::uint16_t answerCount = 0;
  std::uint16_t authorityCount = 0;
  std::uint16_t additionalCount = 0;

  std::uint16_t opcode() const { return (flags & dnsFlag::opcodeMask) >> dnsFlag::opcodeShift; }
  std::uint16_t rcode() const { return flags & dnsFlag::rcodeMask; }

  // truncated when the message is shorter than the header.
  static checked<dnsHeader> parse(std::span<const std::uint8_t> message);
};

// A domain name as its labels. Invariant: every label has 1 to 63 bytes and the wire form has at
// most 255 bytes; no label is empty (the root has no labels).
class dnsName {
 public:
  dnsName() = default;
  // nullopt when a label is empty or too long, or the whole name is too long.
  static std::optional<dnsName> fromLabels(std::vector<std::string> labels);
  // Presentation form; a single final dot is allowed, "" and "." are the root.
  static std::optional<dnsName> fromText(std::string_view text);

  const std::vector<std::string>& labels() const { return labels_; }
  std::string toText() const;
  bool equalsIgnoringCase(const dnsName& other) const;  // ASCII letters only (RFC 4343)

  friend bool operator==(const dnsName&, const dnsName&) = default;

 private:
  std::vector<std::string> labels_;
};

struct dnsQuestion {
  dnsName name;
  std::uint16_t type = 0;
  std::uint16_t qclass = dnsClass::internet;

  friend bool operator==(const dnsQuestion&, const dnsQuestion&) = default;
};

struct dnsAData {
  std::array<std::uint8_t, 4> address{};

  friend bool operator==(const dnsAData&, const dnsAData&) = default;
};
struct dnsNameData {  // NS, CNAME
  dnsName name;

  friend bool operator==(const dnsNameData&, const dnsNameData&) = default;
};
struct dnsMxData {
  std::uint16_t preference = 0;
  dnsName exchange;

  friend bool operator==(const dnsMxData&, const dnsMxData&) = default;
};
struct dnsTxtData {
  std::vector<std::string> strings;  // character-strings, each at most 255 bytes

  friend bool operator==(const dnsTxtData&, const dnsTxtData&) = default;
};
struct dnsSrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  dnsName target;

  friend bool operator==(const dnsSrvData&, const dnsSrvData&) = default;
};
struct dnsRawData {  // any other type, OPT included
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const dnsRawData&, const dnsRawData&) = default;
};

using dnsRecordData =
    std::variant<dnsAData, dnsNameData, dnsMxData, dnsTxtData, dnsSrvData, dnsRawData>;

struct dnsResourceRecord {
  dnsName name;
  std::uint16_t type = 0;
  std::uint16_t rclass = dnsClass::internet;
  std::uint32_t ttl = 0;
  dnsRecordData data;

  friend bool operator==(const dnsResourceRecord&, const dnsResourceRecord&) = default;
};

// The EDNS0 fields of an OPT record (RFC 6891 section 6.1.3).
struct dnsEdns {
  std::uint16_t udpPayloadSize = 0;
  std::uint8_t extendedRcode = 0;
  std::uint8_t version = 0;
  std::uint16_t flags = 0;
};
std::optional<dnsEdns> ednsOf(const dnsResourceRecord& record);  // nullopt unless type OPT

// Readers: each starts at offset, and on success moves offset past what it read (for a
// compressed name, past the pointer). On a malformation offset stays and the reason is:
// truncated for anything that runs past the message, badPointer for a compression pointer
// that does not lead backwards, unsupported for a label type other than length or pointer,
// badLength for a name longer than 255 bytes, an RDATA length past the message, or RDATA that
// does not fit its type.
checked<dnsName> readDnsName(std::span<const std::uint8_t> message, std::size_t& offset);
checked<dnsQuestion> readDnsQuestion(std::span<const std::uint8_t> message, std::size_t& offset);
checked<dnsResourceRecord> readDnsRecord(std::span<const std::uint8_t> message,
                                         std::size_t& offset);

class dnsWriter {
 public:
  explicit dnsWriter(bool compress) : compress_(compress) {}

  void header(const dnsHeader& header);  // at the start; call first
  void question(const dnsQuestion& question);
  // false, with nothing written, when the data does not match the type or RDATA would exceed
  // 65535 bytes.
  bool record(const dnsResourceRecord& record);

  std::size_t size() const { return bytes_.size(); }
  void patch16(std::size_t offset, std::uint16_t value);  // overwrite two bytes, e.g. a count
  // Cuts the message back to a size it had before (dropping what followed).
  void truncate(std::size_t size);
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  void name(const dnsName& name, bool compressible);
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);

  bool compress_;
  std::vector<std::uint8_t> bytes_;
  // Suffix in wire form -> where it was written. Only offsets a pointer can reach are kept.
  std::map<std::string, std::uint16_t> suffixes_;
};

}  // namespace tamrinet::wire
