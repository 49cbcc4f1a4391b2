/*
 * Drives the sign-in screen through a rig that holds a view and its model and logs the calls the
 * view makes. Tests set the account state, tick the view so that it takes the state in, then send
 * key events or clicks and compare the log and the fields. A saved password is never shown or sent
 * as text: the field holds ten bullets, and a one-character marker goes out in its place.
 */
#include "PanelRig.h"

#include <gtest/gtest.h>

#include <QKeyEvent>

namespace {

const std::string kMarker = "\x01";

// Without an explicit key the code of the first character is used, so keys that carry no text,
// such as Tab, must pass one. sendEvent delivers at once, so callers can check the result on the
// next line.
void type(QWidget* w, const QString& text, int key = 0) {
  QKeyEvent e(QEvent::KeyPress, key ? key : int(text.isEmpty() ? 0 : text[0].unicode()),
              Qt::NoModifier, text);
  QApplication::sendEvent(w, &e);
}

void signedOut(StreamStatus& s, bool saved) {
  s.accountState = 0;
  s.savedEmail = "ann@example.com";
  s.savedPassword = saved;
}

}  // namespace

TEST(PanelSignIn, SavedPasswordSendsTheMarkerOnceAndNeverTheBullets) {
  rig::Panel r(false, [](StreamStatus& s) { signedOut(s, true); });
  r.bindAll();
  for (int i = 0; i < 40; ++i) r.tick();
  ASSERT_TRUE(r.view->locked());
  // isVisibleTo answers for the field within its parent, which works although this test never
  // shows the view.
  EXPECT_TRUE(r.view->emailField()->isVisibleTo(r.view.get()));
  EXPECT_EQ(r.view->emailField()->text().toStdString(), "ann@example.com");
  // The one automatic sign-in, with the marker in place of the password.
  EXPECT_EQ(r.log, std::vector<std::string>{"signIn ann@example.com " + kMarker});
  for (const auto& l : r.log) EXPECT_EQ(l.find("\u2022"), std::string::npos);
  // The screen shows the bullets again; one typed character after them is all that stays.
  EXPECT_EQ(r.view->passField()->text(), QString(10, QChar(0x2022)));
  EXPECT_TRUE(r.view->passIsSaved());
  // The cursor goes behind the bullets, so the typed x would follow them if the field did not drop
  // them first.
  r.view->passField()->end(false);
  type(r.view->passField(), QStringLiteral("x"));
  EXPECT_EQ(r.view->passField()->text().toStdString(), "x");
  EXPECT_FALSE(r.view->passIsSaved());
  r.tick(3);  // the producer has typed: the tick leaves the fields alone
  EXPECT_EQ(r.view->passField()->text().toStdString(), "x");
  r.view->signIn(nullptr);
  EXPECT_EQ(r.log.back(), "signIn ann@example.com x");
}

TEST(PanelSignIn, EditingTheEmailWhileBulletsShowEmptiesThePassword) {
  rig::Panel r(false, [](StreamStatus& s) { signedOut(s, true); });
  r.bindAll();
  r.tick(2);  // the automatic sign-in, then the bullets again
  r.log.clear();
  ASSERT_EQ(r.view->passField()->text(), QString(10, QChar(0x2022)));
  r.view->emailField()->end(false);
  // The bullets stand for the password saved with the old address, so they must not survive a
  // change of it.
  type(r.view->emailField(), QStringLiteral("m"));
  EXPECT_TRUE(r.view->passField()->text().isEmpty());
  EXPECT_FALSE(r.view->passIsSaved());
  r.view->signIn(nullptr);
  EXPECT_TRUE(r.log.empty()) << "an empty password never signs in";
}

TEST(PanelSignIn, ReturnInTheEmailFieldMovesTheFocus) {
  rig::Panel r(false, [](StreamStatus& s) { signedOut(s, false); });
  r.bindAll();
  r.tick();
  r.view->show();
  // A widget can have keyboard focus only in an active window, hence the wait before any key is
  // sent.
  r.view->activateWindow();
  r.view->emailField()->setFocus();
  ASSERT_TRUE(r.waitFor([&] { return r.view->emailField()->hasFocus(); }));
  type(r.view->emailField(), QStringLiteral("\r"), Qt::Key_Return);
  EXPECT_TRUE(r.view->passField()->hasFocus());
  EXPECT_TRUE(r.log.empty());
  type(r.view->passField(), QStringLiteral("s"));
  type(r.view->passField(), QStringLiteral("\r"), Qt::Key_Return);
  // Return submits only from the password field, and the field is emptied once the password has
  // been handed over.
  EXPECT_EQ(r.joined(), "signIn ann@example.com s");
  EXPECT_TRUE(r.view->passField()->text().isEmpty());
  // Tab goes back from the password to the e-mail field.
  r.view->passField()->setFocus();
  r.waitFor([&] { return r.view->passField()->hasFocus(); });
  type(r.view->passField(), QString(), Qt::Key_Tab);
  EXPECT_TRUE(r.view->emailField()->hasFocus());
  // Signed in: the fields leave and the password is gone.
  r.s->accountState = 2;
  r.tick();
  // The view is on screen here, so isVisible tells whether the fields themselves were hidden.
  EXPECT_FALSE(r.view->emailField()->isVisible());
  EXPECT_FALSE(r.view->passField()->isVisible());
}

TEST(PanelSignIn, AccountLineShortensALongEmail) {
  struct Case { std::string email; std::string shown; };
  // Up to 26 characters stay whole; from 27 on, the first 24 and an ellipsis are shown.
  const Case cases[] = {
      {std::string(26, 'a'), std::string(26, 'a')},
      {std::string(27, 'a'), std::string(24, 'a') + "…"},
      {"ann@example.com", "ann@example.com"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RuvoStreamView::shortEmail(QString::fromStdString(c.email)).toStdString(), c.shown);
  rig::Panel r(false, [](StreamStatus& s) { s.accountState = 2; s.savedEmail = "ann@example.com"; });
  r.bindAll();
  r.tick();
  r.render();
  const QRectF out = r.view->hits().signOut;
  EXPECT_NEAR(out.right(), 602, 0.01);
  EXPECT_EQ(out.top(), 12);
  // Clearing the slot is enough: the next render drops the rectangle, without a tick in between.
  r.s->signOut = nullptr;
  r.render();
  EXPECT_TRUE(r.view->hits().signOut.isEmpty());
}

TEST(PanelSignIn, CreateLinkWithoutBrowserSlotOpensTheSignUpPage) {
  rig::Panel r(false, [](StreamStatus& s) { signedOut(s, false); });
  r.bindAll();
  r.s->signInWithBrowser = nullptr;
  r.tick();
  r.render();
  EXPECT_TRUE(r.view->hits().browser.isEmpty());
  EXPECT_EQ(r.view->hits().create.top(), 286);
  // The click uses the rectangle found by the last render, so render must come before it. With no
  // browser slot the page is opened directly and no sign-in call is logged.
  r.click(r.view->hits().create.center());
  ASSERT_EQ(r.opened.size(), 1u);
  EXPECT_TRUE(r.opened[0].endsWith(QStringLiteral("#signup"))) << r.opened[0].toStdString();
  EXPECT_TRUE(r.log.empty());
}
