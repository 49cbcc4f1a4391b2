/*
 * Fills the Meetings submenu from the book and carries out what is picked there. The menu is
 * rebuilt at each fill, and its entries hold a meeting's code rather than the meeting, so a click
 * looks it up again and does nothing if it has gone. Booking runs from the dialog through the book
 * to the clipboard, then offers the calendar and e-mail steps. The connections capture this
 * object, so it and the book must outlive the menu's use.
 */
#include "MeetingMenu.h"

#include "MeetingDialog.h"
#include "RvT.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>

namespace rv {

MeetingMenu::MeetingMenu(Options options) : o_(std::move(options)) {}

// Returns the index of the button pressed, which callers compare with the order of their button
// lists.
int MeetingMenu::alert(const MeetingAlert& a) const { return o_.alert ? o_.alert(a) : runMeetingAlert(a); }

void MeetingMenu::setClipboard(const QString& text) const {
    if (o_.setClipboard) o_.setClipboard(text);
    else QGuiApplication::clipboard()->setText(text);
}

// Unlike the alert and the clipboard, this has no fallback: without a callback the notice is
// dropped.
void MeetingMenu::flash(const QString& text, double seconds) const {
    if (o_.flash) o_.flash(text, seconds);
}

// Not a silent test: it shows the alert itself when the link is missing. Callers look up the
// meeting first, so a stale entry does not bring up the sign-in message.
bool MeetingMenu::haveBaseLink() const {
    if (!o_.book->baseLink().isEmpty()) return true;
    alert({RvT("Sign in first"),
           RvT("Meeting links are made from your own RuvoStream link, so sign in to your account first."),
           {QStringLiteral("OK")}});
    return false;
}

void MeetingMenu::scheduleMeeting() {
    MeetingBook& book = *o_.book;
    if (!haveBaseLink()) return;
    // Lives outside the loop, so after a refused start the dialog comes back with everything the
    // user entered.
    MeetingDialog dialog(book.localZone(), book.now(), book.meetingZone());
    meeting::WallClock when;
    for (;;) {
        const bool scheduled = o_.runDialog ? o_.runDialog(dialog) : dialog.exec() == QDialog::Accepted;
        if (!scheduled) return;
        when = dialog.whenLabel().when();
        // The clock is read again here because the dialog may have stood open for a while. A start
        // equal to the present second is accepted.
        if (when.start >= book.now()) break;
        alert({RvT("That time has passed"), RvT("Choose a start later than now."), {QStringLiteral("OK")}});
    }

    Meeting m;
    m.code = meeting::newCode();
    m.client = meeting::cleanClient(dialog.nameField()->text());
    // Text without "@" becomes empty here, which also decides the wording of the e-mail button
    // below.
    m.email = meeting::cleanEmail(dialog.emailField()->text());
    m.zone = dialog.zoneId();
    // Remembered only once a booking goes through; a cancelled dialog leaves the saved zone as it
    // was.
    book.setMeetingZone(m.zone);
    m.start = when.start;
    m.mins = dialog.mins();
    // Saved before any message is shown, so the booking stands however the alert below is closed.
    book.addMeeting(m);

    const QString invite = book.inviteFor(m);
    setClipboard(invite);
    const int choice = alert({RvT("Meeting scheduled"),
                              meeting::fill(RvT("The invite is copied. Paste it to your client:\n\n%@"), {invite}),
                              {QStringLiteral("OK"), RvT("Add to My Calendar"),
                               m.email.isEmpty() ? RvT("Email…") : RvT("Email to Client")}});
    // The numbers are positions in the button list above and must follow its order. OK (0) and a
    // closed alert (-1) do nothing more.
    if (choice == 1) book.addToCalendar(m);
    if (choice == 2) book.emailInvite(m);
}

void MeetingMenu::fillMeetingsMenu(QMenu* menu) {
    // Entry submenus are children of the menu; clear() would keep them.
    for (QMenu* old : menu->findChildren<QMenu*>(QStringLiteral("rvMeetingEntry"), Qt::FindDirectChildrenOnly)) {
        // Deletion waits for the event loop, so a refill set off by an entry's own action does not
        // destroy the sender while its signal is being delivered.
        old->deleteLater();
    }
    menu->clear();
    QAction* schedule = menu->addAction(RvT("Schedule Meeting…"));
    QObject::connect(schedule, &QAction::triggered, menu, [this] { scheduleMeeting(); });

    MeetingBook& book = *o_.book;
    const std::int64_t now = book.now();
    const QString on = book.meetingOn();
    bool shown = false;
    for (const Meeting& m : book.meetings()) {
        const bool current = !on.isEmpty() && m.code == on;
        // Ended meetings stay in the book for two days but are hidden here. The one in force is
        // the exception: it can run past its end while listeners remain, and must still be there
        // to cancel.
        if (now > m.start + std::int64_t(m.mins) * 60 && !current) continue;
        if (!shown) menu->addSeparator();
        shown = true;
        const QString title = meeting::fill(QStringLiteral("%@ · %@%@"),
                                            {book.meetingWhen(m, false), m.client.isEmpty() ? RvT("Client") : m.client,
                                             current ? QStringLiteral(" (now)") : QString()});
        auto* sub = new QMenu(title, menu);
        // The name by which the next fill finds this submenu and removes it.
        sub->setObjectName(QStringLiteral("rvMeetingEntry"));
        if (!m.email.isEmpty()) {
            sub->addAction(m.email)->setEnabled(false);
            sub->addSeparator();
        }
        const QString code = m.code;
        const auto add = [&](const char* text, void (MeetingMenu::*action)(const QString&)) {
            QAction* a = sub->addAction(RvT(text));
            a->setData(code);
            // The code and the action are copied, as the click comes long after this loop. With
            // the submenu as context, the connection goes when it does.
            QObject::connect(a, &QAction::triggered, sub, [this, action, code] { (this->*action)(code); });
        };
        add("Copy Invite", &MeetingMenu::meetingCopy);
        add("Copy Link Only", &MeetingMenu::meetingCopyLink);
        add("Email Invite…", &MeetingMenu::meetingEmail);
        add("Add to My Calendar", &MeetingMenu::meetingCalendar);
        sub->addSeparator();
        add("Cancel Meeting", &MeetingMenu::meetingCancel);
        menu->addMenu(sub);
    }
    if (!shown) menu->addAction(RvT("No meetings booked"))->setEnabled(false);
    menu->addSeparator();
    // Adding an existing action does not hand over ownership, so the same rows survive clear() and
    // can be added at each fill, provided this menu is not their parent.
    for (QAction* a : o_.tail) menu->addAction(a);
}

void MeetingMenu::meetingCopy(const QString& code) {
    const auto m = o_.book->meetingWithCode(code);
    if (!m || !haveBaseLink()) return;
    setClipboard(o_.book->inviteFor(*m));
    flash(RvT("Invite copied"), 3);
}

void MeetingMenu::meetingCopyLink(const QString& code) {
    const auto m = o_.book->meetingWithCode(code);
    if (!m || !haveBaseLink()) return;
    setClipboard(o_.book->meetingLink(*m));
    flash(RvT("Meeting link copied"), 3);
}

void MeetingMenu::meetingEmail(const QString& code) {
    const auto m = o_.book->meetingWithCode(code);
    if (m && haveBaseLink()) o_.book->emailInvite(*m);
}

void MeetingMenu::meetingCalendar(const QString& code) {
    const auto m = o_.book->meetingWithCode(code);
    if (m && haveBaseLink()) o_.book->addToCalendar(*m);
}

// Needs no base link, so a meeting can be cancelled while signed out.
void MeetingMenu::meetingCancel(const QString& code) {
    const auto m = o_.book->meetingWithCode(code);
    if (!m) return;
    const QString who = m->client.isEmpty() ? RvT("this client") : m->client;
    const int choice = alert({meeting::fill(RvT("Cancel the meeting with %@?"), {who}), RvT("Its link stops working."),
                              {RvT("Cancel Meeting"), RvT("Keep It")}});
    // Only the first button cancels; closing the alert gives -1 and keeps the meeting.
    if (choice == 0) o_.book->cancelMeeting(code);
}

}  // namespace rv
