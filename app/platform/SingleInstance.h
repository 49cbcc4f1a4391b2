// One running app per user and port offset: the first launch listens on a local socket
// named for both; a later launch finds it, asks it to reopen, and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

namespace rv {

class SingleInstance : public QObject {
public:
    // The socket's name: "RuvoStream-<uid>" plus "-test<offset>" for a test instance.
    static QString nameFor(unsigned uid, bool testInstance, const QString& portOffset);

    explicit SingleInstance(QString name, QObject* parent = nullptr);

    // True when another process of this name runs (it listens on the name); it has been sent
    // the reopen request.
    bool askRunningToReopen(int timeoutMs = 1000);
    // Listens for later launches; onReopen runs on the main thread for each one.
    bool listen(std::function<void()> onReopen);

private:
    QString name_;
    QLocalServer server_;
    std::function<void()> onReopen_;
};

}  // namespace rv
