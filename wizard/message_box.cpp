#include "wizard/message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "wizard/display.h"
#include "wizard/program_icon.h"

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

// Room beside the caption in a window manager's title bar: the window icon
// and up to three buttons, with their margins.
constexpr int kTitleBarExtras = 160;

// What every box of the program gets: the program icon, plain buttons, and a
// width that leaves its caption whole.
void Dress(QMessageBox& box) {
    box.setWindowIcon(ProgramIcon());
    // Title and close button only: a box is neither maximised nor minimised.
    box.setWindowFlag(Qt::CustomizeWindowHint);
    // Some desktop styles put coloured icons on dialog buttons.
    for (QAbstractButton* button : box.buttons()) {
        button->setIcon(QIcon());
    }
    // The box sizes itself to its text; the window manager then cuts a longer
    // caption, which it sets in a bold and often larger font.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    QFont titleFont = box.font();
    titleFont.setBold(true);
    if (titleFont.pointSizeF() > 0) {
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    } else {
        titleFont.setPixelSize(titleFont.pixelSize() * 6 / 5);
    }
    const int width =
        QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarExtras;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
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
    Dress(box);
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
    Dress(box);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
}
