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
        box_->disconnect();
        delete box_;
    }
}

bool DialogPrompter::ask(const Prompt& prompt, std::function<void(int)> answer) {
    if (busy_) return false;
    busy_ = true;
    auto* box = new QMessageBox;
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("RuvoStream"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(prompt.title);
    box->setInformativeText(prompt.text);
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < prompt.buttons.size(); ++i) {
        QPushButton* b = box->addButton(prompt.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        buttons.push_back(b);
        if (i == 0) box->setDefaultButton(b);
    }
    box->setWindowModality(Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box, [this, box, buttons, answer = std::move(answer)](int) {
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

Permission Permission::microphone() {
    return {RvT("Microphone"), QStringLiteral("Privacy_Microphone"),
            RvT("Your mic cannot be opened. The sound system (PulseAudio) offers RuvoStream no working microphone "
                "input.")};
}

Permission Permission::screenRecording() {
    return {RvT("Screen Recording"), QStringLiteral("Privacy_ScreenCapture"),
            RvT("A listener opened the screen view. To show them your DAW window, RuvoStream needs an X11 session: "
                "this Wayland session does not let apps capture the screen.")};
}

Permission Permission::camera() {
    return {RvT("Camera"), QStringLiteral("Privacy_Camera"),
            RvT("A listener is watching your camera. To show them, RuvoStream needs a camera device that it may "
                "open.")};
}

QString PermissionPrompt::instructions(const QString& pane, bool soundSettings) {
    if (pane == QLatin1String("Privacy_Microphone")) {
        if (soundSettings)
            return RvT("1. Click Open Settings.\n2. Connect a microphone, or choose a working input and unmute "
                       "it.\n3. Come back here and click Relaunch.");
        return RvT("1. Connect a microphone, or choose a working input in your sound settings and unmute it.\n"
                   "2. Click Relaunch.");
    }
    if (pane == QLatin1String("Privacy_Camera"))
        return RvT("1. Connect a camera and close other apps that use it.\n2. Make sure your user may open the "
                   "camera device (the \"video\" group); after a change, log out and in again.\n3. Click Relaunch.");
    if (pane == QLatin1String("Privacy_ScreenCapture"))
        return RvT("1. Log out.\n2. On the login screen, choose a session on X11 (Xorg).\n3. Log in and start "
                   "RuvoStream again.");
    return QString();
}

PermissionPrompt::PermissionPrompt(Deps deps) : deps_(std::move(deps)) {}

PermissionPrompt::~PermissionPrompt() { *alive_ = false; }

void PermissionPrompt::askForPermission(const QString& kind, const QString& pane, const QString& why) {
    if (!deps_.prompter || deps_.prompter->showing()) return;
    // Only the microphone has a settings page that can help; relaunching only helps where
    // the next start finds what was missing, which a Wayland session never does.
    const bool settingsStep = pane == QLatin1String("Privacy_Microphone") && deps_.openSoundSettings;
    const bool relaunchHelps = pane != QLatin1String("Privacy_ScreenCapture");
    Prompt first;
    first.title = RvT(QStringLiteral("RuvoStream needs %1 permission").arg(kind));
    first.text = why + QStringLiteral("\n\n") + instructions(pane, settingsStep);
    if (settingsStep) first.buttons = {RvT("Open Settings"), RvT("Not Now")};
    else if (relaunchHelps) first.buttons = {RvT("Relaunch"), RvT("Not Now")};
    else first.buttons = {RvT("OK")};

    std::weak_ptr<bool> alive = alive_;
    deps_.prompter->ask(first, [this, alive, kind, settingsStep, relaunchHelps](int chosen) {
        // The prompt was up while the app went on: act only if this flow still exists.
        auto life = alive.lock();
        if (!life || !*life || chosen != 0) return;
        if (settingsStep) {
            deps_.openSoundSettings();
            relaunchPrompt(kind);
        } else if (relaunchHelps && deps_.relaunch) {
            deps_.relaunch();
        }
    });
}

void PermissionPrompt::relaunchPrompt(const QString& kind) {
    Prompt second;
    second.title = RvT("Relaunch RuvoStream");
    second.text = RvT(QStringLiteral("After setting up %1 in the sound settings, click Relaunch. Your online share "
                                     "will resume by itself.")
                          .arg(kind));
    second.buttons = {RvT("Relaunch"), RvT("Later")};
    std::weak_ptr<bool> alive = alive_;
    deps_.prompter->ask(second, [this, alive](int chosen) {
        auto life = alive.lock();
        if (!life || !*life || chosen != 0) return;
        if (deps_.relaunch) deps_.relaunch();
    });
}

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
    for (const Tool& tool : tools) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(tool.program));
        if (path.isEmpty()) continue;
        const QStringList arguments = tool.arguments;
        return [path, arguments] { return QProcess::startDetached(path, arguments); };
    }
    return {};
}
