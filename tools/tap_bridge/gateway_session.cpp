#include "gateway_session.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <sstream>

namespace tamrinet::tools {

namespace {

constexpr std::size_t answerExcerpt = 200;  // bytes of an unexpected answer shown in the error

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

common::result<std::string> readAdminToken(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail("admin token file " + path + ": cannot be read");
  std::ostringstream content;
  content << in.rdbuf();
  std::string token(trimmed(content.str()));
  if (token.empty()) return common::fail("admin token file " + path + ": empty");
  return token;
}

std::string sessionRequestBody(std::string_view origin) {
  return boost::json::serialize(boost::json::object{{"origin", origin}});
}

common::result<std::string> subprotocolFromAnswer(unsigned status, std::string_view body) {
  auto excerpt = std::string(trimmed(body.substr(0, answerExcerpt)));
  if (status != 201) {
    return common::fail("session request: the gateway answered " + std::to_string(status) + ": " + excerpt);
  }
  boost::system::error_code ec;
  auto answer = boost::json::parse(body, ec);
  const boost::json::object* object = ec ? nullptr : answer.if_object();
  const boost::json::value* protocol = object ? object->if_contains("protocol") : nullptr;
  if (!protocol || !protocol->is_string() || protocol->as_string().empty()) {
    return common::fail("session request: no subprotocol in the answer: " + excerpt);
  }
  return std::string(protocol->as_string());
}

}  // namespace tamrinet::tools
