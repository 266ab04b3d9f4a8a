// The wizard's pages without a server: their rules, texts and buttons.
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "harness.h"
#include "wizard/formatting.h"
#include "wizard/message_box.h"

using core::ServerAction;
using core::Status;
using wizard::CompatibilityReport;
using wizard::FormatByteProgress;
using wizard::FormatString;
using wizard::LoadTextFile;
using wizard::LogonFailureMessage;
using wizard::MessageBoxes;
using wizard::ProgressPercent;
using wizard::RestartPage;
using wizard::SplitUserField;
using wizard::TitleFontHeight;

// Every test drives the real sheet through WizardHarness; none of them needs a running server, and
// where a host is set, the test stops before connecting.
class PagesTest : public QObject {
    Q_OBJECT

private slots:
    // Scripted message boxes are recorded instead of shown, so tests read MessageBoxes::shown()
    // rather than waiting on a modal dialog.
    void initTestCase() { MessageBoxes::setScripted(true); }
    // Clears the record before each test so that a size check counts only that test's boxes.
    void init() { MessageBoxes::clear(); }

    void byteCounts_data() {
        QTest::addColumn<uint>("sent");
        QTest::addColumn<uint>("total");
        QTest::addColumn<QString>("text");
        // Up to 1024 bytes the text stays in bytes; from 1025 both numbers are divided by 1024 and
        // truncated, e.g. 1025/1024 gives 1 KB.
        QTest::newRow("1024 is still bytes") << 1024u << 1024u << "1024/1024 Bytes.";
        QTest::newRow("1025 is kilobytes") << 1025u << 1025u << "1/1 KB.";
        // 65536/1024 = 64 and 100000/1024 = 97.65, truncated to 97.
        QTest::newRow("partial, truncated") << 65536u << 100000u << "64/97 KB.";
        // Both values are above 2^31; 3000000000/1024 = 2929687.5 truncates to 2929687, so the
        // result must come from unsigned arithmetic and must not turn negative.
        QTest::newRow("beyond 2 GB stays positive")
            << 3000000000u << 4000000000u << "2929687/3906250 KB.";
    }
    void byteCounts() {
        QFETCH(uint, sent);
        QFETCH(uint, total);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(FormatByteProgress(sent, total)), text);
    }

    void progressArithmetic_data() {
        QTest::addColumn<uint>("sent");
        QTest::addColumn<uint>("total");
        QTest::addColumn<int>("position");
        // 1*100/3 = 33.3 and 2*100/3 = 66.6: the percentage is truncated, never rounded.
        QTest::newRow("one third") << 1u << 3u << 33;
        QTest::newRow("two thirds") << 2u << 3u << 66;
        QTest::newRow("whole") << 70000u << 70000u << 100;
        // 4294967295*100 does not fit in 32 bits, and the expected 100 pins the result at a whole
        // bar rather than a wrapped value.
        QTest::newRow("largest file") << 4294967295u << 4294967295u << 100;
        // 65536*100/4000000000 = 0.0016, so the first 64 KB of a 4 GB file still shows 0.
        QTest::newRow("first block of a large file") << 65536u << 4000000000u << 0;
    }
    void progressArithmetic() {
        QFETCH(uint, sent);
        QFETCH(uint, total);
        QFETCH(int, position);
        QCOMPARE(ProgressPercent(sent, total), position);
    }

    void titleFont() {
        // The height is the negative of the dots per inch divided by six: 96/6 = 16, 120/6 = 20,
        // 144/6 = 24.
        QCOMPARE(TitleFontHeight(96), -16);
        QCOMPARE(TitleFontHeight(120), -20);
        QCOMPARE(TitleFontHeight(144), -24);
    }

    void domainSplit_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("domain");
        QTest::newRow("backslash") << "office\\jane"
                                   << "jane"
                                   << "office";
        QTest::newRow("slash") << "office/jane"
                               << "jane"
                               << "office";
        // A colon just after the slash is dropped along with the separator, leaving "jane".
        QTest::newRow("slash colon") << "office/:jane"
                                     << "jane"
                                     << "office";
        // The slash is taken as the split point even though a backslash follows, so the backslash
        // stays in the user part.
        QTest::newRow("slash before backslash") << "a/b\\c"
                                                << "b\\c"
                                                << "a";
        // A trailing separator gives an empty user name, which the logon page refuses.
        QTest::newRow("domain only") << "office/"
                                     << ""
                                     << "office";
        // Without a separator the whole field is the user, and the domain is set to empty.
        QTest::newRow("plain") << "admin"
                               << "admin"
                               << "";
    }
    void domainSplit() {
        QFETCH(QString, field);
        QFETCH(QString, user);
        QFETCH(QString, domain);
        // Both outputs start as "old" to show that SplitUserField overwrites each of them, even
        // with an empty string.
        std::string userName = "old";
        std::string domainName = "old";
        SplitUserField(field.toStdString(), userName, domainName);
        QCOMPARE(QString::fromStdString(userName), user);
        QCOMPARE(QString::fromStdString(domainName), domain);
    }

    void logonMessages() {
        // Each numeric status maps to its own text; 99 matches none of them and falls back to the
        // generic connection message.
        QCOMPARE(LogonFailureMessage(static_cast<Status>(3)),
                 std::string("Access Denied. Please check your user name and password."));
        QCOMPARE(LogonFailureMessage(static_cast<Status>(5)),
                 std::string("This Orvex System is missing a pre-requisite patch, preventing "
                             "this patch from being installed.\nPlease contact technical "
                             "support for more information."));
        QCOMPARE(LogonFailureMessage(static_cast<Status>(9)),
                 std::string("Error getting information from the server."));
        QCOMPARE(LogonFailureMessage(static_cast<Status>(13)),
                 std::string("This action requires administrator rights, please have a user "
                             "with administrator rights to proceed. "));
        QCOMPARE(LogonFailureMessage(static_cast<Status>(99)), std::string("Unable to Connect."));
    }

    void percentInServerNameIsText() {
        // The server name is inserted as plain text: its "%s%n" is not read as a format directive.
        QCOMPARE(FormatString(120, "Press %s%n"), std::string("Connected to Press %s%n"));
    }

    void compatibilityReport() {
        WizardHarness h;
        h.context().incompatiblePatches = {"7-X"};
        h.context().missingPrerequisites.push_back({{"1-A", "2-B"}});
        h.context().alreadyInstalled = {"3-C"};
        // The report lists incompatible patches first, then missing prerequisites, each under "  -
        // ", then already installed patches, each block ending in a blank line.
        QCOMPARE(CompatibilityReport(h.context()),
                 std::string("Unable to download patch 7-X\n This patch incompatible with the "
                             "system. \n\n"
                             "The Patch installation cannot continue, as one or more\nof the "
                             "following prerequisite patches are missing from the system.\n"
                             "  -  1-A\n  -  2-B\n\n"
                             "Warning for patch 3-C\n  This Patch is already installed.\n\n"));
    }

    void welcomeListIsSorted() {
        WizardHarness h;
        // A patch is listed by its short description, or by its id when it has none.
        h.addPatch("9-ZZZ", "Zeta fix");
        h.addPatch("5-MID");
        h.addPatch("1-AAA", "alpha fix");
        h.open();
        auto* list = h.control<QListWidget>("patchList");
        QCOMPARE(list->count(), 3);
        // The expected order "5-MID", "alpha fix", "Zeta fix" puts the lower-case "a" ahead of
        // "Z", so the sort ignores case.
        QCOMPARE(list->item(0)->text(), QString("5-MID"));
        QCOMPARE(list->item(1)->text(), QString("alpha fix"));
        QCOMPARE(list->item(2)->text(), QString("Zeta fix"));
        QVERIFY(h.buttonByCaption("&Next >")->isEnabled());
        QVERIFY(!h.buttonByCaption("< &Back")->isEnabled());
        h.screenshot("pages", "1-welcome");
    }

    void emptyCatalogueOffersNoButtonButCancel() {
        WizardHarness h;
        h.open();
        // The error box comes from a queued call, so the test must settle before counting boxes.
        h.settle();
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        QCOMPARE(MessageBoxes::shown()[0].caption, std::string("Orvex Patch Downloader Error."));
        QCOMPARE(MessageBoxes::shown()[0].text, std::string("Configuration File Error."));
        QVERIFY(!h.buttonByCaption("&Next >")->isEnabled());
        QVERIFY(h.buttonByCaption("&Cancel")->isEnabled());
    }

    void licenceAcceptDecline() {
        WizardHarness h;
        h.addPatch("1-AAA");
        h.writeFile("license.txt", "You agree.\nSecond line.\n");
        // The host is set but, as the comment says, never contacted, because the test leaves from
        // the licence page.
        h.context().server->hostName = "192.0.2.1";  // never contacted
        h.open();
        QVERIFY(h.press("&Next >"));
        QCOMPARE(h.sheet().currentIndex(), 1);
        auto* text = h.control<QPlainTextEdit>("agreementText");
        QVERIFY(text->isReadOnly());
        QCOMPARE(text->toPlainText(), QString("You agree.\nSecond line.\n"));
        // The agreement is shown with nothing selected, so no text starts out highlighted.
        QVERIFY(!text->textCursor().hasSelection());
        QVERIFY(h.buttonByCaption("&Accept >")->isEnabled());
        QVERIFY(h.buttonByCaption("< &Back")->isEnabled());
        h.screenshot("pages", "2-licence");
        // The caption is "&Decline" now: a lookup under "&Cancel" finds nothing.
        QVERIFY(!h.sheet().HideButtonByCaption("&Cancel"));
        QVERIFY(h.buttonByCaption("&Decline") != nullptr);
        // Decline rejects the sheet at once, and no confirmation box is asked for.
        QVERIFY(h.press("&Decline"));
        QVERIFY(!h.sheet().isVisible());
        QCOMPARE(h.sheet().result(), int(QDialog::Rejected));
        QVERIFY(MessageBoxes::shown().empty());
    }

    void emptyLicenceStillOffersAccept() {
        WizardHarness h;
        h.addPatch("1-AAA");
        h.writeFile("license.txt", "");
        h.open();
        QVERIFY(h.press("&Next >"));
        // An empty licence file still yields an empty agreement that can be accepted.
        QVERIFY(h.control<QPlainTextEdit>("agreementText")->toPlainText().isEmpty());
        QVERIFY(h.buttonByCaption("&Accept >")->isEnabled());
        // A missing file makes LoadTextFile return a value that tests false.
        QVERIFY(!LoadTextFile(h.folder() + "missing.txt"));
    }

    void logonFieldRule() {
        WizardHarness h;
        h.addPatch("1-AAA");
        h.open();
        QVERIFY(h.press("&Next >"));
        QVERIFY(h.press("&Accept >"));
        QCOMPARE(h.sheet().currentIndex(), 2);
        auto* user = h.control<QLineEdit>("userEdit");
        auto* host = h.control<QLineEdit>("hostEdit");
        // The user field starts as "admin", which is the context's default user.
        QCOMPARE(user->text(), QString("admin"));
        // No host yet: Back only.
        QVERIFY(!h.buttonByCaption("C&onnect >")->isEnabled());
        QVERIFY(h.buttonByCaption("< &Back")->isEnabled());
        QTest::keyClicks(host, "printer1");
        // keyClicks changes the text and settle lets the queued update of the buttons run before
        // Connect is checked.
        h.settle();
        QVERIFY(h.buttonByCaption("C&onnect >")->isEnabled());
        h.screenshot("pages", "3-logon");
        host->clear();
        // Clearing the host disables Connect again; one character is enough to enable it.
        QVERIFY(!h.buttonByCaption("C&onnect >")->isEnabled());
        QTest::keyClicks(host, "p");
        h.settle();
        QVERIFY(h.buttonByCaption("C&onnect >")->isEnabled());
        QVERIFY(h.control<QLineEdit>("passwordEdit")->text().isEmpty());

        // Back keeps the field as typed, unsplit.
        user->setText("office\\jane");
        QVERIFY(h.press("< &Back"));
        // Going back stores the user field as typed; the domain is split out only on Connect.
        QCOMPARE(h.context().server->userName, std::string("office\\jane"));
        QCOMPARE(h.context().server->hostName, std::string("p"));
    }

    void domainWithoutUserStaysOnLogon() {
        WizardHarness h;
        h.addPatch("1-AAA");
        h.context().server->hostName = "192.0.2.1";
        h.open();
        QVERIFY(h.press("&Next >"));
        QVERIFY(h.press("&Accept >"));
        h.control<QLineEdit>("userEdit")->setText("office/");
        h.settle();
        QVERIFY(h.press("C&onnect >"));
        // The sheet stays on the logon page (index 2) after the press, because a domain without a
        // user is refused before any connection.
        QCOMPARE(h.sheet().currentIndex(), 2);
        // The split is stored even though the logon is refused: an empty user and the domain
        // "office".
        QCOMPARE(h.context().server->userName, std::string());
        QCOMPARE(h.context().server->domainName, std::string("office"));
        QCOMPARE(MessageBoxes::shown().size(), size_t(1));
        QCOMPARE(MessageBoxes::shown()[0].caption, std::string("Patch Downloader Error"));
        // Focus returns to the user field so the user can correct it.
        QVERIFY(h.control<QLineEdit>("userEdit")->hasFocus());
    }

    void restartPreselection_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("checked");
        QTest::newRow("no action") << int(ServerAction::NoAction) << "laterButton";
        QTest::newRow("restart") << int(ServerAction::Restart) << "restartButton";
        QTest::newRow("reboot") << int(ServerAction::Reboot) << "rebootButton";
    }
    void restartPreselection() {
        QFETCH(int, action);
        QFETCH(QString, checked);
        WizardHarness h;
        h.addPatch("1-AAA");
        h.context().defaultAction = static_cast<ServerAction>(action);
        h.open();
        // Straight to the last page: its own rules do not depend on the others.
        RestartPage* page = static_cast<RestartPage*>(h.sheet().page(5));
        page->initialised = true;
        page->init();
        page->setActive();
        h.settle();
        // The default action chooses the radio button: NoAction picks "later", Restart picks
        // restart, and Reboot picks reboot.
        QVERIFY(h.control<QRadioButton>(checked.toLatin1().constData())->isChecked());
        // Cancel and Back are not merely disabled on this page: no visible button with either
        // caption exists.
        QVERIFY(h.buttonByCaption("&Cancel") == nullptr);
        QVERIFY(h.buttonByCaption("< &Back") == nullptr);
    }

    void laterFinishesWithoutServer() {
        WizardHarness h;
        h.addPatch("1-AAA");
        h.context().defaultAction = ServerAction::NoAction;
        h.open();
        auto* page = static_cast<RestartPage*>(h.sheet().page(5));
        page->initialised = true;
        page->init();
        // With NoAction, finish succeeds without a server and without any message box.
        QVERIFY(page->finish());
        QVERIFY(MessageBoxes::shown().empty());
    }
};

QTEST_MAIN(PagesTest)
#include "pages_test.moc"
