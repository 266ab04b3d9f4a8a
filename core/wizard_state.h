// The wizard's own record, owned by the PatchContext. Plain C++: the Qt side
// of the sheet hangs off `sheet`, which only wizard/ makes and looks into.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/auto_reset_event.h"

namespace core {

// The wizard's Qt side (application, sheet, pages, fonts and images) as the
// state holds it: wizard/ implements it, nothing below knows what it holds.
class WizardUi {
public:
    virtual ~WizardUi() = default;

protected:
    WizardUi() = default;
    WizardUi(const WizardUi&) = delete;
    WizardUi& operator=(const WizardUi&) = delete;
};

struct WizardState {
    std::thread workerThread;    // the download worker; not joinable until first started
    AutoResetEvent pauseEvent;   // the page asks to cancel: the worker stops and waits
    AutoResetEvent cancelEvent;  // the user confirmed the cancel
    AutoResetEvent resumeEvent;  // the user declined the cancel
    int32_t downloadFinished = 0;
    std::atomic<int32_t> cancelAllowed{0};
    std::string errorText;
    std::unique_ptr<WizardUi> sheet;  // none until the wizard is built

    ~WizardState() {
        if (workerThread.joinable()) {
            workerThread.join();
        }
    }
};

}  // namespace core
