// The sign-in dialog: prefilled from the prompt, each button gives its answer; a picture of
// it is saved for a look (online-signin-dialog.png in the working folder of the build).
#include "SignInDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Builds the one QApplication on first use, drawing offscreen so that no display is needed, then
// drives the dialog by clicking its buttons in code. app() has to run before any widget is
// created. Each button gets a fresh dialog from the same prompt, so no answer can carry over from
// the one before.
QApplication& app() {
    // QApplication keeps references to argc and argv, so they are static and outlive the call.
    static int argc = 1;
    static char name[] = "dialog_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication a(argc, argv);
    return a;
}

TEST(SignInDialog, PrefilledFieldsAndTheAnswerOfEachButton) {
    app();
    const rv::SignInPrompt prompt{"Sign in to RuvoStream", "Use the email and password of your RuvoStream account.",
                                  "producer@example.com", "saved-pw"};
    {
        rv::SignInDialog d(prompt);
        EXPECT_EQ(d.emailField()->text(), "producer@example.com");
        EXPECT_EQ(d.passwordField()->text(), "saved-pw");
        EXPECT_EQ(d.passwordField()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.emailField()->placeholderText(), "Email");
        EXPECT_EQ(d.emailField()->size(), QSize(260, 24));
        EXPECT_LT(d.emailField()->y(), d.passwordField()->y());
        d.show();
        EXPECT_TRUE(d.grab().save(QString(BUILD_DIR) + "/online-signin-dialog.png"));
        // Changed after the picture is saved: the answer must come from the fields as they stand
        // at the click, not from the prompt.
        d.emailField()->setText("other@example.com");
        d.passwordField()->setText("typed");
        d.signInButton()->click();
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_EQ(d.answer().choice, rv::SignInAnswer::SignIn);
        EXPECT_EQ(d.answer().email, "other@example.com");
        EXPECT_EQ(d.answer().password, "typed");
    }
    {
        rv::SignInDialog d(prompt);
        d.createButton()->click();
        EXPECT_EQ(d.answer().choice, rv::SignInAnswer::CreateAccount);
    }
    {
        rv::SignInDialog d(prompt);
        d.cancelButton()->click();
        EXPECT_EQ(d.answer().choice, rv::SignInAnswer::Cancel);
    }
}

}  // namespace
