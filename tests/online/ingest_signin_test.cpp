// A plug-in's sign-in end to end without the app: an ingest client asks the stream server to
// sign in; the server's slots hand the request to the account service on the main queue; the
// account service signs in at the accounts stand-in and writes the model, which the server
// passes back to the ingest client.
#include "AccountFakes.h"
#include "HttpClient.h"
#include "StandIn.h"
#include "StreamClient.h"
#include "StreamServer.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::unique_ptr<StreamServer> startServer() {
    std::mt19937 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 30; ++attempt) {
        auto s = std::make_unique<StreamServer>();
        if (s->startAt(40 * std::uniform_int_distribution<int>(5, 570)(rng))) return s;
    }
    return nullptr;
}

std::string email(const StreamStatus& m) {
    std::lock_guard lock(m.modelMutex);
    return m.savedEmail;
}

TEST(IngestSignIn, APlugInSignsInWithAPasswordAndSeesStateTwoWithTheEmail) {
    rvtest::StandIn standIn;
    ASSERT_EQ(standIn.command("user producer@example.com pw"), "ok");
    rv::HttpClient http;
    rv::HttpAccountsApi api(http, standIn.url);
    rvtest::AccountRig rig;
    auto server = startServer();
    ASSERT_TRUE(server);

    auto o = rig.options(true);
    o.api = &api;
    o.after = nullptr;
    o.model = server.get();
    rv::AccountService acc(o);
    acc.loadAccount();
    // The server calls these on its loop thread: they only post to the main queue.
    auto& main = rv::MainQueue::main();
    server->signIn = [&](std::string e, std::string p) { main.post([&acc, e, p] { acc.signIn(e, p); }); };
    server->signOut = [&] { main.post([&acc] { acc.signOut(); }); };
    server->signInWithBrowser = [&](bool up) { main.post([&acc, up] { acc.browserSignIn(up); }); };

    StreamClient plugin;
    plugin.ingestPort = StreamServer::kIngestPort + (server->listenerPort() - StreamServer::kFirstListenerPort);
    plugin.start();
    ASSERT_TRUE(rvtest::runUntil([&] { return plugin.connected.load(); }));

    plugin.signIn("producer@example.com", "wrong");
    ASSERT_TRUE(rvtest::runUntil([&] {
        std::lock_guard lock(plugin.modelMutex);
        return plugin.signInNote == "Wrong email or password.";
    }));
    EXPECT_EQ(plugin.accountState.load(), 0);

    plugin.signIn("producer@example.com", "pw");
    ASSERT_TRUE(rvtest::runUntil([&] { return plugin.accountState.load() == 2; }));
    EXPECT_EQ(email(plugin), "producer@example.com");
    EXPECT_EQ(standIn.callsOf("login").size(), 2u);

    plugin.signOut();
    ASSERT_TRUE(rvtest::runUntil([&] { return plugin.accountState.load() == 0 && email(plugin).empty(); }));
    plugin.stop();
    server->stop();
}

}  // namespace
