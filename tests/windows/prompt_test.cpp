#include "Prompter.h"
#include "QtTestApp.h"
#include "ScriptedPrompter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct PromptRig {
    ScriptedPrompter prompter;
    int settingsOpened = 0;
    int relaunches = 0;
    std::unique_ptr<PermissionPrompt> prompt;

    explicit PromptRig(bool soundSettings = true) {
        testApp();
        PermissionPrompt::Deps d;
        d.prompter = &prompter;
        if (soundSettings) d.openSoundSettings = [this] { ++settingsOpened; return true; };
        d.relaunch = [this] { ++relaunches; };
        prompt = std::make_unique<PermissionPrompt>(d);
    }
};

}  // namespace

// The microphone with a sound settings tool: Open Settings, then Relaunch or Later.
TEST(PermissionPrompt, MicrophoneFlowWithSoundSettings) {
    struct Case { const char* name; std::vector<int> answers; int prompts; int opened; int relaunches; };
    const Case cases[] = {
        {"Not Now shows no second prompt", {1}, 1, 0, 0},
        {"closing the first prompt is Not Now", {-1}, 1, 0, 0},
        {"Later does not relaunch", {0, 1}, 2, 1, 0},
        {"Relaunch relaunches", {0, 0}, 2, 1, 1},
    };
    for (const Case& c : cases) {
        PromptRig rig;
        rig.prompt->askForPermission(Permission::microphone());
        for (int a : c.answers) rig.prompter.answer(a);
        EXPECT_EQ(rig.prompter.shown.size(), size_t(c.prompts)) << c.name;
        EXPECT_EQ(rig.settingsOpened, c.opened) << c.name;
        EXPECT_EQ(rig.relaunches, c.relaunches) << c.name;
        EXPECT_FALSE(rig.prompter.showing()) << c.name;
    }
    PromptRig rig;
    rig.prompt->askForPermission(Permission::microphone());
    const Prompt& first = rig.prompter.shown[0];
    EXPECT_EQ(first.title, "RuvoStream needs Microphone permission");
    EXPECT_EQ(first.buttons, QStringList({"Open Settings", "Not Now"}));
    EXPECT_TRUE(first.text.startsWith(Permission::microphone().why + "\n\n1. Click Open Settings."));
    rig.prompter.answer(0);
    const Prompt& second = rig.prompter.shown[1];
    EXPECT_EQ(second.title, "Relaunch RuvoStream");
    EXPECT_TRUE(second.text.contains("Microphone"));
    EXPECT_EQ(second.buttons, QStringList({"Relaunch", "Later"}));
}

// Without a settings tool, and for the camera, the open-settings step is left out: the first
// prompt offers Relaunch itself. Screen capture needs another session: no relaunch at all.
TEST(PermissionPrompt, FlowsWithoutTheSettingsStep) {
    struct Case { const char* name; Permission permission; bool soundSettings; QStringList buttons; int relaunches; };
    const Case cases[] = {
        {"microphone without a settings tool", Permission::microphone(), false, {"Relaunch", "Not Now"}, 1},
        {"camera", Permission::camera(), true, {"Relaunch", "Not Now"}, 1},
        {"screen recording", Permission::screenRecording(), true, {"OK"}, 0},
    };
    for (const Case& c : cases) {
        PromptRig rig(c.soundSettings);
        rig.prompt->askForPermission(c.permission);
        ASSERT_EQ(rig.prompter.shown.size(), 1u) << c.name;
        EXPECT_EQ(rig.prompter.shown[0].buttons, c.buttons) << c.name;
        EXPECT_FALSE(rig.prompter.shown[0].text.contains("Open Settings")) << c.name;
        rig.prompter.answer(0);
        EXPECT_EQ(rig.prompter.shown.size(), 1u) << c.name;
        EXPECT_EQ(rig.relaunches, c.relaunches) << c.name;
        EXPECT_EQ(rig.settingsOpened, 0) << c.name;
    }
}

// A refusing subsystem asks again from its timer while the prompt is up: nothing stacks.
// A flow whose owner went away while its prompt was up does nothing afterwards.
TEST(PermissionPrompt, NoStackingAndNothingAfterTheOwnerIsGone) {
    PromptRig rig;
    rig.prompt->askForPermission(Permission::microphone());
    rig.prompt->askForPermission(Permission::camera());
    rig.prompt->askForPermission(Permission::microphone());
    EXPECT_EQ(rig.prompter.shown.size(), 1u);
    rig.prompter.answer(0);
    rig.prompt->askForPermission(Permission::camera());
    EXPECT_EQ(rig.prompter.shown.size(), 2u) << "the relaunch prompt, not the camera's";
    rig.prompt.reset();
    rig.prompter.answer(0);
    EXPECT_EQ(rig.relaunches, 0);
}

// The real dialogs: shown without a nested event loop, so a timer that fires meanwhile
// runs normally and its prompt request is refused rather than stacked.
TEST(DialogPrompter, OneDialogAtATimeWithoutBlocking) {
    testApp();
    DialogPrompter prompter;
    std::vector<int> answers;
    ASSERT_TRUE(prompter.ask({"Title <b>one</b>", "Text", {"First", "Second"}}, [&](int i) { answers.push_back(i); }));
    ASSERT_TRUE(prompter.showing());
    QMessageBox* box = prompter.current();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), "Title <b>one</b>");

    int ticks = 0;
    bool stacked = true;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        stacked = prompter.ask({"Again", "", {"OK"}}, [&](int i) { answers.push_back(100 + i); });
    });
    timer.start(10);
    ASSERT_TRUE(waitFor([&] { return ticks >= 3; }));
    timer.stop();
    EXPECT_FALSE(stacked);

    QAbstractButton* second = nullptr;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Second") second = b;
    ASSERT_NE(second, nullptr);
    second->click();
    EXPECT_EQ(answers, std::vector<int>{1});
    EXPECT_FALSE(prompter.showing());
    ASSERT_TRUE(prompter.ask({"Next", "", {"OK"}}, [&](int i) { answers.push_back(i); }));
    prompter.current()->buttons().front()->click();
    EXPECT_EQ(answers, (std::vector<int>{1, 0}));
}
