// The accounts client over a real HTTP connection to the stand-in: what reaches the wire, and
// how every kind of reply reaches the completion (once, on the main thread).
#include "AccountsApi.h"
#include "HttpClient.h"
#include "StandIn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Result {
    int calls = 0;
    bool ok = false;
    json reply;
    bool onMainThread = false;
};

// The thread id is taken when record() is called, not when the reply arrives, so call it on the
// thread that drains the main queue. Calls are counted instead of flagged, so a second completion
// shows up as 2.
rv::AccountsApi::Done record(Result& r) {
    const auto main = std::this_thread::get_id();
    return [&r, main](const json& reply, bool ok) {
        ++r.calls;
        r.ok = ok;
        r.reply = reply;
        r.onMainThread = std::this_thread::get_id() == main;
    };
}

std::string closedLoopbackUrl() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays zero from the initialiser, so bind lets the kernel pick a free port and
    // getsockname writes that port back into the same struct.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    // The socket never listened and is closed by now, so a connection to this port should be
    // refused. The port is stored in network byte order, hence ntohs.
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api.php";
}

TEST(AccountsApi, BodiesOnTheWireFollowTheEncodingRule) {
    rvtest::StandIn standIn;
    rv::HttpClient http;
    rv::HttpAccountsApi api(http, standIn.url);
    struct Case { const char* value; const char* wire; };
    const Case cases[] = {
        {" &=/\xC3\xA9", "%20%26%3D%2F\xC3\xA9"},
        {"P\xC3\xA4ss-w0rd.~_", "P\xC3\xA4ss%2Dw0rd%2E%7E%5F"},
        {"\xE0\xA4\xB9\xE0\xA4\xBF 1+1", "\xE0\xA4\xB9\xE0\xA4\xBF%201%2B1"},
        {"a@b.com", "a%40b%2Ecom"},
    };
    // Sized once and never grown: the callbacks keep references to the elements, which a
    // reallocation would leave dangling.
    std::vector<Result> results(std::size(cases));
    // The case index travels in the email field, so a logged call can be matched to its case
    // whatever order the requests arrive in.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        api.api({{"action", "login"}, {"email", std::to_string(i)}, {"password", cases[i].value}}, record(results[i]));
    ASSERT_TRUE(rvtest::runUntil([&] {
        for (auto& r : results) if (r.calls == 0) return false;
        return true;
    }));

    const auto logins = standIn.callsOf("login");
    ASSERT_EQ(logins.size(), std::size(cases));
    for (const auto& call : logins) {
        // raw holds the body as hex, which lets the test compare the exact bytes sent; form holds
        // the same body after decoding.
        const std::string raw = rvtest::StandIn::unhex(call["raw"].get<std::string>());
        const std::size_t i = std::stoul(call["form"]["email"].get<std::string>());
        // For index 3 the whole body is action=login&email=3&password=a%40b%2Ecom: the digit stays
        // as it is, while @ and the dot are escaped.
        EXPECT_EQ(raw, "action=login&email=" + std::to_string(i) + "&password=" + cases[i].wire);
        // A standard form decoder gets the value back unchanged.
        EXPECT_EQ(call["form"]["password"].get<std::string>(), cases[i].value);
        EXPECT_EQ(call["method"], "POST");
    }
    const auto all = standIn.calls();
    EXPECT_EQ(all[0]["path"], "/api.php");
}

TEST(AccountsApi, EveryKindOfReplyCompletesOnceOnTheMainThread) {
    rvtest::StandIn standIn;
    struct Case { const char* name; const char* mode; std::string url; bool ok; const char* error; };
    // ok tells whether a JSON object came back, not whether the HTTP status was good, so the 500
    // reply counts as true and the 503 page as false. A null error means the error text is not
    // checked.
    const Case cases[] = {
        {"error status with a JSON object", "500 x", standIn.url, true, "x"},
        {"JSON that is not an object", "array", standIn.url, false, nullptr},
        {"a body that is not JSON", "garbage", standIn.url, false, nullptr},
        {"HTML error page", "503", standIn.url, false, nullptr},
        {"connection closed unanswered", "drop", standIn.url, false, nullptr},
        {"connection refused", "ok", closedLoopbackUrl(), false, nullptr},
        {"stalled past the time-out", "hang", standIn.url, false, nullptr},
        {"plain http to another host", "ok", "http://ruvostream.invalid/api.php", false, nullptr},
        {"ordinary reply", "ok", standIn.url, true, nullptr},
    };
    {
        // One client serves the cases in turn, so a dropped or stalled request must not spoil the
        // one after it.
        rv::HttpClient http;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(standIn.command(std::string("mode ") + c.mode), "ok");
            // Empties the log, so the check on it at the end of the loop speaks for this case
            // alone.
            ASSERT_EQ(standIn.command("clear"), "ok");
            rv::HttpAccountsApi api(http, c.url, 400ms);
            Result r;
            api.api({{"action", "me"}, {"token", "t"}}, record(r));
            ASSERT_TRUE(rvtest::runUntil([&] { return r.calls > 0; }));
            EXPECT_EQ(r.ok, c.ok);
            EXPECT_TRUE(r.onMainThread);
            if (c.error) {
                EXPECT_EQ(rv::jsonText(r.reply, "error"), c.error);
            }
            if (!c.ok) {
                EXPECT_TRUE(r.reply.empty());
            }
            // Nothing more arrives for it: the client is the only source and it is drained below.
            rv::MainQueue::main().runFor(50ms);
            EXPECT_EQ(r.calls, 1);
            // An address that may not receive a token gets nothing at all.
            EXPECT_EQ(standIn.calls().empty(), c.url != standIn.url);
        }
    }
}

TEST(AccountsApi, RequestsInFlightWhenTheClientStopsCompleteOnceAsFailures) {
    rvtest::StandIn standIn;
    ASSERT_EQ(standIn.command("mode hang"), "ok");
    // Declared outside the block because the completions may still write to them while the client
    // is being destroyed or afterwards.
    Result a, b;
    {
        rv::HttpClient http;
        rv::HttpAccountsApi api(http, standIn.url);
        api.api({{"action", "me"}}, record(a));
        api.api({{"action", "me"}}, record(b));
        ASSERT_TRUE(rvtest::runUntil([&] { return standIn.calls().size() == 2; }));
    }
    // Runs whatever completions the stopped client left on the main queue; without this the counts
    // could still be zero.
    rv::MainQueue::main().runPending();
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.onMainThread);
}

TEST(AccountsApi, ManyRequestsInFlightAtOnceEachCompleteOnce) {
    rvtest::StandIn standIn;
    rv::HttpClient http;
    rv::HttpAccountsApi api(http, standIn.url);
    std::vector<Result> results(20);
    for (auto& r : results) api.api({{"action", "link_start"}}, record(r));
    ASSERT_TRUE(rvtest::runUntil([&] {
        for (auto& r : results) if (r.calls == 0) return false;
        return true;
    }));
    for (auto& r : results) {
        EXPECT_EQ(r.calls, 1);
        EXPECT_TRUE(r.ok);
        // A missing code becomes an empty string of size 0 and fails the comparison.
        EXPECT_EQ(rv::jsonText(r.reply, "code").value_or("").size(), 32u);
    }
}

}  // namespace
