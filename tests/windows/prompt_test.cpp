#include "Prompter.h"
#include "QtTestApp.h"
#include "RvT.h"
#include "ScriptedPrompter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>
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

// The text in language column `lang` as the table has it; empty when no row has that key,
// so a prompt text that is not a row of the table can never pass.
QString tableText(const char* english, int lang) {
    for (std::size_t i = 0; i < rvi18n::kRowCount; ++i) {
        if (std::strcmp(rvi18n::kRows[i][0], english) == 0) return QString::fromUtf8(rvi18n::kRows[i][lang]);
    }
    return QString();
}

// Every prompt of every flow, in all five languages, is made of the table's rows: the pane's
// title, the caller's sentence (or the pane's own) above the pane's steps, and the buttons.
TEST(PermissionPrompt, PromptsAreTheTablesRowsInEveryLanguage) {
    struct Case {
        const char* name;
        const Permission& permission;
        bool soundSettings;
        std::vector<const char*> buttons;
    };
    const Case cases[] = {
        {"microphone with a settings tool", Permission::microphone(), true, {"Open Sound Settings", "Not Now"}},
        {"microphone without one", Permission::microphone(), false, {"Relaunch", "Not Now"}},
        {"camera", Permission::camera(), true, {"Relaunch", "Not Now"}},
        {"screen", Permission::screenRecording(), true, {"OK"}},
    };
    for (int lang = 0; lang < 5; ++lang) {
        TestLanguage language(rvi18n::kCodes[lang]);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in " + rvi18n::kCodes[lang]);
            PromptRig rig(c.soundSettings);
            ASSERT_TRUE(rig.prompt->askForPermission(c.permission.pane));
            const Prompt& first = rig.prompter.shown.at(0);
            const QString why = tableText(c.permission.why, lang), steps = tableText(c.permission.steps, lang);
            ASSERT_FALSE(why.isEmpty() || steps.isEmpty() || tableText(c.permission.title, lang).isEmpty());
            EXPECT_EQ(first.title, tableText(c.permission.title, lang));
            EXPECT_EQ(first.text, why + "\n\n" + steps);
            QStringList buttons;
            for (const char* b : c.buttons) buttons << tableText(b, lang);
            EXPECT_EQ(first.buttons, buttons);
            if (!c.soundSettings || &c.permission != &Permission::microphone()) continue;
            rig.prompter.answer(0);
            const Prompt& second = rig.prompter.shown.at(1);
            EXPECT_EQ(second.title, tableText("Relaunch RuvoStream", lang));
            EXPECT_EQ(second.text, tableText("When you have done this, click Relaunch. Your online share will resume by itself.", lang));
            EXPECT_EQ(second.buttons, QStringList({tableText("Relaunch", lang), tableText("Later", lang)}));
        }
    }
    // A caller's own sentence (already translated) takes the place of the pane's.
    TestLanguage language("en");
    PromptRig rig;
    ASSERT_TRUE(rig.prompt->askForPermission("Privacy_Microphone", "To stream from an audio device, RuvoStream needs it."));
    EXPECT_TRUE(rig.prompter.shown[0].text.startsWith("To stream from an audio device, RuvoStream needs it.\n\n1. "));
    EXPECT_FALSE(PromptRig().prompt->askForPermission("Privacy_Contacts")) << "no prompt for an unknown pane";
}

// The microphone with a sound settings tool: Open Sound Settings, then Relaunch or Later.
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
        rig.prompt->askForPermission(Permission::microphone().pane);
        for (int a : c.answers) rig.prompter.answer(a);
        EXPECT_EQ(rig.prompter.shown.size(), size_t(c.prompts)) << c.name;
        EXPECT_EQ(rig.settingsOpened, c.opened) << c.name;
        EXPECT_EQ(rig.relaunches, c.relaunches) << c.name;
        EXPECT_FALSE(rig.prompter.showing()) << c.name;
    }
}

// Without a settings tool, and for the camera, the open-settings step is left out: the first
// prompt offers Relaunch itself. Screen capture needs another session: no relaunch at all.
TEST(PermissionPrompt, FlowsWithoutTheSettingsStep) {
    struct Case { const char* name; const Permission& permission; bool soundSettings; int relaunches; };
    const Case cases[] = {
        {"microphone without a settings tool", Permission::microphone(), false, 1},
        {"camera", Permission::camera(), true, 1},
        {"screen recording", Permission::screenRecording(), true, 0},
    };
    for (const Case& c : cases) {
        PromptRig rig(c.soundSettings);
        rig.prompt->askForPermission(c.permission.pane);
        ASSERT_EQ(rig.prompter.shown.size(), 1u) << c.name;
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
    rig.prompt->askForPermission("Privacy_Microphone");
    EXPECT_FALSE(rig.prompt->askForPermission("Privacy_Camera"));
    EXPECT_FALSE(rig.prompt->askForPermission("Privacy_Microphone"));
    EXPECT_EQ(rig.prompter.shown.size(), 1u);
    rig.prompter.answer(0);
    rig.prompt->askForPermission("Privacy_Camera");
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
