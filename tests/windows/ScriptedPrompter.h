// A prompter whose answers the test gives, one prompt at a time, like the dialogs do.
#pragma once

#include "Prompter.h"

#include <functional>
#include <vector>

struct ScriptedPrompter : Prompter {
    std::vector<Prompt> shown;
    std::function<void(int)> pending;
    int refused = 0;

    bool ask(const Prompt& prompt, std::function<void(int)> answer) override {
        if (pending) {
            ++refused;
            return false;
        }
        shown.push_back(prompt);
        pending = std::move(answer);
        return true;
    }
    bool showing() const override { return static_cast<bool>(pending); }
    // Chooses a button of the prompt that shows.
    void answer(int button) {
        auto fn = std::move(pending);
        pending = nullptr;
        if (fn) fn(button);
    }
};
