// The sheet as a person uses it on a desktop: mnemonics and the focus from
// the keyboard, a fixed sheet with long names, the message boxes, the status
// list and what the page says while the server extracts a patch. Walks that
// need a server run against a real orvexd.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <QWheelEvent>
#include <QWindow>
#include <filesystem>
#include <fstream>

#include "core/strings.h"
#include "harness.h"
#include "wizard/message_box.h"

#ifdef ORVEXD_BINARY
#include "scenario_profiles.h"
#include "tests/support/orvexd_fixture.h"
#endif

using core::LoadString;
using core::ServerAction;
using core::ServerSession;
using wizard::MessageBoxes;
using wizard::SheetButton;
using wizard::ShowStartupError;
using wizard::WizardSheet;

namespace {

// Gives "(none)" when no widget has focus, so a failed comparison still prints a readable name.
QString FocusName(const WizardHarness& h) {
    QWidget* widget = h.focused();
    return widget != nullptr ? widget->objectName() : QString("(none)");
}

// What the mouse resting at `at` over widget shows; empty when no tooltip.
QString HoverText(QWidget* widget, QPoint at) {
    // A tooltip goes a moment after it is told to.
    QToolTip::hideText();
    // Waits up to 2000 ms, in 20 ms steps, for an earlier tooltip to go, so its text is not taken
    // for the new one.
    QElapsedTimer timer;
    timer.start();
    while (QToolTip::isVisible() && timer.elapsed() < 2000) {
        QTest::qWait(20);
    }
    // The widget's own tooltip handling decides what is shown; QToolTip is read straight after the
    // event is delivered.
    QHelpEvent help(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// Every visible control of the sheet lies inside it.
bool AllInside(WizardSheet& sheet, QString* outside) {
    // Works in sheet coordinates: the area starts at (0,0) and each control's top-left is mapped
    // into the sheet. A label 300 px wide mapped to x=350 on a 600 px sheet ends at 650, so it is
    // outside and its name is reported.
    const QRect area = sheet.rect();
    for (QWidget* widget : sheet.findChildren<QWidget*>()) {
        // findChildren searches all descendants; only labels, buttons, scroll areas and line edits
        // are checked, not their containers.
        const bool control =
            qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
            qobject_cast<QAbstractScrollArea*>(widget) || qobject_cast<QLineEdit*>(widget);
        // Hidden controls, such as those on pages not shown, are skipped.
        if (!control || !widget->isVisible()) {
            continue;
        }
        const QRect at(widget->mapTo(&sheet, QPoint(0, 0)), widget->size());
        // Stops at the first control outside; outside must point to a string.
        if (!area.contains(at)) {
            *outside = widget->objectName();
            return false;
        }
    }
    return true;
}

// While open() shows a message box, check() looks at it; then it is closed.
bool WithOpenBox(const std::function<void()>& open,
                 const std::function<void(QMessageBox&)>& check) {
    // open() blocks in the box's modal loop. The timer still fires inside that loop, so it finds
    // the box, runs check() once (seen guards against repeats) and then ends the box, which lets
    // open() return.
    bool seen = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible() && !seen) {
                seen = true;
                check(*box);
                // Ending the box with done() leaves the modal loop; if no box ever appears, seen
                // stays false.
                box->done(QMessageBox::No);
            }
        }
    });
    timer.start(20);
    open();
    timer.stop();
    return seen;
}

// A picture of a box; on a real display with a window manager, the screen
// around it too, title bar included.
void Screenshot(QWidget& window, QString name) {
    // The name is taken by value, so changing it is local: "box-error box" is saved as
    // box-error-box.png.
    const QString path = ScreenshotFolder() + "/" + name.replace(' ', '-');
    window.grab().save(path + ".png");
    // Only on xcb is there a window manager frame to grab. The 300 ms wait lets the frame be
    // drawn, and the grab is widened by 10 px per side.
    if (QGuiApplication::platformName() == "xcb") {
        QTest::qWait(300);
        const QRect frame = window.frameGeometry().adjusted(-10, -10, 10, 10);
        window.screen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .save(path + "-screen.png");
    }
}

// A desktop style that puts icons on dialog buttons, as several do.
class ButtonIconStyle : public QProxyStyle {
public:
    // This is Fusion with one hint changed, so the test can show that message box buttons stay
    // free of icons even when the style asks for them.
    ButtonIconStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        // Asks for icons on dialog buttons; every other hint goes to Fusion unchanged.
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons) {
            return 1;
        }
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

#ifdef ORVEXD_BINARY
// `from` must occur in text; only its first occurrence is replaced.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

// Names as long as a real site's can be.
std::string LongText(const std::string& start, std::size_t length) {
    // Appends a 56-character phrase until the length is reached, then cuts to exactly that length.
    // For LongText("Orvex-A1", 120) that is 8 + 56 + 56 = 120; a start already longer than length
    // is cut.
    std::string text = start;
    while (text.size() < length) {
        text += " Production Colour Press, Inline Finisher, Booklet Maker";
    }
    text.resize(length);
    return text;
}

// A job the server is still extracting after an hour.
const char* const kNeverDone = R"([{"status": "ripping", "seconds": 7200}])";
#endif

}  // namespace

// QtTest runs the private slots in order of declaration. initTestCase runs once, init runs before
// each function and each data row, and each *_data slot supplies the rows for the function of that
// name.
class DesktopTest : public QObject {
    Q_OBJECT

#ifdef ORVEXD_BINARY
    // Welcome, licence and logon by mouse; true when on the server page.
    bool logOn(WizardHarness& h, const OrvexdProcess& server) {
        // Leaves the user name at its default and fills only password and host; a missing or
        // disabled button ends the walk early with false.
        h.writeFile("license.txt", "Sample agreement.\r\n");
        h.open();
        if (!h.press("&Next >") || !h.press("&Accept >")) {
            return false;
        }
        h.control<QLineEdit>("passwordEdit")->setText("secret");
        h.control<QLineEdit>("hostEdit")->setText(QString::fromStdString(server.address()));
        h.settle();
        // Index 3 is the server page that a successful Connect leads to.
        return h.press("C&onnect >") && h.sheet().currentIndex() == 3;
    }

    // The download has ended when Next is enabled or a Finish button is visible; buttonByCaption
    // returns only visible buttons, so a hidden Finish does not count.
    bool waitForDownloadEnd(WizardHarness& h) {
        return h.waitFor([&] {
            QPushButton* next = h.buttonByCaption("&Next >");
            QPushButton* finish = h.buttonByCaption("&Finish");
            return (next != nullptr && next->isEnabled()) || finish != nullptr;
        });
    }

    bool waitForExtraction(WizardHarness& h) {
        // Polls with the harness's default timeout until the status label shows the extraction
        // text.
        return h.waitFor(
            [&] { return h.control<QLabel>("statusText")->text() == "Extracting files..."; });
    }
#endif

private slots:
    void initTestCase() {
        // Every test runs with scripted message boxes except while messageBoxes switches scripting
        // off.
        MessageBoxes::setScripted(true);
    }
    void init() {
        // Clears what earlier tests recorded, so MessageBoxes::shown() holds only this test's
        // boxes.
        MessageBoxes::clear();
    }

    // Message boxes ---------------------------------------------------------

    void messageBoxes_data() {
        // caption and text are string ids given to LoadString; owned picks a box with the sheet's
        // owner over the startup error, and yesNo picks the button set.
        QTest::addColumn<bool>("owned");
        QTest::addColumn<int>("caption");
        QTest::addColumn<int>("text");
        QTest::addColumn<bool>("yesNo");
        QTest::newRow("error box") << true << 130 << 143 << false;
        QTest::newRow("logon error") << true << 113 << 114 << false;
        QTest::newRow("cancel question") << true << 146 << 147 << true;
        QTest::newRow("restart question") << true << 150 << 149 << true;
        QTest::newRow("configuration error before the sheet") << false << 130 << 143 << false;
    }
    void messageBoxes() {
        QFETCH(bool, owned);
        QFETCH(int, caption);
        QFETCH(int, text);
        QFETCH(bool, yesNo);
        // The icon style is installed for the whole application, so the current style's name is
        // kept to restore it.
        const QString styleName = QApplication::style()->name();
        QApplication::setStyle(new ButtonIconStyle);
        // With scripting off, the test expects a real QMessageBox that WithOpenBox can catch.
        MessageBoxes::setScripted(false);
        QWidget owner;
        owner.show();
        QStringList faults;
        const bool seen = WithOpenBox(
            [&] {
                if (owned) {
                    MessageBoxes::Show(&owner, LoadString(caption), LoadString(text),
                                       yesNo ? MessageBoxes::YesNo : MessageBoxes::Ok);
                } else {
                    ShowStartupError(LoadString(caption), LoadString(text));
                }
            },
            [&](QMessageBox& box) {
                // A failing QCOMPARE here returns from this lambda only; QtTest has still recorded
                // the failure.
                QCOMPARE(box.windowTitle(), QString::fromStdString(LoadString(caption)));
                // The window manager sets the caption in a bold font and puts
                // the program icon and up to three buttons beside it.
                QFont titleFont = box.font();
                titleFont.setBold(true);
                // Bold title width, plus 4 × 24 px for the icon and up to three title bar buttons,
                // plus 24 px spare. A 200 px title needs 320 px, so a box 300 px wide is reported.
                const int captionWidth =
                    QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + 4 * 24 + 24;
                if (box.width() < captionWidth) {
                    faults << QString("%1 px wide, the caption needs %2")
                                  .arg(box.width())
                                  .arg(captionWidth);
                }
                // ButtonIconStyle asks for button icons, so any icon found here came through that
                // hint.
                for (QAbstractButton* button : box.buttons()) {
                    if (!button->icon().isNull()) {
                        faults << "icon on " + button->text();
                    }
                }
                if (box.windowIcon().isNull()) {
                    faults << "no program icon";
                }
                // The data tag names the row, so each row's picture gets its own file.
                Screenshot(box, QString("box-") + QTest::currentDataTag());
            });
        // Scripting and style are restored before the QVERIFYs, because a failing QVERIFY returns
        // and would leave both changed for later tests.
        MessageBoxes::setScripted(true);
        QApplication::setStyle(QStyleFactory::create(styleName));
        QVERIFY(seen);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
    }

    // Focus and keys without a server ------------------------------------------

    void focusGoesIntoEachPage_data() {
        // Which logon field gets focus depends on what is filled in: no user gives userEdit; a
        // user without a password gives passwordEdit; user and password without a host give
        // hostEdit; all three filled gives userEdit.
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("focused");
        QTest::newRow("defaults, no host") << "admin"
                                           << ""
                                           << ""
                                           << "passwordEdit";
        QTest::newRow("host given") << "admin"
                                    << ""
                                    << "192.0.2.1"
                                    << "passwordEdit";
        QTest::newRow("no user") << ""
                                 << ""
                                 << "192.0.2.1"
                                 << "userEdit";
        QTest::newRow("user and password given") << "admin"
                                                 << "pw"
                                                 << ""
                                                 << "hostEdit";
        QTest::newRow("all given") << "admin"
                                   << "pw"
                                   << "192.0.2.1"
                                   << "userEdit";
    }
    void focusGoesIntoEachPage() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, host);
        QFETCH(QString, focused);
        WizardHarness h;
        h.addPatch("1-AAA");
        std::string licence;
        // Two hundred clauses overflow the agreement box, so PAGE DOWN has something to scroll.
        for (int line = 1; line <= 200; ++line) {
            licence += "Clause " + std::to_string(line) + " of the agreement.\r\n";
        }
        h.writeFile("license.txt", licence);
        ServerSession& server = *h.context().server;
        server.userName = user.toStdString();
        server.password = password.toStdString();
        server.hostName = host.toStdString();  // never contacted
        h.open();
        // The welcome page starts with the patch list focused.
        QCOMPARE(FocusName(h), QString("patchList"));
        // Alt+N is the mnemonic of "&Next >"; h.key sends it to the focused widget.
        h.key(Qt::Key_N, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 1);
        auto* agreement = h.control<QPlainTextEdit>("agreementText");
        QCOMPARE(FocusName(h), QString("agreementText"));
        // As the page says: PAGE DOWN shows the rest of the agreement.
        h.key(Qt::Key_PageDown);
        QVERIFY(agreement->verticalScrollBar()->value() > 0);
        // Alt+A is the mnemonic of "&Accept >".
        h.key(Qt::Key_A, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 2);
        QCOMPARE(FocusName(h), focused);
        // Back and forward again: each activation puts the focus anew.
        h.key(Qt::Key_B, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 1);
        // Coming back to the licence page puts the focus on the agreement again.
        QCOMPARE(FocusName(h), QString("agreementText"));
        h.key(Qt::Key_A, Qt::AltModifier);
        QCOMPARE(FocusName(h), focused);
    }

    void licenceKeepsItsPlace_data() {
        QTest::addColumn<bool>("select");
        QTest::newRow("scrolled with the wheel") << false;
        QTest::newRow("text selected, then scrolled") << true;
    }
    // In one row a mouse drag first selects text. Ten wheel notches then scroll down, and the
    // scroll position must survive Accept followed by Back while the selection is dropped.
    void licenceKeepsItsPlace() {
        QFETCH(bool, select);
        WizardHarness h;
        h.addPatch("1-AAA");
        std::string licence;
        for (int line = 1; line <= 200; ++line) {
            licence += "Clause " + std::to_string(line) + " of the agreement.\r\n";
        }
        h.writeFile("license.txt", licence);
        h.open();
        h.key(Qt::Key_N, Qt::AltModifier);
        auto* agreement = h.control<QPlainTextEdit>("agreementText");
        QWidget* view = agreement->viewport();
        if (select) {
            QTest::mousePress(view, Qt::LeftButton, {}, QPoint(10, 10));
            QTest::mouseMove(view, QPoint(120, 40));
            QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(120, 40));
            QVERIFY(agreement->textCursor().hasSelection());
        }
        // The reader scrolls with the mouse wheel; the caret stays where it was.
        for (int turn = 0; turn < 10; ++turn) {
            const QPoint at = view->rect().center();
            // An angle delta of (0, -120) is one notch downward; the pixel delta is left empty.
            QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(view, &wheel);
        }
        const int place = agreement->verticalScrollBar()->value();
        // place must be above zero, or the check below could pass without any scrolling.
        QVERIFY(place > 0);
        h.key(Qt::Key_A, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 2);
        h.key(Qt::Key_B, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 1);
        QCOMPARE(agreement->verticalScrollBar()->value(), place);
        // Leaving the page and coming back must not keep the earlier selection.
        QVERIFY(!agreement->textCursor().hasSelection());
    }

#ifdef ORVEXD_BINARY
    // Walks against orvexd -------------------------------------------------------

    void altLetterIsNeverText() {
        // Alt and Alt+Shift with N, X or O must neither type into a logon field nor change the
        // page.
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        // A 100-byte patch file on disk.
        h.addPatchFile("5-NEW", 100);
        h.writeFile("license.txt", "Sample agreement.\r\n");
        h.open();
        h.key(Qt::Key_N, Qt::AltModifier);
        h.key(Qt::Key_A, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 2);
        // N and X answer to nothing on this page; O is Connect, off while the
        // host is empty.
        for (const char* name : {"userEdit", "passwordEdit", "hostEdit"}) {
            auto* field = h.control<QLineEdit>(name);
            const QString before = field->text();
            QTest::mouseClick(field, Qt::LeftButton);
            QCOMPARE(FocusName(h), QString(name));
            for (Qt::Key key : {Qt::Key_N, Qt::Key_X, Qt::Key_O}) {
                h.key(key, Qt::AltModifier);
                h.key(key, Qt::AltModifier | Qt::ShiftModifier);
            }
            // The field keeps its text and the page stays at index 2.
            QCOMPARE(field->text(), before);
            QCOMPARE(h.sheet().currentIndex(), 2);
        }
        // The whole logon from the keyboard, with a stray Alt+N after each field.
        h.key(Qt::Key_P, Qt::AltModifier);
        QCOMPARE(FocusName(h), QString("passwordEdit"));
        h.type("secret");
        h.key(Qt::Key_N, Qt::AltModifier);
        h.key(Qt::Key_H, Qt::AltModifier);
        QCOMPARE(FocusName(h), QString("hostEdit"));
        h.type(QString::fromStdString(server.address()));
        h.key(Qt::Key_N, Qt::AltModifier);
        // Connect is enabled now that the host is filled, so Alt+O logs on.
        h.key(Qt::Key_O, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 3);
        QVERIFY(MessageBoxes::shown().empty());
        // The password typed on the keyboard reached the session unchanged.
        QCOMPARE(h.context().server->password, std::string("secret"));
    }

    void restartPageFocusesTheCheckedOption_data() {
        // Each row pairs a default action with the radio button expected to have focus and the
        // server call expected, if any.
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("call");
        QTest::newRow("restart preselected") << int(ServerAction::Restart) << "restartButton"
                                             << "SERVER_restart";
        QTest::newRow("later preselected") << int(ServerAction::NoAction) << "laterButton"
                                           << "";
    }
    void restartPageFocusesTheCheckedOption() {
        QFETCH(int, action);
        QFETCH(QString, option);
        QFETCH(QString, call);
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 2000);
        h.context().defaultAction = static_cast<ServerAction>(action);
        QVERIFY(logOn(h, server));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForDownloadEnd(h));
        QVERIFY(h.press("&Next >"));
        // Index 5 is the restart page.
        QCOMPARE(h.sheet().currentIndex(), 5);
        QCOMPARE(FocusName(h), option);
        // Space on the focused option keeps the preselection.
        h.key(Qt::Key_Space);
        // control<> takes a C string, so the QString name is turned into Latin-1 bytes.
        QVERIFY(h.control<QRadioButton>(option.toLatin1().constData())->isChecked());
        // Alt+F is Finish, which closes the sheet.
        h.key(Qt::Key_F, Qt::AltModifier);
        QVERIFY(!h.sheet().isVisible());
        QVERIFY(!server.called("SERVER_reboot"));
        // For "later", call is empty, so SERVER_restart must not be called; SERVER_reboot is never
        // expected.
        QCOMPARE(server.called("SERVER_restart"), call == "SERVER_restart");
    }

    void fixedSheetWithLongNames() {
        // A 190-character device name and a 120-character server name. The server name swap
        // includes the quotes so that only the quoted value matches.
        const std::string device = LongText("PressLine 900", 190);
        const std::string serverName = LongText("Orvex-A1", 120);
        OrvexdProcess server(Replaced(Replaced(Profile(), "PressLine 900", device), "\"Orvex-A1\"",
                                      "\"" + serverName + "\""));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 1000);
        const std::string description = LongText("Fixes for 5-NEW", 300);
        // catalogue[0] is the 5-NEW record that addPatchFile just added; its description is made
        // 300 characters long.
        h.context().catalogue[0]->description = description;
        h.writeFile("license.txt", "Sample agreement.\r\n");
        h.open();
        WizardSheet& sheet = h.sheet();
        // The welcome page's size is the reference every later page must keep.
        const QSize size = sheet.size();
        QString outside;
        auto fits = [&] {
            // Settles before measuring so that layout changes have been applied.
            h.settle();
            return sheet.size() == size && AllInside(sheet, &outside);
        };
        QVERIFY2(fits(), qPrintable(outside));
        h.screenshot("long-names", "1-welcome");
        QVERIFY(h.press("&Next >"));
        QVERIFY(h.press("&Accept >"));
        h.control<QLineEdit>("passwordEdit")->setText("secret");
        h.control<QLineEdit>("hostEdit")->setText(QString::fromStdString(server.address()));
        h.settle();
        h.screenshot("long-names", "3-logon");
        QVERIFY(h.press("C&onnect >"));
        QCOMPARE(sheet.currentIndex(), 3);
        QVERIFY2(
            fits(),
            qPrintable(
                QString("%1x%2, outside: %3").arg(sheet.width()).arg(sheet.height()).arg(outside)));
        h.screenshot("long-names", "4-server");

        // Long texts end in an ellipsis and show whole in their tooltip.
        auto* deviceLabel = h.control<QLabel>("deviceName");
        QCOMPARE(deviceLabel->text(), QString::fromStdString(device));
        // The label keeps the full text in text() and shows a shortened form ending in U+2026, the
        // ellipsis.
        QVERIFY(deviceLabel->property("shownText").toString().endsWith(QChar(0x2026)));
        QCOMPARE(HoverText(deviceLabel, deviceLabel->rect().center()),
                 QString::fromStdString(device));
        auto* subtitle = sheet.findChild<QLabel*>("headerSubtitle");
        QCOMPARE(HoverText(subtitle, subtitle->rect().center()),
                 QString::fromStdString("Connected to " + serverName));
        auto* list = h.control<QTreeWidget>("downloadList");
        // Column 1 of the first row in downloadList holds the patch description.
        const QRect cell = list->visualRect(list->model()->index(0, 1));
        QCOMPARE(HoverText(list->viewport(), cell.center()), QString::fromStdString(description));
        // A short text has no tooltip.
        auto* system = h.control<QLabel>("systemName");
        // A short label gets no tooltip at all, so HoverText gives an empty string.
        QCOMPARE(HoverText(system, system->rect().center()), QString());

        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForDownloadEnd(h));
        QVERIFY2(fits(), qPrintable(outside));
        h.screenshot("long-names", "5-download");
        QVERIFY(h.press("&Next >"));
        QVERIFY2(fits(), qPrintable(outside));
        h.screenshot("long-names", "6-restart");
        // Nor can the user resize or maximise it.
        QCOMPARE(sheet.minimumSize(), size);
        QCOMPARE(sheet.maximumSize(), size);
        QVERIFY(sheet.windowFlags().testFlag(Qt::CustomizeWindowHint));
        QVERIFY(!sheet.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        // Hides the last tooltip so it does not carry over into the next test.
        QToolTip::hideText();
    }

    void buttonsKeepTheirPlaces_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("to the restart page") << false;
        QTest::newRow("download failed") << true;
    }
    void buttonsKeepTheirPlaces() {
        // In the failing row, 6-GONE is added and its file deleted, so its download fails and the
        // walk ends on Finish without a restart page.
        QFETCH(bool, fails);
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 1000);
        if (fails) {
            h.addPatchFile("6-GONE", 10);
            std::filesystem::remove(h.context().catalogue.back()->patchFilePath);
        }
        h.writeFile("license.txt", "Sample agreement.\r\n");
        h.open();
        WizardSheet& sheet = h.sheet();
        // Button rectangles are in sheet coordinates, so the window's own position does not
        // matter.
        auto place = [&](SheetButton which) {
            QPushButton* button = sheet.button(which);
            return QRect(button->mapTo(&sheet, QPoint(0, 0)), button->size());
        };
        // Where the welcome page shows them; Finish goes where Next is.
        const QRect back = place(SheetButton::Back);
        const QRect next = place(SheetButton::Next);
        const QRect cancel = place(SheetButton::Cancel);
        QStringList moved;
        auto check = [&](const QString& where) {
            h.settle();
            // Finish is expected in Next's rectangle, as measured on the welcome page.
            const std::pair<SheetButton, QRect> places[] = {{SheetButton::Back, back},
                                                            {SheetButton::Next, next},
                                                            {SheetButton::Finish, next},
                                                            {SheetButton::Cancel, cancel}};
            for (const auto& [which, at] : places) {
                QPushButton* button = sheet.button(which);
                // Hidden buttons are skipped, since a button absent from a page has no place to
                // keep.
                if (button->isVisible() && place(which) != at) {
                    moved << where + ": " + button->text();
                }
            }
        };
        check("welcome");
        QVERIFY(h.press("&Next >"));
        check("licence");
        QVERIFY(h.press("&Accept >"));
        check("logon");
        h.control<QLineEdit>("passwordEdit")->setText("secret");
        h.control<QLineEdit>("hostEdit")->setText(QString::fromStdString(server.address()));
        h.settle();
        QVERIFY(h.press("C&onnect >"));
        QCOMPARE(sheet.currentIndex(), 3);
        check("server");
        QVERIFY(h.press("&Download >"));
        check("download");
        QVERIFY(waitForDownloadEnd(h));
        check("download ended");
        if (!fails) {
            QVERIFY(h.press("&Next >"));
            QCOMPARE(sheet.currentIndex(), 5);
            check("restart");
        }
        // Both rows end with a visible Finish button.
        QVERIFY(h.buttonByCaption("&Finish") != nullptr);
        h.screenshot(fails ? "failed" : "restart", "buttons");
        QVERIFY2(moved.isEmpty(), qPrintable(moved.join("; ")));
    }

    void statusListFollowsNewLines() {
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("10-FIRST", 1000);
        // Patches 11 to 28 have their files deleted, so each of the 18 fails after 10-FIRST.
        for (int n = 11; n < 29; ++n) {
            h.addPatchFile(std::to_string(n) + "-LATE", 10);
            std::filesystem::remove(h.context().catalogue.back()->patchFilePath);
        }
        QVERIFY(logOn(h, server));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForDownloadEnd(h));
        // Gives the list time to scroll after its last line.
        h.settle(200);
        auto* list = h.control<QListWidget>("statusList");
        // Twenty lines in all, the last belonging to 28-LATE.
        QCOMPARE(list->count(), 20);
        QCOMPARE(list->item(19)->text(), QString("28-LATE Initializing"));
        // The list must overflow, or a visible last line would prove nothing about scrolling.
        QVERIFY(list->verticalScrollBar()->maximum() > 0);
        const QRect last = list->visualItemRect(list->item(19));
        // The last line must lie wholly inside the viewport, which means the list followed it
        // down.
        QVERIFY2(list->viewport()->rect().contains(last),
                 qPrintable(QString("last line at y=%1, viewport height %2")
                                .arg(last.y())
                                .arg(list->viewport()->height())));
        h.screenshot("late-failures", "5-download");
    }

    void cancelDuringExtractionIsRefusedOnThePage() {
        OrvexdProcess server(Profile("[]", kSlowRipping));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 5000);
        QVERIFY(logOn(h, server));
        QVERIFY(h.press("&Download >"));
        // Cancel is pressed only once the status shows extraction.
        QVERIFY(waitForExtraction(h));
        auto* note = h.control<QLabel>("cancelNote");
        QVERIFY(note != nullptr);
        QVERIFY(!note->isVisible());
        QVERIFY(h.press("&Cancel"));
        QVERIFY(note->isVisible());
        QCOMPARE(note->text(), QString("Cannot cancel while the server extracts the patch."));
        h.screenshot("extraction", "5-cancel-refused");
        // The note is hidden by hand so that Escape must show it again on its own.
        note->hide();
        h.key(Qt::Key_Escape);
        QVERIFY(note->isVisible());
        // A refused cancel shows the note on the page and no message box.
        QVERIFY(MessageBoxes::shown().empty());
        QVERIFY(h.sheet().isVisible());
        QVERIFY(waitForDownloadEnd(h));
        // Once the download ends, the note must go within 2000 ms.
        QVERIFY(h.waitFor([&] { return !note->isVisible(); }, 2000));
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.", "5-NEW File extraction complete"}));
    }

    void closeButtonAsksDuringExtraction() {
        // With kNeverDone the extraction never ends; 6-NEW waits behind 5-NEW.
        OrvexdProcess server(Profile("[]", kNeverDone));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 5000);
        h.addPatchFile("6-NEW", 5000);
        QVERIFY(logOn(h, server));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForExtraction(h));
        // The window manager's close button: refused like Cancel, with the note.
        h.sheet().windowHandle()->close();
        // The first close is refused like Cancel: only the note shows.
        h.settle(300);
        QVERIFY(h.control<QLabel>("cancelNote")->isVisible());
        QVERIFY(MessageBoxes::shown().empty());
        // Again: the way out of a job that never ends, answered No, then Yes.
        const std::string question =
            "Stop waiting? The server goes on with patch 5-NEW; it may still install it.";
        // Answering No must leave the sheet open and still extracting.
        MessageBoxes::setNextAnswer(MessageBoxes::AnswerNo);
        h.sheet().windowHandle()->close();
        h.settle(600);
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        QCOMPARE(MessageBoxes::shown()[0].text, question);
        QVERIFY(h.sheet().isVisible());
        QCOMPARE(h.control<QLabel>("statusText")->text(), QString("Extracting files..."));
        MessageBoxes::setNextAnswer(MessageBoxes::AnswerYes);
        // The count is checked with no settle, so the question is asked within close() itself.
        h.sheet().windowHandle()->close();
        QCOMPARE(MessageBoxes::shown().size(), size_t(2));
        QCOMPARE(MessageBoxes::shown()[1].text, question);
        QVERIFY(!h.sheet().isVisible());
        // Three status lines: 5-NEW downloaded, 5-NEW no longer waited for, and 6-NEW never sent.
        QVERIFY(h.waitFor([&] { return h.statusLines().size() == 3; }, 5000));
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.",
                              "5-NEW Stopped waiting; the server may still install it.",
                              "6-NEW Not sent."}));
        QElapsedTimer ending;
        ending.start();
        h.close();
        // Closing must not hang on the unfinished job; 5000 ms is the limit.
        QVERIFY(ending.elapsed() < 5000);
        // The second patch was never sent; the first was neither cancelled nor deleted.
        QCOMPARE(server.journalCalls("DL_closeSession").size(), size_t(1));
        QVERIFY(!server.called("DL_cancel"));
        QVERIFY(!server.called("JOBM_performAction"));
    }
#endif
};

// QTEST_MAIN creates the application and runs the slots; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(DesktopTest)
#include "desktop_test.moc"
