#include "AcmeMessages.h"
#include "ClientHello.h"

#include <gtest/gtest.h>

namespace rv::acme {
namespace {

using namespace std::chrono_literals;

TEST(Directory, ReadsTheThreeUrlsAndTerms) {
  auto d = parseDirectory(R"({"newNonce":"https://ca/n","newAccount":"https://ca/a","newOrder":"https://ca/o",
      "revokeCert":"https://ca/r","meta":{"termsOfService":"https://ca/tos"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->newNonce, "https://ca/n");
  EXPECT_EQ(d->newAccount, "https://ca/a");
  EXPECT_EQ(d->newOrder, "https://ca/o");
  EXPECT_EQ(d->termsOfService, "https://ca/tos");
  for (const char* bad : {"", "[]", "{", R"({"newNonce":"x","newAccount":"y"})",
                          R"({"newNonce":1,"newAccount":"y","newOrder":"z"})", R"({"meta":7})"})
    EXPECT_FALSE(parseDirectory(bad)) << bad;
}

TEST(Problem, ReadsTypeAndDetail) {
  auto p = parseProblem(R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce","status":400})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->type, kBadNonce);
  EXPECT_EQ(p->detail, "JWS has an invalid anti-replay nonce");
  for (const char* bad : {"", "null", R"({"detail":"x"})", R"({"type":5})", "<html>"})
    EXPECT_FALSE(parseProblem(bad)) << bad;
}

TEST(Order, ReadsStatusAuthorizationsFinalizeCertificateAndError) {
  auto o = parseOrder(R"({"status":"valid","expires":"2030-01-01T00:00:00Z",
      "identifiers":[{"type":"dns","value":"r.test"}],
      "authorizations":["https://ca/authz/1",7,"https://ca/authz/2"],
      "finalize":"https://ca/fin/1","certificate":"https://ca/cert/1"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, "valid");
  EXPECT_EQ(o->authorizations, (std::vector<std::string>{"https://ca/authz/1", "https://ca/authz/2"}));
  EXPECT_EQ(o->finalize, "https://ca/fin/1");
  EXPECT_EQ(o->certificate, "https://ca/cert/1");
  EXPECT_FALSE(o->error);

  auto bad = parseOrder(R"({"status":"invalid","finalize":"f","error":{"type":"urn:x","detail":"no"}})");
  ASSERT_TRUE(bad && bad->error);
  EXPECT_EQ(bad->error->detail, "no");
  for (const char* junk : {R"({"status":"pending"})", R"({"finalize":"f"})", R"({"status":"x","finalize":"f","authorizations":{}})"})
    EXPECT_EQ(parseOrder(junk).has_value(), std::string(junk).find("authorizations") != std::string::npos) << junk;
}

TEST(Authorization, ReadsChallengesOfEveryType) {
  auto a = parseAuthorization(R"({"status":"pending","identifier":{"type":"dns","value":"r.test"},
      "challenges":[{"type":"http-01","url":"https://ca/c/1","token":"tokA","status":"pending"},
                    "junk",
                    {"type":"tls-alpn-01","url":"https://ca/c/2","token":"tokB","status":"invalid",
                     "error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->identifier, "r.test");
  ASSERT_EQ(a->challenges.size(), 2u);
  EXPECT_EQ(a->challenges[0].type, "http-01");
  EXPECT_EQ(a->challenges[0].token, "tokA");
  EXPECT_EQ(a->challenges[1].url, "https://ca/c/2");
  ASSERT_TRUE(a->challenges[1].error);
  EXPECT_EQ(a->challenges[1].error->detail, "refused");
  EXPECT_FALSE(parseAuthorization(R"({"challenges":[]})"));
}

TEST(Nonce, OnlyBase64UrlText) {
  EXPECT_TRUE(validNonce("AbC-_09"));
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a\r\nX-Evil: 1", "a=", "a+b", "a/b", std::string(513, 'a')})
    EXPECT_FALSE(validNonce(bad)) << bad;
}

TEST(RetryAfter, DelaySecondsOnly) {
  EXPECT_EQ(parseRetryAfter("3"), 3s);
  EXPECT_EQ(parseRetryAfter(" 120 "), 120s);
  for (const char* bad : {"", "-1", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT", "9999999999", "3x"})
    EXPECT_FALSE(parseRetryAfter(bad)) << bad;
}

TEST(HttpsUrl, SplitsHostPortTarget) {
  struct Case {
    const char* url;
    bool ok;
    const char *host, *port, *target;
  } cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", true, "acme-v02.api.letsencrypt.org", "443", "/directory"},
      {"https://127.0.0.1:14000/dir", true, "127.0.0.1", "14000", "/dir"},
      {"HTTPS://ca.test", true, "ca.test", "443", "/"},
      {"https://ca.test?x=1#frag", true, "ca.test", "443", "/?x=1"},
      {"https://[::1]:8443/a/b?c", true, "::1", "8443", "/a/b?c"},
      {"http://ca.test/dir", false, "", "", ""},
      {"https://", false, "", "", ""},
      {"https://:443/", false, "", "", ""},
      {"https://ca.test:0/", false, "", "", ""},
      {"https://ca.test:65536/", false, "", "", ""},
      {"https://ca.test:/", false, "", "", ""},
      {"https://user@ca.test/", false, "", "", ""},
      {"https://[::1/", false, "", "", ""},
      {"https://ca.test/a b", false, "", "", ""},
      {"https://ca.test/a\r\nHost: evil", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parseHttpsUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) continue;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

std::vector<unsigned char> bytes(std::initializer_list<int> b) {
  return std::vector<unsigned char>(b.begin(), b.end());
}

TEST(ClientHelloServerName, TableOfBodies) {
  struct Case {
    const char* name;
    std::vector<unsigned char> body;
    std::optional<std::string> host;
  } cases[] = {
      {"one host", bytes({0, 6, 0, 0, 3, 'A', '.', 'b'}), "a.b"},
      {"unknown type skipped", bytes({0, 10, 9, 0, 1, 'x', 0, 0, 3, 'a', '.', 'b'}), "a.b"},
      {"no host_name", bytes({0, 4, 9, 0, 1, 'x'}), std::nullopt},
      {"two host_names", bytes({0, 8, 0, 0, 1, 'a', 0, 0, 1, 'b'}), std::nullopt},
      {"empty name", bytes({0, 3, 0, 0, 0}), std::nullopt},
      {"NUL in name", bytes({0, 6, 0, 0, 3, 'a', 0, 'b'}), std::nullopt},
      {"name runs past end", bytes({0, 6, 0, 0, 9, 'a', '.', 'b'}), std::nullopt},
      {"list length wrong", bytes({0, 9, 0, 0, 3, 'a', '.', 'b'}), std::nullopt},
      {"truncated entry", bytes({0, 2, 0, 0}), std::nullopt},
      {"empty list", bytes({0, 0}), std::nullopt},
      {"one byte", bytes({0}), std::nullopt},
      {"nothing", bytes({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseServerName(c.body.data(), c.body.size()), c.host) << c.name;
}

TEST(ClientHelloAlpn, TableOfBodies) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<unsigned char> body;
    std::optional<V> names;
  } cases[] = {
      {"two names", bytes({0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}), V{"h2", "http/1.1"}},
      {"acme", bytes({0, 11, 10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'}), V{"acme-tls/1"}},
      {"empty name", bytes({0, 3, 0, 1, 'a'}), std::nullopt},
      {"name past end", bytes({0, 3, 5, 'a', 'b'}), std::nullopt},
      {"list length wrong", bytes({0, 5, 1, 'a'}), std::nullopt},
      {"empty list", bytes({0, 0}), std::nullopt},
      {"nothing", bytes({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAlpn(c.body.data(), c.body.size()), c.names) << c.name;
}

}  // namespace
}  // namespace rv::acme
