#include <QListWidget>
#include <QProgressBar>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/context.h"
#include "app/log.h"
#include "platform/clock.h"
#include "transfer/download_session.h"
#include "transfer/job_followup.h"
#include "transfer/patch_file.h"
#include "ui_download_page.h"
#include "wizard/formatting.h"
#include "wizard/message_box.h"
#include "wizard/pages.h"
#include "wizard/strings.h"

namespace {

constexpr int32_t kBlockSize = 65536;
constexpr int kDebugLevel = 5;
// How often the worker looks for the answer to a cancel question.
constexpr auto kAnswerPoll = std::chrono::milliseconds(20);

QString Text(int id) {
    return QString::fromLocal8Bit(LoadString(id).c_str());
}
QString Qs(const std::string& text) {
    return QString::fromLocal8Bit(text.c_str());
}

// 1 when the user has confirmed a cancel, else 0. A pending request holds
// the worker until the question is answered.
int CheckCancelRequest(WizardState& state) {
    if (!state.pauseEvent.WaitFor(std::chrono::milliseconds(0))) {
        return 0;
    }
    for (;;) {
        if (state.cancelEvent.WaitFor(kAnswerPoll)) {
            return 1;
        }
        if (state.resumeEvent.WaitFor(std::chrono::milliseconds(0))) {
            return 0;
        }
    }
}

}  // namespace

// The download worker. It never touches a widget: every change reaches the
// page as a queued call that the main thread carries out.
class DownloadWorker {
public:
    explicit DownloadWorker(DownloadPage& page)
        : page_(page), context_(page.context_), state_(*page.context_.wizard) {}

    // The worker's whole run over the download list.
    int ThreadFunc();

private:
    template <typename Change>
    void post(Change change) {
        QMetaObject::invokeMethod(&page_, std::move(change), Qt::QueuedConnection);
    }
    void showStatus(const std::string& text) {
        shownStatus_ = text;
        post([page = &page_, text = Qs(text)] { page->ui_->statusText->setText(text); });
    }
    void setBar(int position) {
        post([page = &page_, position] { page->ui_->progressBar->setValue(position); });
    }
    void addStatusLine(const std::string& patchId, const std::string& status) {
        const QString line = Qs(patchId + " " + status);
        post([page = &page_, line] { page->ui_->statusList->addItem(line); });
    }
    void ShowByteProgress(uint32_t sent, uint32_t total) {
        const QString count = Qs(FormatByteProgress(sent, total));
        post([page = &page_, count] { page->ui_->byteCount->setText(count); });
    }
    void sendPatch(PatchRecord& record, std::vector<uint8_t>& buffer);
    void waitForExtraction(PatchRecord& record);

    DownloadPage& page_;
    PatchContext& context_;
    WizardState& state_;
    int result_ = 0;
    bool cancelled_ = false;
    std::string errorText_;
    std::string statusText_;
    std::string shownStatus_;  // what the status control reads now
};

int DownloadWorker::ThreadFunc() {
    std::vector<uint8_t> buffer;
    bool haveBuffer = true;
    try {
        buffer.assign(kBlockSize, 0);
    } catch (const std::bad_alloc&) {
        haveBuffer = false;
        errorText_ = LoadString(132);
        result_ = 7;
    }
    if (haveBuffer) {
        // Each record's status control starts from what the page shows.
        shownStatus_ = LoadString(140);
        for (PatchRecord* record : context_.downloadList) {
            state_.cancelAllowed.exchange(1);
            if (cancelled_ || CheckCancelRequest(state_) == 1) {
                showStatus("Cancelled.");
                cancelled_ = true;
            } else {
                sendPatch(*record, buffer);
            }
            addStatusLine(record->patchId, shownStatus_);
        }
    }

    WizardSheet* sheet = &page_.sheet_;
    if (result_ != 0) {
        state_.errorText = errorText_;
        post([page = &page_] { page->showReport(); });
        post([sheet] {
            sheet->CancelToClose();
            sheet->SetWizButtons(kWizFinish);
            sheet->HideButtonByCaption(QString::fromLatin1("&Cancel"));
            sheet->HideButtonByCaption(QString::fromLatin1("< &Back"));
        });
    } else if (!cancelled_) {
        post([sheet] {
            sheet->CancelToClose();
            sheet->SetWizButtons(kWizNext);
        });
    }
    page_.workerEnded_ = true;
    return 0;
}

void DownloadWorker::sendPatch(PatchRecord& record, std::vector<uint8_t>& buffer) {
    ServerSession& server = *context_.server;
    post([page = &page_, id = Qs(record.patchId)] { page->ui_->patchName->setText(id); });
    statusText_ = LoadString(139);
    showStatus(statusText_);

    std::unique_ptr<PatchFileHandle> file;
    uint32_t size = 0;
    result_ = OpenPatchFile(&file, record.encryptionOn, record.patchFilePath.c_str(), &size);
    if (result_ != 0) {
        errorText_ = FormatString(133, record.patchFilePath);
        return;
    }
    result_ = QuorvelDownloadOpenSessionEx(server, record.patchId);
    if (result_ != 0) {
        statusText_ = LoadString(136);
        showStatus(statusText_);
        errorText_ = LoadString(134);
        ClosePatchFile(std::move(file));
        return;
    }

    post([page = &page_] { page->ui_->progressBar->setRange(0, 100); });
    statusText_ = LoadString(140);
    showStatus(statusText_);
    uint32_t sent = 0;
    int32_t endOfFile = 0;
    bool aborted = false;
    while (sent < size) {
        if (CheckCancelRequest(state_) == 1) {
            cancelled_ = true;
            aborted = true;
            break;
        }
        int32_t length = kBlockSize;
        result_ = ReadPatchFile(file.get(), buffer.data(), &length, &endOfFile);
        if (result_ != 0) {
            errorText_ = FormatString(137, record.patchFilePath);
            aborted = true;
            break;
        }
        if (length <= 0) {
            break;
        }
        result_ = QuorvelDownloadSendData(server, buffer.data(), length);
        if (result_ != 0) {
            errorText_ = FormatString(138, record.patchId);
            aborted = true;
            break;
        }
        sent += static_cast<uint32_t>(length);
        setBar(ProgressPercent(sent, size));
        ShowByteProgress(sent, size);
    }

    if (aborted) {
        setBar(0);
        statusText_ = LoadString(cancelled_ ? 141 : 136);
        QuorvelDownloadCancel(server);
        showStatus(statusText_);
        ClosePatchFile(std::move(file));
        return;
    }

    setBar(100);
    QuorvelDownloadSetJobAttr(server);
    QuorvelDownloadCloseSession(server, record.jobId);
    addStatusLine(record.patchId, LoadString(135));

    if (server.downloadQueueKind == 4) {
        result_ = ProcessJobInHoldQueue(server, record.jobId);
        if (result_ != 0) {
            statusText_ = LoadString(154);
            showStatus(statusText_);
            errorText_ = FormatString(155, record.patchFilePath);
            setBar(0);
            DeleteOrvexJob(server, record.jobId);
            showStatus(statusText_);
            ClosePatchFile(std::move(file));
            return;
        }
    }
    waitForExtraction(record);
    ClosePatchFile(std::move(file));
}

void DownloadWorker::waitForExtraction(PatchRecord& record) {
    ServerSession& server = *context_.server;
    statusText_ = LoadString(152);
    showStatus(statusText_);
    const int32_t allowed = state_.cancelAllowed.exchange(0);
    DebugTrace(kDebugLevel, "ThreadFunc : Prevent Cancel %d\n", allowed);

    bool failed = false;
    bool stopped = false;
    int counter = 0;
    bool firstPass = true;
    const int64_t start = platform::NowMs();
    for (;;) {
        // The user closed the window and confirmed: the job is left to the
        // server, which may be installing it.
        if (page_.stopWaiting_) {
            stopped = true;
            cancelled_ = true;
            break;
        }
        int32_t finished = 0;
        result_ = GetProgressInfo(server, record.jobId, finished);
        if (result_ != 0) {
            setBar(0);
            failed = true;
            break;
        }
        if (finished != 0) {
            setBar(100);
            break;
        }
        // Cancel is refused during this wait, so a job the server never
        // finishes must not hold the wizard for ever.
        if (platform::NowMs() - start > kJobFollowUpLimitMs) {
            setBar(0);
            failed = true;
            result_ = 1;
            break;
        }
        if (firstPass || counter > 100) {
            setBar(0);
            counter = 0;
            firstPass = false;
        }
        setBar(counter);
        ++counter;
        platform::SleepMs(kJobPollIntervalMs);
    }

    const int32_t previous = state_.cancelAllowed.exchange(1);
    DebugTrace(kDebugLevel, "ThreadFunc: Allow Cancel %d\n", previous);
    if (stopped) {
        setBar(0);
        statusText_ = LoadString(141);
        showStatus(statusText_);
        return;
    }
    if (failed) {
        statusText_ = LoadString(154);
        showStatus(statusText_);
        errorText_ = FormatString(155, record.patchFilePath);
        setBar(0);
        result_ = 1;
    } else {
        statusText_ = LoadString(153);
        showStatus(statusText_);
    }
    DeleteOrvexJob(server, record.jobId);
    showStatus(statusText_);
}

// The page ----------------------------------------------------------------

DownloadPage::DownloadPage(WizardSheet& sheet, PatchContext& context)
    : WizardPage(sheet, context, true, Text(122), Text(121)),
      ui_(std::make_unique<Ui::DownloadPage>()) {
    ui_->setupUi(this);
    // Each new line comes into view, the late ones of a long list too.
    QListWidget* list = ui_->statusList;
    connect(list->model(), &QAbstractItemModel::rowsInserted, list, &QListWidget::scrollToBottom);
    ui_->cancelNote->setText(Text(161));
    QSizePolicy keepRoom = ui_->cancelNote->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    ui_->cancelNote->setSizePolicy(keepRoom);
    cancelNoteTimer_.setInterval(250);
    connect(&cancelNoteTimer_, &QTimer::timeout, this, [this] { hideCancelNoteWhenPossible(); });
}

DownloadPage::~DownloadPage() = default;

void DownloadPage::showCancelRefused() {
    ui_->cancelNote->show();
    cancelNoteTimer_.start();
}

void DownloadPage::hideCancelNoteWhenPossible() {
    if (workerEnded_ || stopWaiting_ || context_.wizard->cancelAllowed.load() != 0) {
        ui_->cancelNote->hide();
        cancelNoteTimer_.stop();
    }
}

void DownloadPage::setActive() {
    sheet_.SetButtonText(SheetButton::Next, Text(131));
    WizardState& state = *context_.wizard;
    if (!state.workerThread.joinable()) {
        sheet_.SetWizButtons(0);
        workerEnded_ = false;
        state.workerThread = std::thread([this] { DownloadWorker(*this).ThreadFunc(); });
    }
}

bool DownloadPage::next() {
    WizardState& state = *context_.wizard;
    if (state.workerThread.joinable()) {
        state.workerThread.join();
    }
    state.downloadFinished = 1;
    return true;
}

bool DownloadPage::reset(CancelSource source) {
    WizardState& state = *context_.wizard;
    if (state.downloadFinished != 0) {
        return true;
    }
    if (!state.workerThread.joinable() || workerEnded_) {
        if (state.workerThread.joinable()) {
            state.workerThread.join();
        }
        return true;
    }
    int32_t expected = 0;
    state.cancelAllowed.compare_exchange_strong(expected, 0);
    if (expected != 0) {
        DebugTrace(kDebugLevel, "download_OnNotify : Can Cancel\n");
        state.pauseEvent.Set();
        if (MessageBoxes::Show(this, LoadString(146), LoadString(147), MessageBoxes::YesNo) ==
            MessageBoxes::AnswerYes) {
            state.cancelEvent.Set();
            sheet_.SetWizButtons(kWizFinish);
        } else {
            state.resumeEvent.Set();
        }
    } else if (source == CancelSource::CloseButton) {
        // A job the server never finishes would hold the user for the whole
        // follow-up limit: the window's close button still asks.
        if (MessageBoxes::Show(this, LoadString(146), LoadString(147), MessageBoxes::YesNo) ==
            MessageBoxes::AnswerYes) {
            stopWaiting_ = true;
            // Should the wait have ended meanwhile, the worker's next check
            // takes the cancel.
            state.pauseEvent.Set();
            state.cancelEvent.Set();
            ui_->cancelNote->hide();
            sheet_.SetWizButtons(kWizFinish);
        }
    } else {
        DebugTrace(kDebugLevel, "download_OnNotify : Cannot Cancel\n");
        showCancelRefused();
    }
    return false;
}

void DownloadPage::showReport() {
    MessageBoxes::Show(this, LoadString(130), context_.wizard->errorText, MessageBoxes::Ok);
}
