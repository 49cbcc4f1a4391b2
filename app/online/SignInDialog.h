// The status menu's sign-in dialog: e-mail and password fields under the message, with
// "Sign In", "Cancel" and "Create Account…"; and opening a web address in the browser.
#pragma once

#include "AccountService.h"

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace rv {

class SignInDialog : public QDialog {
public:
    explicit SignInDialog(const SignInPrompt& prompt, QWidget* parent = nullptr);
    SignInAnswer answer() const { return answer_; }
    QLineEdit* emailField() const { return email_; }
    QLineEdit* passwordField() const { return password_; }
    QPushButton* signInButton() const { return signIn_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    QLineEdit* email_;
    QLineEdit* password_;
    QPushButton* signIn_;
    QPushButton* cancel_;
    QPushButton* create_;
    SignInAnswer answer_;
};

// Shows the dialog modally, the app brought to the front first; the producer's answer.
SignInAnswer runSignInDialog(const SignInPrompt& prompt);

// Opens an http(s) address in the desktop's browser (never through a shell).
void openInBrowser(const std::string& url);

}  // namespace rv
