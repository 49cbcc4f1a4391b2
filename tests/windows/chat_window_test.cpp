/*
 * Drives the chat window through a rig whose callbacks record sent lines, flashes and sounds, then
 * checks them against the conversation text, the unread count and the drawn widgets. Both
 * directions are covered: the producer's field goes out through sendChat(), and listeners' lines
 * come in through chatReceived(). The interface language is global state, set by a TestLanguage
 * for its scope. Where a test uses one, it is created before the rig and so outlives it.
 */
#include "ChatWindow.h"
#include "QtTestApp.h"
#include "RvT.h"

#include <QLineEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

TestLanguage::TestLanguage(const std::string& code) {
    char name[] = "/tmp/rv-windows-lang-XXXXXX";
    // mkstemp fills in the X's in place, so the name must be a writable array. It also creates the
    // file, which keeps parallel runs apart; the descriptor itself is not needed.
    const int fd = mkstemp(name);
    close(fd);
    path = name;
    // The temporary stream closes at the end of this statement, so the code is in the file before
    // its path is handed on.
    std::ofstream(path) << code;
    rvi18n::setLanguageFileForTesting(path);
}

TestLanguage::~TestLanguage() {
    std::remove(path.c_str());
    // The language setting outlives this object, so it is pointed at a path that does not exist
    // instead of the file just removed.
    rvi18n::setLanguageFileForTesting("/nonexistent/rv-windows-language");
}

namespace {

// chat comes last, so the vectors and the counter its callbacks write to are built before it and
// destroyed after it.
struct ChatRig {
    std::vector<std::string> sent;
    std::vector<std::pair<QString, double>> flashes;
    int sounds = 0;
    ChatWindow chat;

    explicit ChatRig(bool testInstance = false, bool echo = false)
        : chat(ChatWindow::Deps{[this](const std::string& s) { sent.push_back(s); },
                                [this](const QString& t, double s) { flashes.emplace_back(t, s); },
                                [this] { ++sounds; }, testInstance, echo}) {
        // This runs after chat has been constructed, so ChatWindow's constructor must not create a
        // widget: Qt allows none before the application object.
        testApp();
    }
    ~ChatRig() {
        if (chat.window()) chat.window()->hide();
    }
};

}  // namespace

TEST(ChatWindow, FieldIsTrimmedAndBlankFieldSendsNothing) {
    TestLanguage english("en");
    ChatRig rig;
    rig.chat.buildChat();
    // The field is fetched after buildChat(), which makes the widgets.
    QLineEdit* field = rig.chat.field();

    field->setText("  \n\t  ");
    rig.chat.sendChat();
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(field->text(), "  \n\t  ") << "a blank field stays as it is";
    EXPECT_EQ(rig.chat.conversation(), "");

    field->setText("   see you at eight \n ");
    rig.chat.sendChat();
    ASSERT_EQ(rig.sent, std::vector<std::string>{"see you at eight"});
    EXPECT_EQ(rig.chat.conversation(), "You  see you at eight");
    EXPECT_EQ(field->text(), "");
}

// A long session keeps only the last lines, so the window's memory stays bounded.
TEST(ChatWindow, ConversationKeepsOnlyItsLastLines) {
    ChatRig rig;
    const int total = ChatWindow::kMaxBlocks + 300;
    for (int i = 0; i < total; ++i) rig.chat.appendChat(QString("line %1").arg(i), i % 2 == 0);
    auto line = [](int i) { return QString(i % 2 == 0 ? "You  line %1" : "Listener  line %1").arg(i); };
    QTextDocument* doc = rig.chat.log()->document();
    EXPECT_EQ(doc->blockCount(), ChatWindow::kMaxBlocks);
    EXPECT_EQ(doc->firstBlock().text(), line(total - ChatWindow::kMaxBlocks)) << "the oldest lines go first";
    EXPECT_EQ(doc->lastBlock().text(), line(total - 1));
}

// A listener's line always plays the sound; it counts as unread and flashes only while the
// window is not the active one, and never in a test instance.
TEST(ChatWindow, UnreadCountAndFlashRules) {
    struct Case { const char* name; bool testInstance; bool windowActive; bool counts; };
    const Case cases[] = {
        {"window never opened", false, false, true},
        {"window is the active one", false, true, false},
        {"test instance", true, false, false},
    };
    for (const Case& c : cases) {
        ChatRig rig(c.testInstance);
        if (c.windowActive) {
            rig.chat.showChat();
            // Activation arrives as an event, so the test has to wait for it; otherwise the
            // messages would still count as unread.
            ASSERT_TRUE(waitFor([&] { return rig.chat.window()->isActiveWindow(); })) << c.name;
        }
        rig.chat.chatReceived("hello", "Ana");
        rig.chat.chatReceived("again", "Ana");
        EXPECT_EQ(rig.sounds, 2) << c.name;
        EXPECT_EQ(rig.chat.unread(), c.counts ? 2 : 0) << c.name;
        // One flash for each message, not one for each unread batch. ASSERT stops here on a
        // mismatch, before flashes[0] is read.
        ASSERT_EQ(rig.flashes.size(), c.counts ? 2u : 0u) << c.name;
        if (c.counts) {
            EXPECT_EQ(rig.flashes[0].first, "New message");
            EXPECT_EQ(rig.flashes[0].second, 5);
            rig.chat.showChat();
            EXPECT_EQ(rig.chat.unread(), 0) << "showing the window reads them";
        }
    }
}

// The producer may reach the window without the menu (a click on it, the window manager):
// becoming the active window reads the lines all the same.
TEST(ChatWindow, BecomingTheActiveWindowReadsTheUnreadLines) {
    ChatRig rig;
    rig.chat.chatReceived("hello", "Ana");
    rig.chat.chatReceived("again", "Ana");
    ASSERT_EQ(rig.chat.unread(), 2);
    // showChat() is avoided on purpose, since it clears the count itself; here only the activation
    // can do so.
    rig.chat.window()->show();
    rig.chat.window()->activateWindow();
    EXPECT_TRUE(waitFor([&] { return rig.chat.unread() == 0; }));
    rig.chat.chatReceived("while it is active", "Ana");
    EXPECT_EQ(rig.chat.unread(), 0);
}

TEST(ChatWindow, LinesBeforeTheWindowWasOpenedAreAllThere) {
    ChatRig rig;
    rig.chat.appendChat("first", true);
    rig.chat.chatReceived("second", "Bo");
    // An empty optional name marks the line as the producer's own, just as true does.
    rig.chat.appendChat("third", std::optional<QString>());
    rig.chat.showChat();
    EXPECT_EQ(rig.chat.conversation(), "You  first\nBo  second\nYou  third");
}

// The studio's label stays "You" while the rest of the interface is translated.
TEST(ChatWindow, OwnLabelIsYouInEveryLanguage) {
    const std::pair<const char*, const char*> languages[] = {
        {"en", "Listener"}, {"de", "Zuhörer"}, {"fr", "Auditeur"}, {"es", "Oyente"}, {"hi", "श्रोता"}};
    for (const auto& [code, listener] : languages) {
        TestLanguage language(code);
        ChatRig rig;
        rig.chat.appendChat("hi", true);
        rig.chat.appendChat("hello", false);
        EXPECT_EQ(rig.chat.conversation(), QString("You  hi\n") + QString::fromUtf8(listener) + "  hello") << code;
    }
}

// Names and messages come from listeners: markup in them is shown, never applied.
TEST(ChatWindow, MarkupInNamesAndTextIsShownLiterally) {
    ChatRig rig;
    rig.chat.chatReceived("<i>hey</i> &amp; <img src=x>", "<b>x</b>");
    // The plain text must equal the input character for character: if the entity were decoded, a
    // lone ampersand would show here.
    EXPECT_EQ(rig.chat.conversation(), "<b>x</b>  <i>hey</i> &amp; <img src=x>");
    const QString html = rig.chat.log()->document()->toHtml();
    EXPECT_TRUE(html.contains("&lt;b&gt;x&lt;/b&gt;")) << "escaped in the document, not a bold run";
    EXPECT_FALSE(html.contains("<img"));
}

// The window as the producer sees it, kept as a picture: labels in their colours, the
// field at the bottom.
TEST(ChatWindow, DrawnConversation) {
    TestLanguage english("en");
    ChatRig rig;
    rig.chat.chatReceived("Can you turn the vocal up a little?", "Maya");
    rig.chat.appendChat("Sure, give me a second", true);
    rig.chat.chatReceived("<b>perfect</b>", "Jonas <i>");
    rig.chat.showChat();
    QWidget* w = rig.chat.window();
    ASSERT_TRUE(waitFor([&] { return w->isVisible(); }));
    // Grabbed before the resize below, so the picture and its background pixel belong to the first
    // size.
    const QImage shot = w->grab().toImage();
    ASSERT_TRUE(shot.save(QString::fromStdString(artefactPath("chat-window.png"))));
    EXPECT_EQ(w->size(), QSize(340, 420));
    // The field keeps 12 points from the bottom and the sides.
    const QRect field = rig.chat.field()->geometry();
    // In a window of 340 by 420 the field starts at y = 380 and is 340 - 24 = 316 wide. At 500 by
    // 600 it moves to y = 560 and widens to 476, with no event loop run in between.
    EXPECT_EQ(field, QRect(12, 420 - 12 - 28, 316, 28));
    w->resize(500, 600);
    EXPECT_EQ(rig.chat.field()->geometry(), QRect(12, 600 - 12 - 28, 476, 28));
    EXPECT_EQ(shot.pixelColor(2, 2), QColor(14, 14, 16)) << "the dark background";
}

TEST(ChatWindow, EchoSwitchSendsTheLineBackWithoutShowingIt) {
    // The second argument turns the echo on. The reply leaves through the send callback alone, so
    // the conversation holds just the listener's line.
    ChatRig rig(false, true);
    rig.chat.chatReceived("ping", "Ana");
    EXPECT_EQ(rig.sent, std::vector<std::string>{"echo: ping"});
    EXPECT_EQ(rig.chat.conversation(), "Ana  ping");
}
