/*
 * Builds a patch context with its own temporary package folder, lets a test add patch records,
 * patch files and other files to it, then opens the wizard sheet and drives it. Buttons are
 * clicked by their visible caption, keys go to the focused widget, and waits poll the event loop.
 * Records and files must be added before open(), since open() builds the wizard from the context
 * as it then stands. close(), which the destructor also calls, tears the wizard down and closes
 * the server connection before the folder is removed.
 */
#include "harness.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/connection.h"
#include "wizard/wizard.h"

using core::CreatePatchContext;
using core::PatchRecord;
using core::SetContextDefaults;
using wizard::BuildWizard;
using wizard::DestroyWizard;
using wizard::SheetOf;
using wizard::WizardSheet;

#ifdef ORVEXD_BINARY
#include "tests/support/orvexd_fixture.h"

namespace {

// The orvexd fixture's failures (a server that did not start, a sanitizer
// report of the server) fail the QtTest function that holds it.
[[maybe_unused]] const bool kOrvexdFailuresFailTheTest = [] {
    // QTest::qFail records the failure against whichever test function is running when the fixture
    // reports, with this file's position as the place.
    OrvexdProcess::SetFailureReporter(
        [](const std::string& message) { QTest::qFail(message.c_str(), __FILE__, __LINE__); });
    return true;
}();

}  // namespace
#endif

QString ScreenshotFolder() {
    // A folder named in the environment is created if needed and kept; otherwise one static
    // temporary folder serves every call in the process and is removed at exit.
    QString kept = qEnvironmentVariable("ORVEX_SCREENSHOT_DIR");
    if (!kept.isEmpty()) {
        QDir().mkpath(kept);
        return kept;
    }
    static QTemporaryDir scratch(QDir::tempPath() + "/orvex-screens-XXXXXX");
    return scratch.path();
}

void SaveScreen(const QString& name) {
    // Only on xcb is there a real screen to grab; elsewhere nothing is saved.
    if (QGuiApplication::platformName() != "xcb") {
        return;
    }
    QTest::qWait(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(ScreenshotFolder() + "/" + name + ".png");
}

WizardHarness::WizardHarness() : context_(CreatePatchContext()) {
    SetContextDefaults(*context_);
    // mkdtemp fills in the XXXXXX; the trailing slash lets file names be appended directly to
    // folder_.
    char pattern[] = "/tmp/orvex-wizard-XXXXXX";
    const char* made = mkdtemp(pattern);
    folder_ = made != nullptr ? std::string(made) + "/" : std::string("/tmp/");
    context_->packageFolder = folder_;
}

WizardHarness::~WizardHarness() {
    close();
    QDir(QString::fromStdString(folder_)).removeRecursively();
}

// The record lives behind a unique_ptr, so the returned reference stays valid when later pushes
// grow the catalogue.
PatchRecord& WizardHarness::addPatch(const std::string& id, const std::string& shortDescription) {
    auto record = std::make_unique<PatchRecord>();
    record->patchId = id;
    record->shortDescription = shortDescription;
    record->description = "Fixes for " + id;
    record->patchFilePath = folder_ + id + ".bin";
    context_->catalogue.push_back(std::move(record));
    return *context_->catalogue.back();
}

void WizardHarness::writeFile(const std::string& name, const std::string& bytes) const {
    // Binary mode keeps "\r\n" line ends byte for byte.
    std::ofstream(folder_ + name, std::ios::binary) << bytes;
}

WizardSheet& WizardHarness::open() {
    // BuildWizard must run before SheetOf can return the sheet; built_ tells close() there is
    // something to destroy.
    BuildWizard(*context_);
    built_ = true;
    sheet_ = SheetOf(*context_);
    sheet_->start();
    sheet_->show();
    settle();
    return *sheet_;
}

// Matches the exact caption, including the '&' of the mnemonic, and skips hidden buttons.
QPushButton* WizardHarness::buttonByCaption(const QString& caption) const {
    for (QPushButton* button : sheet_->findChildren<QPushButton*>()) {
        if (button->text() == caption && button->isVisible()) {
            return button;
        }
    }
    return nullptr;
}

bool WizardHarness::press(const QString& caption) {
    QPushButton* button = buttonByCaption(caption);
    // A missing or disabled button is not clicked, and the caller learns this from the false
    // result.
    if (button == nullptr || !button->isEnabled()) {
        return false;
    }
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    return true;
}

void WizardHarness::settle(int ms) {
    QTest::qWait(ms);
}

// Polls every 10 ms and tests done() first, so a condition that already holds returns at once.
bool WizardHarness::waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

void WizardHarness::addPatchFile(const std::string& id, std::uintmax_t size) {
    PatchRecord& record = addPatch(id, "Patch " + id);
    // Writes one byte and then resizes, so addPatchFile(id, 1000) gives 'P' followed by 999 zero
    // bytes.
    std::ofstream(record.patchFilePath, std::ios::binary).put('P');
    std::filesystem::resize_file(record.patchFilePath, size);
}

QStringList WizardHarness::statusLines() const {
    QStringList lines;
    auto* list = control<QListWidget>("statusList");
    for (int i = 0; i < list->count(); ++i) {
        lines << list->item(i)->text();
    }
    return lines;
}

QWidget* WizardHarness::focused() const {
    return QApplication::focusWidget();
}

void WizardHarness::key(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QWidget* target = focused();
    QTest::keyClick(target != nullptr ? target : sheet_, key, modifiers);
    // A button's mnemonic presses it for a moment before the click.
    waitFor([this] {
        for (QPushButton* button : sheet_->findChildren<QPushButton*>()) {
            if (button->isDown()) {
                return false;
            }
        }
        return true;
    });
    settle();
}

void WizardHarness::type(const QString& text) {
    QWidget* target = focused();
    QTest::keyClicks(target != nullptr ? target : sheet_, text);
    settle();
}

void WizardHarness::screenshot(const QString& scenario, const QString& step) {
    const QString path = ScreenshotFolder() + "/" + scenario + "-" + step;
    sheet_->grab().save(path + ".png");
    // On a real display the window manager's frame is worth a look too.
    if (QGuiApplication::platformName() == "xcb") {
        settle(300);
        // The grab is widened by 10 px on every side so the window manager's frame shows.
        const QRect frame = sheet_->frameGeometry().adjusted(-10, -10, 10, 10);
        sheet_->screen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .save(path + "-screen.png");
    }
}

void WizardHarness::close() {
    // Clearing built_ first makes a second close(), such as the destructor's, do nothing.
    if (built_) {
        built_ = false;
        DestroyWizard(*context_);
        sheet_ = nullptr;
        server::CloseServerConnection(context_->server.get());
    }
}
