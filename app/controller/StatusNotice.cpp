/*
 * Sets the title, reports it through the hooks and, for a positive duration, schedules a clear
 * that compares titles first, so a different later notice stays.
 */
#include "StatusNotice.h"

void StatusNotice::flash(const QString& text, double seconds) {
    _title = text.isEmpty() ? QString() : QStringLiteral(" ") + text;
    if (_hooks.show) _hooks.show(_title);
    if (!text.isEmpty() && _hooks.announce) _hooks.announce(text, seconds);
    if (seconds > 0 && _hooks.after) {
        const QString shown = _title;
        _hooks.after(seconds, [this, shown] {
            if (_title != shown) return;
            _title.clear();
            if (_hooks.show) _hooks.show(_title);
        });
    }
}
