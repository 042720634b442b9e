#include "http/http1_response_text.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/calendar_time.hpp"
#include "http/status_body.hpp"

namespace tamrinet::http {

namespace {

bool serverOwned(std::string_view name) {
  return headerNameEquals(name, "Content-Length") || headerNameEquals(name, "Transfer-Encoding");
}

// A line break inside a value would start a new header (response splitting).
void appendValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back((c == '\r' || c == '\n') ? ' ' : c);
}

void appendNumber(std::string& out, std::size_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

std::string formatHttpDate(std::chrono::system_clock::time_point when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc = common::utcCalendarTime(t);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

std::string_view httpDateCache::at(std::chrono::system_clock::time_point when) {
  const std::time_t second = std::chrono::system_clock::to_time_t(when);
  if (text_.empty() || second != second_) {
    text_ = formatHttpDate(when);
    second_ = second;
  }
  return text_;
}

bool http1BodySent(int status, const http1Framing& framing) {
  return statusAllowsBody(status) && !framing.headRequest;
}

void appendHttp1ResponseHead(std::string& out, int status, const httpHeaders& headers,
                             std::size_t bodySize, const http1Framing& framing,
                             std::string_view date) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  for (const auto& [name, value] : headers.fields()) {
    if (serverOwned(name)) continue;
    // A handler's Connection (such as "Upgrade" beside a 426) stands unless the connection
    // closes, which only "close" may say.
    if (framing.close && headerNameEquals(name, "Connection")) continue;
    out += name;
    out += ": ";
    appendValue(out, value);
    out += "\r\n";
  }
  if (!headers.has("Date")) {
    out += "Date: ";
    out += date;
    out += "\r\n";
  }
  if (statusAllowsBody(status) && framing.body == bodyFraming::contentLength) {
    out += "Content-Length: ";
    appendNumber(out, bodySize);
    out += "\r\n";
  } else if (statusAllowsBody(status) && framing.body == bodyFraming::chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.announceKeepAlive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

std::string http1ChunkSize(std::size_t size) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, size, 16).ptr;
  std::string out(digits, end);
  out += "\r\n";
  return out;
}

std::string serializeHttp1Response(int status, const httpHeaders& headers, std::string_view body,
                                   const http1Framing& framing, std::string_view date) {
  const bool bodySent = http1BodySent(status, framing);
  std::string out;
  out.reserve(256 + (bodySent ? body.size() : 0));
  appendHttp1ResponseHead(out, status, headers, body.size(), framing, date);
  if (bodySent) out += body;
  return out;
}

}  // namespace tamrinet::http
