// The six pages of the wizard. Tests reach their controls by object name.
#pragma once

#include <QString>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "wizard/sheet.h"

class QTreeWidget;
class QTreeWidgetItem;
namespace core {
struct PatchRecord;
}  // namespace core

namespace Ui {
class WelcomePage;
class LicencePage;
class LogonPage;
class ServerPage;
class DownloadPage;
class RestartPage;
}  // namespace Ui

namespace wizard {

class WelcomePage : public WizardPage {
    Q_OBJECT
public:
    WelcomePage(WizardSheet& sheet, core::PatchContext& context);
    ~WelcomePage() override;
    void init() override;
    void setActive() override;

private:
    void showConfigError();
    std::unique_ptr<Ui::WelcomePage> ui_;
};

class LicencePage : public WizardPage {
    Q_OBJECT
public:
    LicencePage(WizardSheet& sheet, core::PatchContext& context);
    ~LicencePage() override;
    void init() override;
    void setActive() override;
    QWidget* firstControl() override;

private:
    std::unique_ptr<Ui::LicencePage> ui_;
};

class LogonPage : public WizardPage {
    Q_OBJECT
public:
    LogonPage(WizardSheet& sheet, core::PatchContext& context);
    ~LogonPage() override;
    void init() override;
    void setActive() override;
    QWidget* firstControl() override;
    bool back() override;
    bool next() override;

private:
    void fieldChanged();
    int ConnectAndReport();
    std::unique_ptr<Ui::LogonPage> ui_;
};

class ServerPage : public WizardPage {
    Q_OBJECT
public:
    ServerPage(WizardSheet& sheet, core::PatchContext& context);
    ~ServerPage() override;
    void init() override;
    void setActive() override;

    // How an information file is opened; tests put a recorder here.
    static void setInfoFileOpener(std::function<void(const QString&)> opener);

private:
    void InitPatchListView(QTreeWidget* list);
    // The report boxes; then Finish alone when nothing is left to send.
    void ShowCompatibilityReport();
    void downloadListDoubleClicked();
    std::unique_ptr<Ui::ServerPage> ui_;
};

class DownloadPage : public WizardPage {
    Q_OBJECT
public:
    DownloadPage(WizardSheet& sheet, core::PatchContext& context);
    ~DownloadPage() override;
    void setActive() override;
    bool next() override;
    bool reset(CancelSource source) override;

private slots:
    // Runs the oldest change the worker posted (see DownloadWorker::post).
    void applyChange();

private:
    friend class DownloadWorker;
    void showReport();
    // Says on the page why a cancel was refused, until cancelling is possible again.
    void showCancelRefused();
    void hideCancelNoteWhenPossible();
    std::unique_ptr<Ui::DownloadPage> ui_;
    std::atomic<bool> workerEnded_{false};
    // Set when the user, told that nothing is cancelled during the
    // extraction wait, leaves all the same: the worker stops following the
    // job (the server goes on with it) and sends no further patch.
    std::atomic<bool> stopWaiting_{false};
    // The worker's changes of the page, oldest first; a plain lock, so that
    // the thread sanitizer sees the hand-over that Qt's event queue makes.
    std::mutex changesMutex_;
    std::deque<std::function<void()>> changes_;
    QTimer cancelNoteTimer_;
};

class RestartPage : public WizardPage {
    Q_OBJECT
public:
    RestartPage(WizardSheet& sheet, core::PatchContext& context);
    ~RestartPage() override;
    void init() override;
    void setActive() override;
    QWidget* firstControl() override;
    bool finish() override;
    // Finish acts on the server: the close button must not.
    bool finishOnlyCloses() const override { return false; }

private:
    std::unique_ptr<Ui::RestartPage> ui_;
};

}  // namespace wizard
