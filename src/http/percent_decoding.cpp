#include "http/percent_decoding.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tamrinet::http {

namespace {

std::optional<std::string> decode(std::string_view text, bool plusAsBlank) {
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plusAsBlank;
  return checked->decode(options);
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) { return decode(text, false); }

std::optional<std::string> formDecode(std::string_view text) { return decode(text, true); }

}  // namespace tamrinet::http
