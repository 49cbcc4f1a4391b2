// The Meetings submenu of the status menu and its actions: booking through the scheduling
// dialog, and per meeting copy, e-mail, calendar and cancel. Main thread only.
#pragma once

#include "MeetingAlert.h"
#include "MeetingBook.h"

#include <QList>
#include <QString>

#include <functional>

class QAction;
class QMenu;

namespace rv {

class MeetingDialog;

class MeetingMenu {
public:
    struct Options {
        MeetingBook* book = nullptr;
        std::function<int(const MeetingAlert&)> alert;      // empty: a modal message box
        std::function<bool(MeetingDialog&)> runDialog;      // empty: the dialog's exec()
        std::function<void(const QString&)> setClipboard;   // empty: the application clipboard
        std::function<void(const QString& text, double seconds)> flash;
        // The rows after the meetings: session password, session history, join chime.
        QList<QAction*> tail;
    };

    explicit MeetingMenu(Options options);

    void scheduleMeeting();
    void fillMeetingsMenu(QMenu* menu);

    void meetingCopy(const QString& code);
    void meetingCopyLink(const QString& code);
    void meetingEmail(const QString& code);
    void meetingCalendar(const QString& code);
    void meetingCancel(const QString& code);

private:
    int alert(const MeetingAlert& a) const;
    // Links made without a base link lead nowhere: say so instead of handing one out.
    bool haveBaseLink() const;
    void setClipboard(const QString& text) const;
    void flash(const QString& text, double seconds) const;

    Options o_;
};

}  // namespace rv
