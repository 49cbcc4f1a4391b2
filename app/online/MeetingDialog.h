// The scheduling dialog: the client's name and e-mail, the day, the time, the zone and the
// length, with a live summary of the chosen start (RvWhenLabel).
#pragma once

#include "MeetingText.h"

#include <QDialog>
#include <QPointer>
#include <QTimeZone>

#include <cstdint>

class QCalendarWidget;
class QComboBox;
class QLabel;
class QLineEdit;
class QTimeEdit;

namespace rv {

// The dialog's summary of the chosen time.
class RvWhenLabel {
public:
    QCalendarWidget* day = nullptr;
    QTimeEdit* time = nullptr;
    QLabel* label = nullptr;
    QPointer<QComboBox> zone;
    QTimeZone local;

    // The selected entry's zone when it is known, else the local zone.
    QTimeZone tz() const;
    // The day and the time put together as a wall-clock time in the chosen zone.
    meeting::WallClock when() const;
    // Rewrites the summary line (and says which time was taken when the zone skips or repeats it).
    void update();
};

class MeetingDialog : public QDialog {
public:
    struct Zone {
        const char* title;
        const char* id;
    };
    static const Zone kZones[12];
    static constexpr int kLengths[8] = {30, 60, 90, 120, 180, 240, 360, 480};

    // now: seconds since 1970; chosenZone: the user default `MeetingZone`.
    MeetingDialog(const QTimeZone& local, std::int64_t now, const QString& chosenZone, QWidget* parent = nullptr);

    QLineEdit* nameField() const { return name_; }
    QLineEdit* emailField() const { return email_; }
    QComboBox* zoneBox() const { return zone_; }
    QComboBox* lengthBox() const { return length_; }
    QCalendarWidget* dayPicker() const { return day_; }
    QTimeEdit* timePicker() const { return time_; }
    QLabel* summary() const { return label_; }
    QWidget* accessory() const { return accessory_; }
    RvWhenLabel& whenLabel() { return when_; }

    int mins() const;
    // The identifier of the chosen zone (the local one when none is chosen).
    QString zoneId() const;

private:
    QWidget* accessory_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    QCalendarWidget* day_ = nullptr;
    QTimeEdit* time_ = nullptr;
    QLabel* label_ = nullptr;
    QComboBox* zone_ = nullptr;
    QComboBox* length_ = nullptr;
    RvWhenLabel when_;
};

}  // namespace rv
