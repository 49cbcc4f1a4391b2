/*
 * Puts the program in the desktop's tray through QSystemTrayIcon, draws its icon and posts notices
 * over D-Bus. Title and menu are kept in members as well as handed to Qt, because the left-click
 * handler opens the menu itself and title() returns the text without the program's name. The icon
 * appears only once setIcon runs while a tray is available.
 */
#include "StatusItem.h"

#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVariantMap>

TrayStatusItem::TrayStatusItem() : _tray(std::make_unique<QSystemTrayIcon>()) {
    _tray->setToolTip(QStringLiteral("RuvoStream"));
    // A left click opens the same menu as the right click.
    QObject::connect(_tray.get(), &QSystemTrayIcon::activated, _tray.get(), [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger && _menu) _menu->popup(QCursor::pos());
    });
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setIcon(const QIcon& icon) {
    _tray->setIcon(icon);
    if (available()) _tray->show();
}

void TrayStatusItem::setTitle(const QString& title) {
    _title = title;
    _tray->setToolTip(title.trimmed().isEmpty() ? QStringLiteral("RuvoStream") : QStringLiteral("RuvoStream —") + title);
}

void TrayStatusItem::setMenu(QMenu* menu) {
    // Only the pointer is kept, so the caller still owns the menu and must keep it alive while the
    // item can open it.
    _menu = menu;
    _tray->setContextMenu(menu);
}

QRect TrayStatusItem::geometry() const { return _tray->geometry(); }

bool TrayStatusItem::available() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon statusIcon() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x1f, 0x6f, 0xeb));
    p.setPen(Qt::NoPen);
    p.drawEllipse(4, 4, 56, 56);
    QPainterPath wave;
    // y grows downwards, so the first curve rises to a crest and the second dips below the middle.
    wave.moveTo(14, 32);
    wave.cubicTo(22, 12, 28, 12, 32, 32);
    wave.cubicTo(36, 52, 42, 52, 50, 32);
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(wave);
    return QIcon(pm);
}

void desktopNotice(const QString& text, double seconds) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return;
    const QString service = QStringLiteral("org.freedesktop.Notifications");
    if (!bus.interface()->isServiceRegistered(service).value()) return;
    QDBusMessage m = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/Notifications"), service,
                                                    QStringLiteral("Notify"));
    // Id 0 replaces no earlier notice. The expiry is in milliseconds, so 4 seconds goes out as
    // 4000, while 0 or less becomes -1 and leaves the time to the service.
    m << QStringLiteral("RuvoStream") << uint(0) << QString() << QStringLiteral("RuvoStream") << text.trimmed()
      << QStringList() << QVariantMap() << int(seconds > 0 ? seconds * 1000 : -1);
    bus.asyncCall(m);
}
