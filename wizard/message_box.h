// Message boxes of the program, behind one small interface so that tests can
// script the answers.
#pragma once

#include <string>
#include <vector>

class QWidget;

namespace wizard {

// The configuration error before any window exists: error icon, no owner,
// brought to the foreground.
void ShowStartupError(const std::string& caption, const std::string& text);

class MessageBoxes {
public:
    enum Buttons { Ok, YesNo };
    // The answers, numbered as the platform's dialog results.
    enum Answer { AnswerOk = 1, AnswerYes = 6, AnswerNo = 7 };

    struct Shown {
        std::string caption;
        std::string text;
    };

    // Shows a modal box owned by owner (none: no owner) and returns the answer.
    static int Show(QWidget* owner, const std::string& caption, const std::string& text,
                    Buttons buttons);

    // Tests: boxes are recorded instead of shown; each answers with the next
    // scripted answer, or with Ok / No when none is left.
    static void setScripted(bool scripted);
    static void setNextAnswer(int answer);
    static std::vector<Shown> shown();
    static void clear();
};

}  // namespace wizard
