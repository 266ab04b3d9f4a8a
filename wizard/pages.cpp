/*
 * Implements the welcome, licence, logon, server and restart pages of the wizard. Each page reads
 * and writes the shared PatchContext and its server session, and reaches the sheet only through
 * its button, caption and header calls. The sheet calls init once, when a page is first shown. It
 * then calls setActive on every visit, and back, next or finish when the user leaves; returning
 * false keeps the page. Connecting, filling the download list, checking jobs and restarting go
 * through the core and transfer calls, and failures are reported in message boxes, some of them
 * queued so that they open after the page has appeared.
 */
#include "wizard/pages.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>

#include "compat/download_list.h"
#include "core/context.h"
#include "core/strings.h"
#include "server/connection.h"
#include "transfer/job_followup.h"
#include "ui_licence_page.h"
#include "ui_logon_page.h"
#include "ui_restart_page.h"
#include "ui_server_page.h"
#include "ui_welcome_page.h"
#include "wizard/formatting.h"
#include "wizard/message_box.h"

using core::Code;
using core::LoadString;
using core::Ok;
using core::PatchContext;
using core::PatchRecord;
using core::ServerAction;
using core::ServerSession;
using core::Status;
using transfer::CheckProcessingJobs;
using transfer::RebootServer;
using transfer::RestartServer;

namespace wizard {

namespace {

// These helpers convert through the local 8-bit encoding. Text looks up a resource string by id,
// Qs converts a std::string, and Narrow goes back the other way when fields are stored in the
// session.
QString Text(int id) {
    return QString::fromLocal8Bit(LoadString(id).c_str());
}
QString Qs(const std::string& text) {
    return QString::fromLocal8Bit(text.c_str());
}
std::string Narrow(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

// Pixels of the system name that a long device name leaves.
constexpr int kSystemNameKept = 150;

// As a function-local static, the opener is created on first use and shared by every ServerPage.
// By default it hands the path to the desktop as a local file URL.
std::function<void(const QString&)>& InfoFileOpener() {
    static std::function<void(const QString&)> opener = [](const QString& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    };
    return opener;
}

}  // namespace

// Welcome ------------------------------------------------------------------

WelcomePage::WelcomePage(WizardSheet& sheet, PatchContext& context)
    : WizardPage(sheet, context, false), ui_(std::make_unique<Ui::WelcomePage>()) {
    ui_->setupUi(this);
}

WelcomePage::~WelcomePage() = default;

void WelcomePage::init() {
    ui_->titleLabel->setFont(sheet_.titleFont());
    // Adds one list row for each line that WelcomeLines builds from the context.
    for (const std::string& line : WelcomeLines(context_)) {
        ui_->patchList->addItem(Qs(line));
    }
}

void WelcomePage::setActive() {
    // An empty catalogue leaves nothing to offer, so all wizard buttons are cleared. The error box
    // is queued, so it opens from the event loop after the activation has finished rather than in
    // the middle of it.
    if (!context_.catalogue.empty()) {
        sheet_.SetWizButtons(kWizNext);
    } else {
        QMetaObject::invokeMethod(
            this, [this] { showConfigError(); }, Qt::QueuedConnection);
        sheet_.SetWizButtons(0);
    }
    sheet_.SetButtonText(SheetButton::Cancel, Text(111));
    sheet_.SetButtonText(SheetButton::Next, Text(110));
}

void WelcomePage::showConfigError() {
    MessageBoxes::Show(this, LoadString(130), LoadString(143), MessageBoxes::Ok);
}

// Licence ------------------------------------------------------------------

LicencePage::LicencePage(WizardSheet& sheet, PatchContext& context)
    : WizardPage(sheet, context, true, Text(106), Text(107)),
      ui_(std::make_unique<Ui::LicencePage>()) {
    ui_->setupUi(this);
}

LicencePage::~LicencePage() = default;

void LicencePage::init() {
    ui_->agreementText->setReadOnly(true);
    // The file name is appended to packageFolder with no separator added. A missing or unreadable
    // file leaves the box empty and raises no error.
    const std::optional<std::string> text = LoadTextFile(context_.packageFolder + "license.txt");
    ui_->agreementText->setPlainText(text ? Qs(*text) : QString());
}

QWidget* LicencePage::firstControl() {
    return ui_->agreementText;
}

void LicencePage::setActive() {
    sheet_.SetWizButtons(kWizBack | kWizNext);
    // The selection goes; the place where the reader stopped stays.
    QPlainTextEdit* agreement = ui_->agreementText;
    const int top = agreement->verticalScrollBar()->value();
    const int left = agreement->horizontalScrollBar()->value();
    // Setting the cursor can scroll the view to it, which is why both scroll positions are saved
    // beforehand and put back afterwards.
    QTextCursor cursor = agreement->textCursor();
    cursor.clearSelection();
    agreement->setTextCursor(cursor);
    agreement->verticalScrollBar()->setValue(top);
    agreement->horizontalScrollBar()->setValue(left);
    sheet_.SetButtonText(SheetButton::Cancel, Text(124));
    sheet_.SetButtonText(SheetButton::Next, Text(123));
}

// Logon --------------------------------------------------------------------

LogonPage::LogonPage(WizardSheet& sheet, PatchContext& context)
    : WizardPage(sheet, context, true, Text(108), Text(109)),
      ui_(std::make_unique<Ui::LogonPage>()) {
    ui_->setupUi(this);
}

LogonPage::~LogonPage() = default;

void LogonPage::init() {
    const ServerSession& server = *context_.server;
    // The fields are filled before the signals are connected, so these setText calls do not run
    // fieldChanged.
    ui_->userEdit->setText(Qs(server.userName));
    ui_->passwordEdit->setText(Qs(server.password));
    ui_->hostEdit->setText(Qs(server.hostName));
    connect(ui_->userEdit, &QLineEdit::textChanged, this, &LogonPage::fieldChanged);
    connect(ui_->hostEdit, &QLineEdit::textChanged, this, &LogonPage::fieldChanged);
}

void LogonPage::fieldChanged() {
    // The password is never required.
    if (!ui_->userEdit->text().isEmpty() && !ui_->hostEdit->text().isEmpty()) {
        sheet_.SetWizButtons(kWizBack | kWizNext);
    } else {
        sheet_.EnableNext(false);
    }
}

void LogonPage::setActive() {
    // This is judged on the session, not on the fields. On the first visit init has just copied
    // the session into the fields. On a return visit, back() has stored whatever was typed.
    const ServerSession& server = *context_.server;
    const bool complete = !server.hostName.empty() && !server.userName.empty();
    sheet_.SetWizButtons(complete ? kWizBack | kWizNext : kWizBack);
    sheet_.SetButtonText(SheetButton::Cancel, Text(126));
    sheet_.SetButtonText(SheetButton::Next, Text(125));
}

QWidget* LogonPage::firstControl() {
    // The first field left to fill in; the user field when all are filled.
    for (QLineEdit* field : {ui_->userEdit, ui_->passwordEdit, ui_->hostEdit}) {
        if (field->text().isEmpty()) {
            return field;
        }
    }
    return ui_->userEdit;
}

// Stores the fields unchanged so that the next visit shows what the user typed. Unlike next(), it
// keeps the user field whole, without separating a domain.
bool LogonPage::back() {
    ServerSession& server = *context_.server;
    server.userName = Narrow(ui_->userEdit->text());
    server.password = Narrow(ui_->passwordEdit->text());
    server.hostName = Narrow(ui_->hostEdit->text());
    return true;
}

bool LogonPage::next() {
    ServerSession& server = *context_.server;
    // SplitUserField fills both the user and domain names from the one field before the connection
    // is tried. Only a zero code lets the sheet move on. Otherwise the failure box has already
    // been shown, and GiveFocus returns to the user field with its text selected.
    SplitUserField(Narrow(ui_->userEdit->text()), server.userName, server.domainName);
    server.password = Narrow(ui_->passwordEdit->text());
    server.hostName = Narrow(ui_->hostEdit->text());
    if (ConnectAndReport() == 0) {
        return true;
    }
    GiveFocus(ui_->userEdit);
    return false;
}

// The wait cursor covers only the connection call, which runs on this thread. The status code is
// returned as it is, and next() treats zero as success.
int LogonPage::ConnectAndReport() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const Status code = server::DoServerConnection(context_);
    // The wait cursor goes before the message: the user reads it, the
    // program no longer works.
    QApplication::restoreOverrideCursor();
    if (!Ok(code)) {
        MessageBoxes::Show(this, LoadString(113), LogonFailureMessage(code), MessageBoxes::Ok);
    }
    return Code(code);
}

// Server information -------------------------------------------------------

ServerPage::ServerPage(WizardSheet& sheet, PatchContext& context)
    : WizardPage(sheet, context, true, Text(119), Text(109)),
      ui_(std::make_unique<Ui::ServerPage>()) {
    ui_->setupUi(this);
}

ServerPage::~ServerPage() = default;

void ServerPage::setInfoFileOpener(std::function<void(const QString&)> opener) {
    // This replaces the opener for every server page, for as long as the program runs.
    InfoFileOpener() = std::move(opener);
}

void ServerPage::InitPatchListView(QTreeWidget* list) {
    // The last column does not stretch and both widths are fixed, which is why the items carry
    // tooltips with their full text.
    list->setIconSize(QSize(16, 16));
    list->setHeaderLabels({Text(128), Text(129)});
    list->header()->setStretchLastSection(false);
    list->setColumnWidth(0, 110);
    list->setColumnWidth(1, 300);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
}

void ServerPage::init() {
    const ServerSession& server = *context_.server;
    ui_->deviceName->setText(Qs(server.deviceName));
    ui_->systemName->setText(Qs(server.systemName));
    // A long device name gives way first: a short system name stays whole.
    ui_->systemName->setMinimumWidth(
        std::min(ui_->systemName->sizeHint().width(), kSystemNameKept));

    InitPatchListView(ui_->installedList);
    // Installed patches get only an identifier column and no record pointer; no double-click
    // handler is connected to this list.
    for (const std::string& id : server.installedPatches) {
        auto* item = new QTreeWidgetItem(ui_->installedList);
        item->setText(0, Qs(id));
        item->setToolTip(0, item->text(0));
        item->setIcon(0, sheet_.applicationIcon());
    }

    InitPatchListView(ui_->downloadList);
    // The report box below tells what did not fit; the rest is listed.
    static_cast<void>(compat::UpdateDownloadList(context_));
    for (PatchRecord* record : context_.downloadList) {
        auto* item = new QTreeWidgetItem(ui_->downloadList);
        item->setText(0, Qs(record->patchId));
        item->setIcon(0, sheet_.applicationIcon());
        // The record's address is stored as an integer so that a double-click can find the record
        // again. The pointer is only usable while the records in context_.downloadList live.
        item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(record)));
        item->setText(1, Qs(record->description));
        // The columns have fixed widths: a long text is elided and shown whole here.
        item->setToolTip(0, item->text(0));
        item->setToolTip(1, item->text(1));
    }
    // Because init runs once per page, the slot is connected only once.
    connect(ui_->downloadList, &QTreeWidget::itemDoubleClicked, this,
            &ServerPage::downloadListDoubleClicked);
}

void ServerPage::setActive() {
    // The subtitle is rebuilt from the server name on every visit. The report is queued so that it
    // appears after the page is shown, and only when at least one of the three problem lists has
    // entries.
    sheet_.SetHeaderSubtitle(this, Qs(FormatString(120, context_.server->serverName)));
    sheet_.SetWizButtons(kWizBack | kWizNext);
    if (!context_.incompatiblePatches.empty() || !context_.missingPrerequisites.empty() ||
        !context_.alreadyInstalled.empty()) {
        QMetaObject::invokeMethod(
            this, [this] { ShowCompatibilityReport(); }, Qt::QueuedConnection);
    }
    sheet_.SetButtonText(SheetButton::Cancel, Text(126));
    sheet_.SetButtonText(SheetButton::Next, Text(127));
}

void ServerPage::ShowCompatibilityReport() {
    MessageBoxes::Show(this, LoadString(130), CompatibilityReport(context_), MessageBoxes::Ok);
    // Checked after the first box: when nothing is left to download, a second box gives one text
    // if prerequisites are missing and another otherwise. Then Back is disabled and Finish
    // replaces Next.
    if (context_.downloadList.empty()) {
        const int id = context_.missingPrerequisites.empty() ? 118 : 160;
        MessageBoxes::Show(this, LoadString(130), LoadString(id), MessageBoxes::Ok);
        sheet_.SetWizButtons(kWizFinish);
    }
}

void ServerPage::downloadListDoubleClicked() {
    // Reads the current item rather than the signal's argument. A zero stored address, or a record
    // without an information file, does nothing.
    const QTreeWidgetItem* item = ui_->downloadList->currentItem();
    if (item == nullptr) {
        return;
    }
    // The item keeps its record's address, set when the list was filled.
    const auto address = item->data(0, Qt::UserRole).value<quintptr>();
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* record = reinterpret_cast<const PatchRecord*>(address);
    if (record != nullptr && !record->infoFilePath.empty()) {
        InfoFileOpener()(Qs(record->infoFilePath));
    }
}

// Restart ------------------------------------------------------------------

RestartPage::RestartPage(WizardSheet& sheet, PatchContext& context)
    : WizardPage(sheet, context, false), ui_(std::make_unique<Ui::RestartPage>()) {
    ui_->setupUi(this);
}

RestartPage::~RestartPage() = default;

void RestartPage::init() {
    // Preselects the context's default action; any value other than NoAction and Restart selects
    // reboot.
    switch (context_.defaultAction) {
        case ServerAction::NoAction:
            ui_->laterButton->setChecked(true);
            break;
        case ServerAction::Restart:
            ui_->restartButton->setChecked(true);
            break;
        default:
            ui_->rebootButton->setChecked(true);
            break;
    }
    // HideButtonByCaption hides only a button whose caption equals the text exactly, ampersand
    // included. Otherwise it changes nothing, so these calls depend on the captions the earlier
    // pages left on the buttons.
    sheet_.HideButtonByCaption(QString::fromLatin1("&Cancel"));
    sheet_.HideButtonByCaption(QString::fromLatin1("< &Back"));
    for (QRadioButton* button : {ui_->rebootButton, ui_->restartButton, ui_->laterButton}) {
        // Any choice reapplies Finish, the only forward button this page uses.
        connect(button, &QRadioButton::clicked, this, [this] { sheet_.SetWizButtons(kWizFinish); });
    }
}

QWidget* RestartPage::firstControl() {
    // Space on the focused option must not change the preselection.
    for (QRadioButton* button : {ui_->rebootButton, ui_->restartButton, ui_->laterButton}) {
        if (button->isChecked()) {
            return button;
        }
    }
    return ui_->rebootButton;
}

void RestartPage::setActive() {
    sheet_.SetWizButtons(kWizFinish);
}

bool RestartPage::finish() {
    // Returns true on every path, so Finish always closes the sheet. Choosing later does nothing
    // on the server.
    const bool restart = ui_->restartButton->isChecked();
    const bool reboot = ui_->rebootButton->isChecked();
    if (!restart && !reboot) {
        return true;
    }
    ServerSession& server = *context_.server;
    const tl::expected<bool, Status> idle = CheckProcessingJobs(server);
    // The action goes ahead unasked only when the job check succeeds and reports idle. A failed
    // check is treated like busy jobs: the user is asked, and a no brings a further box and skips
    // the action.
    bool act = idle.has_value() && *idle;
    if (!act) {
        act = MessageBoxes::Show(this, LoadString(150), LoadString(149), MessageBoxes::YesNo) ==
              MessageBoxes::AnswerYes;
        if (!act) {
            MessageBoxes::Show(this, LoadString(150), LoadString(151), MessageBoxes::Ok);
        }
    }
    // The results of the reboot and restart calls are discarded; the sheet closes whatever they
    // return.
    if (act) {
        if (reboot) {
            static_cast<void>(RebootServer(server));  // the server is gone either way
        } else {
            static_cast<void>(RestartServer(server));
        }
    }
    return true;
}

}  // namespace wizard
