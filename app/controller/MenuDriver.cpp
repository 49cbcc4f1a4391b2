/*
 * Gathers bytes from a descriptor into lines and runs each line as a command that clicks the real
 * menu button, menu row or dialog button and prints the outcome. The hooks are asked again for the
 * button, menu and prompt whenever a command needs them, so no widget pointer is kept between
 * commands. Printing paths and looking them up share one separator and one way of reading a row's
 * text, which is why a printed path can be sent back to choose that row.
 */
#include "MenuDriver.h"

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QMessageBox>
#include <QSocketNotifier>

#include <unistd.h>

#include <cerrno>

namespace {

const QString kLevel = QStringLiteral(" > ");

// A row's text as the producer reads it: without the indentation and the "&" escape.
QString shown(const QAction* a) {
    // "  Mute && Solo" becomes "Mute & Solo"; a single "&" stays in the text.
    QString t = a->text();
    t.replace(QStringLiteral("&&"), QStringLiteral("&"));
    return t.trimmed();
}

// Depth first, a parent before its rows. The marks stand before the whole path and are not passed
// down: a ticked B under A prints "[x] A > B". A hidden row takes its submenu with it.
void collect(QMenu* menu, const QString& prefix, QStringList& out) {
    for (QAction* a : menu->actions()) {
        if (a->isSeparator() || !a->isVisible()) continue;
        const QString path = prefix + shown(a);
        QString marks;
        if (a->isChecked()) marks += QStringLiteral("[x] ");
        if (!a->isEnabled()) marks += QStringLiteral("(off) ");
        out << marks + path;
        if (a->menu()) collect(a->menu(), path + kLevel, out);
    }
}

// Walks one level per part; of equal texts the first visible row wins. If A has no submenu, "A >
// B" finds A, leaves level null and gives nullptr on the next part.
QAction* find(QMenu* menu, const QStringList& path) {
    QMenu* level = menu;
    QAction* found = nullptr;
    for (const QString& part : path) {
        if (!level) return nullptr;
        found = nullptr;
        for (QAction* a : level->actions()) {
            if (!a->isSeparator() && a->isVisible() && shown(a) == part) {
                found = a;
                break;
            }
        }
        if (!found) return nullptr;
        level = found->menu();
    }
    return found;
}

}  // namespace

MenuDriver::MenuDriver(Hooks hooks) : hooks_(std::move(hooks)) {}

MenuDriver::~MenuDriver() = default;

void MenuDriver::listen(int fd) {
    fd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readInput(); });
}

void MenuDriver::readInput() {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // An interrupted read is not the end of input: the notifier stays on and fires again.
    if (n < 0 && errno == EINTR) return;
    // A descriptor at its end stays readable, so a notifier left enabled would fire without pause.
    if (n <= 0) {
        // The driver went away: nothing more to read.
        notifier_->setEnabled(false);
        return;
    }
    // Bytes stay undecoded until their newline comes, so a UTF-8 character split between two reads
    // survives. After "menu\ncho" the first line runs and "cho" waits.
    pending_.append(buf, n);
    qsizetype end;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending_.left(end)).trimmed();
        // Removed before the command runs, because a click may lead back into the event loop and
        // from there into this method.
        pending_.remove(0, end + 1);
        if (!line.isEmpty()) command(line);
    }
}

QStringList MenuDriver::rows(QMenu* menu) {
    QStringList out;
    if (menu) collect(menu, QString(), out);
    return out;
}

QMenu* MenuDriver::open() {
    QAbstractButton* button = hooks_.button ? hooks_.button() : nullptr;
    QMenu* menu = hooks_.menu ? hooks_.menu() : nullptr;
    if (!button || !menu) return nullptr;
    // The handlers run inside click(), so the visibility test below relies on a handler that pops
    // the menu up without waiting for it to close.
    button->click();
    return menu->isVisible() ? menu : nullptr;
}

void MenuDriver::command(const QString& line) {
    const QString verb = line.section(QLatin1Char(' '), 0, 0);
    // Everything after the first space, further spaces included: "choose A > B" leaves "A > B".
    const QString rest = line.section(QLatin1Char(' '), 1);
    if (verb == QLatin1String("menu")) {
        QMenu* menu = open();
        if (!menu) {
            hooks_.print(QStringLiteral("menu-none"));
            return;
        }
        for (const QString& row : rows(menu)) hooks_.print(QStringLiteral("menu-row ") + row);
        hooks_.print(QStringLiteral("menu-end"));
        menu->hide();
    } else if (verb == QLatin1String("choose")) {
        QMenu* menu = open();
        QAction* row = menu ? find(menu, rest.split(kLevel)) : nullptr;
        // A row that opens a submenu counts as missing, since a click on it would run no step.
        if (!row || !row->isEnabled() || row->menu()) {
            hooks_.print(QStringLiteral("menu-missing ") + rest);
            if (menu) menu->hide();
            return;
        }
        // As a click on the row: the menu closes and the row's action runs.
        menu->hide();
        // The action runs inside trigger(), so the answer line is printed after it.
        row->trigger();
        hooks_.print(QStringLiteral("menu-chose ") + rest);
    } else if (verb == QLatin1String("prompt")) {
        QMessageBox* box = hooks_.prompt ? hooks_.prompt() : nullptr;
        if (!box || !box->isVisible()) {
            hooks_.print(QStringLiteral("prompt-none"));
            return;
        }
        hooks_.print(QStringLiteral("prompt-title ") + box->text());
        // An empty text still splits into one empty part and prints one bare "prompt-text " line.
        for (const QString& l : box->informativeText().split(QLatin1Char('\n')))
            hooks_.print(QStringLiteral("prompt-text ") + l);
        for (QAbstractButton* b : box->buttons()) hooks_.print(QStringLiteral("prompt-button ") + b->text());
        hooks_.print(QStringLiteral("prompt-end"));
    } else if (verb == QLatin1String("answer")) {
        QMessageBox* box = hooks_.prompt ? hooks_.prompt() : nullptr;
        QAbstractButton* chosen = nullptr;
        if (box)
            for (QAbstractButton* b : box->buttons())
                if (b->text() == rest) chosen = b;
        if (!chosen) {
            hooks_.print(QStringLiteral("prompt-none"));
            return;
        }
        // The click may close the box, so nothing after it touches box or chosen.
        chosen->click();
        hooks_.print(QStringLiteral("prompt-answered ") + rest);
    } else {
        hooks_.print(QStringLiteral("menu-unknown ") + line);
    }
}
