// Player apps driven over MPRIS2 on the session bus (QtDBus): Play, Pause and
// PlaybackStatus of org.mpris.MediaPlayer2.Player. Every bus call runs on one serial worker
// of its own ("ruvostream.abcontrol") with a 2 s time-out, never on the caller's thread.
//
// An app identity (a process binary, else an application name, as the sound server names
// it) is matched to a player's bus name by process id (the bus's GetConnectionUnixProcessID
// against the app's sound-server clients), then by the player's program, then by its desktop
// entry. Only well-formed org.mpris.MediaPlayer2.* names are ever called.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace rv {

class SerialQueue;

class MprisPlayers {
public:
    struct Player {
        std::string busName;
        int pid = 0;
        std::string binary;        // the program of that process
        std::string desktopEntry;  // the player's DesktopEntry property
    };
    // The process ids of an app's sound-server clients (called on the worker).
    using PidsOf = std::function<std::vector<int>(const std::string& identity)>;
    using Log = std::function<void(const std::string&)>;

    static constexpr int kTimeoutMs = 2000;

    MprisPlayers(PidsOf pidsOf, Log log);
    ~MprisPlayers();
    MprisPlayers(const MprisPlayers&) = delete;
    MprisPlayers& operator=(const MprisPlayers&) = delete;

    // Queued: Play or Pause on the app's player; a failure is logged, nothing else.
    void control(const std::string& identity, bool play);
    // Queued: looks the players up again and notes which of `identities` have one.
    void refresh(std::vector<std::string> identities);
    // From the last refresh; never touches the bus.
    bool hasPlayer(const std::string& identity) const;
    // Waits for the queued calls (tests, and teardown).
    void drain();
    // Runs on the worker and waits: the player's PlaybackStatus, "" when it has none.
    std::string playbackStatus(const std::string& identity);

    static bool validBusName(const std::string& name);
    // The matching rule, over a list of players.
    static std::string match(const std::vector<Player>& players, const std::string& identity,
                             const std::vector<int>& pids);

private:
    struct Bus;
    std::vector<Player> scan();
    std::string busFor(const std::string& identity);

    PidsOf pidsOf_;
    Log log_;
    std::unique_ptr<Bus> bus_;  // worker only
    mutable std::mutex mutex_;
    std::set<std::string> known_;
    std::unique_ptr<SerialQueue> work_;  // last: joined before the rest goes
};

}  // namespace rv
