// Short notices shown as the status item's title for a few seconds. A later notice survives
// the expiry of an earlier one: a notice clears the title only while it is still showing.
#pragma once

#include <QString>

#include <functional>

class StatusNotice {
public:
    struct Hooks {
        // Runs fn after the given seconds on the main thread.
        std::function<void(double seconds, std::function<void()> fn)> after;
        // The title changed (the status item shows it).
        std::function<void(const QString& title)> show;
        // A timed notice went out (desktop notice, a test instance's standard output).
        std::function<void(const QString& text, double seconds)> announce;
    };

    explicit StatusNotice(Hooks hooks) : _hooks(std::move(hooks)) {}
    void flash(const QString& text, double seconds);
    const QString& title() const { return _title; }

private:
    Hooks _hooks;
    QString _title;
};
