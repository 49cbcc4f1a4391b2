// The app's prompts: one at a time, never a nested event loop. The app's timers keep running
// while a prompt is up, so a second request (a refusing subsystem asking again from its
// timer) must not stack a second prompt; it is dropped while one shows.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QMessageBox;

struct Prompt {
    QString title;        // the message text
    QString text;         // the informative text below it
    QStringList buttons;  // the first is the default
};

class Prompter {
public:
    virtual ~Prompter() = default;
    // Shows the prompt and returns true, unless one is already showing (false; answer never
    // runs). answer runs later with the index of the chosen button, or -1 when the prompt was
    // closed otherwise. The prompt counts as showing until its answer runs, so an answer may
    // ask the next prompt of its flow.
    virtual bool ask(const Prompt& prompt, std::function<void(int)> answer) = 0;
    virtual bool showing() const = 0;
};

// Prompts as application-modal message boxes, shown without blocking the caller.
class DialogPrompter : public Prompter {
public:
    ~DialogPrompter() override;
    bool ask(const Prompt& prompt, std::function<void(int)> answer) override;
    bool showing() const override { return busy_; }
    // The box on screen, for tests.
    QMessageBox* current() const { return box_; }

private:
    QPointer<QMessageBox> box_;
    bool busy_ = false;
};

// A permission the app can miss on this desktop, as the language table's rows its prompt
// shows: the English keys, translated when the prompt is asked. There are no privacy panes
// here: a missing sound-server input, a camera device that cannot be opened, and a session
// without X11 capture take their place; the pane names stay the callers' identifiers.
struct Permission {
    const char* pane;   // "Privacy_Microphone", "Privacy_Camera" or "Privacy_ScreenCapture"
    const char* title;  // the prompt's message
    const char* why;    // the callers' sentence, used when a caller gives none
    const char* steps;  // the numbered steps below it
    bool relaunchHelps; // the next start finds what was missing (never for a Wayland session)

    static const Permission& microphone();
    static const Permission& camera();
    static const Permission& screenRecording();
    // The permission of that pane, or nullptr.
    static const Permission* forPane(const QString& pane);
};

// The flow that leads the producer to fix what was refused and relaunch: a first prompt with
// the pane's title, the caller's sentence and the steps; for the microphone, where a sound
// settings tool is installed, that tool and a second prompt to relaunch.
class PermissionPrompt {
public:
    struct Deps {
        Prompter* prompter = nullptr;
        // Opens the desktop's sound settings; empty when none is installed. False when it
        // could not be started (silent, as a settings window that does not open).
        std::function<bool()> openSoundSettings;
        std::function<void()> relaunch;
    };

    explicit PermissionPrompt(Deps deps);
    ~PermissionPrompt();

    // why arrives translated; empty: the pane's own sentence. An unknown pane, and any
    // request while a prompt is showing, is dropped (false).
    bool askForPermission(const QString& pane, const QString& why = QString());

private:
    void relaunchPrompt();

    Deps deps_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The desktop's sound settings tool (pavucontrol, GNOME's or KDE's sound page), or an empty
// function when none is installed.
std::function<bool()> desktopSoundSettings();
