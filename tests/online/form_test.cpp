// The pure rules of the online client: form encoding, the reply rule, which addresses may
// receive a password or token, the browser sign-in address and the device name.
#include "AccountsApi.h"
#include "DeviceName.h"
#include "FormEncoder.h"

#include <gtest/gtest.h>

namespace {

// Checks functions that need no connection, mostly with tables of input and expected result, where
// the input is printed on failure. The encoder decides by character and not by byte: a letter,
// mark or digit of any script passes through as its UTF-8 bytes, while each byte of anything else
// becomes % and two hex digits. The other tests cover how replies are judged, which addresses may
// carry secrets, how page addresses are built and how the device name is read.
TEST(FormEncoding, LettersMarksAndDigitsOfEveryScriptStayRawEverythingElseIsEscaped) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {" &=/\xC3\xA9", "%20%26%3D%2F\xC3\xA9"},        // space, &, =, /, é (raw UTF-8)
        {"abcXYZ019", "abcXYZ019"},
        {"-._~", "%2D%2E%5F%7E"},                          // unreserved marks are escaped too
        {"+%?#", "%2B%25%3F%23"},
        {"\xD0\x96\xD0\xB5\xD0\xBD\xD1\x8F", "\xD0\x96\xD0\xB5\xD0\xBD\xD1\x8F"},  // Женя
        {"\xE0\xA4\xB9\xE0\xA4\xBF", "\xE0\xA4\xB9\xE0\xA4\xBF"},                  // हि: letter + vowel sign (mark)
        {"\xD9\xA3", "\xD9\xA3"},                                                  // Arabic-Indic digit three
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},                                      // emoji: a symbol
        {"\xC2\xA0", "%C2%A0"},                                                    // no-break space
        {"a\xFF" "b\xC3", "a%FFb%C3"},                                             // stray bytes escaped one by one
        {"\x01", "%01"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rv::formEncodeValue(c.in), c.out) << c.in;
}

TEST(FormEncoding, KeysGoAsTheyStandAndPairsJoinWithAmpersand) {
    EXPECT_EQ(rv::formBody({{"action", "login"}, {"email", "a@b.c"}, {"password", "p w"}}),
              "action=login&email=a%40b%2Ec&password=p%20w");
}

TEST(AccountsReply, OnlyAJsonObjectFromAFinishedRequestCounts) {
    struct Case { bool transport; const char* body; bool ok; };
    // Both conditions must hold: the last row has a perfectly good object but fails because the
    // transport did. An empty object still counts as a reply.
    const Case cases[] = {
        {true, R"({"ok":false,"error":"x"})", true},
        {true, "[1]", false},
        {true, "\"ok\"", false},
        {true, "<html>{\"ok\":true,", false},
        {true, "", false},
        {true, "{}", true},
        {false, R"({"ok":true})", false},
    };
    for (const auto& c : cases) {
        auto [reply, ok] = rv::accountsReply(c.transport, c.body);
        EXPECT_EQ(ok, c.ok) << c.body;
        // Even a failure hands back an object, an empty one, so callers can look up keys without
        // checking the type first.
        EXPECT_TRUE(reply.is_object()) << c.body;
        if (!ok) {
            EXPECT_TRUE(reply.empty()) << c.body;
        }
    }
}

TEST(AccountsReply, AValueOfTheWrongTypeCountsAsMissing) {
    // Nothing is converted: the string "true" and the number 1 are not true, and the number 5 is
    // not text.
    auto j = nlohmann::json::parse(R"({"ok":"true","token":5,"code":"abc","pending":1,"signedout":true})");
    EXPECT_FALSE(rv::jsonTrue(j, "ok"));
    EXPECT_FALSE(rv::jsonText(j, "token"));
    EXPECT_EQ(rv::jsonText(j, "code"), "abc");
    EXPECT_FALSE(rv::jsonTrue(j, "pending"));
    EXPECT_TRUE(rv::jsonTrue(j, "signedout"));
}

TEST(ServiceAddress, SecretsGoOnlyOverHttpsOrToALoopbackHost) {
    struct Case { const char* url; bool safe; };
    const Case cases[] = {
        {"https://ruvostream.com/api.php", true},
        {"HTTPS://example.org/x", true},
        {"http://127.0.0.1:8080/api.php", true},
        {"http://127.9.9.9/api.php", true},
        {"http://localhost:9/api.php", true},
        {"http://[::1]:9/api.php", true},
        {"http://example.org/api.php", false},
        {"http://127.0.0.1.example.org/api.php", false},
        {"http://10.0.0.1/api.php", false},
        {"http://127.0.0.1@example.org/api.php", false},
        {"ftp://127.0.0.1/api.php", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) EXPECT_EQ(rv::isSafeServiceUrl(c.url), c.safe) << c.url;
}

TEST(ServiceAddress, BrowserPageAndLinkCode) {
    namespace web = rv::accounts_web;
    const std::string code(32, 'a');
    EXPECT_EQ(web::browserSignInPage("http://127.0.0.1:5/api.php", code, false),
              "http://127.0.0.1:5/account?link=" + code);
    // The last path segment is replaced and the query dropped, so /v2/api.php?x=1 becomes
    // /v2/account with the link code added. The true flag appends #signup, which has to follow the
    // query.
    EXPECT_EQ(web::browserSignInPage("https://ruvostream.com/v2/api.php?x=1", code, true),
              "https://ruvostream.com/v2/account?link=" + code + "#signup");
    // A null pointer selects the default endpoint.
    EXPECT_EQ(web::endpoint(nullptr), "https://ruvostream.com/api.php");
    EXPECT_EQ(web::endpoint("http://127.0.0.1:1/api.php"), "http://127.0.0.1:1/api.php");
    // The account page keeps the base address whatever the endpoint is.
    EXPECT_EQ(web::accountPage("#signup"), "https://ruvostream.com/account#signup");

    // Exactly 32 characters: 10 digits, 12 letters, the two marks - and _, and 8 more digits.
    EXPECT_TRUE(web::isLinkCode("0123456789abcdefABCDEF-_01234567"));
    EXPECT_FALSE(web::isLinkCode(std::string(31, 'a')));
    EXPECT_FALSE(web::isLinkCode(std::string(33, 'a')));
    // 31 letters plus one mark make the right length, so it is the character that gets this
    // refused. A # would cut the address short by starting a fragment.
    EXPECT_FALSE(web::isLinkCode(std::string(31, 'a') + "#"));
    EXPECT_FALSE(web::isLinkCode(std::string(31, 'a') + "/"));
    // The accented letter takes two bytes, so the length is again 32 and only the character rule
    // can refuse it.
    EXPECT_FALSE(web::isLinkCode(std::string(30, 'a') + "\xC3\xA9"));
}

TEST(DeviceName, PrettyHostnameWithShellQuotingElseHostName) {
    EXPECT_EQ(rv::prettyHostname("PRETTY_HOSTNAME=\"Studio Mac\"\nCHASSIS=desktop\n"), "Studio Mac");
    // Two quoted pieces side by side join as in a shell: 'It' and 's' give Its, with no
    // apostrophe.
    EXPECT_EQ(rv::prettyHostname("PRETTY_HOSTNAME='It''s'\n"), "Its");
    // Inside double quotes a backslash escapes a quote or another backslash, and the escaping one
    // is dropped.
    EXPECT_EQ(rv::prettyHostname("PRETTY_HOSTNAME=\"Ben\\\"s \\\\ box\"\n"), "Ben\"s \\ box");
    EXPECT_EQ(rv::prettyHostname("PRETTY_HOSTNAME=plain\n"), "plain");
    EXPECT_EQ(rv::prettyHostname("CHASSIS=laptop\n"), "");
    // With no file to read, the name must come from elsewhere and still not be empty.
    EXPECT_FALSE(rv::deviceName("/nonexistent/machine-info").empty());
}

}  // namespace
