/*
 * Builds a modal message box from the alert, blocks until it is answered and returns the position
 * of the clicked button in the alert's list.
 */
#include "MeetingAlert.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace rv {

int runMeetingAlert(const MeetingAlert& alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("RuvoStream"));
    box.setTextFormat(Qt::PlainText);
    box.setText(alert.message);
    box.setInformativeText(alert.informative);
    // The informative label guesses rich text on its own; names from listeners must stay text.
    for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    QList<QAbstractButton*> buttons;
    for (const QString& title : alert.buttons) {
        // The first title gets the accept role and becomes the default, so Enter picks index 0.
        QPushButton* b = box.addButton(title, buttons.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::ActionRole);
        if (buttons.isEmpty()) box.setDefaultButton(b);
        buttons << b;
    }
    // An alert without titles still gets a button to close it, and it is listed so that clicking
    // it returns 0.
    if (buttons.isEmpty()) buttons << box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    QApplication::setActiveWindow(&box);
    box.raise();
    box.activateWindow();
    box.exec();
    // indexOf gives -1 when the clicked button is none of those listed.
    return int(buttons.indexOf(box.clickedButton()));
}

}  // namespace rv
