// A modal alert of the meeting and history dialogs: a message, an informative text shown as
// plain text, and buttons left to right (the first is the default). The answer is the index of
// the button pressed.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace rv {

struct MeetingAlert {
    QString message;
    QString informative;
    QStringList buttons;
};

// Shows it with QMessageBox, the app brought to the front first; -1 when closed otherwise.
int runMeetingAlert(const MeetingAlert& alert);

}  // namespace rv
