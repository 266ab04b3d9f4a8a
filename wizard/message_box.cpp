#include "wizard/message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QScreen>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>

#include "wizard/display.h"
#include "wizard/program_icon.h"
#include "wizard/window_states.h"

namespace wizard {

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

// Room a box needs besides its text: the window manager's frame, the margins,
// the button row and the spacing between them.
constexpr int kBoxChrome = 200;
constexpr int kEllipsisLine = 1;

// Height of text in the box's font, wrapped at width: at words where it
// can, anywhere in a word too long for a line (as the box does).
int TextHeight(const QFontMetrics& metrics, int width, const QString& text) {
    const QRect area(0, 0, width, 1 << 20);
    return std::max(metrics.boundingRect(area, Qt::TextWordWrap, text).height(),
                    metrics.boundingRect(area, Qt::TextWrapAnywhere, text).height());
}

// The longest start of text, cut at a line end where one fits, that takes at
// most height.
QString LeadingPart(const QFontMetrics& metrics, int width, int height, const QString& text) {
    const QStringList lines = text.split('\n');
    QString part;
    for (const QString& line : lines) {
        const QString longer = part.isEmpty() ? line : part + '\n' + line;
        if (TextHeight(metrics, width, longer) > height) {
            if (part.isEmpty()) {
                // One line taller than the room: as many characters as fit.
                int fits = 0;
                for (int step = static_cast<int>(line.size()); step > 0; step /= 2) {
                    while (fits + step <= line.size() &&
                           TextHeight(metrics, width, line.left(fits + step)) <= height) {
                        fits += step;
                    }
                }
                part = line.left(fits);
            }
            break;
        }
        part = longer;
    }
    return part;
}

// A text taller than the screen allows goes whole into the details behind
// "Show Details...", a field that scrolls; the box itself shows the text's
// first lines (and a question's last one), so that the box, expanded or not,
// and its buttons stay on the screen.
void FitToScreen(QMessageBox& box, const QString& text, bool question) {
    const QScreen* screen =
        box.parentWidget() != nullptr ? box.parentWidget()->screen() : box.screen();
    if (screen == nullptr) {
        return;
    }
    const QRect available = screen->availableGeometry();
    const QFontMetrics metrics(box.font());
    // Where a box wraps its text at the latest (and so is at its tallest).
    const int width = std::min(available.width() / 2, 500);
    const int room = available.height() - kBoxChrome;
    if (TextHeight(metrics, width, text) <= room) {
        return;
    }
    const int summaryRoom = room / 3;
    const int lineHeight = metrics.lineSpacing();
    QString ending;
    if (question) {
        ending = text.section('\n', -1, -1, QString::SectionSkipEmpty);
    }
    const int endingHeight = ending.isEmpty() ? 0 : TextHeight(metrics, width, ending);
    QString summary = LeadingPart(metrics, width,
                                  summaryRoom - (kEllipsisLine * lineHeight) - endingHeight, text);
    summary += QString::fromUtf8("\n\u2026");
    if (!ending.isEmpty()) {
        summary += '\n' + ending;
    }
    box.setText(summary);
    box.setDetailedText(text);
    // The details take the rest of the room, not the few lines they get by default.
    if (auto* details = box.findChild<QTextEdit*>()) {
        details->setFixedHeight(std::max(room - summaryRoom - lineHeight, 4 * lineHeight));
    }
}

// What every box of the program gets: the program icon, plain buttons, and a
// width that leaves its caption whole.
void Dress(QMessageBox& box) {
    box.setWindowIcon(ProgramIcon());
    KeepOnScreen(box);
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
    FitToScreen(box, body, buttons == YesNo);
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
    const QString body = QString::fromLocal8Bit(text.c_str());
    QMessageBox box(QMessageBox::Critical, QString::fromLocal8Bit(caption.c_str()), body,
                    QMessageBox::Ok);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    FitToScreen(box, body, false);
    Dress(box);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
}

}  // namespace wizard
