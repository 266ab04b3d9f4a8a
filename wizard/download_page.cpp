#include <QListWidget>
#include <QProgressBar>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/strings.h"
#include "platform/clock.h"
#include "transfer/delivery.h"
#include "ui_download_page.h"
#include "wizard/formatting.h"
#include "wizard/message_box.h"
#include "wizard/pages.h"

using core::Code;
using core::DebugTrace;
using core::LoadString;
using core::PatchContext;
using core::PatchRecord;
using core::Status;
using core::WizardState;
using transfer::DeliverPatch;
using transfer::DeliveryObserver;
using transfer::DeliveryOptions;
using transfer::DeliveryStep;
using transfer::kTransferBlockSize;
using transfer::PatchOutcome;

namespace wizard {

namespace {

constexpr int kDebugLevel = 5;
// How often the worker looks for the answer to a cancel question.
constexpr auto kAnswerPoll = std::chrono::milliseconds(20);

QString Text(int id) {
    return QString::fromLocal8Bit(LoadString(id).c_str());
}
QString Qs(const std::string& text) {
    return QString::fromLocal8Bit(text.c_str());
}
std::string Narrow(const QString& text) {
    return text.toLocal8Bit().toStdString();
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

// The download worker: a thin driver of the delivery engine that shows each
// step on the page. It never touches a widget: every change reaches the page
// as a queued call that the main thread carries out.
class DownloadWorker : public DeliveryObserver {
public:
    explicit DownloadWorker(DownloadPage& page)
        : page_(page), context_(page.context_), state_(*page.context_.wizard) {}

    // The worker's whole run over the download list.
    int ThreadFunc();

    // DeliveryObserver: the wizard writes no log lines of its own.
    void OnStep(const PatchRecord& record, DeliveryStep step) override;
    void OnBlockSent(uint32_t sent, uint32_t total) override {
        setBar(ProgressPercent(sent, total));
        ShowByteProgress(sent, total);
    }
    void OnFollowUpPoll() override;
    bool CancelRequested() override {
        // After the user left, a download not yet committed is cancelled.
        if (CheckCancelRequest(state_) == 1 || page_.stopWaiting_) {
            cancelled_ = true;
        }
        return cancelled_;
    }
    // The user asked twice to leave during the follow-up and confirmed.
    bool StopFollowUp() override { return page_.stopWaiting_; }

private:
    // The change waits in the page's queue, under its lock, and one queued
    // call per change runs the oldest on the main thread.
    template <typename Change>
    void post(Change change) {
        {
            std::lock_guard<std::mutex> lock(page_.changesMutex_);
            page_.changes_.emplace_back(std::move(change));
        }
        QMetaObject::invokeMethod(&page_, "applyChange", Qt::QueuedConnection);
    }
    void showStatus(const std::string& text) {
        shownStatus_ = text;
        post([page = &page_, text = Qs(text)] { page->ui_->statusText->setText(text); });
    }
    void setStatus(int id) {
        statusText_ = LoadString(id);
        showStatus(statusText_);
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
    void allowCancel(bool allow) {
        const int32_t previous = state_.cancelAllowed.exchange(allow ? 1 : 0);
        if (allow) {
            DebugTrace(kDebugLevel, "ThreadFunc: Allow Cancel %d\n", previous);
        } else {
            DebugTrace(kDebugLevel, "ThreadFunc : Prevent Cancel %d\n", previous);
        }
    }

    DownloadPage& page_;
    PatchContext& context_;
    WizardState& state_;
    int result_ = 0;
    bool cancelled_ = false;
    bool stoppedWaiting_ = false;  // the user left during the extraction wait
    int barCounter_ = 0;
    bool firstPoll_ = true;
    std::string errorText_;
    std::string statusText_;
    std::string shownStatus_;  // what the status control reads now
};

int DownloadWorker::ThreadFunc() {
    std::vector<uint8_t> buffer;
    bool haveBuffer = true;
    try {
        buffer.assign(kTransferBlockSize, 0);
    } catch (const std::bad_alloc&) {
        haveBuffer = false;
        errorText_ = LoadString(132);
        result_ = 7;
    }
    if (haveBuffer) {
        // Each record's status control starts from what the page shows.
        shownStatus_ = LoadString(140);
        DeliveryOptions options;
        options.markDeleteWhenDone = true;
        for (PatchRecord* record : context_.downloadList) {
            state_.cancelAllowed.exchange(1);
            if (stoppedWaiting_ || page_.stopWaiting_) {
                // The sheet has ended: nothing more goes to the server.
                setStatus(164);
                stoppedWaiting_ = true;
            } else if (cancelled_ || CheckCancelRequest(state_) == 1) {
                showStatus("Cancelled.");
                cancelled_ = true;
            } else {
                const PatchOutcome outcome =
                    DeliverPatch(*context_.server, *record, buffer, options, *this);
                // A cancel is the user's word, not a failure; a failed
                // extraction counts as 1 whatever the query said.
                if (outcome.step == DeliveryStep::Cancelled ||
                    outcome.step == DeliveryStep::Abandoned) {
                    result_ = 0;
                } else if (outcome.step == DeliveryStep::ExtractionFailed) {
                    result_ = Code(Status::Failure);
                } else {
                    result_ = Code(outcome.status);
                }
            }
            addStatusLine(record->patchId, shownStatus_);
        }
    }

    WizardSheet* sheet = &page_.sheet_;
    if (stoppedWaiting_) {
        // The sheet has ended: no box, no buttons.
    } else if (result_ != 0) {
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

void DownloadWorker::OnStep(const PatchRecord& record, DeliveryStep step) {
    switch (step) {
        case DeliveryStep::Started:
            post([page = &page_, id = Qs(record.patchId)] { page->ui_->patchName->setText(id); });
            setStatus(139);
            break;
        case DeliveryStep::FileFailed:
            // The status control still reads "Initializing".
            errorText_ = FormatString(133, record.patchFilePath);
            break;
        case DeliveryStep::SessionFailed:
            setStatus(136);
            errorText_ = LoadString(134);
            break;
        case DeliveryStep::Sending:
            post([page = &page_] { page->ui_->progressBar->setRange(0, 100); });
            setStatus(140);
            break;
        case DeliveryStep::ReadFailed:
        case DeliveryStep::SendFailed:
        case DeliveryStep::CloseFailed:
            errorText_ = step == DeliveryStep::ReadFailed ? FormatString(137, record.patchFilePath)
                                                          : FormatString(138, record.patchId);
            setBar(0);
            setStatus(136);
            break;
        case DeliveryStep::Cancelled:
            setBar(0);
            setStatus(141);
            break;
        case DeliveryStep::Sent:
            setBar(100);
            addStatusLine(record.patchId, LoadString(135));
            break;
        case DeliveryStep::ReleaseFailed:
            setStatus(154);
            errorText_ = FormatString(155, record.patchFilePath);
            setBar(0);
            break;
        case DeliveryStep::Extracting:
            setStatus(152);
            allowCancel(false);
            firstPoll_ = true;
            break;
        case DeliveryStep::ExtractionFailed:
            setBar(0);
            allowCancel(true);
            setStatus(154);
            errorText_ = FormatString(155, record.patchFilePath);
            setBar(0);
            break;
        case DeliveryStep::Extracted:
            setBar(100);
            allowCancel(true);
            setStatus(153);
            break;
        case DeliveryStep::Abandoned:
            // The server holds the whole patch: it was not cancelled.
            stoppedWaiting_ = true;
            allowCancel(true);
            setBar(0);
            setStatus(163);
            break;
    }
}

// The bar creeps from 0 to 100, one step per query, and starts again.
void DownloadWorker::OnFollowUpPoll() {
    if (firstPoll_ || barCounter_ > 100) {
        setBar(0);
        barCounter_ = 0;
        firstPoll_ = false;
    }
    setBar(barCounter_);
    ++barCounter_;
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

void DownloadPage::applyChange() {
    std::function<void()> change;
    {
        std::lock_guard<std::mutex> lock(changesMutex_);
        if (changes_.empty()) {
            return;
        }
        change = std::move(changes_.front());
        changes_.pop_front();
    }
    change();
}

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

bool DownloadPage::reset(CancelSource /*source*/) {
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
        return false;
    }
    // The server has the whole patch and may be installing it: nothing is
    // cancelled now, whichever way the user asks.
    DebugTrace(kDebugLevel, "download_OnNotify : Cannot Cancel\n");
    if (ui_->cancelNote->isHidden()) {
        showCancelRefused();
        return false;
    }
    // Asked again after the note: a job the server never finishes must not
    // hold the user, but leaving is not cancelling.
    const std::string question = FormatString(162, Narrow(ui_->patchName->text()));
    if (MessageBoxes::Show(this, LoadString(150), question, MessageBoxes::YesNo) !=
        MessageBoxes::AnswerYes) {
        return false;
    }
    expected = 0;
    state.cancelAllowed.compare_exchange_strong(expected, 0);
    if (workerEnded_ || expected != 0) {
        // The wait ended while the user read the question: nothing to leave.
        return false;
    }
    // The worker stops following at its next look and sends nothing more;
    // DestroyWizard waits for it.
    stopWaiting_ = true;
    ui_->cancelNote->hide();
    return true;
}

void DownloadPage::showReport() {
    MessageBoxes::Show(this, LoadString(130), context_.wizard->errorText, MessageBoxes::Ok);
}

}  // namespace wizard
