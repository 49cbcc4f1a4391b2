/*
 * Bus work runs as blocks on a serial queue: a scan lists the bus names, gathers process id,
 * program and desktop entry for each player, and an app identity is matched against the result.
 * The connection is opened by the first scan and used and released on that queue, so it needs no
 * lock; the set of identities known to have a player is shared with callers and sits behind the
 * mutex. Commands and status queries scan afresh, while hasPlayer answers from the last refresh.
 * drain and playbackStatus block on a promise, so calling them from a block on the queue would
 * deadlock.
 */
#include "MprisPlayers.h"

#include "Dispatch.h"
#include "ProcessBinary.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>

namespace rv {

namespace {

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Qt keeps connections by name for the whole process and returns the existing one for a name
// already in use, so each Bus needs a number of its own.
std::atomic<int> busSerial{0};

}  // namespace

// The worker's own connection, so a slow player never blocks another user of the bus.
struct MprisPlayers::Bus {
    QDBusConnection conn;
    Bus()
        : conn(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                             QStringLiteral("ruvostream-abcontrol-%1").arg(busSerial++))) {}
    ~Bus() { QDBusConnection::disconnectFromBus(conn.name()); }

    QDBusMessage call(const QString& service, const QString& path, const QString& iface, const QString& method,
                      const QList<QVariant>& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, method);
        m.setArguments(args);
        // Holds the worker until the reply or the time-out. A time-out comes back as an error
        // message, which is why callers test the reply's type before reading it.
        return conn.call(m, QDBus::Block, kTimeoutMs);
    }
    // Properties.Get wraps its result in a D-Bus variant, unwrapped here. A failed call gives an
    // invalid QVariant, which callers turn into an empty string.
    QVariant property(const QString& service, const QString& iface, const QString& name) {
        QDBusMessage r = call(service, kPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                              {iface, name});
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
        return qvariant_cast<QDBusVariant>(r.arguments().first()).variant();
    }
};

MprisPlayers::MprisPlayers(PidsOf pidsOf, Log log)
    : pidsOf_(std::move(pidsOf)), log_(std::move(log)), work_(std::make_unique<SerialQueue>("ruvostream.abcontrol")) {}

// Cancelling has to come first, or it would drop the block that frees the connection. That block
// runs after the one in progress, on the thread that used the connection, and resetting the queue
// then waits for both.
MprisPlayers::~MprisPlayers() {
    work_->cancelPending();
    work_->post([this] { bus_.reset(); });
    work_.reset();
}

bool MprisPlayers::validBusName(const std::string& name) {
    const std::string prefix = kPrefix;
    // The bare prefix is refused as well, since at least one element must follow it; 255 is the
    // D-Bus limit on name length.
    if (name.size() <= prefix.size() || name.size() > 255 || name.compare(0, prefix.size(), prefix) != 0) return false;
    // Dot-separated elements of [A-Za-z0-9_-], none empty, none starting with a digit.
    size_t start = prefix.size();
    while (true) {
        // After the prefix, "foo.instance42" passes as two elements. "foo..bar" and "foo." fail
        // because an element is empty (end == start), and "7foo" fails on its leading digit.
        size_t dot = name.find('.', start);
        size_t end = dot == std::string::npos ? name.size() : dot;
        if (end == start || std::isdigit(static_cast<unsigned char>(name[start]))) return false;
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (!std::isalnum(c) && c != '_' && c != '-') return false;
        }
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

// Each rule runs over the whole list before the next is tried, so a process id match on the last
// player beats a program match on the first. Within one rule the first player in the list wins.
std::string MprisPlayers::match(const std::vector<Player>& players, const std::string& identity,
                                const std::vector<int>& pids) {
    if (identity.empty()) return {};
    // A pid of 0 means the lookup failed and must not count as a match.
    for (const Player& p : players)
        if (p.pid > 0 && std::find(pids.begin(), pids.end(), p.pid) != pids.end()) return p.busName;
    for (const Player& p : players)
        if (!p.binary.empty() && p.binary == identity) return p.busName;
    const std::string id = lower(identity);
    for (const Player& p : players) {
        const std::string entry = lower(p.desktopEntry);
        if (entry.empty()) continue;
        // An entry such as "org.example.Player" matches the identity "player" through its last
        // element, ignoring case; the full entry matches too.
        const size_t dot = entry.rfind('.');
        if (entry == id || (dot != std::string::npos && entry.substr(dot + 1) == id)) return p.busName;
    }
    return {};
}

// Lists the players on the bus now, or none when the bus cannot be reached. A failed lookup leaves
// its field at the default and keeps the player, so the other matching rules can still find it.
std::vector<MprisPlayers::Player> MprisPlayers::scan() {
    if (!bus_) bus_ = std::make_unique<Bus>();
    std::vector<Player> players;
    if (!bus_->conn.isConnected()) return players;
    QDBusMessage names = bus_->call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListNames"));
    if (names.type() != QDBusMessage::ReplyMessage || names.arguments().isEmpty()) return players;
    for (const QString& n : names.arguments().first().toStringList()) {
        const std::string name = n.toStdString();
        if (!validBusName(name)) continue;
        Player p;
        p.busName = name;
        QDBusMessage pid = bus_->call(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                      QStringLiteral("org.freedesktop.DBus"),
                                      QStringLiteral("GetConnectionUnixProcessID"), {n});
        if (pid.type() == QDBusMessage::ReplyMessage && !pid.arguments().isEmpty())
            p.pid = static_cast<int>(pid.arguments().first().toUInt());
        p.binary = processBinary(p.pid);
        // This question goes to the player itself, whereas the process id comes from the bus
        // daemon; an unresponsive player can hold up the scan here for the full time-out.
        p.desktopEntry =
            bus_->property(n, QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("DesktopEntry")).toString().toStdString();
        players.push_back(std::move(p));
    }
    return players;
}

// Worker only. The scan creates bus_ if needed, so callers may use bus_ once this returns.
std::string MprisPlayers::busFor(const std::string& identity) {
    std::vector<Player> players = scan();
    return match(players, identity, pidsOf_ ? pidsOf_(identity) : std::vector<int>{});
}

void MprisPlayers::control(const std::string& identity, bool play) {
    work_->post([this, identity, play] {
        const std::string command = play ? "play" : "pause";
        const std::string bus = busFor(identity);
        // Names from the scan have passed this test already; it is repeated right before the name
        // becomes a call's destination.
        if (bus.empty() || !validBusName(bus)) {
            log_("A/B: could not " + command + " " + identity + " (no MPRIS player)");
            return;
        }
        QDBusMessage r = bus_->call(QString::fromStdString(bus), kPath, kPlayer,
                                    play ? QStringLiteral("Play") : QStringLiteral("Pause"));
        if (r.type() != QDBusMessage::ReplyMessage) {
            const std::string why = r.errorMessage().isEmpty() ? std::string("?") : r.errorMessage().toStdString();
            log_("A/B: could not " + command + " " + identity + " (" + why + ")");
        }
    });
}

// One scan serves the whole list. Identities not in the list keep the answer of an earlier
// refresh.
void MprisPlayers::refresh(std::vector<std::string> identities) {
    work_->post([this, identities = std::move(identities)] {
        std::vector<Player> players = scan();
        std::vector<std::pair<std::string, bool>> found;
        for (const std::string& id : identities) {
            if (!id.empty()) found.emplace_back(id, !match(players, id, pidsOf_ ? pidsOf_(id) : std::vector<int>{}).empty());
        }
        // Taken only after the slow bus calls, so hasPlayer never waits for a player to answer.
        std::lock_guard lock(mutex_);
        for (const auto& [id, has] : found) {
            if (has) {
                known_.insert(id);
            } else {
                known_.erase(id);
            }
        }
    });
}

bool MprisPlayers::hasPlayer(const std::string& identity) const {
    std::lock_guard lock(mutex_);
    return known_.count(identity) != 0;
}

void MprisPlayers::drain() {
    std::promise<void> done;
    std::future<void> f = done.get_future();
    // When the queue refuses the block, nothing would fulfil the promise, so the wait is skipped.
    // Capturing done by reference works because this frame stays until the block has run.
    if (work_->post([&done] { done.set_value(); })) f.wait();
}

std::string MprisPlayers::playbackStatus(const std::string& identity) {
    std::promise<std::string> done;
    std::future<std::string> f = done.get_future();
    // Each path through the block sets the promise once, also when no player matches; otherwise
    // get() below would not return normally.
    if (!work_->post([this, &done, identity] {
            const std::string bus = busFor(identity);
            if (bus.empty()) return done.set_value({});
            done.set_value(bus_->property(QString::fromStdString(bus), kPlayer, QStringLiteral("PlaybackStatus"))
                               .toString()
                               .toStdString());
        }))
        return {};
    return f.get();
}

}  // namespace rv
