/*
 * Asks for account credentials in a modal dialog and hands the outcome back by value; also passes
 * web addresses to the desktop. runSignInDialog builds the dialog from the prompt and blocks in
 * exec. The button handlers store answer_ before they close the dialog, and it is read once exec
 * returns. The choice travels in answer_, not in exec's result.
 */
#include "SignInDialog.h"

#include "RvT.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace rv {

SignInDialog::SignInDialog(const SignInPrompt& prompt, QWidget* parent) : QDialog(parent) {
    setWindowTitle("RuvoStream");
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(QString::fromStdString(prompt.message));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(QString::fromStdString(prompt.informative));
    informative->setWordWrap(true);
    informative->setFixedWidth(260);
    layout->addWidget(message);
    layout->addWidget(informative);

    // The accessory: 260 x 58 points, the e-mail field above the password field.
    auto* fields = new QWidget;
    // The two fields are placed by hand, not by a layout: the first ends at 26, the second runs
    // from 32 to 56, which leaves 2 points free at the bottom as at the top.
    fields->setFixedSize(260, 58);
    email_ = new QLineEdit(QString::fromStdString(prompt.email), fields);
    email_->setGeometry(0, 2, 260, 24);
    email_->setPlaceholderText(RvT("Email"));
    password_ = new QLineEdit(QString::fromStdString(prompt.password), fields);
    password_->setGeometry(0, 32, 260, 24);
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(RvT("Password"));
    layout->addWidget(fields);

    auto* buttons = new QHBoxLayout;
    create_ = new QPushButton(RvT("Create Account…"));
    cancel_ = new QPushButton(RvT("Cancel"));
    signIn_ = new QPushButton(RvT("Sign In"));
    // Return in either field presses this button.
    signIn_->setDefault(true);
    buttons->addWidget(create_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_);
    buttons->addWidget(signIn_);
    layout->addLayout(buttons);
    setTabOrder(email_, password_);
    email_->setFocus();

    connect(signIn_, &QPushButton::clicked, this, [this] {
        answer_ = {SignInAnswer::SignIn, email_->text().toStdString(), password_->text().toStdString()};
        accept();
    });
    connect(create_, &QPushButton::clicked, this, [this] {
        answer_ = {SignInAnswer::CreateAccount, {}, {}};
        accept();
    });
    // Escape or the window's close button rejects the dialog without this handler, so answer_ then
    // stays as constructed.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        answer_ = {};
        reject();
    });
}

SignInAnswer runSignInDialog(const SignInPrompt& prompt) {
    SignInDialog dialog(prompt);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    dialog.exec();
    return dialog.answer();
}

void openInBrowser(const std::string& url) {
    // Strict parsing refuses malformed addresses instead of repairing them. An address without a
    // scheme, such as example.com, is dropped silently, as is a file: one.
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || (u.scheme() != "https" && u.scheme() != "http")) return;
    QDesktopServices::openUrl(u);
}

}  // namespace rv
