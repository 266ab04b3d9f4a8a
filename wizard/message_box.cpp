#include "wizard/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "wizard/display.h"

namespace {

// The test script; the program itself never fills it.
struct Script {
    std::mutex mutex;
    bool scripted = false;
    std::deque<int> answers;
    std::vector<MessageBoxes::Shown> shown;
};

Script& TheScript() {
    static Script script;
    return script;
}

}  // namespace

int MessageBoxes::Show(QWidget* owner, const std::string& caption, const std::string& text,
                       Buttons buttons) {
    Script& script = TheScript();
    {
        std::lock_guard<std::mutex> lock(script.mutex);
        if (script.scripted) {
            script.shown.push_back({caption, text});
            if (!script.answers.empty()) {
                const int answer = script.answers.front();
                script.answers.pop_front();
                return answer;
            }
            return buttons == YesNo ? AnswerNo : AnswerOk;
        }
    }
    const QString title = QString::fromLocal8Bit(caption.c_str());
    const QString body = QString::fromLocal8Bit(text.c_str());
    // Plain boxes, no icon, as the program always showed them.
    QMessageBox box(QMessageBox::NoIcon, title, body,
                    buttons == YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, owner);
    const int answer = box.exec();
    if (buttons == YesNo) {
        return answer == QMessageBox::Yes ? AnswerYes : AnswerNo;
    }
    return AnswerOk;
}

void MessageBoxes::setScripted(bool scripted) {
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    TheScript().scripted = scripted;
}

void MessageBoxes::setNextAnswer(int answer) {
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    TheScript().answers.push_back(answer);
}

std::vector<MessageBoxes::Shown> MessageBoxes::shown() {
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    return TheScript().shown;
}

void MessageBoxes::clear() {
    std::lock_guard<std::mutex> lock(TheScript().mutex);
    TheScript().answers.clear();
    TheScript().shown.clear();
}

void ShowStartupError(const std::string& caption, const std::string& text) {
    {
        Script& script = TheScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        if (script.scripted) {
            script.shown.push_back({caption, text});
            return;
        }
    }
    if (!CanOpenDisplay()) {
        fprintf(stderr, "%s %s\n", caption.c_str(), text.c_str());
        return;
    }
    std::unique_ptr<QApplication> application = MakeApplicationIfNone();
    QMessageBox box(QMessageBox::Critical, QString::fromLocal8Bit(caption.c_str()),
                    QString::fromLocal8Bit(text.c_str()), QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
}
