// The system's JSON responses: one compact object whose members come out in ascending byte order
// of their keys, whatever order they were added in. Strings are escaped so that the text is safe
// to embed in HTML ("<", ">" and "&" as \u003c, \u003e, \u0026), U+2028 and U+2029 are escaped
// for JavaScript, and invalid UTF-8 comes out as \ufffd; the output is always valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrinet::common {

// Appends text as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view text);

class jsonObjectWriter {
 public:
  // Adding a key twice keeps the last value.
  jsonObjectWriter& addString(std::string key, std::string_view value);
  jsonObjectWriter& addBool(std::string key, bool value);
  jsonObjectWriter& addUint(std::string key, std::uint64_t value);
  jsonObjectWriter& addNull(std::string key);
  // Another object (its members sorted the same way), or an array of them in the order given.
  jsonObjectWriter& addObject(std::string key, const jsonObjectWriter& value);
  jsonObjectWriter& addObjects(std::string key, const std::vector<jsonObjectWriter>& values);

  // The object, followed by one line feed when lineBreak is set.
  std::string finish(bool lineBreak = true) const;

 private:
  void put(std::string key, std::string encoded);

  // (key, encoded value), in the order added, each key once; finish() sorts. A handful of members
  // costs one allocation here rather than one per member in a map.
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace tamrinet::common
