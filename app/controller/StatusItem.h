// The status item: an icon with a title and the status menu. The tray icon is one; tests
// use their own, and without a tray the main window carries the menu instead.
#pragma once

#include <QIcon>
#include <QRect>
#include <QString>

#include <memory>

class QMenu;
class QSystemTrayIcon;

class StatusItem {
public:
    virtual ~StatusItem() = default;
    virtual void setIcon(const QIcon& icon) = 0;
    // Trays on this platform show no text beside the icon: the title is the tooltip.
    virtual void setTitle(const QString& title) = 0;
    virtual QString title() const = 0;
    virtual void setMenu(QMenu* menu) = 0;
    // False when the desktop has no tray to show the item in.
    virtual bool available() const = 0;
};

class TrayStatusItem final : public StatusItem {
public:
    TrayStatusItem();
    ~TrayStatusItem() override;
    void setIcon(const QIcon& icon) override;
    void setTitle(const QString& title) override;
    QString title() const override { return _title; }
    void setMenu(QMenu* menu) override;
    bool available() const override;
    // Where the tray host shows the icon; empty until it has embedded it.
    QRect geometry() const;

private:
    std::unique_ptr<QSystemTrayIcon> _tray;
    QMenu* _menu = nullptr;
    QString _title;
};

// The brand mark drawn at run time: a round badge with a wave.
QIcon statusIcon();

// Sends a desktop notice through the session's notification service, when one runs.
// Returns at once; nothing is reported when no service answers.
void desktopNotice(const QString& text, double seconds);
