// An ordered list of HTTP header fields. Names match in any letter case (RFC 9110 section 5.1);
// values are kept byte for byte; the order of fields is the order they were added in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrinet::http {

bool headerNameEquals(std::string_view a, std::string_view b);

class httpHeaders {
 public:
  using field = std::pair<std::string, std::string>;

  // The first value under the name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  // Replaces every field of the name by one, in the place of the first.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);

  const std::vector<field>& fields() const { return fields_; }

 private:
  std::vector<field> fields_;
};

}  // namespace tamrinet::http
