#include "http/http2_request_head.hpp"

namespace tamrinet::http {

namespace {

constexpr std::size_t fieldOverhead = 32;

}  // namespace

void addHttp2Field(http2RequestHeader& header, std::string_view name, std::string_view value,
                   std::size_t maxBytes) {
  if (header.tooLarge) return;
  header.bytes += name.size() + value.size() + fieldOverhead;
  if (header.bytes > maxBytes) {
    // The rest of the block is still decoded by nghttp2 (the HPACK state must follow), not kept.
    header.tooLarge = true;
    header.head.headers = httpHeaders();
    return;
  }
  if (name == ":method") {
    header.head.method = value;
  } else if (name == ":path") {
    header.head.target = value;
  } else if (name == ":authority") {
    header.authority = value;
  } else if (!name.starts_with(':')) {
    header.head.headers.add(name, value);
  }
}

requestHead http2RequestHead(http2RequestHeader header) {
  requestHead head = std::move(header.head);
  if (!header.authority.empty() && !head.headers.has("Host")) {
    head.headers.add("Host", header.authority);
  }
  // Cookie may come in crumbs (RFC 9113 section 8.2.3); handlers see the one field of HTTP/1.1.
  if (auto crumbs = head.headers.values("Cookie"); crumbs.size() > 1) {
    std::string joined;
    for (std::string_view crumb : crumbs) {
      if (!joined.empty()) joined += "; ";
      joined += crumb;
    }
    head.headers.set("Cookie", joined);
  }
  // CONNECT names its target in :authority, the authority-form of HTTP/1.1.
  if (head.method == "CONNECT") head.target = std::move(header.authority);
  return head;
}

}  // namespace tamrinet::http
