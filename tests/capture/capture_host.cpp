// rv_capture_host: a stream server with both picture channels as a test instance of the app
// runs them, for browser tests of the pictures. Prints "listener-port N" and "ready"; reads
// "view N" (bits 0-1 the screen mode, bit 2 the camera) and "quit" on standard input.
// --fake-screen: the screen channel sends the test picture. The camera follows
// RUVOSTREAM_TESTCAMERA.
#include "ScreenShare.h"
#include "ServerScreenLink.h"
#include "StreamServer.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    int offset = 0;
    bool fakeScreen = false;
    int view = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--port-offset" && i + 1 < argc)
            offset = std::atoi(argv[++i]);
        else if (a == "--view" && i + 1 < argc)
            view = std::atoi(argv[++i]);
        else if (a == "--fake-screen")
            fakeScreen = true;
        else {
            std::cerr << "usage: rv_capture_host --port-offset N [--view N] [--fake-screen]\n";
            return 2;
        }
    }

    StreamServer server;
    server.accountState.store(2);
    server.setSharing(true);  // always on in a test instance
    if (!server.startAt(offset)) {
        std::cerr << "error: the server could not start\n";
        return 1;
    }
    ServerScreenLink link(server);
    rv::MainQueue& main = rv::MainQueue::main();
    ScreenShare::Options screenOptions;
    screenOptions.testPicture = fakeScreen;
    auto screenShare = std::make_unique<ScreenShare>(link, 0, std::move(screenOptions));
    auto cameraShare = std::make_unique<ScreenShare>(link, 1);
    ScreenShare& screen = *screenShare;
    ScreenShare& camera = *cameraShare;

    // As the app applies its view state: the modes, then the sharing flags.
    const auto apply = [&](int state) {
        screen.mode = state & 3;
        link.setChannelShared(0, (state & 3) != 0);
        camera.mode = (state & 4) ? 3 : 0;
        link.setChannelShared(1, (state & 4) != 0);
        server.viewMode.store(state);
        server.announceView();
    };
    apply(view);
    screen.start();
    camera.start();

    std::thread input([&main, &apply] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "quit")
                break;
            if (line.rfind("view ", 0) == 0) {
                const int state = std::atoi(line.c_str() + 5);
                main.post([&apply, state] { apply(state); });
            }
            std::cout << "ok" << std::endl;
        }
        main.quit();
    });
    std::cout << "listener-port " << server.listenerPort() << "\nready" << std::endl;
    main.run();
    screenShare.reset();
    cameraShare.reset();
    server.stop();
    // The input thread may still wait on standard input; the process ends around it.
    input.detach();
    std::_Exit(0);
}
