#include "nativemsg/native_request.hpp"

#include <gtest/gtest.h>

#include "nativemsg/native_response.hpp"

namespace tamrinet::nativemsg {
namespace {

struct decodeCase {
  const char* json;
  bool ok;
  const char* type;
  const char* data;
};

TEST(nativeRequestTest, decodingRules) {
  const decodeCase cases[] = {
      {R"({"type":"open"})", true, "open", ""},
      {R"({"type":"frame","data":"AAAA"})", true, "frame", "AAAA"},
      {R"({"TYPE":"open"})", true, "open", ""},
      {R"({"Type":"close","DATA":"x"})", true, "close", "x"},
      // The last key naming a field wins, whatever its case.
      {R"({"type":"open","TYPE":"close"})", true, "close", ""},
      {R"({"TYPE":"close","type":"open"})", true, "open", ""},
      // Null and absent leave a field empty; null after a value keeps the value.
      {R"({"type":null})", true, "", ""},
      {R"({"type":"open","type":null})", true, "open", ""},
      {R"({})", true, "", ""},
      {R"(null)", true, "", ""},
      {R"( {"type":"open"} )", true, "open", ""},
      {R"({"type":"open","other":[1,{"x":null}],"n":1e5})", true, "open", ""},
      {R"({"typ":"open"})", true, "", ""},
      // Failures: not one JSON value, not an object, a wrong type under a known key.
      {R"({"type":"open"} {})", false, "", ""},
      {R"({"type":"open")", false, "", ""},
      {R"([])", false, "", ""},
      {R"("open")", false, "", ""},
      {R"(5)", false, "", ""},
      {R"({"type":5})", false, "", ""},
      {R"({"data":true,"type":"frame"})", false, "", ""},
      {R"({"type":{}})", false, "", ""},
      {R"({"type":5,"type":"open"})", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeNativeRequest(c.json);
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(r->Type, c.type) << c.json;
    EXPECT_EQ(r->Data, c.data) << c.json;
  }
}

TEST(nativeRequestTest, deepNestingInUnknownKeysIsStillOneValue) {
  std::string json = R"({"type":"open","x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  auto r = decodeNativeRequest(json);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Type, "open");
}

TEST(nativeResponseTest, membersInOrderAndOnlyWhenSet) {
  EXPECT_EQ(encodeNativeResponse("ready", "", ""), R"({"type":"ready"})");
  EXPECT_EQ(encodeNativeResponse("frame", "AAE=", ""), R"({"type":"frame","data":"AAE="})");
  EXPECT_EQ(encodeNativeResponse("error", "", "a <b> & \"c\""),
            R"({"type":"error","error":"a \u003cb\u003e \u0026 \"c\""})");
}

}  // namespace
}  // namespace tamrinet::nativemsg
