/*
 * Shows one message box at a time and hands the index of the clicked button to a callback; the
 * questions about microphone, camera and screen are built on that. A permission flow picks its
 * texts by pane, chooses buttons that suit the remedy and may follow the first prompt with a
 * second that offers a relaunch. Answers arrive later from the event loop, so the callbacks hold
 * the flow's liveness flag weakly and do nothing once the flow is gone.
 */
#include "Prompter.h"

#include "RvT.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

DialogPrompter::~DialogPrompter() {
    // A prompt still up when the app goes answers nothing.
    if (box_) {
        // Disconnecting first keeps the finished handler, which writes to this object and calls
        // the answer, from running during the delete.
        box_->disconnect();
        delete box_;
    }
}

bool DialogPrompter::ask(const Prompt& prompt, std::function<void(int)> answer) {
    // A second prompt is refused, not queued: its answer is never called.
    if (busy_) return false;
    busy_ = true;
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("RuvoStream"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(prompt.title);
    box->setInformativeText(prompt.text);
    // Qt keeps the informative text in a label of its own, made by setInformativeText, so the
    // search must follow that call. Without such a label the step is skipped.
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    // Kept in the prompt's order, because the platform may lay the buttons out differently and the
    // answer is an index into prompt.buttons.
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < prompt.buttons.size(); ++i) {
        QPushButton* b = box->addButton(prompt.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        buttons.push_back(b);
        if (i == 0) box->setDefaultButton(b);
    }
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, [this, box, buttons, answer = std::move(answer)](int) {
        // 0 is the first button, 1 the second; -1 means the clicked button is not in the list.
        const int chosen = static_cast<int>(buttons.indexOf(box->clickedButton()));
        box_ = nullptr;
        busy_ = false;  // before the answer, which may ask the next prompt of its flow
        if (answer) answer(chosen);
    });
    box_ = box;
    // show(), not exec(): no nested event loop in which a timer could run the app's steps.
    box->show();
    box->raise();
    box->activateWindow();
    return true;
}

// The static is built on first use and keeps one address, so permissions can be compared by
// pointer. Its texts are stored untranslated and go through RvT when a prompt is made.
const Permission& Permission::microphone() {
    static const Permission p{
        "Privacy_Microphone", "No microphone found",
        "Your mic cannot be opened: the sound server (PulseAudio or PipeWire) offers no input to record from.",
        "1. Connect the microphone or audio interface and switch it on.\n2. In the sound settings, check that it is "
        "listed as an input and is not muted.\n3. Come back here and click Relaunch.",
        true};
    return p;
}

const Permission& Permission::camera() {
    static const Permission p{
        "Privacy_Camera", "The camera cannot be opened",
        "A listener is watching your camera, but RuvoStream cannot open it: no camera is connected, another app is "
        "using it, or your user may not use the camera device.",
        "1. Connect the camera and close other apps that use it.\n2. Make sure your user may open the camera device "
        "(/dev/video0); on most systems that means being in the video group. After joining the group, log out and "
        "back in.\n3. Come back here and click Relaunch.",
        true};
    return p;
}

// The remedy is a new login session, which a relaunch cannot give; hence the false at the end,
// which leads to a lone OK button.
const Permission& Permission::screenRecording() {
    static const Permission p{
        "Privacy_ScreenCapture", "Screen sharing needs an X11 session",
        "A listener opened the screen view, but this desktop runs a Wayland session, in which RuvoStream cannot "
        "capture the screen or the DAW window.",
        "1. Save your work and log out.\n2. On the login screen, choose a session that runs on X11 (often named "
        "“Xorg” or “on Xorg”).\n3. Log in and start RuvoStream again.",
        false};
    return p;
}

// An unknown pane gives nullptr, and askForPermission then shows nothing and returns false.
const Permission* Permission::forPane(const QString& pane) {
    for (const Permission* p : {&microphone(), &camera(), &screenRecording()}) {
        if (pane == QLatin1String(p->pane)) return p;
    }
    return nullptr;
}

PermissionPrompt::PermissionPrompt(Deps deps) : deps_(std::move(deps)) {}

PermissionPrompt::~PermissionPrompt() { *alive_ = false; }

bool PermissionPrompt::askForPermission(const QString& pane, const QString& why) {
    const Permission* p = Permission::forPane(pane);
    if (!p || !deps_.prompter || deps_.prompter->showing()) return false;
    // Only the microphone has a settings tool that can help.
    const bool settingsStep = p == &Permission::microphone() && deps_.openSoundSettings;
    const bool relaunchHelps = p->relaunchHelps;
    // Whole rows are translated; the caller's sentence is already in the chosen language.
    Prompt first;
    first.title = RvT(p->title);
    // A caller's sentence replaces only the reason; the steps follow either way.
    first.text = (why.isEmpty() ? RvT(p->why) : why) + QStringLiteral("\n\n") + RvT(p->steps);
    // The settings step wins over relaunching: a microphone prompt offers the sound settings when
    // a tool is there and Relaunch otherwise, the camera offers Relaunch.
    if (settingsStep) first.buttons = {RvT("Open Sound Settings"), RvT("Not Now")};
    else if (relaunchHelps) first.buttons = {RvT("Relaunch"), RvT("Not Now")};
    else first.buttons = {RvT("OK")};

    std::weak_ptr<bool> alive = alive_;
    return deps_.prompter->ask(first, [this, alive, settingsStep, relaunchHelps](int chosen) {
        // The prompt was up while the app went on: act only if this flow still exists.
        auto life = alive.lock();
        // Any index but 0 ends the flow silently. So does the lone OK, which is 0 but matches
        // neither branch below.
        if (!life || !*life || chosen != 0) return;
        if (settingsStep) {
            deps_.openSoundSettings();
            // Asked from inside the first answer, which works because ask() clears busy_ before
            // calling it. It does not wait for the settings tool to be closed.
            relaunchPrompt();
        } else if (relaunchHelps && deps_.relaunch) {
            deps_.relaunch();
        }
    });
}

// Uses the prompter unchecked, so it may run only after askForPermission has found one.
void PermissionPrompt::relaunchPrompt() {
    Prompt second;
    second.title = RvT("Relaunch RuvoStream");
    second.text = RvT("When you have done this, click Relaunch. Your online share will resume by itself.");
    second.buttons = {RvT("Relaunch"), RvT("Later")};
    std::weak_ptr<bool> alive = alive_;
    deps_.prompter->ask(second, [this, alive](int chosen) {
        auto life = alive.lock();
        if (!life || !*life || chosen != 0) return;
        if (deps_.relaunch) deps_.relaunch();
    });
}

// With no tool installed the returned function is empty and tests as false, so a caller can leave
// the settings button out.
std::function<bool()> desktopSoundSettings() {
    struct Tool {
        const char* program;
        QStringList arguments;
    };
    const Tool tools[] = {
        {"pavucontrol", {}},
        {"gnome-control-center", {QStringLiteral("sound")}},
        {"systemsettings", {QStringLiteral("kcm_pulseaudio")}},
    };
    // The order is the preference: the first program found is taken, and its path is looked up
    // here, not at the click.
    for (const Tool& tool : tools) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(tool.program));
        if (path.isEmpty()) continue;
        // Copied for the lambda, which outlives the tools array.
        const QStringList arguments = tool.arguments;
        return [path, arguments] { return QProcess::startDetached(path, arguments); };
    }
    return {};
}
