/*
 * Builds the dialog in its constructor and keeps the outcome in one optional that the button
 * handlers set before they close it. The optional separates three results: a text to save, an
 * empty text to remove the password, and nothing for a cancel.
 */
#include "SessionPasswordDialog.h"

#include "RvT.h"
#include "SessionLifecycle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace rv {

SessionPasswordDialog::SessionPasswordDialog(const std::string& saved, bool passwordSet, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("RuvoStream");
    auto* layout = new QVBoxLayout(this);
    // The window follows its content's size hint and cannot be resized by hand.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* message = new QLabel(RvT("Session password"));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(
        RvT("Optional. Anyone joining the session (online link or the QR code) must type it first. People already "
            "listening without it are asked for it."));
    informative->setWordWrap(true);
    informative->setFixedWidth(240);
    informative->setMinimumHeight(informative->heightForWidth(240));  // every wrapped line shows
    layout->addWidget(message);
    layout->addWidget(informative);

    field_ = new QLineEdit(QString::fromStdString(saved));
    field_->setFixedSize(240, 24);
    field_->setEchoMode(QLineEdit::Password);
    field_->setPlaceholderText(RvT("Password"));
    layout->addWidget(field_);

    auto* buttons = new QHBoxLayout;
    // Without a saved password the button is not created and remove_ stays null, so callers of
    // removeButton() must check it.
    if (passwordSet) {
        remove_ = new QPushButton(RvT("Remove Password"));
        buttons->addWidget(remove_);
        connect(remove_, &QPushButton::clicked, this, [this] {
            // An engaged but empty string, unlike the disengaged optional that a cancel leaves.
            answer_ = std::string();
            accept();
        });
    }
    buttons->addStretch(1);
    cancel_ = new QPushButton(RvT("Cancel"));
    save_ = new QPushButton(RvT("Save"));
    // Return in the field then triggers Save.
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    field_->setFocus();

    connect(save_, &QPushButton::clicked, this, [this] {
        // Trimming happens here and not while typing, so a field of blanks saves as "" and has the
        // same effect as removing the password.
        answer_ = sessionPasswordValue(field_->text().toStdString());
        accept();
    });
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // Escape or closing the window rejects without passing here, and gives the same result
        // because answer_ starts out empty.
        answer_.reset();
        reject();
    });
}

std::optional<std::string> runSessionPasswordDialog(const std::string& saved, bool passwordSet) {
    SessionPasswordDialog dialog(saved, passwordSet);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    // Blocks in a nested event loop until a button or a close ends it. The answer is then copied
    // out before the dialog on the stack goes away.
    dialog.exec();
    return dialog.answer();
}

}  // namespace rv
