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

// A permission the app can miss, with the texts and the settings pane of its prompt.
struct Permission {
    QString kind;  // translated name
    QString pane;  // which settings could help: "Privacy_Microphone" opens the sound settings
    QString why;   // translated sentence

    static Permission microphone();
    static Permission screenRecording();
    static Permission camera();
};

// The flow that leads the producer to fix a refused permission and relaunch.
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

    // kind, pane and why as in Permission. Dropped while a prompt is showing.
    void askForPermission(const QString& kind, const QString& pane, const QString& why);
    void askForPermission(const Permission& p) { askForPermission(p.kind, p.pane, p.why); }

    // The numbered steps for a pane on this desktop.
    static QString instructions(const QString& pane, bool soundSettings);

private:
    void relaunchPrompt(const QString& kind);

    Deps deps_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The desktop's sound settings tool (pavucontrol, GNOME's or KDE's sound page), or an empty
// function when none is installed.
std::function<bool()> desktopSoundSettings();
