// NS, CNAME, MX, TXT and SRV records through the DNS API (DnsQuery_UTF8), which asks the host's
// configured DNS servers and returns the answer as a list of records with UTF-8 names. Only the
// answer section counts; the owner names there are the name asked and its aliases.
#include <winsock2.h>
#include <windows.h>
#include <windns.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usernet/host/dns_records.hpp"

namespace tamrinet::usernet::host {
namespace {

namespace dt = stack::dnsType;

stack::dnsLookupResult failure() { return stack::dnsLookupResult{true, {}}; }

// Frees the whole list on every way out.
struct recordListFree {
  void operator()(DNS_RECORDA* list) const { ::DnsFree(list, DnsFreeRecordList); }
};
using recordList = std::unique_ptr<DNS_RECORDA, recordListFree>;

std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// DNS names compare without regard to ASCII case (RFC 4343).
bool sameName(std::string_view a, std::string_view b) {
  a = withoutFinalDot(a);
  b = withoutFinalDot(b);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string nameText(const char* name) {
  return name == nullptr ? std::string() : std::string(withoutFinalDot(name));
}

std::vector<const DNS_RECORDA*> answerSection(const DNS_RECORDA* list) {
  std::vector<const DNS_RECORDA*> answers;
  for (const DNS_RECORDA* r = list; r != nullptr; r = r->pNext) {
    if (r->Flags.S.Section == DnsSectionAnswer) answers.push_back(r);
  }
  return answers;
}

// The end of the alias chain that starts at name, as far as the answer shows it.
std::string canonicalName(const std::string& name, const std::vector<const DNS_RECORDA*>& answers) {
  std::string current = name;
  // Each step uses one record, so a chain that loops ends after answers.size() steps.
  for (std::size_t step = 0; step < answers.size(); ++step) {
    auto next = std::find_if(answers.begin(), answers.end(), [&](const DNS_RECORDA* r) {
      return r->wType == DNS_TYPE_CNAME && r->pName != nullptr && sameName(r->pName, current);
    });
    if (next == answers.end()) break;
    current = nameText((*next)->Data.CNAME.pNameHost);
  }
  return current;
}

std::optional<stack::dnsRecord> fromApi(const DNS_RECORDA& r) {
  switch (r.wType) {
    case DNS_TYPE_NS:
      return stack::dnsRecord{dt::NS, nameText(r.Data.NS.pNameHost)};
    case DNS_TYPE_MX:
      return stack::dnsRecord{dt::MX, stack::dnsMx{r.Data.MX.wPreference,
                                                   nameText(r.Data.MX.pNameExchange)}};
    case DNS_TYPE_SRV:
      return stack::dnsRecord{dt::SRV, stack::dnsSrv{r.Data.SRV.wPriority, r.Data.SRV.wWeight,
                                                     r.Data.SRV.wPort,
                                                     nameText(r.Data.SRV.pNameTarget)}};
    case DNS_TYPE_TEXT: {
      // The strings of one record make one text, as on the other platforms.
      std::string text;
      for (DWORD i = 0; i < r.Data.TXT.dwStringCount; ++i) {
        if (r.Data.TXT.pStringArray[i] != nullptr) text += r.Data.TXT.pStringArray[i];
      }
      return stack::dnsRecord{dt::TXT, stack::dnsTxt{{std::move(text)}}};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

stack::dnsLookupResult resolveRecords(const stack::dnsLookup& lookup) {
  DNS_RECORDA* raw = nullptr;
  const DNS_STATUS status =
      ::DnsQuery_UTF8(lookup.name.c_str(), lookup.type, DNS_QUERY_STANDARD, nullptr, &raw, nullptr);
  const recordList list(raw);
  if (status != ERROR_SUCCESS) {
    // The name exists but has no alias: it is its own canonical name.
    if (lookup.type == dt::CNAME && status == DNS_INFO_NO_RECORDS) {
      return stack::dnsLookupResult{false, {{dt::CNAME, lookup.name}}};
    }
    return failure();
  }
  const auto answers = answerSection(list.get());
  if (lookup.type == dt::CNAME) {
    return stack::dnsLookupResult{false, {{dt::CNAME, canonicalName(lookup.name, answers)}}};
  }
  stack::dnsLookupResult result;
  for (const DNS_RECORDA* r : answers) {
    if (r->wType != lookup.type) continue;
    if (auto record = fromApi(*r)) result.records.push_back(std::move(*record));
  }
  // An answer that only holds aliases has none of the records asked for: the lookup failed.
  if (result.records.empty()) return failure();
  return result;
}

}  // namespace tamrinet::usernet::host
