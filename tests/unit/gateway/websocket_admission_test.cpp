#include "gateway/websocket_admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/gateway.hpp"

namespace tamrinet::gateway {
namespace {

using namespace std::chrono_literals;

const std::string legacy = "legacy-token";
const std::string appOrigin = "https://app.example";

http::requestHead head(std::optional<std::string> origin, std::vector<std::string> protocolHeaders,
                 std::string rawQuery = "") {
  http::requestHead h;
  h.method = "GET";
  h.path = "/v1/ethernet";
  h.protocol = "HTTP/1.1";
  h.rawQuery = std::move(rawQuery);
  h.target = h.path + (h.rawQuery.empty() ? "" : "?" + h.rawQuery);
  if (origin) h.headers.add("Origin", *origin);
  for (const auto& p : protocolHeaders) h.headers.add("Sec-WebSocket-Protocol", p);
  return h;
}

// A gateway over a store whose clock the test moves.
struct admissionFixture {
  explicit admissionFixture(std::string legacyToken = legacy, bool allowQuery = true,
                            std::set<std::string> allowOrigins = {appOrigin})
      : store([this] { return now; }),
        record(settings(std::move(legacyToken), allowQuery, std::move(allowOrigins)), store) {}

  static serverSettings settings(std::string legacyToken, bool allowQuery,
                                 std::set<std::string> allowOrigins) {
    serverSettings s;
    s.backend = "userspace";
    s.legacyToken = std::move(legacyToken);
    s.allowQuery = allowQuery;
    s.allowOrigins = std::move(allowOrigins);
    return s;
  }

  sessions::session create(std::string origin, std::chrono::nanoseconds lifetime = 10min) {
    auto s = store.create(std::move(origin), lifetime);
    EXPECT_TRUE(s.has_value());
    return s.value_or(sessions::session{});
  }

  admission admit(const http::requestHead& h) { return authorizeWebSocket(record, h); }

  sessions::instant now =
      sessions::instant{} + std::chrono::sys_days{std::chrono::year{2024} / 5 / 1}.time_since_epoch();
  sessions::sessionStore store;
  gateway record;
};

TEST(WebsocketSubprotocols, SplitTrimDropEmptyKeepOrderAndDuplicates) {
  struct testCase {
    const char* name;
    std::vector<std::string> headers;
    std::vector<std::string> want;
  };
  const testCase cases[] = {
      {"none", {}, {}},
      {"one list", {"chat, tamrinet.a1 ,, tamrinet.b2"}, {"chat", "tamrinet.a1", "tamrinet.b2"}},
      {"several headers in order", {"x", "y, x", "z"}, {"x", "y", "x", "z"}},
      {"only separators and blanks", {" , ,\t", ""}, {}},
      {"Unicode white space trimmed", {"\u00a0tamrinet.t\u3000,\u2028"}, {"tamrinet.t"}},
      {"inner blanks kept", {"a b"}, {"a b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(websocket::websocketSubprotocols(head(std::nullopt, c.headers)), c.want) << c.name;
  }
  // Header names match in any letter case.
  http::requestHead h = head(std::nullopt, {});
  h.headers.add("sec-websocket-protocol", "p1");
  h.headers.add("SEC-WEBSOCKET-PROTOCOL", "p2");
  EXPECT_EQ(websocket::websocketSubprotocols(h), (std::vector<std::string>{"p1", "p2"}));
}

TEST(AuthorizeWebSocket, LegacyTokenAndQueryRules) {
  struct testCase {
    const char* name;
    http::requestHead request;
    bool admitted;
    std::string subprotocol;
  };
  const std::string sub = "tamrinet." + legacy;
  const testCase cases[] = {
      {"legacy subprotocol, allowed origin", head(appOrigin, {sub}), true, sub},
      {"legacy subprotocol, other origin", head("https://evil.example", {sub}), false, ""},
      {"legacy subprotocol, no Origin", head(std::nullopt, {sub}), false, ""},
      {"origin differs in letter case", head("https://App.example", {sub}), false, ""},
      {"prefix in capitals", head(appOrigin, {"TAMRINET." + legacy}), false, ""},
      {"no prefix", head(appOrigin, {legacy}), false, ""},
      {"token one byte short", head(appOrigin, {sub.substr(0, sub.size() - 1)}), false, ""},
      {"token one byte long", head(appOrigin, {sub + "x"}), false, ""},
      {"trimmed candidate is echoed trimmed", head(appOrigin, {"chat,  " + sub + "\t"}), true,
       sub},
      {"a failing candidate does not end the search",
       head(appOrigin, {"tamrinet.wrong, tamrinet.", sub}), true, sub},
      {"query token", head(appOrigin, {}, "token=" + legacy), true, ""},
      {"query token after a failing subprotocol", head(appOrigin, {"tamrinet.x"}, "token=" + legacy),
       true, ""},
      {"query token, other origin", head("https://evil.example", {}, "token=" + legacy), false,
       ""},
      {"query token, no Origin", head(std::nullopt, {}, "token=" + legacy), false, ""},
      {"query: only the first token counts",
       head(appOrigin, {}, "token=wrong&token=" + legacy), false, ""},
      {"query: first token right, second wrong",
       head(appOrigin, {}, "a=1&token=" + legacy + "&token=wrong"), true, ""},
      {"query: percent-encoded name and value", head(appOrigin, {}, "t%6Fken=legacy%2dtoken"),
       true, ""},
      {"query: other parameter", head(appOrigin, {}, "tokens=" + legacy), false, ""},
      {"query: empty value", head(appOrigin, {}, "token="), false, ""},
      {"query: an empty first value still counts", head(appOrigin, {}, "token=&token=" + legacy),
       false, ""},
      {"query: a name without value counts as empty", head(appOrigin, {}, "token&token=" + legacy),
       false, ""},
      {"query: malformed pair skipped", head(appOrigin, {}, "x=%zz&token=" + legacy), true, ""},
  };
  for (const auto& c : cases) {
    admissionFixture f;
    const admission got = f.admit(c.request);
    EXPECT_EQ(got.admitted, c.admitted) << c.name;
    EXPECT_EQ(got.subprotocol, c.subprotocol) << c.name;
    EXPECT_TRUE(got.session.ID.empty()) << c.name;
    EXPECT_EQ(got.session.ExpiresAt, sessions::instant{}) << c.name;
  }
}

TEST(AuthorizeWebSocket, QueryTokenIsFormDecoded) {
  admissionFixture f("a b+c/d");
  EXPECT_TRUE(f.admit(head(appOrigin, {}, "token=a+b%2Bc%2Fd")).admitted);
  EXPECT_TRUE(f.admit(head(appOrigin, {}, "token=a%20b%2bc/d")).admitted);
  EXPECT_FALSE(f.admit(head(appOrigin, {}, "token=a+b+c/d")).admitted);
  EXPECT_FALSE(f.admit(head(appOrigin, {}, "token=a%2Bb%2Bc%2Fd")).admitted);
}

TEST(AuthorizeWebSocket, QueryTokenNeedsAllowQuery) {
  admissionFixture f(legacy, false);
  EXPECT_FALSE(f.admit(head(appOrigin, {}, "token=" + legacy)).admitted);
  EXPECT_TRUE(f.admit(head(appOrigin, {"tamrinet." + legacy})).admitted);
}

TEST(AuthorizeWebSocket, EmptyLegacyTokenAdmitsOnlySessions) {
  admissionFixture f("", true, {});
  for (const char* query : {"", "token=", "token", "token=&x=1"}) {
    EXPECT_FALSE(f.admit(head(appOrigin, {}, query)).admitted) << query;
    EXPECT_FALSE(f.admit(head(std::nullopt, {}, query)).admitted) << query;
  }
  EXPECT_FALSE(f.admit(head(appOrigin, {"tamrinet."})).admitted);
  const auto s = f.create("");
  const admission got = f.admit(head(appOrigin, {"tamrinet." + s.Token}));
  EXPECT_TRUE(got.admitted);
  EXPECT_EQ(got.session.ID, s.ID);
}

TEST(AuthorizeWebSocket, EmptyOriginSetAllowsEveryOriginTheLegacyToken) {
  admissionFixture f(legacy, true, {});
  for (std::optional<std::string> origin : {std::optional<std::string>(appOrigin),
                                            std::optional<std::string>("null"),
                                            std::optional<std::string>()}) {
    EXPECT_TRUE(f.admit(head(origin, {"tamrinet." + legacy})).admitted);
    EXPECT_TRUE(f.admit(head(origin, {}, "token=" + legacy)).admitted);
  }
}

TEST(AuthorizeWebSocket, SessionTokensFollowTheSessionsOwnBinding) {
  admissionFixture f;
  const auto bound = f.create("https://bound.example");  // not in allowOrigins
  const auto unbound = f.create("");

  struct testCase {
    const char* name;
    http::requestHead request;
    std::string wantID;  // empty: refused
  };
  const std::string boundSub = "tamrinet." + bound.Token;
  const std::string unboundSub = "tamrinet." + unbound.Token;
  const testCase cases[] = {
      {"bound session, its origin", head("https://bound.example", {boundSub}), bound.ID},
      {"bound session, allowed legacy origin", head(appOrigin, {boundSub}), ""},
      {"bound session, no Origin", head(std::nullopt, {boundSub}), ""},
      {"unbound session, any origin", head("https://elsewhere.example", {unboundSub}), unbound.ID},
      {"unbound session, no Origin", head(std::nullopt, {unboundSub}), unbound.ID},
      {"a session token in the query", head(appOrigin, {}, "token=" + unbound.Token), ""},
      {"wrong first, session second", head(appOrigin, {"tamrinet.nope", unboundSub}), unbound.ID},
      {"session first, legacy second", head(appOrigin, {unboundSub + ",tamrinet." + legacy}),
       unbound.ID},
  };
  for (const auto& c : cases) {
    const admission got = f.admit(c.request);
    EXPECT_EQ(got.admitted, !c.wantID.empty()) << c.name;
    EXPECT_EQ(got.session.ID, c.wantID) << c.name;
    if (!c.wantID.empty()) {
      EXPECT_EQ(got.subprotocol.substr(std::string_view("tamrinet.").size()), got.session.Token)
          << c.name;
      EXPECT_EQ(got.session.ExpiresAt, f.now + 10min) << c.name;
    }
  }

  // Legacy first, session second: the first candidate that admits wins.
  const admission legacyFirst = f.admit(head(appOrigin, {"tamrinet." + legacy, unboundSub}));
  EXPECT_TRUE(legacyFirst.admitted);
  EXPECT_EQ(legacyFirst.subprotocol, "tamrinet." + legacy);
  EXPECT_TRUE(legacyFirst.session.ID.empty());
}

TEST(AuthorizeWebSocket, EveryPrefixedCandidateRemovesExpiredSessions) {
  struct testCase {
    const char* name;
    std::vector<std::string> offered;
    bool removesExpired;
  };
  const testCase cases[] = {
      {"no candidate", {}, false},
      {"no prefix", {"chat"}, false},
      {"prefix alone", {"tamrinet."}, false},
      {"prefix in capitals", {"TAMRINET.abc"}, false},
      {"unknown token", {"tamrinet.abc"}, true},
      {"legacy token", {"tamrinet." + legacy}, true},
  };
  for (const auto& c : cases) {
    admissionFixture f;
    const auto old = f.create("", 1min);
    f.now += 2min;
    f.admit(head(appOrigin, c.offered, "token=" + legacy));
    // revoke() finds a session without removing expired ones first.
    EXPECT_EQ(f.store.revoke(old.ID), !c.removesExpired) << c.name;
  }
}

TEST(AuthorizeWebSocket, ExpiredSessionIsRefusedAndRemovedByTheAttempt) {
  admissionFixture f("", false, {});
  const auto s = f.create("", 1min);
  f.now += 1min;  // ExpiresAt itself is expired
  EXPECT_FALSE(f.admit(head(appOrigin, {"tamrinet." + s.Token})).admitted);
  EXPECT_FALSE(f.store.revoke(s.ID));
}

}  // namespace
}  // namespace tamrinet::gateway

namespace tamrinet::gateway {
namespace {

TEST(AuthorizeWebSocket, OnlyTheFirstSixteenTokenCandidatesAreTried) {
  admissionFixture f("");
  const auto s = f.create(appOrigin);
  auto offering = [&](int guesses) {
    std::vector<std::string> offered = {"other-protocol"};  // not ours: not counted
    for (int i = 0; i < guesses; ++i) offered.push_back("tamrinet.guess" + std::to_string(i));
    offered.push_back("tamrinet." + s.Token);
    return head(appOrigin, offered);
  };
  EXPECT_TRUE(f.admit(offering(15)).admitted) << "the sixteenth candidate is tried";
  EXPECT_FALSE(f.admit(offering(16)).admitted) << "the seventeenth is not";
  EXPECT_FALSE(f.admit(offering(4000)).admitted);
}

}  // namespace
}  // namespace tamrinet::gateway
