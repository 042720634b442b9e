// GetAddrInfoExW with an OVERLAPPED and a completion routine: the system's name service (hosts
// file, DNS, anything else it is set up with) answers, and Windows calls the routine on a
// thread of its own pool when it is done, so no thread of ours waits. AF_INET only. The request
// lives on the heap from the call until its routine has run; the OVERLAPPED is its first member,
// so the routine finds it again.
//
// (mingw declares the completion routine's type as a reserved PVOID; Windows's own is
// void CALLBACK (DWORD error, DWORD bytes, LPWSAOVERLAPPED).)
#include <boost/asio/detail/socket_types.hpp>  // Winsock, started

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "common/windows_utf16.hpp"
#include "usernet/host/address_lookup.hpp"

namespace tamrinet::usernet::host {
namespace {

stack::dnsLookupResult windowsResultOf(int error, const ADDRINFOEXW* list) {
  // The name exists, without an IPv4 address: no answers, but no name error either.
  if (error == WSANO_DATA) return {};
  if (error != NO_ERROR) return {true, {}};
  stack::dnsLookupResult result;
  std::vector<common::ipv4Address> seen;
  // (mingw's ai_next points to a struct of another spelling than ADDRINFOEXW's, the same type.)
  for (const ADDRINFOEXW* entry = list; entry != nullptr;
       entry = reinterpret_cast<const ADDRINFOEXW*>(entry->ai_next)) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
    sockaddr_in address;
    std::memcpy(&address, entry->ai_addr, sizeof address);
    const common::ipv4Address ip(ntohl(address.sin_addr.s_addr));
    if (std::find(seen.begin(), seen.end(), ip) != seen.end()) continue;
    seen.push_back(ip);
    result.records.push_back({stack::dnsType::A, ip});
  }
  return result;
}

struct pendingRequest {
  OVERLAPPED overlapped{};  // first: the routine gets its address back
  ADDRINFOEXW* result = nullptr;
  HANDLE cancel = nullptr;
  addressLookup::completion done;

  void finish(int error) {
    auto outcome = windowsResultOf(error, result);
    if (result != nullptr) FreeAddrInfoExW(result);
    result = nullptr;
    done(std::move(outcome));
  }
};
static_assert(offsetof(pendingRequest, overlapped) == 0);

void CALLBACK onLookupDone(DWORD error, DWORD /*bytes*/, LPWSAOVERLAPPED overlapped) {
  std::unique_ptr<pendingRequest> request(reinterpret_cast<pendingRequest*>(overlapped));
  request->finish(static_cast<int>(error));
}

class windowsAddressLookup final : public addressLookup {
 public:
  void lookup(const std::string& name, completion done) override {
    auto request = std::make_unique<pendingRequest>();
    request->done = std::move(done);
    const std::wstring wide = common::utf8ToUtf16(name);
    ADDRINFOEXW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    const int started = GetAddrInfoExW(
        wide.c_str(), nullptr, NS_ALL, nullptr, &hints, &request->result, nullptr,
        &request->overlapped, reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&onLookupDone),
        &request->cancel);
    if (started == WSA_IO_PENDING) {
      request.release();  // the routine owns it now
      return;
    }
    request->finish(started);  // done at once: the routine is not called
  }
};

}  // namespace

std::unique_ptr<addressLookup> makeSystemAddressLookup(boost::asio::any_io_executor) {
  return std::make_unique<windowsAddressLookup>();
}

}  // namespace tamrinet::usernet::host
