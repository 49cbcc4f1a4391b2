#include "SingleInstance.h"

#include <QLocalSocket>

namespace rv {

namespace {
constexpr char kReopen[] = "reopen\n";
}

QString SingleInstance::nameFor(unsigned uid, bool testInstance, const QString& portOffset) {
    QString name = QStringLiteral("RuvoStream-%1").arg(uid);
    if (testInstance) name += QStringLiteral("-test") + (portOffset.isEmpty() ? QStringLiteral("0") : portOffset);
    return name;
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

bool SingleInstance::askRunningToReopen(int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(timeoutMs)) return false;
    // Something listens on the name, so an app runs (perhaps still launching): it takes the
    // request when its loop runs. Its answer is waited for briefly, but never needed.
    socket.write(kReopen);
    socket.waitForBytesWritten(timeoutMs);
    socket.waitForReadyRead(timeoutMs);
    return true;
}

bool SingleInstance::listen(std::function<void()> onReopen) {
    onReopen_ = std::move(onReopen);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_)) {
        // Nobody answered on the name, so a socket file left there belongs to a process
        // that has gone.
        QLocalServer::removeServer(name_);
        if (!server_.listen(name_)) return false;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* s = server_.nextPendingConnection()) {
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (!s->canReadLine()) return;
                const QByteArray line = s->readLine();
                if (line == kReopen) {
                    s->write("ok\n");
                    s->flush();
                    if (onReopen_) onReopen_();
                }
                s->disconnectFromServer();
            });
        }
    });
    return true;
}

}  // namespace rv
