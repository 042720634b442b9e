#include "usernet/host/hosts_file.hpp"

#include <algorithm>
#include <cctype>

namespace tamrinet::usernet::host {
namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The words of one line before its comment.
std::vector<std::string_view> wordsOf(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && isBlank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !isBlank(line[end])) ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// An IPv6 address as the file writes one: hex digits and colons, maybe a dotted IPv4 tail or a
// zone. Only its kind matters here.
bool looksLikeIpv6(std::string_view word) {
  return word.find(':') != std::string_view::npos &&
         std::all_of(word.begin(), word.end(), [](unsigned char c) {
           return std::isalnum(c) || c == ':' || c == '.' || c == '%';
         });
}

}  // namespace

hostsFile hostsFile::parse(std::string_view text) {
  hostsFile file;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto words = wordsOf(text.substr(at, end - at));
    at = end + 1;
    if (words.size() < 2) continue;
    const auto v4 = common::ipv4Address::parse(words[0]);
    if (!v4 && !looksLikeIpv6(words[0])) continue;  // not an address line
    for (std::size_t i = 1; i < words.size(); ++i) {
      auto& addresses = file.names_[lowerCase(words[i])];
      if (v4 && std::find(addresses.begin(), addresses.end(), *v4) == addresses.end()) {
        addresses.push_back(*v4);
      }
    }
  }
  return file;
}

std::optional<std::vector<common::ipv4Address>> hostsFile::find(std::string_view name) const {
  auto it = names_.find(lowerCase(name));
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tamrinet::usernet::host
