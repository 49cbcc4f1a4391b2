// The chat in a window of its own: the running conversation with the listeners and a field
// to answer. Every line that reaches the controller is appended; a listener's line also
// plays a sound and, while the window is not the active one, counts as unread and flashes a
// notice in the status item. The conversation lives only in the window's document, bounded
// to its last lines.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLineEdit;
class QTextEdit;
class QWidget;

class ChatWindow {
public:
    // Oldest paragraphs beyond this are dropped, so a long session cannot grow the window
    // without bound.
    static constexpr int kMaxBlocks = 2000;

    struct Deps {
        // StreamServer::sendChat: the studio's line to every listener (UTF-8).
        std::function<void(const std::string&)> sendChat;
        // The status item's short notice (flash:seconds:).
        std::function<void(const QString&, double)> flash;
        // The new-message sound.
        std::function<void()> playSound;
        bool testInstance = false;
        // RUVOSTREAM_CHATECHO: every listener line comes back as "echo: " and the text.
        bool echo = false;
    };

    explicit ChatWindow(Deps deps);
    ~ChatWindow();
    ChatWindow(const ChatWindow&) = delete;
    ChatWindow& operator=(const ChatWindow&) = delete;

    void buildChat();
    // A line from the studio (mine) or from "Listener".
    void appendChat(const QString& text, bool mine);
    // A line from name, or from the studio when there is no name.
    void appendChat(const QString& text, const std::optional<QString>& name);
    // A listener's line or file notice.
    void chatReceived(const QString& text, const QString& name);
    // The field's action.
    void sendChat();
    // Menu and slot action: brings the window forward and clears the unread count.
    void showChat();

    // Listener lines that arrived while the window was not the active one ("Chat… (%d new)");
    // back to 0 when the window becomes the active one.
    int unread() const { return unread_; }
    // The conversation as plain text, and the widgets, for the menu and tests.
    QString conversation() const;
    QWidget* window() const { return window_.get(); }
    QTextEdit* log() const { return log_; }
    QLineEdit* field() const { return field_; }

    // The label of the studio's own lines; it stays English in every language.
    static QString ownLabel() { return QStringLiteral("You  "); }

private:
    bool isKeyWindow() const;

    Deps deps_;
    std::unique_ptr<QWidget> window_;
    QTextEdit* log_ = nullptr;
    QLineEdit* field_ = nullptr;
    int unread_ = 0;
};
