#include "wire/dns.hpp"

#include <algorithm>
#include <type_traits>

#include "wire/bytes.hpp"

namespace tamrinet::wire {
namespace {

constexpr std::uint8_t pointerBits = 0xC0;     // RFC 1035 section 4.1.4
constexpr std::size_t maxPointerOffset = 0x3FFF;

// RDATA of MX (RFC 1035 section 3.3.9) and SRV (RFC 2782), ahead of their names.
namespace mxOffset {
constexpr std::size_t preference = 0;
constexpr std::size_t exchange = 2;
}  // namespace mxOffset

namespace srvOffset {
constexpr std::size_t priority = 0;
constexpr std::size_t weight = 2;
constexpr std::size_t port = 4;
constexpr std::size_t target = 6;
}  // namespace srvOffset

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A name that must fill its RDATA exactly; pointers may still lead back into the message.
checked<dnsName> readRdataName(std::span<const std::uint8_t> message, std::size_t at,
                               std::size_t end) {
  auto limited = message.first(end);
  auto name = readDnsName(limited, at);
  if (!name) {
    return refused(name.error() == malformed::truncated ? malformed::badLength : name.error());
  }
  if (at != end) return refused(malformed::badLength);
  return name;
}

checked<dnsRecordData> readRdata(std::span<const std::uint8_t> message, std::uint16_t type,
                                 std::size_t at, std::size_t end) {
  const std::size_t length = end - at;
  switch (type) {
    case dnsRecordType::A: {
      if (length != 4) return refused(malformed::badLength);
      dnsAData a;
      std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(at), 4, a.address.begin());
      return dnsRecordData{a};
    }
    case dnsRecordType::NS:
    case dnsRecordType::CNAME: {
      auto name = readRdataName(message, at, end);
      if (!name) return refused(name.error());
      return dnsRecordData{dnsNameData{std::move(*name)}};
    }
    case dnsRecordType::MX: {
      if (length < mxOffset::exchange + 1) return refused(malformed::badLength);
      auto name = readRdataName(message, at + mxOffset::exchange, end);
      if (!name) return refused(name.error());
      const std::uint16_t preference = readU16(message, at + mxOffset::preference);
      return dnsRecordData{dnsMxData{preference, std::move(*name)}};
    }
    case dnsRecordType::SRV: {
      if (length < srvOffset::target + 1) return refused(malformed::badLength);
      auto name = readRdataName(message, at + srvOffset::target, end);
      if (!name) return refused(name.error());
      return dnsRecordData{dnsSrvData{readU16(message, at + srvOffset::priority),
                                      readU16(message, at + srvOffset::weight),
                                      readU16(message, at + srvOffset::port), std::move(*name)}};
    }
    case dnsRecordType::TXT: {
      dnsTxtData txt;
      while (at < end) {
        const std::size_t n = message[at];
        if (at + 1 + n > end) return refused(malformed::badLength);
        txt.strings.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                 message.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
        at += 1 + n;
      }
      return dnsRecordData{std::move(txt)};
    }
    default:
      return dnsRecordData{dnsRawData{{message.begin() + static_cast<std::ptrdiff_t>(at),
                                       message.begin() + static_cast<std::ptrdiff_t>(end)}}};
  }
}

bool dataMatchesType(const dnsRecordData& data, std::uint16_t type) {
  switch (type) {
    case dnsRecordType::A:
      return std::holds_alternative<dnsAData>(data);
    case dnsRecordType::NS:
    case dnsRecordType::CNAME:
      return std::holds_alternative<dnsNameData>(data);
    case dnsRecordType::MX:
      return std::holds_alternative<dnsMxData>(data);
    case dnsRecordType::TXT:
      return std::holds_alternative<dnsTxtData>(data);
    case dnsRecordType::SRV:
      return std::holds_alternative<dnsSrvData>(data);
    default:
      return std::holds_alternative<dnsRawData>(data);
  }
}

std::string wireSuffix(const std::vector<std::string>& labels, std::size_t from) {
  std::string key;
  for (std::size_t i = from; i < labels.size(); ++i) {
    key.push_back(static_cast<char>(labels[i].size()));
    key += labels[i];
  }
  return key;
}

}  // namespace

checked<dnsHeader> dnsHeader::parse(std::span<const std::uint8_t> message) {
  if (message.size() < dnsHeaderSize) return refused(malformed::truncated);
  return dnsHeader{readU16(message, dnsHeaderOffset::id),
                   readU16(message, dnsHeaderOffset::flags),
                   readU16(message, dnsHeaderOffset::questionCount),
                   readU16(message, dnsHeaderOffset::answerCount),
                   readU16(message, dnsHeaderOffset::authorityCount),
                   readU16(message, dnsHeaderOffset::additionalCount)};
}

std::optional<dnsName> dnsName::fromLabels(std::vector<std::string> labels) {
  std::size_t length = 1;
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > dnsMaxLabelLength) return std::nullopt;
    length += 1 + label.size();
  }
  if (length > dnsMaxNameLength) return std::nullopt;
  dnsName name;
  name.labels_ = std::move(labels);
  return name;
}

std::optional<dnsName> dnsName::fromText(std::string_view text) {
  if (text.empty() || text == ".") return dnsName{};
  std::vector<std::string> labels;
  std::string label;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (label.empty()) return std::nullopt;
      labels.push_back(std::move(label));
      label.clear();
      continue;
    }
    if (c == '\\') {
      if (++i == text.size()) return std::nullopt;
      c = text[i];
      if (c >= '0' && c <= '9') {
        if (i + 2 >= text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = i; k < i + 3; ++k) {
          if (text[k] < '0' || text[k] > '9') return std::nullopt;
          value = value * 10 + (text[k] - '0');
        }
        if (value > 255) return std::nullopt;
        c = static_cast<char>(value);
        i += 2;
      }
    }
    label.push_back(c);
    if (label.size() > dnsMaxLabelLength) return std::nullopt;
  }
  // A final dot leaves the last label empty: the name was absolute.
  if (!label.empty()) labels.push_back(std::move(label));
  return fromLabels(std::move(labels));
}

std::string dnsName::toText() const {
  static constexpr char digits[] = "0123456789";
  std::string text;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) text.push_back('.');
    for (char c : labels_[i]) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '.' || c == '\\') {
        text.push_back('\\');
        text.push_back(c);
      } else if (b <= 0x20 || b >= 0x7F) {
        text.push_back('\\');
        text.push_back(digits[b / 100]);
        text.push_back(digits[b / 10 % 10]);
        text.push_back(digits[b % 10]);
      } else {
        text.push_back(c);
      }
    }
  }
  return text;
}

bool dnsName::equalsIgnoringCase(const dnsName& other) const {
  if (labels_.size() != other.labels_.size()) return false;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    const std::string& a = labels_[i];
    const std::string& b = other.labels_[i];
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (asciiLower(a[k]) != asciiLower(b[k])) return false;
    }
  }
  return true;
}

std::optional<dnsEdns> ednsOf(const dnsResourceRecord& record) {
  if (record.type != dnsRecordType::OPT) return std::nullopt;
  return dnsEdns{record.rclass, static_cast<std::uint8_t>(record.ttl >> 24),
                 static_cast<std::uint8_t>(record.ttl >> 16),
                 static_cast<std::uint16_t>(record.ttl)};
}

checked<dnsName> readDnsName(std::span<const std::uint8_t> message, std::size_t& offset) {
  std::size_t at = offset;
  std::size_t lowest = offset;  // every pointer must lead below this
  std::optional<std::size_t> resumeAt;
  std::size_t wireLength = 1;
  std::vector<std::string> labels;
  for (;;) {
    if (at >= message.size()) return refused(malformed::truncated);
    const std::uint8_t length = message[at];
    if (length == 0) {
      if (!resumeAt) resumeAt = at + 1;
      break;
    }
    if ((length & pointerBits) == pointerBits) {
      if (at + 1 >= message.size()) return refused(malformed::truncated);
      const std::size_t target = (std::size_t{length & 0x3Fu} << 8) | message[at + 1];
      if (target >= lowest) return refused(malformed::badPointer);
      if (!resumeAt) resumeAt = at + 2;
      lowest = target;
      at = target;
      continue;
    }
    // 0x40 and 0x80 introduce label types that were never deployed (RFC 6891 section 5).
    if ((length & pointerBits) != 0) return refused(malformed::unsupported);
    if (at + 1 + length > message.size()) return refused(malformed::truncated);
    wireLength += 1 + length;
    if (wireLength > dnsMaxNameLength) return refused(malformed::badLength);
    labels.emplace_back(message.begin() + static_cast<std::ptrdiff_t>(at + 1),
                        message.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
    at += 1 + length;
  }
  // Every label read has 1 to 63 bytes and the whole fits 255, so the name is valid.
  auto name = dnsName::fromLabels(std::move(labels));
  if (!name) return refused(malformed::badLength);
  offset = *resumeAt;
  return std::move(*name);
}

checked<dnsQuestion> readDnsQuestion(std::span<const std::uint8_t> message, std::size_t& offset) {
  std::size_t at = offset;
  auto name = readDnsName(message, at);
  if (!name) return refused(name.error());
  if (at + dnsQuestionOffset::end > message.size()) return refused(malformed::truncated);
  dnsQuestion question{std::move(*name), readU16(message, at + dnsQuestionOffset::type),
                       readU16(message, at + dnsQuestionOffset::qclass)};
  offset = at + dnsQuestionOffset::end;
  return question;
}

checked<dnsResourceRecord> readDnsRecord(std::span<const std::uint8_t> message,
                                         std::size_t& offset) {
  std::size_t at = offset;
  auto name = readDnsName(message, at);
  if (!name) return refused(name.error());
  if (at + dnsRecordOffset::rdata > message.size()) return refused(malformed::truncated);
  dnsResourceRecord record;
  record.name = std::move(*name);
  record.type = readU16(message, at + dnsRecordOffset::type);
  record.rclass = readU16(message, at + dnsRecordOffset::rclass);
  record.ttl = readU32(message, at + dnsRecordOffset::ttl);
  const std::size_t rdataLength = readU16(message, at + dnsRecordOffset::rdataLength);
  at += dnsRecordOffset::rdata;
  if (at + rdataLength > message.size()) return refused(malformed::badLength);
  auto data = readRdata(message, record.type, at, at + rdataLength);
  if (!data) return refused(data.error());
  record.data = std::move(*data);
  offset = at + rdataLength;
  return record;
}

void dnsWriter::u16(std::uint16_t v) {
  bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(v));
}

void dnsWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void dnsWriter::header(const dnsHeader& h) {
  bytes_.assign(dnsHeaderSize, 0);
  suffixes_.clear();
  patch16(dnsHeaderOffset::id, h.id);
  patch16(dnsHeaderOffset::flags, h.flags);
  patch16(dnsHeaderOffset::questionCount, h.questionCount);
  patch16(dnsHeaderOffset::answerCount, h.answerCount);
  patch16(dnsHeaderOffset::authorityCount, h.authorityCount);
  patch16(dnsHeaderOffset::additionalCount, h.additionalCount);
}

void dnsWriter::patch16(std::size_t offset, std::uint16_t value) {
  bytes_[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes_[offset + 1] = static_cast<std::uint8_t>(value);
}

void dnsWriter::truncate(std::size_t size) {
  if (size >= bytes_.size()) return;
  bytes_.resize(size);
  std::erase_if(suffixes_, [size](const auto& entry) { return entry.second >= size; });
}

void dnsWriter::name(const dnsName& name, bool compressible) {
  const auto& labels = name.labels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (compress_) {
      std::string key = wireSuffix(labels, i);
      auto found = suffixes_.find(key);
      if (compressible && found != suffixes_.end()) {
        u16(static_cast<std::uint16_t>(0xC000u | found->second));
        return;
      }
      if (found == suffixes_.end() && bytes_.size() <= maxPointerOffset) {
        suffixes_.emplace(std::move(key), static_cast<std::uint16_t>(bytes_.size()));
      }
    }
    bytes_.push_back(static_cast<std::uint8_t>(labels[i].size()));
    bytes_.insert(bytes_.end(), labels[i].begin(), labels[i].end());
  }
  bytes_.push_back(0);
}

void dnsWriter::question(const dnsQuestion& q) {
  name(q.name, true);
  u16(q.type);
  u16(q.qclass);
}

bool dnsWriter::record(const dnsResourceRecord& r) {
  if (!dataMatchesType(r.data, r.type)) return false;
  if (const auto* txt = std::get_if<dnsTxtData>(&r.data)) {
    for (const std::string& s : txt->strings) {
      if (s.size() > dnsMaxCharacterString) return false;
    }
  }
  const std::size_t start = bytes_.size();
  name(r.name, true);
  u16(r.type);
  u16(r.rclass);
  u32(r.ttl);
  const std::size_t lengthAt = bytes_.size();
  u16(0);
  std::visit(
      [this](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, dnsAData>) {
          bytes_.insert(bytes_.end(), d.address.begin(), d.address.end());
        } else if constexpr (std::is_same_v<T, dnsNameData>) {
          name(d.name, true);
        } else if constexpr (std::is_same_v<T, dnsMxData>) {
          u16(d.preference);
          name(d.exchange, true);
        } else if constexpr (std::is_same_v<T, dnsTxtData>) {
          for (const std::string& s : d.strings) {
            bytes_.push_back(static_cast<std::uint8_t>(s.size()));
            bytes_.insert(bytes_.end(), s.begin(), s.end());
          }
        } else if constexpr (std::is_same_v<T, dnsSrvData>) {
          u16(d.priority);
          u16(d.weight);
          u16(d.port);
          name(d.target, false);
        } else {
          bytes_.insert(bytes_.end(), d.bytes.begin(), d.bytes.end());
        }
      },
      r.data);
  const std::size_t rdataLength = bytes_.size() - lengthAt - 2;
  if (rdataLength > 0xFFFF) {
    truncate(start);
    return false;
  }
  patch16(lengthAt, static_cast<std::uint16_t>(rdataLength));
  return true;
}

}  // namespace tamrinet::wire
