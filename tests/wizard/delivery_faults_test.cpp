// The delivery fault table (tests/support/delivery_faults.*) run against the
// wizard's worker: what the status list and the error box say.
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "platform/clock.h"
#include "wizard/message_box.h"

#ifdef ORVEXD_BINARY
#include "scenario_profiles.h"
#include "tests/support/delivery_faults.h"
#include "tests/support/orvexd_fixture.h"
#endif

using core::PatchRecord;
using wizard::MessageBoxes;

// Runs each row of the delivery fault table through the wizard against a live orvexd process. A
// row sets the queue name, the server faults and which patches have real files. The test then
// walks the wizard through licence, connect and download. The status list must hold the failing
// patch's line. There must be either exactly the ExpectedWizardError box and a Finish button, or
// no box and a Next button. The suite is skipped when built without orvexd.
class DeliveryFaultsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
#ifndef ORVEXD_BINARY
        QSKIP("built without orvexd");
#endif
        // With boxes scripted, the test reads what was shown through MessageBoxes::shown() instead
        // of clicking them.
        MessageBoxes::setScripted(true);
    }

#ifdef ORVEXD_BINARY
    void faults_data() {
        QTest::addColumn<int>("row");
        const std::vector<DeliveryFault> rows = DeliveryFaults();
        for (size_t i = 0; i < rows.size(); ++i) {
            // Rows are passed by index because QFETCH needs a registered type; faults() looks the
            // row up again in DeliveryFaults().
            QTest::newRow(rows[i].name) << static_cast<int>(i);
        }
    }

    void faults() {
        QFETCH(int, row);
        const DeliveryFault fault = DeliveryFaults()[static_cast<size_t>(row)];
        MessageBoxes::clear();
        const std::string queues = "[{\"name\": \"" + fault.queue + "\"}]";
        OrvexdProcess server(Profile("[]", kQuickProcessing, queues, fault.faults));
        QVERIFY(server.running());
        platform::FakeClock fake;
        std::unique_ptr<platform::ScopedClock> useClock;
        // For rows that never finish, the clock is swapped for FakeClock for the rest of this test
        // function.
        if (fault.neverFinishes) {
            useClock = std::make_unique<platform::ScopedClock>(fake);
        }

        WizardHarness h;
        std::string failingId;
        for (size_t i = 0; i < fault.patches.size(); ++i) {
            const std::string id = std::to_string(i + 1) + "-P";
            PatchRecord& record = h.addPatch(id, "Patch " + id);
            // 'G' gives a patch a 150000-byte file. Any other letter writes nothing and records
            // that patch as the failing one; with several such letters, the last one is used.
            if (fault.patches[i] == 'G') {
                std::ofstream(record.patchFilePath, std::ios::binary).put('P');
                std::filesystem::resize_file(record.patchFilePath, 150000);
            } else {
                failingId = id;
            }
        }
        if (failingId.empty()) {
            failingId = "1-P";  // the one patch, failed by the server
        }
        h.writeFile("license.txt", "Sample agreement.\r\n");
        h.open();
        QVERIFY(h.press("&Next >"));
        QVERIFY(h.press("&Accept >"));
        h.control<QLineEdit>("passwordEdit")->setText("secret");
        h.control<QLineEdit>("hostEdit")->setText(QString::fromStdString(server.address()));
        h.settle();
        QVERIFY(h.press("C&onnect >"));
        // Index 3 is the page reached after connecting, where the download starts.
        QCOMPARE(h.sheet().currentIndex(), 3);
        QVERIFY(h.press("&Download >"));
        // Delivery is over once Next is enabled or a Finish button exists; the wait is bounded at
        // 60000 ms.
        QVERIFY(h.waitFor(
            [&] {
                QPushButton* next = h.buttonByCaption("&Next >");
                QPushButton* finish = h.buttonByCaption("&Finish");
                return (next != nullptr && next->isEnabled()) || finish != nullptr;
            },
            60000));
        h.settle(100);

        auto* list = h.control<QListWidget>("statusList");
        QStringList lines;
        for (int i = 0; i < list->count(); ++i) {
            lines << list->item(i)->text();
        }
        const QString failingLine = QString::fromStdString(failingId + " " + fault.wizardLine);
        QVERIFY2(lines.contains(failingLine), qPrintable(lines.join(" | ")));

        const std::string error =
            ExpectedWizardError(fault, h.folder() + failingId + ".bin", failingId);
        if (error.empty()) {
            QVERIFY(MessageBoxes::shown().empty());
            QVERIFY(h.buttonByCaption("&Next >") != nullptr);
        } else {
            QCOMPARE(MessageBoxes::shown().size(), size_t(1));
            QCOMPARE(MessageBoxes::shown()[0].text, error);
            QVERIFY(h.buttonByCaption("&Finish") != nullptr);
        }
        // No row may lead the wizard to ask the server to restart.
        QVERIFY(server.journalCalls("SERVER_restart").empty());
        h.close();
    }
#endif
};

QTEST_MAIN(DeliveryFaultsTest)
#include "delivery_faults_test.moc"
