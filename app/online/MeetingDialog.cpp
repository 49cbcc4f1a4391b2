/*
 * Builds the scheduling dialog and turns its day, time and zone into one instant. The controls sit
 * at fixed positions in a 300 by 330 panel, and RvWhenLabel holds pointers to those it reads. A
 * change of day, time or zone makes it resolve the instant again and rewrite the summary. The
 * dialog neither books nor refuses a start in the past; the caller reads the fields after it is
 * accepted, while the dialog still exists.
 */
#include "MeetingDialog.h"

#include "RvT.h"

#include <QCalendarWidget>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace rv {

// Titles are shown as they stand, without RvT. The ids become the entries' data, which tz() reads
// and a saved zone is looked up by, so each must be an identifier Qt knows or the entry would act
// as local time. The count is repeated in the header; fewer rows than that would leave null
// strings for the constructor to read.
const MeetingDialog::Zone MeetingDialog::kZones[12] = {
    {"London", "Europe/London"},          {"Paris / Berlin", "Europe/Paris"},
    {"Athens", "Europe/Athens"},          {"Tel Aviv", "Asia/Jerusalem"},
    {"Dubai", "Asia/Dubai"},              {"India", "Asia/Kolkata"},
    {"New York", "America/New_York"},     {"Chicago", "America/Chicago"},
    {"Los Angeles", "America/Los_Angeles"}, {"S\u00e3o Paulo", "America/Sao_Paulo"},
    {"Tokyo", "Asia/Tokyo"},              {"Sydney", "Australia/Sydney"},
};

QTimeZone RvWhenLabel::tz() const {
    // Without a zone box, or once it has been destroyed and the QPointer cleared, the times are
    // local.
    if (!zone) return local;
    return meeting::zoneOr(zone->currentData().toString(), local);
}

// Worked out afresh from the controls at each call, so the caller gets the same instant the
// summary shows. day and time must be set.
meeting::WallClock RvWhenLabel::when() const {
    return meeting::resolveWallClock(day->selectedDate(), time->time(), tz());
}

void RvWhenLabel::update() {
    const QTimeZone chosen = tz();
    const meeting::WallClock w = when();
    QString text;
    // Zones are compared by id, not by offset: another zone gets the second line with the local
    // time even when both clocks agree. With London as local zone, 09:00 in New York in winter
    // reads "at 09:00 New York time", then "14:00 your time".
    if (chosen.id() == local.id()) {
        text = meeting::format(w.start, chosen, QStringLiteral("dddd d MMMM yyyy 'at' HH:mm"));
    } else {
        text = meeting::format(w.start, chosen, QStringLiteral("ddd d MMM 'at' HH:mm")) +
               meeting::fill(QStringLiteral(" %@ %@\n%@ %@"),
                             {meeting::cityOf(chosen.id()), RvT("time"), meeting::format(w.start, local, QStringLiteral("HH:mm")),
                              RvT("your time")});
    }
    // Taken from the time field, not from w.start, because in a gap the two differ: 02:30 is asked
    // for and, with an hour skipped, 03:30 is taken.
    const QString asked = time->time().toString(QStringLiteral("HH:mm"));
    if (w.kind == meeting::WallClock::Gap) {
        text += u'\n' + meeting::fill(RvT("%@ does not exist that day (clocks go forward): %@ is taken"),
                                      {asked, meeting::format(w.start, chosen, QStringLiteral("HH:mm"))});
    } else if (w.kind == meeting::WallClock::Overlap) {
        text += u'\n' + meeting::fill(RvT("%@ comes twice that day (clocks go back): the first is taken"), {asked});
    }
    label->setText(text);
}

namespace {
// Frames are given from the accessory's bottom left, as the layout was drawn.
void place(QWidget* w, int x, int y, int width, int height) { w->setGeometry(x, 330 - y - height, width, height); }
}  // namespace

MeetingDialog::MeetingDialog(const QTimeZone& local, std::int64_t now, const QString& chosenZone, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("RuvoStream"));
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(RvT("Schedule a meeting"), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* info = new QLabel(RvT("Your client gets their own link. During the meeting only that link can join; "
                                "your usual link is blocked until it ends."),
                            this);
    info->setWordWrap(true);
    info->setFixedWidth(300);
    layout->addWidget(message);
    layout->addWidget(info);

    accessory_ = new QWidget(this);
    // place() measures from the bottom of this panel with the same 330, so the two heights must
    // change together.
    accessory_->setFixedSize(300, 330);
    accessory_->setAutoFillBackground(true);
    layout->addWidget(accessory_);

    name_ = new QLineEdit(accessory_);
    name_->setPlaceholderText(RvT("Client name (optional)"));
    place(name_, 0, 304, 300, 24);
    email_ = new QLineEdit(accessory_);
    email_->setPlaceholderText(RvT("Client email (optional, to send the invite)"));
    place(email_, 0, 272, 300, 24);
    QWidget::setTabOrder(name_, email_);

    // One hour from now, cut down to its whole hour.
    const QDateTime soon = QDateTime::fromSecsSinceEpoch(now + 3600, local);
    // Day and hour both come from the shifted time, so midnight is handled: 14:40 proposes 15:00,
    // and 23:20 proposes 00:00 of the next day.
    const QDate startDay = soon.date();
    const QTime startTime(soon.time().hour(), 0);

    day_ = new QCalendarWidget(accessory_);
    // This bars earlier days only; an hour already gone today can still be picked, and the caller
    // has to check for it.
    day_->setMinimumDate(QDateTime::fromSecsSinceEpoch(now, local).date());
    day_->setSelectedDate(startDay);
    day_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    // The calendar's natural size varies with style and font, so it is capped to fit between the
    // label and the fields above, then centred.
    const QSize fit = day_->sizeHint().boundedTo(QSize(296, 170));
    place(day_, (300 - fit.width()) / 2, 98, fit.width(), fit.height());

    label_ = new QLabel(accessory_);
    label_->setAlignment(Qt::AlignCenter);
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    QFont semibold = label_->font();
    semibold.setPixelSize(12);  // 12 design points
    semibold.setWeight(QFont::DemiBold);
    label_->setFont(semibold);
    place(label_, 0, 60, 300, 38);

    auto* timeLabel = new QLabel(RvT("Time"), accessory_);
    place(timeLabel, 0, 40, 40, 20);
    time_ = new QTimeEdit(startTime, accessory_);
    time_->setDisplayFormat(QStringLiteral("HH:mm"));
    const QSize timeSize = time_->sizeHint();
    place(time_, 42, 36, timeSize.width(), timeSize.height());

    zone_ = new QComboBox(accessory_);
    const QByteArray localId = local.id();
    // The local zone is entry 0 and carries its own id, so a saved zone equal to it is found here.
    // The loop below skips it to avoid listing it twice.
    zone_->addItem(RvT("Your time") + QStringLiteral(" (%1)").arg(meeting::cityOf(localId)), QString::fromUtf8(localId));
    zone_->insertSeparator(1);
    for (const Zone& z : kZones) {
        if (localId != z.id) zone_->addItem(QString::fromUtf8(z.title), QString::fromUtf8(z.id));
    }
    // findData gives -1 for a zone that is not listed, such as one saved as local under another
    // system zone. The box then falls back to entry 0.
    const int chosen = chosenZone.isEmpty() ? -1 : zone_->findData(chosenZone);
    zone_->setCurrentIndex(chosen >= 0 ? chosen : 0);
    place(zone_, 150, 34, 150, 26);

    auto* lengthLabel = new QLabel(RvT("Length"), accessory_);
    place(lengthLabel, 0, 8, 50, 20);
    length_ = new QComboBox(accessory_);
    for (int m : kLengths) length_->addItem(meeting::lengthText(m), m);
    // 60 has to stay in kLengths: otherwise this gives index -1, nothing is selected and mins()
    // returns 0.
    length_->setCurrentIndex(length_->findData(60));
    place(length_, 52, 4, 150, 26);

    // All pointers are set before the signals are connected, since update() uses day, time and
    // label without checking them.
    when_.day = day_;
    when_.time = time_;
    when_.label = label_;
    when_.zone = zone_;
    when_.local = local;
    connect(zone_, &QComboBox::currentIndexChanged, this, [this] { when_.update(); });
    connect(day_, &QCalendarWidget::selectionChanged, this, [this] { when_.update(); });
    connect(time_, &QTimeEdit::timeChanged, this, [this] { when_.update(); });
    // The starting values were set before the connections existed, so the first summary has to be
    // asked for.
    when_.update();

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* schedule = buttons->addButton(RvT("Schedule"), QDialogButtonBox::AcceptRole);
    buttons->addButton(RvT("Cancel"), QDialogButtonBox::RejectRole);
    schedule->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    name_->setFocus();
}

int MeetingDialog::mins() const { return length_->currentData().toInt(); }

// Goes through tz() rather than the entry's data, so an unknown identifier comes out as the local
// zone's id.
QString MeetingDialog::zoneId() const {
    return QString::fromUtf8(when_.tz().id());
}

}  // namespace rv
