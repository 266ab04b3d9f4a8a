// The sheet on a real X display with a real window manager (see
// desktop_session.sh): what the title bar offers, what its buttons and the
// window manager's requests do, whether every box fits a 1024 x 768 screen,
// where the focus and the caret land. Walks run against a real orvexd, whose
// journal tells what the server did.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <string>

#include "core/strings.h"
#include "harness.h"
#include "wizard/message_box.h"
#include "x11_desktop.h"

#ifdef ORVEXD_BINARY
#include "scenario_profiles.h"
#include "tests/support/orvexd_fixture.h"
#endif

using core::LoadString;
using core::ServerAction;
using core::ServerSession;
using wizard::MessageBoxes;
using wizard::WizardSheet;

namespace {

// The X window id behind the widget, as the window manager and X11Desktop see it; winId() gives
// the widget a native window if it has none yet.
uint32_t Window(QWidget& widget) {
    return static_cast<uint32_t>(widget.winId());
}

// The parts of a window the user must reach, on the screen.
QString Outside(QWidget& window) {
    // availableGeometry leaves out panels and docks, so a window under a task bar counts as
    // outside.
    const QRect screen = window.screen()->availableGeometry();
    QStringList faults;
    // frameGeometry includes the window manager's title bar and borders, so a frame cut off at the
    // top or the edges is caught too.
    if (!screen.contains(window.frameGeometry())) {
        faults << QString("window %1,%2 %3x%4 on a %5x%6 screen")
                      .arg(window.frameGeometry().x())
                      .arg(window.frameGeometry().y())
                      .arg(window.frameGeometry().width())
                      .arg(window.frameGeometry().height())
                      .arg(screen.width())
                      .arg(screen.height());
    }
    for (QAbstractButton* button : window.findChildren<QAbstractButton*>()) {
        // Each button's rectangle in screen coordinates; hidden buttons are skipped, so a
        // collapsed details button cannot fail the check.
        const QRect at(button->mapToGlobal(QPoint(0, 0)), button->size());
        if (button->isVisible() && !screen.contains(at)) {
            faults << "button " + button->text() + " off the screen";
        }
    }
    // An empty string means everything fits, and callers test for exactly that.
    return faults.join("; ");
}

// Runs run(); every message box that opens meanwhile goes to look(box) once
// it is on the screen, then is answered by mouse with OK, or No. look may
// answer it itself.
void WithBoxes(const std::function<void()>& run, const std::function<void(QMessageBox&)>& look) {
    // The timer fires inside the modal loop that run() enters when a box opens, so boxes are found
    // while run() is still blocked in them.
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            // A later box may take an earlier one's address: mark each.
            if (box == nullptr || !box->isVisible() || box->property("looked").toBool()) {
                continue;
            }
            // look() and the qWait calls spin the event loop, so this slot can run again while the
            // same box is still open; the property makes each box go to look() exactly once.
            box->setProperty("looked", true);
            static_cast<void>(QTest::qWaitForWindowExposed(box));
            QTest::qWait(300);  // the window manager frames and places it
            look(*box);
            // No is tried before Ok, so a Yes/No question is declined; a box with neither button
            // is left for look() to answer.
            QAbstractButton* answer = box->button(QMessageBox::No);
            if (answer == nullptr) {
                answer = box->button(QMessageBox::Ok);
            }
            // look() may already have answered the box, and clicking a hidden button would do
            // nothing useful.
            if (box->isVisible() && answer != nullptr) {
                QTest::mouseClick(answer, Qt::LeftButton);
            }
        }
    });
    timer.start(50);
    run();
    // Boxes that open after run() returns are not looked at.
    timer.stop();
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

    X11Desktop desktop_;

#ifdef ORVEXD_BINARY
    // Goes from the licence page through the logon page and connects; it succeeds only if the
    // sheet then stands on page 3. settle() lets the edits take effect before Connect is pressed.
    bool logOn(WizardHarness& h, const OrvexdProcess& server) {
        h.writeFile("license.txt", "Sample agreement.\r\n");
        h.open();
        if (!h.press("&Next >") || !h.press("&Accept >")) {
            return false;
        }
        h.control<QLineEdit>("passwordEdit")->setText("secret");
        h.control<QLineEdit>("hostEdit")->setText(QString::fromStdString(server.address()));
        h.settle();
        return h.press("C&onnect >") && h.sheet().currentIndex() == 3;
    }

    bool waitForDownloadEnd(WizardHarness& h) {
        // The download has ended either way: Next becomes enabled when there is more to do, or
        // Finish appears.
        return h.waitFor([&] {
            QPushButton* next = h.buttonByCaption("&Next >");
            QPushButton* finish = h.buttonByCaption("&Finish");
            return (next != nullptr && next->isEnabled()) || finish != nullptr;
        });
    }

    bool waitForExtraction(WizardHarness& h) {
        // Waits for this exact status text, so any change in its wording makes callers time out.
        return h.waitFor(
            [&] { return h.control<QLabel>("statusText")->text() == "Extracting files..."; });
    }

    // The installs orvexd journalled, by patch.
    static QStringList Installed(const OrvexdProcess& server) {
        QStringList installed;
        for (const auto& line : server.journalCalls("install")) {
            // A journal line without a status reads as -1, so only installs reported with status 0
            // count.
            if (line.value("status", -1) == 0) {
                installed << QString::fromStdString(line.value("document", ""));
            }
        }
        return installed;
    }
#endif

private slots:
    // Runs once before all tests; without the xcb platform, an X display and a running window
    // manager, the title-bar checks would mean nothing.
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY2(desktop_.connected(), "no X display");
        QVERIFY2(!desktop_.windowManager().empty(), "no window manager on the display");
    }
    void init() {
        // Each test starts with boxes scripted, read back through shown() and answered through
        // setNextAnswer; tests that need real boxes on the screen switch scripting off. clear()
        // empties the record of the previous test.
        MessageBoxes::setScripted(true);
        MessageBoxes::clear();
    }

    // Title bar and window states ------------------------------------------------

    void titleBarOffersCloseOnly() {
        WizardHarness h;
        h.addPatch("1-AAA");
        h.open();
        QVERIFY(QTest::qWaitForWindowExposed(&h.sheet()));
        QStringList faults;
        auto check = [&](QWidget& window, const QString& name) {
            const uint32_t id = Window(window);
            // The window manager publishes its allowed actions some time after the window is
            // mapped, so Close is waited for first; the other actions are checked only once Close
            // has appeared.
            if (!QTest::qWaitFor([&] { return desktop_.allows(id, "_NET_WM_ACTION_CLOSE"); })) {
                faults << name + " cannot be closed";
            }
            for (const char* action : {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_HORZ",
                                       "_NET_WM_ACTION_MAXIMIZE_VERT"}) {
                if (desktop_.allows(id, action)) {
                    faults << name + " offers " + action;
                }
            }
        };
        check(h.sheet(), "the sheet");
        // A real box is needed so that the window manager frames it and sets its allowed actions.
        MessageBoxes::setScripted(false);
        bool looked = false;
        WithBoxes(
            [&] {
                MessageBoxes::Show(&h.sheet(), LoadString(146), LoadString(147),
                                   MessageBoxes::YesNo);
            },
            [&](QMessageBox& box) {
                looked = true;
                check(box, "the question");
                SaveScreen("title-bar-question");
            });
        // Proves a real box appeared and was checked, rather than the fault list being empty
        // because nothing was shown.
        QVERIFY(looked);
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
    }

    // Under openbox, which offers minimise on every title bar: the sheet and
    // its boxes come back at once, for nothing else would bring them back.
    void minimisedWindowsComeBack() {
        WizardHarness h;
        h.addPatch("1-AAA");
        h.open();
        WizardSheet& sheet = h.sheet();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        auto backAgain = [&](QWidget& window) {
            // Both Qt's view and the window manager's WM_STATE must agree the window is shown,
            // within 3 seconds.
            return QTest::qWaitFor(
                [&] {
                    return window.isVisible() && !window.isMinimized() &&
                           !desktop_.iconic(Window(window));
                },
                3000);
        };
        // Sent the way the title-bar minimise button sends it, not through Qt.
        desktop_.iconify(Window(sheet));
        // The window manager did iconify it ...
        QVERIFY(QTest::qWaitFor(
            [&] { return desktop_.iconic(Window(sheet)) || !sheet.isActiveWindow(); }, 3000));
        // ... and it is back.
        QVERIFY(backAgain(sheet));
        // Gives the sheet half a second and checks again that it was not iconified a second time.
        h.settle(500);
        QVERIFY(!desktop_.iconic(Window(sheet)));

        MessageBoxes::setScripted(false);
        QString fault;
        WithBoxes(
            [&] { MessageBoxes::Show(&sheet, LoadString(130), LoadString(143), MessageBoxes::Ok); },
            [&](QMessageBox& box) {
                // While the box is up, it is minimised instead of the sheet; afterwards both the
                // box and the sheet behind it must return.
                desktop_.iconify(Window(box));
                QTest::qWait(500);
                if (!backAgain(box) || !backAgain(sheet)) {
                    fault = "the box or the sheet stayed minimised";
                }
            });
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QVERIFY(backAgain(sheet));
    }

    // Message boxes ------------------------------------------------------------------

    void messageBoxesFitTheScreen_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("yesNo");
        QString path = "/srv/packages";
        // The path starts at 13 characters and grows by 46 each pass; 87 passes give 4,015
        // characters.
        while (path.size() < 4000) {
            path += "/PressLine-900-colour-tables-and-spooler-fixes";
        }
        QTest::newRow("a patch file path of 4,000 characters")
            << "Unable to open patch file " + path + "/5-NEW.bin." << false;
        QString lines;
        for (int line = 1; line <= 80; ++line) {
            // The number is padded to three digits, so lines run from "  -  1-PRE001" to "  -
            // 1-PRE080".
            lines += QString("  -  1-PRE%1\n").arg(line, 3, 10, QChar('0'));
        }
        QTest::newRow("a question of 80 lines") << lines + "Continue?" << true;
    }
    void messageBoxesFitTheScreen() {
        QFETCH(QString, text);
        QFETCH(bool, yesNo);
        WizardHarness h;
        h.addPatch("1-AAA");
        h.open();
        MessageBoxes::setScripted(false);
        QString faults;
        WithBoxes(
            [&] {
                MessageBoxes::Show(&h.sheet(), LoadString(130), text.toStdString(),
                                   yesNo ? MessageBoxes::YesNo : MessageBoxes::Ok);
            },
            [&](QMessageBox& box) {
                faults = Outside(box);
                // The whole text is there, in the box or behind its details.
                if (box.text() != text && box.detailedText() != text) {
                    faults += " the text is cut";
                }
            });
        QVERIFY2(faults.isEmpty(), qPrintable(faults));
    }

#ifdef ORVEXD_BINARY
    // Walks against orvexd ------------------------------------------------------------

    void reportBoxFitsTheScreen() {
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        // Twenty-five patches, 7-OLD01 to 7-OLD25, each given the same pcFileNames, so the first
        // report box has one line per patch and must still fit the screen.
        for (int n = 1; n <= 25; ++n) {
            h.addPatchFile(QString("7-OLD%1").arg(n, 2, 10, QChar('0')).toStdString(), 10);
            h.context().catalogue.back()->pcFileNames = {"Z999"};
        }
        MessageBoxes::setScripted(false);
        QStringList faults;
        QStringList texts;
        // The boxes open during the logon walk. WithBoxes answers each one with OK after look()
        // returns.
        WithBoxes([&] { QVERIFY(logOn(h, server)); },
                  [&](QMessageBox& box) {
                      texts << box.text();
                      // Only the first box, the report, is measured; the second is only recorded
                      // for the checks below.
                      if (texts.size() > 1) {
                          return;
                      }
                      SaveScreen("report-25-patches");
                      faults << Outside(box);
                      QAbstractButton* details = nullptr;
                      // The details toggle is the button with ActionRole; if there are several,
                      // the last one found is used.
                      for (QAbstractButton* button : box.buttons()) {
                          if (box.buttonRole(button) == QMessageBox::ActionRole) {
                              details = button;
                          }
                      }
                      if (details == nullptr) {
                          faults << "no Show Details...";
                          return;
                      }
                      // Opens the details, which makes the box taller; after half a second for the
                      // window manager, the box is measured again.
                      QTest::mouseClick(details, Qt::LeftButton);
                      QTest::qWait(500);
                      SaveScreen("report-25-patches-details");
                      faults << Outside(box);
                      if (!box.detailedText().contains("Unable to download patch 7-OLD25\n")) {
                          faults << "the details lack the last patch";
                      }
                  });
        // Outside() adds an empty string for each check that passed; removing these leaves only
        // the real faults.
        faults.removeAll(QString());
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
        QCOMPARE(texts.size(), 2);
        QVERIFY(texts[0].startsWith("Unable to download patch 7-OLD01\n"));
        QCOMPARE(texts[1], QString("No patch(es) to download."));
        QVERIFY(h.waitFor([&] { return h.buttonByCaption("&Finish") != nullptr; }));
    }

    // The window's close item and Escape ----------------------------------------------

    void closeItemFollowsTheSheet_data() {
        QTest::addColumn<bool>("fails");
        QTest::newRow("download complete, then the restart page") << false;
        QTest::newRow("download failed") << true;
    }
    void closeItemFollowsTheSheet() {
        QFETCH(bool, fails);
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 2000);
        // With no server action, Finish must end the sheet without any restart or reboot call,
        // which the end of the test checks.
        h.context().defaultAction = ServerAction::NoAction;
        if (fails) {
            h.addPatchFile("6-GONE", 10);
            // The second patch's file is removed from disk, so its download fails and the walk
            // ends on the failure path.
            std::remove(h.context().catalogue.back()->patchFilePath.c_str());
        }
        QVERIFY(logOn(h, server));
        WizardSheet& sheet = h.sheet();
        const uint32_t id = Window(sheet);
        const char* const close = "_NET_WM_ACTION_CLOSE";
        QVERIFY(desktop_.allows(id, close));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForDownloadEnd(h));
        if (fails) {
            // Finish alone: the close button does what it does.
            QVERIFY(QTest::qWaitFor([&] { return desktop_.allows(id, close); }));
            // One box was recorded for the failed download. After the window manager closes the
            // sheet, the count is still one, so closing adds no box.
            QCOMPARE(MessageBoxes::shown().size(), size_t(1));
            SaveScreen("download-failed");
            desktop_.close(id);
            QVERIFY(QTest::qWaitFor([&] { return !sheet.isVisible(); }));
            QCOMPARE(MessageBoxes::shown().size(), size_t(1));
            return;
        }
        // Nothing to cancel and the restart page to come: the sheet cannot be
        // closed, and the title bar says so.
        QVERIFY(QTest::qWaitFor([&] { return !desktop_.allows(id, close); }));
        h.key(Qt::Key_Escape);
        desktop_.close(id);
        h.settle(500);
        QVERIFY(sheet.isVisible());
        QCOMPARE(sheet.currentIndex(), 4);
        QVERIFY(h.press("&Next >"));
        QCOMPARE(sheet.currentIndex(), 5);
        // Finish acts on the server; the close button must not.
        QVERIFY(QTest::qWaitFor([&] { return !desktop_.allows(id, close); }));
        h.key(Qt::Key_Escape);
        desktop_.close(id);
        h.settle(500);
        QVERIFY(sheet.isVisible());
        SaveScreen("restart-page");
        h.screenshot("window", "6-restart");
        QVERIFY(h.press("&Finish"));
        QVERIFY(!sheet.isVisible());
        // The server journal must show neither call, although Finish was pressed.
        QVERIFY(!server.called("SERVER_restart"));
        QVERIFY(!server.called("SERVER_reboot"));
        QVERIFY(MessageBoxes::shown().empty());
    }

    // The extraction wait ----------------------------------------------------------------

    void extractionWaitIsNeverCancelled_data() {
        QTest::addColumn<QString>("way");
        QTest::newRow("Cancel button") << "cancel";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("the window's close button") << "close";
    }
    void extractionWaitIsNeverCancelled() {
        QFETCH(QString, way);
        // The server is started with kLongRipping, so the wait for extraction is still running
        // while the test asks to leave.
        OrvexdProcess server(Profile("[]", kLongRipping));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 5000);
        QVERIFY(logOn(h, server));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForExtraction(h));
        WizardSheet& sheet = h.sheet();
        // Asks to leave in one of three ways, then lets the sheet react for 300 ms.
        auto ask = [&] {
            if (way == "cancel") {
                QTest::mouseClick(h.buttonByCaption("&Cancel"), Qt::LeftButton);
            } else if (way == "escape") {
                h.key(Qt::Key_Escape);
            } else {
                desktop_.close(Window(sheet));
            }
            h.settle(300);
        };
        auto* note = h.control<QLabel>("cancelNote");
        // The first request only shows the note on the page: no box appears, and the status stays
        // unchanged.
        ask();
        QVERIFY(note->isVisible());
        QVERIFY(MessageBoxes::shown().empty());
        QCOMPARE(h.control<QLabel>("statusText")->text(), QString("Extracting files..."));
        if (way == "close") {
            SaveScreen("extraction-note");
        }
        // Asked again: the user may stop waiting, and is told what that means.
        MessageBoxes::setNextAnswer(MessageBoxes::AnswerNo);
        ask();
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        QCOMPARE(MessageBoxes::shown()[0].caption, std::string("Orvex Patch Downloader"));
        QCOMPARE(MessageBoxes::shown()[0].text,
                 std::string("Stop waiting? The server goes on with patch 5-NEW; it may still "
                             "install it."));
        QVERIFY(sheet.isVisible());
        QVERIFY(waitForDownloadEnd(h));
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.", "5-NEW File extraction complete"}));
        QVERIFY(h.press("&Next >"));
        QCOMPARE(sheet.currentIndex(), 5);
        // Declining the question sends no cancel, and the server installs the patch.
        QVERIFY(!server.called("DL_cancel"));
        QCOMPARE(Installed(server), QStringList{"5-NEW"});
    }

    // The wait ends while the user reads the question: Yes then leaves nothing.
    void stopWaitingAfterTheWaitEnded() {
        OrvexdProcess server(Profile("[]", kSlowRipping));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 5000);
        QVERIFY(logOn(h, server));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForExtraction(h));
        WizardSheet& sheet = h.sheet();
        // The first window-manager close only shows the note; the second one, inside WithBoxes,
        // opens the real question.
        desktop_.close(Window(sheet));
        QVERIFY(QTest::qWaitFor([&] { return h.control<QLabel>("cancelNote")->isVisible(); }));
        MessageBoxes::setScripted(false);
        bool asked = false;
        WithBoxes(
            [&] {
                desktop_.close(Window(sheet));
                // Keeps the event loop running until look() has seen the box, for up to 5 seconds.
                static_cast<void>(QTest::qWaitFor([&] { return asked; }, 5000));
            },
            [&](QMessageBox& box) {
                asked = true;
                static_cast<void>(
                    QTest::qWaitFor([&] { return h.statusLines().size() == 2; }, 10000));
                QTest::mouseClick(box.button(QMessageBox::Yes), Qt::LeftButton);
            });
        QVERIFY(asked);
        // The late Yes must change nothing: the walk ends as if the question had been declined.
        QVERIFY(waitForDownloadEnd(h));
        QVERIFY(sheet.isVisible());
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.", "5-NEW File extraction complete"}));
        QVERIFY(h.press("&Next >"));
        QCOMPARE(sheet.currentIndex(), 5);
    }

    void stopWaitingLeavesTheJobToTheServer() {
        OrvexdProcess server(Profile("[]", kLongRipping));
        QVERIFY(server.running());
        WizardHarness h;
        for (const char* id : {"5-NEW", "6-NEW", "7-NEW"}) {
            h.addPatchFile(id, 5000);
        }
        QVERIFY(logOn(h, server));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForExtraction(h));
        WizardSheet& sheet = h.sheet();
        desktop_.close(Window(sheet));
        QVERIFY(QTest::qWaitFor([&] { return h.control<QLabel>("cancelNote")->isVisible(); }));
        // Scripted this time: the second close gets Yes without any box on the screen.
        MessageBoxes::setNextAnswer(MessageBoxes::AnswerYes);
        desktop_.close(Window(sheet));
        // The sheet ends at once; the page tells the truth about each patch.
        QVERIFY(QTest::qWaitFor([&] { return !sheet.isVisible(); }));
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        // There is one line for the patch that was waited on, plus a line each for the two that
        // were never sent.
        QVERIFY(h.waitFor([&] { return h.statusLines().size() == 4; }, 5000));
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.",
                              "5-NEW Stopped waiting; the server may still install it.",
                              "6-NEW Not sent.", "7-NEW Not sent."}));
        // Closing the harness must not wait for the server's job; the limit is 5 seconds.
        QElapsedTimer ending;
        ending.start();
        h.close();
        QVERIFY(ending.elapsed() < 5000);
        // The server was sent one patch, cancelled nothing, deleted nothing,
        // and installs the patch on its own.
        QCOMPARE(server.journalCalls("DL_openSession").size(), size_t(1));
        QCOMPARE(server.journalCalls("DL_closeSession").size(), size_t(1));
        QVERIFY(!server.called("DL_cancel"));
        QVERIFY(!server.called("JOBM_performAction"));
        QVERIFY(QTest::qWaitFor([&] { return Installed(server) == QStringList{"5-NEW"}; }, 10000));
    }

    // Focus and the caret ----------------------------------------------------------------

    void fieldsSelectTheirText() {
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 10);
        h.writeFile("license.txt", "Sample agreement.\r\n");
        ServerSession& session = *h.context().server;
        // The session is prefilled, so the logon fields already hold text that the focus rules
        // must select.
        session.userName = "office\\admin";
        session.hostName = server.address();
        h.open();
        QVERIFY(h.press("&Next >"));
        QVERIFY(h.press("&Accept >"));
        auto* user = h.control<QLineEdit>("userEdit");
        auto* password = h.control<QLineEdit>("passwordEdit");
        auto* host = h.control<QLineEdit>("hostEdit");
        // With the user and host known, the focus starts in the password field.
        QCOMPARE(h.focused(), password);
        h.type("wrong");
        // The server refuses; after the box the focus is back in the user
        // field, whose text goes as the user types anew.
        MessageBoxes::setScripted(false);
        QString answered;
        // Alt+O is the mnemonic of "C&onnect >". The refusal box is answered with Return, as a
        // user would.
        WithBoxes([&] { h.key(Qt::Key_O, Qt::AltModifier); },
                  [&](QMessageBox& box) {
                      answered = box.text();
                      QTest::keyClick(&box, Qt::Key_Return);
                  });
        QVERIFY(!answered.isEmpty());
        // Focus can only land back in the sheet once its window is active again.
        QVERIFY(QTest::qWaitForWindowActive(&h.sheet()));
        h.settle(300);
        QCOMPARE(h.focused(), user);
        // The whole user name is selected, so typing replaces it, as the next two lines check.
        QCOMPARE(user->selectedText(), QString("office\\admin"));
        h.type("admin");
        QCOMPARE(user->text(), QString("admin"));
        // A mnemonic selects the field it goes to.
        h.key(Qt::Key_H, Qt::AltModifier);
        QCOMPARE(h.focused(), host);
        QCOMPARE(host->selectedText(), QString::fromStdString(server.address()));
        // So does coming back to the page.
        h.key(Qt::Key_B, Qt::AltModifier);
        h.key(Qt::Key_A, Qt::AltModifier);
        QCOMPARE(h.sheet().currentIndex(), 2);
        QCOMPARE(h.focused(), user);
        QCOMPARE(user->selectedText(), QString("admin"));
    }
#endif
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
