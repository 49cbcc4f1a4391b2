// The session password dialog: the saved password in a secret field, "Remove Password" only
// while one is set, and the answer of each button; a picture of it is saved for a look
// (share-password-dialog.png in the working folder of the build).
#include "SessionPasswordDialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "password_dialog_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication a(argc, argv);
    return a;
}

}  // namespace

TEST(SessionPasswordDialog, ButtonsAndAnswers) {
    app();
    {
        rv::SessionPasswordDialog d("old", true);
        EXPECT_EQ(d.field()->text(), "old");
        EXPECT_EQ(d.field()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(d.field()->size(), QSize(240, 24));
        EXPECT_EQ(d.field()->placeholderText(), "Password");
        ASSERT_NE(d.removeButton(), nullptr);
        d.show();
        EXPECT_TRUE(d.grab().save(QString(BUILD_DIR) + "/share-password-dialog.png"));
        d.field()->setText(QString(" %1 \n").arg(QString(70, 'p')));
        d.saveButton()->click();
        EXPECT_EQ(d.answer(), std::string(64, 'p'));  // trimmed, then cut to 64
    }
    {
        rv::SessionPasswordDialog d("old", true);
        d.removeButton()->click();
        EXPECT_EQ(d.answer(), std::string());
    }
    {
        rv::SessionPasswordDialog d("", false);
        EXPECT_EQ(d.removeButton(), nullptr);  // nothing to remove
        d.field()->setText("new");
        d.cancelButton()->click();
        EXPECT_FALSE(d.answer());
    }
}
