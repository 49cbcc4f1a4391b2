/*
 * Shows the chat with the listeners in a small floating window and passes the producer's lines out
 * through the callbacks in deps_. The widgets are made by buildChat, which appendChat and showChat
 * call themselves, so no order is asked of the caller. Sent and received lines both end in the
 * appendChat that takes a name. unread_ grows in chatReceived while the window is not active and
 * returns to zero when it is activated or shown.
 */
#include "ChatWindow.h"

#include "RvT.h"
#include "WindowStyle.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

namespace {

const QColor kBackground(14, 14, 16);
const QColor kListenerLabel(255, 106, 43);
const QColor kOwnLabel = QColor::fromRgbF(0.55f, 0.55f, 0.55f);
const QColor kText(244, 240, 232);

constexpr int kWidth = 340;
constexpr int kHeight = 420;
constexpr int kMargin = 12;
constexpr int kFieldHeight = 28;
constexpr double kParagraphSpacing = 10;

// Runs fn whenever the watched window becomes the active one, however it got there.
class ActivationWatch : public QObject {
public:
    ActivationWatch(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}

protected:
    // Returning false lets the event continue to the window, so watching does not change how it
    // behaves.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WindowActivate) fn_();
        return false;
    }

private:
    std::function<void()> fn_;
};

}  // namespace

ChatWindow::ChatWindow(Deps deps) : deps_(std::move(deps)) {}

// Deleting the window also deletes log_ and field_, which are its child widgets and are held here
// as plain pointers.
ChatWindow::~ChatWindow() = default;

// Safe to call repeatedly: once window_ exists it returns at once, so the conversation is kept.
void ChatWindow::buildChat() {
    if (window_) return;
    // A floating tool window: out of the taskbar, above the DAW, closing only hides it.
    window_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    window_->setWindowTitle(RvT("RuvoStream Chat"));
    windowstyle::makeDark(window_.get(), kBackground);
    window_->setMinimumSize(256, 240);
    window_->resize(kWidth, kHeight);
    // Lines count as unread only until the producer looks at the window.
    window_->installEventFilter(new ActivationWatch(window_.get(), [this] { unread_ = 0; }));

    // The conversation fills the window above the field; the field keeps to the bottom,
    // 12 points in from the edges, and widens with the window.
    auto* layout = new QVBoxLayout(window_.get());
    // The sides and top are zero so that the log and its scroll bar reach the window's edges; the
    // log's text gets its inset from the document margin instead.
    layout->setContentsMargins(0, 0, 0, kMargin);
    layout->setSpacing(kMargin);

    log_ = new QTextEdit(window_.get());
    log_->setReadOnly(true);
    log_->setAcceptRichText(false);
    log_->setFrameShape(QFrame::NoFrame);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_->viewport()->setAutoFillBackground(false);
    log_->setStyleSheet("QTextEdit { background: transparent; }");
    log_->document()->setDocumentMargin(kMargin);
    // Once the limit is reached, Qt drops the oldest blocks from the top. Blocks are paragraphs,
    // not messages, so a message with two line breaks uses three.
    log_->document()->setMaximumBlockCount(kMaxBlocks);
    layout->addWidget(log_, 1);

    field_ = new QLineEdit(window_.get());
    field_->setPlaceholderText(RvT("Message your listeners…"));
    field_->setFont(windowstyle::uiFont(13));
    field_->setFixedHeight(kFieldHeight);
    field_->setStyleSheet(
        "QLineEdit { background: rgb(36,36,40); color: rgb(244,240,232); border: 1px solid rgb(70,70,76);"
        " border-radius: 6px; padding: 0 6px; }");
    QObject::connect(field_, &QLineEdit::returnPressed, window_.get(), [this] { sendChat(); });
    auto* fieldRow = new QHBoxLayout;
    fieldRow->setContentsMargins(kMargin, 0, kMargin, 0);
    fieldRow->addWidget(field_);
    layout->addLayout(fieldRow);

    // Centred on the screen; not shown here.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // Half the window's size is taken off the centre. On a free area of 1920 by 1080 at the
        // origin, the centre (959, 539) gives a top left corner at (789, 329).
        window_->move(area.center() - QPoint(kWidth / 2, kHeight / 2));
    }
}

void ChatWindow::appendChat(const QString& text, bool mine) {
    appendChat(text, mine ? std::nullopt : std::optional<QString>(RvT("Listener")));
}

// No name marks the producer's own line, which gets the grey label; a name, even an empty one,
// marks a listener's.
void ChatWindow::appendChat(const QString& text, const std::optional<QString>& name) {
    buildChat();
    QTextCharFormat label;
    label.setFont(windowstyle::uiFont(11, QFont::DemiBold));
    label.setForeground(name ? kListenerLabel : kOwnLabel);
    QTextCharFormat body;
    body.setFont(windowstyle::uiFont(13.5));
    body.setForeground(kText);
    QTextBlockFormat paragraph;
    paragraph.setBottomMargin(kParagraphSpacing);

    // insertText never interprets markup: names and messages come from listeners.
    QTextDocument* document = log_->document();
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // A new document already holds one empty block. The first line formats that block, because
    // inserting another would leave a blank paragraph on top.
    if (!document->isEmpty()) cursor.insertBlock(paragraph);
    else cursor.setBlockFormat(paragraph);
    cursor.insertText(name ? *name + QStringLiteral("  ") : ownLabel(), label);
    // A message's own line breaks become paragraphs of the same line.
    QString message = text;
    message.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    cursor.insertText(message, body);

    QScrollBar* bar = log_->verticalScrollBar();
    // Scrolls to the newest line after each append, even if the producer had scrolled up to read.
    bar->setValue(bar->maximum());
}

void ChatWindow::chatReceived(const QString& text, const QString& name) {
    if (deps_.playSound) deps_.playSound();
    appendChat(text, std::optional<QString>(name));
    // A hidden window is not the key window, so lines arriving before the first showChat count as
    // unread. Test instances neither count nor flash.
    if (!deps_.testInstance && !isKeyWindow()) {
        ++unread_;
        if (deps_.flash) deps_.flash(RvT("New message"), 5);
    }
    // Uses the callback and not the sendChat method, so the echo goes out without appearing in
    // this log.
    if (deps_.echo && deps_.sendChat) deps_.sendChat(("echo: " + text).toStdString());
}

void ChatWindow::sendChat() {
    if (!field_) return;
    const QString text = field_->text().trimmed();
    // Text of spaces alone is not sent, and the field is left as it was.
    if (text.isEmpty()) return;
    if (deps_.sendChat) deps_.sendChat(text.toStdString());
    appendChat(text, true);
    field_->clear();
}

void ChatWindow::showChat() {
    buildChat();
    // Reset here as well as in the activation watch, because a window that is already active gets
    // no new activation event.
    unread_ = 0;
    window_->show();
    window_->raise();
    window_->activateWindow();
    field_->setFocus(Qt::OtherFocusReason);
}

// Before buildChat has run there is no log, and the result is an empty string.
QString ChatWindow::conversation() const { return log_ ? log_->toPlainText() : QString(); }

bool ChatWindow::isKeyWindow() const { return window_ && window_->isVisible() && window_->isActiveWindow(); }
