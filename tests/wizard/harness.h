// Driving the real wizard sheet from a test: a context, the sheet, the
// buttons found by caption, the queued work carried out, screenshots taken.
#pragma once

#include <QString>
#include <QStringList>
#include <Qt>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/server_session.h"
#include "wizard/pages.h"
#include "wizard/sheet.h"

class QPushButton;
class QWidget;

// Where tests put their pictures: $ORVEX_SCREENSHOT_DIR when set (kept),
// else a temporary folder removed when the test ends.
QString ScreenshotFolder();
// On a real display: the whole screen as name.png in ScreenshotFolder().
void SaveScreen(const QString& name);

class WizardHarness {
public:
    // A context with defaults; packageFolder is a fresh temporary folder.
    WizardHarness();
    ~WizardHarness();

    core::PatchContext& context() { return *context_; }
    const std::string& folder() const { return folder_; }
    core::PatchRecord& addPatch(const std::string& id, const std::string& shortDescription = {});
    void writeFile(const std::string& name, const std::string& bytes) const;
    // A patch ("Patch <id>") whose file holds size bytes (sparse: it reads as zeros).
    void addPatchFile(const std::string& id, std::uintmax_t size);

    // BuildWizard and show the first page.
    wizard::WizardSheet& open();
    wizard::WizardSheet& sheet() { return *sheet_; }
    // The visible button with this caption, or none.
    QPushButton* buttonByCaption(const QString& caption) const;
    // Presses the visible, enabled button with this caption; false if none.
    bool press(const QString& caption);
    // Lets queued calls run.
    void settle(int ms = 30);
    // Lets queued calls run until done() holds or the time is up.
    bool waitFor(const std::function<bool()>& done, int timeoutMs = 20000);
    template <typename T>
    T* control(const char* name) const {
        return sheet_->findChild<T*>(QString::fromLatin1(name));
    }
    // The keyboard: a key goes to the focused control, else to the sheet.
    // The texts of the download page's status list, in order.
    QStringList statusLines() const;
    QWidget* focused() const;
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void type(const QString& text);
    // Saves a picture of the sheet as <scenario>-<step>.png in ScreenshotFolder().
    void screenshot(const QString& scenario, const QString& step);
    // Ends the run as the program does: DestroyWizard.
    void close();

private:
    std::unique_ptr<core::PatchContext> context_;
    std::string folder_;
    wizard::WizardSheet* sheet_ = nullptr;
    bool built_ = false;
};
