// Whole walks through the wizard against a real orvexd, with a screenshot of
// every page visited (a temporary folder; ORVEX_SCREENSHOT_DIR keeps them).
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "wizard/message_box.h"

#ifdef ORVEXD_BINARY
#include "scenario_profiles.h"
#include "tests/support/orvexd_fixture.h"

namespace {}  // namespace
#endif

using core::ServerAction;
using wizard::MessageBoxes;
using wizard::ServerPage;

// Each scenario starts its own server from a profile, walks the real sheet with presses and waits,
// and checks the pages, the message boxes and the calls the server records.
class ScenariosTest : public QObject {
    Q_OBJECT

#ifdef ORVEXD_BINARY
    // Welcome, licence and logon with this password; true when the sheet
    // stands on the server page afterwards.
    bool logOn(WizardHarness& h, const OrvexdProcess& server, const QString& scenario,
               const QString& password = "secret") {
        // The licence file must exist before open so that the licence page has an agreement to
        // show.
        h.writeFile("license.txt", "Sample agreement.\r\n");
        h.open();
        h.screenshot(scenario, "1-welcome");
        if (!h.press("&Next >")) {
            return false;
        }
        h.screenshot(scenario, "2-licence");
        if (!h.press("&Accept >")) {
            return false;
        }
        // The user stays at its default "admin"; only the password and the address of this test's
        // server are filled in.
        h.control<QLineEdit>("passwordEdit")->setText(password);
        h.control<QLineEdit>("hostEdit")->setText(QString::fromStdString(server.address()));
        // Settle lets the host text enable Connect before the press.
        h.settle();
        h.screenshot(scenario, "3-logon");
        if (!h.press("C&onnect >")) {
            return false;
        }
        // Connect can be pressed yet refused; only reaching index 3, the server page, counts as
        // logged on.
        return h.sheet().currentIndex() == 3;
    }

    bool waitForDownloadEnd(WizardHarness& h) {
        // A download ends either with Next enabled, on success, or with a Finish button, when the
        // run can only close; either one stops the wait.
        return h.waitFor([&] {
            QPushButton* next = h.buttonByCaption("&Next >");
            QPushButton* finish = h.buttonByCaption("&Finish");
            return (next != nullptr && next->isEnabled()) || finish != nullptr;
        });
    }
#endif

private slots:
    void initTestCase() {
#ifndef ORVEXD_BINARY
        // Without the server binary every scenario is skipped, and the test case reports a skip,
        // not a failure.
        QSKIP("built without orvexd");
#endif
        MessageBoxes::setScripted(true);
    }
    void init() {
        MessageBoxes::clear();
    }

#ifdef ORVEXD_BINARY
    void happyPathDeliversAndRestarts() {
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        // Two patches of different sizes; the last one sent is 1000 bytes, which the byte counter
        // shows at the end.
        h.addPatchFile("5-NEW", 100000);
        h.addPatchFile("6-NEW", 1000);
        // Only the first patch gets an information file, so a double click on the second must open
        // nothing.
        h.context().catalogue[0]->infoFilePath = h.folder() + "5-NEW.txt";
        h.context().defaultAction = ServerAction::Restart;
        QVERIFY(logOn(h, server, "happy"));
        QCOMPARE(h.sheet().findChild<QLabel*>("headerSubtitle")->text(),
                 QString("Connected to Orvex-A1"));
        QCOMPARE(h.control<QLabel>("deviceName")->text(), QString("PressLine 900"));
        QCOMPARE(h.control<QTreeWidget>("installedList")->topLevelItem(0)->text(0),
                 QString("1-AAA"));
        auto* list = h.control<QTreeWidget>("downloadList");
        QCOMPARE(list->topLevelItemCount(), 2);
        QCOMPARE(list->topLevelItem(1)->text(1), QString("Fixes for 6-NEW"));
        // The download list's first two columns are 110 and 300 pixels wide.
        QCOMPARE(list->columnWidth(0), 110);
        QCOMPARE(list->columnWidth(1), 300);
        // A double click opens a patch's information file; a patch without one opens nothing.
        QStringList opened;
        // The opener is replaced by one that records the path, so no viewer is started; it is
        // reset after the loop because it outlives this test.
        ServerPage::setInfoFileOpener([&](const QString& path) { opened << path; });
        // Row 1, the patch without a file, is clicked first, so the expected list holding only
        // 5-NEW's path shows that the row with no file opened nothing.
        for (int row : {1, 0}) {
            QTreeWidgetItem* item = list->topLevelItem(row);
            list->setCurrentItem(item);
            const QPoint at = list->visualItemRect(item).center();
            // A press comes before the double click so the view sees a full click sequence on the
            // item.
            QTest::mousePress(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        }
        ServerPage::setInfoFileOpener({});
        QCOMPARE(opened, QStringList({QString::fromStdString(h.folder() + "5-NEW.txt")}));
        QVERIFY(h.buttonByCaption("< &Back")->isEnabled());
        h.screenshot("happy", "4-server");
        QVERIFY(MessageBoxes::shown().empty());

        QVERIFY(h.press("&Download >"));
        // Once the transfer starts, Back is disabled and the user cannot leave the download page.
        QVERIFY(!h.buttonByCaption("< &Back")->isEnabled());
        QVERIFY(waitForDownloadEnd(h));
        h.screenshot("happy", "5-download");
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.", "5-NEW File extraction complete",
                              "6-NEW Download Complete.", "6-NEW File extraction complete"}));
        QCOMPARE(h.control<QLabel>("byteCount")->text(), QString("1000/1000 Bytes."));
        QVERIFY(!h.buttonByCaption("&Cancel")->isEnabled());
        QVERIFY(MessageBoxes::shown().empty());
        // The server's installed list gains each delivered patch in the order sent, each followed
        // by CRLF.
        QCOMPARE(server.serverFile("/not-scsi0/persist/patchInfo"),
                 std::string("1-AAA\r\n5-NEW\r\n6-NEW\r\n"));

        QVERIFY(h.press("&Next >"));
        QCOMPARE(h.sheet().currentIndex(), 5);
        // The Restart default preselects the restart button.
        QVERIFY(h.control<QRadioButton>("restartButton")->isChecked());
        QVERIFY(h.buttonByCaption("&Cancel") == nullptr);
        QVERIFY(h.buttonByCaption("< &Back") == nullptr);
        h.screenshot("happy", "6-restart");
        QVERIFY(h.press("&Finish"));
        QVERIFY(!h.sheet().isVisible());
        // Finish with restart chosen makes the server receive SERVER_restart.
        QVERIFY(server.called("SERVER_restart"));
        QVERIFY(MessageBoxes::shown().empty());
    }

    void wrongPasswordStaysOnLogon() {
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 10);
        // The wrong password makes logOn return false, because the sheet stays on the logon page.
        QVERIFY(!logOn(h, server, "password", "wrong"));
        QCOMPARE(h.sheet().currentIndex(), 2);
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        QCOMPARE(MessageBoxes::shown()[0].caption, std::string("Patch Downloader Error"));
        QCOMPARE(MessageBoxes::shown()[0].text,
                 std::string("Access Denied. Please check your user name and password."));
        // As with a domain without a user, focus returns to the user field after the refusal.
        QVERIFY(h.control<QLineEdit>("userEdit")->hasFocus());
        h.screenshot("password", "3-logon-refused");
    }

    void incompatiblePatchesLeaveOnlyFinish() {
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("7-OLD", 10);
        h.addPatchFile("8-OLD", 10);
        for (auto& record : h.context().catalogue) {
            // "Z999" does not match the server's PCFileName "X100", so every patch is
            // incompatible.
            record->pcFileNames = {"Z999"};
        }
        QVERIFY(logOn(h, server, "incompatible"));
        h.settle();
        const auto shown = MessageBoxes::shown();
        // Two boxes in order: the compatibility report, then the notice that nothing is left to
        // download.
        QCOMPARE(shown.size(), size_t(2));
        QCOMPARE(shown[0].caption, std::string("Orvex Patch Downloader Error."));
        QCOMPARE(shown[0].text,
                 std::string("Unable to download patch 7-OLD\n This patch incompatible with the "
                             "system. \n\nUnable to download patch 8-OLD\n This patch "
                             "incompatible with the system. \n\n"));
        QCOMPARE(shown[1].text, std::string("No patch(es) to download."));
        // With nothing to send, the Download button is gone and Finish is the only way forward;
        // Back is disabled.
        QVERIFY(h.buttonByCaption("&Download >") == nullptr);
        QVERIFY(h.buttonByCaption("&Finish")->isEnabled());
        QVERIFY(!h.buttonByCaption("< &Back")->isEnabled());
        h.screenshot("incompatible", "4-server");
        QVERIFY(h.press("&Finish"));
        QVERIFY(!h.sheet().isVisible());
    }

    void cancelDuringTransfer_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void cancelDuringTransfer() {
        QFETCH(bool, confirm);
        const QString scenario = confirm ? "cancel-yes" : "cancel-no";
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        // 96u << 20 is 100663296 bytes (96 MB), large enough that the cancel arrives while the
        // first patch is still being sent.
        h.addPatchFile("5-BIG", 96u << 20);
        h.addPatchFile("6-NEW", 1000);
        QVERIFY(logOn(h, server, scenario));
        QVERIFY(h.press("&Download >"));
        // The first blocks have arrived: the transfer is under way.
        QVERIFY(h.waitFor([&] { return !h.control<QLabel>("byteCount")->text().isEmpty(); }));
        // The scripted answer must be set before the press, since the confirmation box is asked
        // for during it.
        MessageBoxes::setNextAnswer(confirm ? MessageBoxes::AnswerYes : MessageBoxes::AnswerNo);
        QVERIFY(h.press("&Cancel"));
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        QCOMPARE(MessageBoxes::shown()[0].caption, std::string("Cancel Download"));
        QCOMPARE(MessageBoxes::shown()[0].text,
                 std::string("Do you wish to cancel patch download?"));
        QVERIFY(h.sheet().isVisible());
        // Whatever the answer, the sheet stays on the download page (index 4).
        QCOMPARE(h.sheet().currentIndex(), 4);
        if (confirm) {
            // The two status lines appear once both patches are marked cancelled; the short settle
            // after that lets late updates arrive before the lines are compared.
            QVERIFY(h.waitFor([&] { return h.statusLines().size() == 2; }));
            h.settle(200);
            QCOMPARE(h.statusLines(), QStringList({"5-BIG Cancelled", "6-NEW Cancelled."}));
            QCOMPARE(h.control<QProgressBar>("progressBar")->value(), 0);
            QVERIFY(h.buttonByCaption("&Finish")->isEnabled());
            // A confirmed cancel sends DL_cancel, and the session is not closed with
            // DL_closeSession.
            QVERIFY(server.called("DL_cancel"));
            QVERIFY(!server.called("DL_closeSession"));
        } else {
            // Answering No lets both patches finish normally.
            QVERIFY(waitForDownloadEnd(h));
            QCOMPARE(h.statusLines(),
                     QStringList({"5-BIG Download Complete.", "5-BIG File extraction complete",
                                  "6-NEW Download Complete.", "6-NEW File extraction complete"}));
            QVERIFY(h.buttonByCaption("&Next >")->isEnabled());
        }
        h.screenshot(scenario, "5-download");
        // The confirmation is the only box in either case: cancelling adds no error box.
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
    }

    void patchFileMissing_data() {
        QTest::addColumn<bool>("missingLast");
        QTest::newRow("last patch") << true;
        QTest::newRow("first patch, a later one succeeds") << false;
    }
    void patchFileMissing() {
        QFETCH(bool, missingLast);
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        const std::string good = "5-NEW";
        const std::string bad = "6-GONE";
        for (const std::string& id :
             missingLast ? std::vector{good, bad} : std::vector{bad, good}) {
            h.addPatchFile(id, 2000);
        }
        // The patch stays in the catalogue while its file is deleted, so the failure happens only
        // when the download opens it.
        std::filesystem::remove(h.folder() + bad + ".bin");
        const QString scenario = missingLast ? "missing-last" : "missing-first";
        QVERIFY(logOn(h, server, scenario));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForDownloadEnd(h));
        h.settle(100);
        h.screenshot(scenario, "5-download");
        const QStringList goodLines = {"5-NEW Download Complete.",
                                       "5-NEW File extraction complete"};
        if (missingLast) {
            // The missing patch stops at "Initializing"; when it is last, the run ends with an
            // error box and only Finish.
            QCOMPARE(h.statusLines(), goodLines + QStringList{"6-GONE Initializing"});
            QCOMPARE(MessageBoxes::shown().size(), size_t(1));
            QCOMPARE(MessageBoxes::shown()[0].caption,
                     std::string("Orvex Patch Downloader Error."));
            QCOMPARE(MessageBoxes::shown()[0].text,
                     "Unable to open patch file " + h.folder() + "6-GONE.bin.");
            QVERIFY(h.buttonByCaption("&Finish")->isEnabled());
            QVERIFY(h.buttonByCaption("&Cancel") == nullptr);
            QVERIFY(h.buttonByCaption("< &Back") == nullptr);
            QVERIFY(h.press("&Finish"));
            QVERIFY(!h.sheet().isVisible());
        } else {
            // When the missing patch comes first, it adds no error box and the next patch is still
            // delivered, so the run ends with Next enabled.
            QCOMPARE(h.statusLines(), QStringList{"6-GONE Initializing"} + goodLines);
            QVERIFY(MessageBoxes::shown().empty());
            QVERIFY(h.buttonByCaption("&Next >")->isEnabled());
        }
    }

    void cancelDuringExtractionIsRefused() {
        // Ripping takes 2 s, which keeps the "Extracting files..." state visible long enough to
        // press Cancel during it.
        OrvexdProcess server(Profile("[]", kSlowRipping));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 5000);
        QVERIFY(logOn(h, server, "extraction"));
        QVERIFY(h.press("&Download >"));
        QVERIFY(h.waitFor(
            [&] { return h.control<QLabel>("statusText")->text() == "Extracting files..."; }));
        h.screenshot("extraction", "5-download-extracting");
        // Cancel during extraction asks nothing and stops nothing: the patch still completes.
        QVERIFY(h.press("&Cancel"));
        QVERIFY(MessageBoxes::shown().empty());
        QVERIFY(h.sheet().isVisible());
        QVERIFY(waitForDownloadEnd(h));
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.", "5-NEW File extraction complete"}));
    }

    void backToLogonRepeatsTheReport() {
        OrvexdProcess server(Profile());
        QVERIFY(server.running());
        WizardHarness h;
        // The profile lists 1-AAA as installed on the server, so this patch draws the warning.
        h.addPatchFile("1-AAA", 10);
        h.addPatchFile("5-NEW", 10);
        QVERIFY(logOn(h, server, "again"));
        const std::string warning =
            "Warning for patch 1-AAA\n  This Patch is already installed.\n\n";
        for (size_t visit = 1; visit <= 2; ++visit) {
            h.settle();
            // Each visit to the server page shows the warning once more: one box after the first
            // logon and two after the second.
            QCOMPARE(MessageBoxes::shown().size(), visit);
            QCOMPARE(MessageBoxes::shown().back().caption,
                     std::string("Orvex Patch Downloader Error."));
            QCOMPARE(MessageBoxes::shown().back().text, warning);
            // An installed patch is only a warning: both are sent, and logging on
            // again does not list them twice.
            QCOMPARE(h.control<QTreeWidget>("downloadList")->topLevelItemCount(), 2);
            QVERIFY(h.buttonByCaption("< &Back")->isEnabled());
            QVERIFY(h.buttonByCaption("&Download >")->isEnabled());
            h.screenshot("again", QString("4-server-%1").arg(visit));
            if (visit == 1) {
                QVERIFY(h.press("< &Back"));
                QCOMPARE(h.sheet().currentIndex(), 2);
                QVERIFY(h.press("C&onnect >"));
                QCOMPARE(h.sheet().currentIndex(), 3);
            }
        }
    }

    void busyServerOnFinish_data() {
        QTest::addColumn<bool>("goOn");
        QTest::addColumn<bool>("reboot");
        QTest::newRow("no, reboot") << false << true;
        QTest::newRow("yes, reboot") << true << true;
        QTest::newRow("yes, restart") << true << false;
    }
    void busyServerOnFinish() {
        QFETCH(bool, goOn);
        QFETCH(bool, reboot);
        const QString scenario = goOn ? "busy-yes" : "busy-no";
        // The busy profile reports a job that is printing, which makes Finish ask before
        // restarting.
        OrvexdProcess server(Profile(kBusyJobs));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 3000);
        h.context().defaultAction = reboot ? ServerAction::Reboot : ServerAction::Restart;
        QVERIFY(logOn(h, server, scenario));
        QVERIFY(h.press("&Download >"));
        QVERIFY(waitForDownloadEnd(h));
        QVERIFY(h.press("&Next >"));
        QVERIFY(h.control<QRadioButton>(reboot ? "rebootButton" : "restartButton")->isChecked());
        h.screenshot(scenario, "6-restart");
        // The answer decides whether the restart or reboot is sent; the sheet closes either way.
        MessageBoxes::setNextAnswer(goOn ? MessageBoxes::AnswerYes : MessageBoxes::AnswerNo);
        QVERIFY(h.press("&Finish"));
        const auto shown = MessageBoxes::shown();
        QCOMPARE(shown.size(), size_t(goOn ? 1 : 2));
        QCOMPARE(shown[0].caption, std::string("Orvex Patch Downloader"));
        QCOMPARE(shown[0].text,
                 std::string("There are jobs in the system which are in processing state. If "
                             "you restart these jobs may not complete processing.\n\nContinue "
                             "with restart/reboot?"));
        if (!goOn) {
            // Declining adds a second box telling the user to restart by hand, and no restart call
            // reaches the server.
            QCOMPARE(shown[1].text, std::string("Please restart the system manually. Patch will "
                                                "take effect after restart. "));
        }
        QVERIFY(!h.sheet().isVisible());
        QCOMPARE(server.called("SERVER_reboot"), goOn && reboot);
        QCOMPARE(server.called("SERVER_restart"), goOn && !reboot);
    }

    void heldJobThatCannotBeReleased() {
        // A single hold queue combined with a refused release makes extraction fail before any
        // progress is read.
        OrvexdProcess server(Profile("[]", kQuickProcessing, kHoldQueueOnly, kReleaseRefused));
        QVERIFY(server.running());
        WizardHarness h;
        h.addPatchFile("5-NEW", 3000);
        QVERIFY(logOn(h, server, "held"));
        QVERIFY(h.press("&Download >"));
        // Failure ends the run with a Finish button, so the wait is for that rather than for Next.
        QVERIFY(h.waitFor([&] { return h.buttonByCaption("&Finish") != nullptr; }));
        h.settle(100);
        h.screenshot("held", "5-download");
        QCOMPARE(h.statusLines(),
                 QStringList({"5-NEW Download Complete.", "5-NEW Error extracting file"}));
        // After the failure the progress bar is reset to 0.
        QCOMPARE(h.control<QProgressBar>("progressBar")->value(), 0);
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        QCOMPARE(MessageBoxes::shown()[0].text,
                 "Error extracting patch " + h.folder() + "5-NEW.bin.");
        std::vector<std::pair<int, int>> actions;  // action, status
        for (const auto& line : server.journalLines()) {
            if (line.value("call", "") == "JOBM_performAction") {
                actions.emplace_back(line.value("action", 0), line.value("status", 0));
            }
        }
        // The journal shows release (action 1) answered with -1, then action 2 answered with 0; no
        // other job action is made.
        QCOMPARE(actions, (std::vector<std::pair<int, int>>{{1, -1}, {2, 0}}));
        // No extraction wait: the job's progress is never asked for.
        QVERIFY(!server.called("JOBM_getJobAttribute"));
        // No install call is made for a patch whose extraction failed.
        QVERIFY(!server.called("install"));
    }
#endif
};

QTEST_MAIN(ScenariosTest)
#include "scenarios_test.moc"
