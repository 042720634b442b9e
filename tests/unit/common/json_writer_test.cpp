#include "common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tamrinet::common {
namespace {

std::string jsonQuoted(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct testCase {
    std::string in;
    std::string want;
  };
  const testCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      // Each byte that does not start a valid sequence becomes one replacement character.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonQuoted(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(JsonWriter, MembersSortedByKeyBytes) {
  jsonObjectWriter w;
  w.addString("token", "t").addBool("ok", true).addString("Zeta", "z").addString("\xc3\xa9", "e");
  w.addUint("active", 0).addString("a", "<x>");
  EXPECT_EQ(w.finish(),
            "{\"Zeta\":\"z\",\"a\":\"\\u003cx\\u003e\",\"active\":0,\"ok\":true,"
            "\"token\":\"t\",\"\xc3\xa9\":\"e\"}\n");
}

TEST(JsonWriter, NumbersBooleansAndLineBreak) {
  jsonObjectWriter w;
  w.addUint("max", std::numeric_limits<std::uint64_t>::max());
  w.addUint("big", (std::uint64_t{1} << 63) + 5);
  w.addBool("no", false);
  EXPECT_EQ(w.finish(false),
            "{\"big\":9223372036854775813,\"max\":18446744073709551615,"
            "\"no\":false}");
  EXPECT_EQ(jsonObjectWriter().finish(), "{}\n");
}

TEST(JsonWriter, ArraysOfObjectsKeepTheirOrderAndEscapes) {
  jsonObjectWriter first;
  first.addUint("n", 1).addString("a", "<b>");
  jsonObjectWriter second;
  second.addBool("ok", true);
  jsonObjectWriter w;
  w.addObjects("list", {first, second}).addObjects("none", {}).addUint("count", 2);
  EXPECT_EQ(w.finish(false),
            R"({"count":2,"list":[{"a":"\u003cb\u003e","n":1},{"ok":true}],"none":[]})");
}

TEST(JsonWriter, NestedObjectsArraysAndNull) {
  jsonObjectWriter inner;
  inner.addUint("z", 1).addString("a", "&");
  std::vector<jsonObjectWriter> list(2);
  list[0].addBool("b", true);
  jsonObjectWriter w;
  w.addObjects("list", list).addObject("inner", inner).addNull("none").addObjects("empty", {});
  EXPECT_EQ(w.finish(false),
            R"({"empty":[],"inner":{"a":"\u0026","z":1},"list":[{"b":true},{}],"none":null})");
}

TEST(JsonWriter, RepeatedKeyKeepsLastValue) {
  jsonObjectWriter w;
  w.addString("k", "first").addUint("k", 2);
  EXPECT_EQ(w.finish(false), R"({"k":2})");
}

}  // namespace
}  // namespace tamrinet::common
