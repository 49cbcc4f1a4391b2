// The status menu's session password dialog: the message, the explanation, a secret field
// of 240 x 24 points holding the saved password, and "Save", "Cancel" and, only while a
// password is set, "Remove Password".
#pragma once

#include <QDialog>

#include <optional>
#include <string>

class QLineEdit;
class QPushButton;

namespace rv {

class SessionPasswordDialog : public QDialog {
public:
    SessionPasswordDialog(const std::string& saved, bool passwordSet, QWidget* parent = nullptr);
    // The new password (trimmed, at most 64 characters; "" removes it); none when cancelled.
    std::optional<std::string> answer() const { return answer_; }
    QLineEdit* field() const { return field_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* removeButton() const { return remove_; }  // null unless a password is set

private:
    QLineEdit* field_;
    QPushButton* save_;
    QPushButton* cancel_;
    QPushButton* remove_ = nullptr;
    std::optional<std::string> answer_;
};

// Shows the dialog modally, brought to the front first; the answer as above.
std::optional<std::string> runSessionPasswordDialog(const std::string& saved, bool passwordSet);

}  // namespace rv
