/*
 * Builds the fixed-size wizard dialog and drives its pages. The dialog has a white header or a
 * watermark, a stack holding the pages, and Back, Next/Finish and Cancel buttons. Pages are added
 * in order and shown one at a time by activate, which runs a page's init once, then setActive,
 * refreshes the header and focuses the page's first control. Each button asks the current page
 * through back, next or finish and moves only when it agrees. Cancel, the window's close button
 * and Escape all end in leave, which asks every shown page to reset. Button states that pages
 * request are applied later from the event loop, and the close button is offered only while
 * closing has something to do.
 */
#include "wizard/sheet.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "core/strings.h"
#include "wizard/elided_label.h"
#include "wizard/formatting.h"
#include "wizard/program_icon.h"
#include "wizard/window_states.h"

namespace wizard {

using core::LoadString;
using core::PatchContext;

namespace {

// The sheet's size in pixels; the constructor fixes the dialog to it, so it is never resized.
constexpr int kSheetWidth = 500;
constexpr int kSheetHeight = 390;

QString Qs(const std::string& text) {
    return QString::fromLocal8Bit(text.c_str());
}

QFrame* MakeLine(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

// Pages hold references to the sheet and the context, so both must outlive every page.
WizardPage::WizardPage(WizardSheet& sheet, PatchContext& context, bool hasHeader, QString title,
                       QString subtitle)
    : sheet_(sheet),
      context_(context),
      hasHeader_(hasHeader),
      title_(std::move(title)),
      subtitle_(std::move(subtitle)) {}

// Walks the focus chain from the control after the page until it comes back round to the page. It
// returns the first descendant that is enabled, visible and takes Tab focus. A null result leaves
// the focus where it is in activate.
QWidget* WizardPage::firstControl() {
    for (QWidget* widget = nextInFocusChain(); widget != this;
         widget = widget->nextInFocusChain()) {
        if (isAncestorOf(widget) && widget->isEnabled() && widget->isVisibleTo(this) &&
            (widget->focusPolicy() & Qt::TabFocus) != 0) {
            return widget;
        }
    }
    return nullptr;
}

// The control is dereferenced at once, so it must not be null.
void GiveFocus(QWidget* control) {
    control->setFocus(Qt::TabFocusReason);
    // Also when the field had the focus already, or the window gets it back
    // only later (after a message box), when no focus event selects.
    if (auto* field = qobject_cast<QLineEdit*>(control)) {
        field->selectAll();
    }
}

WizardSheet::WizardSheet(PatchContext& context) : QDialog(nullptr), context_(context) {
    // Also registers the artwork's resources.
    icon_ = ProgramIcon();
    setObjectName("wizardSheet");
    setWindowTitle(QString::fromLatin1("Orvex Patch Downloader"));
    setModal(true);
    setWindowIcon(icon_);
    // Title and close button only: the window manager offers no maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // Before any page: the filter must see a key before the focused field does.
    qApp->installEventFilter(this);
    // The event filter above is installed on the whole application, not only this dialog;
    // eventFilter narrows it to this window.
    KeepOnScreen(*this);

    // A 12-point bold message font.
    titleFont_ = QApplication::font("QMessageBox");
    titleFont_.setBold(true);
    titleFont_.setPixelSize(-TitleFontHeight(logicalDpiY()));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The header band is white and holds the title, the indented subtitle and a 50×49 image.
    // activate shows it for pages with a header and the watermark for the others.
    header_ = new QWidget(this);
    header_->setObjectName("sheetHeader");
    header_->setAutoFillBackground(true);
    QPalette white = header_->palette();
    white.setColor(QPalette::Window, Qt::white);
    header_->setPalette(white);
    auto* headerLayout = new QHBoxLayout(header_);
    headerLayout->setContentsMargins(16, 6, 6, 6);
    auto* headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(2);
    // Elided labels cut long texts instead of widening the fixed-size sheet.
    headerTitle_ = new ElidedLabel(header_);
    headerTitle_->setObjectName("headerTitle");
    QFont bold = headerTitle_->font();
    bold.setBold(true);
    headerTitle_->setFont(bold);
    headerSubtitle_ = new ElidedLabel(header_);
    headerSubtitle_->setObjectName("headerSubtitle");
    headerSubtitle_->setContentsMargins(16, 0, 0, 0);
    headerTexts->addWidget(headerTitle_);
    headerTexts->addWidget(headerSubtitle_);
    headerTexts->addStretch();
    headerLayout->addLayout(headerTexts, 1);
    auto* headerImage = new QLabel(header_);
    headerImage->setObjectName("headerImage");
    headerImage->setPixmap(QPixmap(":/wizard/header.png"));
    headerImage->setFixedSize(50, 49);
    headerLayout->addWidget(headerImage, 0, Qt::AlignTop);
    outer->addWidget(header_);
    headerLine_ = MakeLine(this);
    outer->addWidget(headerLine_);

    body_ = new QWidget(this);
    body_->setObjectName("sheetBody");
    auto* bodyLayout = new QHBoxLayout(body_);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->setSpacing(0);
    watermark_ = new QLabel(body_);
    watermark_->setObjectName("watermark");
    watermark_->setPixmap(QPixmap(":/wizard/watermark.png"));
    watermark_->setFixedWidth(162);
    watermark_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    watermark_->setMinimumHeight(0);
    // The Ignored vertical policy and zero minimum height keep the watermark picture from making
    // the body taller than the fixed sheet allows.
    watermark_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    bodyLayout->addWidget(watermark_);
    stack_ = new QStackedWidget(body_);
    bodyLayout->addWidget(stack_, 1);
    outer->addWidget(body_, 1);
    outer->addWidget(MakeLine(this));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 8, 8, 8);
    buttons->addStretch();
    back_ = new QPushButton(QString::fromLatin1("< &Back"), this);
    next_ = new QPushButton(Qs(LoadString(110)), this);
    finish_ = new QPushButton(QString::fromLatin1("&Finish"), this);
    cancel_ = new QPushButton(Qs(LoadString(111)), this);
    back_->setObjectName("backButton");
    next_->setObjectName("nextButton");
    finish_->setObjectName("finishButton");
    cancel_->setObjectName("cancelButton");
    for (QPushButton* button : {back_, next_, finish_, cancel_}) {
        // Not auto-default: only Next or Finish is the default button, as applyWizButtons sets it.
        button->setAutoDefault(false);
        // Buttons keep their places: a hidden one leaves its gap.
        QSizePolicy policy = button->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        button->setSizePolicy(policy);
    }
    // One width for all, wide enough for every caption a page gives them, so
    // that a new caption moves nothing.
    int width = 80;
    for (const QString& caption :
         {back_->text(), finish_->text(), Qs(LoadString(110)), Qs(LoadString(111)),
          Qs(LoadString(123)), Qs(LoadString(124)), Qs(LoadString(125)), Qs(LoadString(126)),
          Qs(LoadString(127)), Qs(LoadString(131))}) {
        // A throwaway button measures each caption in Next's font, and the widest size hint wins.
        // For example, hints of 75 and 92 give 92; no caption goes below 80.
        QPushButton probe(caption);
        probe.setFont(next_->font());
        width = std::max(width, probe.sizeHint().width());
    }
    for (QPushButton* button : {back_, next_, finish_, cancel_}) {
        button->setFixedWidth(width);
    }
    next_->setDefault(true);
    finish_->hide();
    // Finish takes Next's place: both in one slot.
    auto* nextSlot = new QGridLayout;
    nextSlot->setContentsMargins(0, 0, 0, 0);
    nextSlot->addWidget(next_, 0, 0);
    // Both sit in the same grid cell, so swapping their visibility puts Finish exactly where Next
    // was.
    nextSlot->addWidget(finish_, 0, 0);
    buttons->addWidget(back_);
    buttons->addLayout(nextSlot);
    buttons->addSpacing(8);
    buttons->addWidget(cancel_);
    outer->addLayout(buttons);

    connect(back_, &QPushButton::clicked, this, &WizardSheet::pressBack);
    connect(next_, &QPushButton::clicked, this, &WizardSheet::pressNext);
    connect(finish_, &QPushButton::clicked, this, &WizardSheet::pressFinish);
    connect(cancel_, &QPushButton::clicked, this, &WizardSheet::pressCancel);

    // A classic wizard sheet neither grows with its texts nor is resized:
    // long texts are elided instead.
    setFixedSize(kSheetWidth, kSheetHeight);
}

WizardSheet::~WizardSheet() = default;

void WizardSheet::addPage(std::unique_ptr<WizardPage> page) {
    // The sheet keeps the raw pointer, and the stack widget becomes the page's Qt parent and
    // deletes it with the sheet. The order of calls is the order of the pages.
    pages_.push_back(page.get());
    stack_->addWidget(page.release());
}

void WizardSheet::start() {
    // With no pages nothing is shown, and currentIndex stays -1, so every press handler does
    // nothing.
    if (!pages_.empty()) {
        activate(0);
    }
}

int WizardSheet::currentIndex() const {
    return stack_->currentIndex();
}

QPushButton* WizardSheet::button(SheetButton which) const {
    switch (which) {
        case SheetButton::Back:
            return back_;
        case SheetButton::Next:
            return next_;
        case SheetButton::Finish:
            return finish_;
        case SheetButton::Cancel:
            return cancel_;
    }
    // Reached only for a value outside the four buttons; SetButtonText would then dereference
    // null.
    return nullptr;
}

void WizardSheet::SetWizButtons(int flags) {
    // Queued: the change is applied after the current event has been handled. Several calls in one
    // pass run in order, so the last one wins, while EnableNext acts immediately.
    QMetaObject::invokeMethod(
        this, [this, flags] { applyWizButtons(flags); }, Qt::QueuedConnection);
}

// The Finish flag overrides the Next flag. For example, kWizBack|kWizNext enables Back and Next
// and hides Finish. kWizFinish alone disables Back and shows Finish, enabled and default. The
// close button is refreshed because closeAction depends on these states.
void WizardSheet::applyWizButtons(int flags) {
    back_->setEnabled((flags & kWizBack) != 0);
    // Finish takes the place of Next.
    if ((flags & kWizFinish) != 0) {
        next_->hide();
        finish_->show();
        finish_->setEnabled(true);
        finish_->setDefault(true);
    } else {
        finish_->hide();
        next_->show();
        next_->setEnabled((flags & kWizNext) != 0);
        next_->setDefault(true);
    }
    updateCloseItem();
}

void WizardSheet::SetButtonText(SheetButton which, const QString& text) {
    button(which)->setText(text);
}

void WizardSheet::EnableNext(bool enabled) {
    next_->setEnabled(enabled);
}

// The first button whose caption matches exactly is hidden, and the close button is refreshed. It
// returns false when no caption matches.
bool WizardSheet::HideButtonByCaption(const QString& caption) {
    for (QPushButton* candidate : {back_, next_, finish_, cancel_}) {
        if (candidate->text() == caption) {
            candidate->hide();
            updateCloseItem();
            return true;
        }
    }
    return false;
}

// The page keeps the new subtitle in any case, so it appears on its next activation; the header
// changes now only when the page is on screen.
void WizardSheet::SetHeaderSubtitle(WizardPage* page, const QString& subtitle) {
    page->setSubtitle(subtitle);
    if (page == stack_->currentWidget()) {
        showHeaderOf(page);
    }
}

void WizardSheet::CancelToClose() {
    // Disabling Cancel changes what closeAction returns, so the close button is brought up to
    // date.
    cancel_->setEnabled(false);
    updateCloseItem();
}

void WizardSheet::showHeaderOf(WizardPage* page) {
    headerTitle_->setText(page->title());
    headerSubtitle_->setText(page->subtitle());
}

void WizardSheet::activate(int index) {
    WizardPage* page = pages_.at(index);
    // Pages without a header fill the body white beside the watermark; the others use the
    // application's window colour.
    const bool exterior = !page->hasHeader();
    header_->setVisible(!exterior);
    headerLine_->setVisible(!exterior);
    watermark_->setVisible(exterior);
    // Exterior pages sit on white beside the watermark, as in a classic wizard.
    body_->setAutoFillBackground(exterior);
    QPalette palette = body_->palette();
    palette.setColor(QPalette::Window, exterior ? QColor(Qt::white)
                                                : QApplication::palette().color(QPalette::Window));
    body_->setPalette(palette);
    stack_->setCurrentWidget(page);
    showHeaderOf(page);
    // The flag makes init run once per page, before its first setActive. leave also uses it to
    // know which pages have been shown.
    if (!page->initialised) {
        page->initialised = true;
        page->init();
    }
    page->setActive();
    // The header is shown again because setActive may have changed the subtitle, as the server
    // page does.
    showHeaderOf(page);
    updateCloseItem();
    // The focus goes into the page, not left on the button that got here.
    if (QWidget* first = page->firstControl()) {
        GiveFocus(first);
    }
}

void WizardSheet::pressBack() {
    const int index = currentIndex();
    // Checks the button's own state, so a call from anywhere else cannot go past a hidden or
    // disabled Back. The page's back() can still refuse.
    if (index <= 0 || back_->isHidden() || !back_->isEnabled()) {
        return;
    }
    if (pages_[index]->back()) {
        activate(index - 1);
    }
}

void WizardSheet::pressNext() {
    const int index = currentIndex();
    // Refused on the last page whatever Next shows, because there is no page after it.
    if (index < 0 || index + 1 >= pageCount() || next_->isHidden() || !next_->isEnabled()) {
        return;
    }
    if (pages_[index]->next()) {
        activate(index + 1);
    }
}

void WizardSheet::pressFinish() {
    const int index = currentIndex();
    if (index < 0 || finish_->isHidden() || !finish_->isEnabled()) {
        return;
    }
    // A finish() that returns true ends the dialog as Accepted; false keeps the sheet open.
    if (pages_[index]->finish()) {
        done(QDialog::Accepted);
    }
}

void WizardSheet::pressCancel() {
    leave(CancelSource::CancelButton);
}

void WizardSheet::pressClose() {
    leave(CancelSource::CloseButton);
}

WizardSheet::CloseAction WizardSheet::closeAction() const {
    // An available Cancel comes first. Without it, closing counts as Finish only when the page
    // says Finish merely closes. The restart page says it does not, so there closing does nothing.
    if (!cancel_->isHidden() && cancel_->isEnabled()) {
        return CloseAction::Cancel;
    }
    const int index = currentIndex();
    if (index >= 0 && !finish_->isHidden() && finish_->isEnabled() &&
        pages_[index]->finishOnlyCloses()) {
        return CloseAction::Finish;
    }
    return CloseAction::None;
}

void WizardSheet::updateCloseItem() {
    const bool closable = closeAction() != CloseAction::None;
    const Qt::WindowFlags flags = windowFlags();
    // Returns early when the hint already matches, so the window is not updated for nothing. For
    // example, a disabled Cancel on a page whose Finish acts on the server gives None, and the
    // hint is removed.
    if (flags.testFlag(Qt::WindowCloseButtonHint) == closable) {
        return;
    }
    // Changed in place: setWindowFlags would hide and show the window again.
    overrideWindowFlags(closable ? flags | Qt::WindowCloseButtonHint
                                 : flags & ~Qt::WindowCloseButtonHint);
    // The native window is updated only once it exists.
    if (QWindow* window = windowHandle()) {
        window->setFlags(windowFlags());
    }
}

void WizardSheet::leave(CancelSource source) {
    // When closing means Finish, it goes through pressFinish and its checks; None ignores the
    // request entirely.
    switch (closeAction()) {
        case CloseAction::Finish:
            pressFinish();
            return;
        case CloseAction::None:
            return;
        case CloseAction::Cancel:
            break;
    }
    // Every page that has been shown has its say; one refusal keeps the sheet.
    bool close = true;
    // The loop never stops early, so each shown page gets its reset even after another page has
    // refused.
    for (WizardPage* page : pages_) {
        if (page->initialised && !page->reset(source)) {
            close = false;
        }
    }
    if (close) {
        done(QDialog::Rejected);
    }
}

// Escape and other dialog rejections take the Cancel path, so pages can refuse them too.
void WizardSheet::reject() {
    pressCancel();
}

// The request is passed on only while the sheet is visible. The event is accepted only when leave
// or Finish has hidden the dialog, so a refused close keeps the window open.
void WizardSheet::closeEvent(QCloseEvent* event) {
    if (isVisible()) {
        pressClose();
    }
    if (isVisible()) {
        event->ignore();
    } else {
        event->accept();
    }
}

bool WizardSheet::eventFilter(QObject* watched, QEvent* event) {
    // Only key presses aimed at widgets in this sheet's window are considered. For example, Alt+X
    // with no mnemonic is swallowed instead of typing x into a field, while Ctrl+Alt+E passes on
    // as text.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == this) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers modifiers = key->modifiers();
        // A mnemonic that answered has been taken before the key reaches a
        // control; one without a target does nothing. Ctrl+Alt is AltGr on
        // some keyboards and stays text.
        if ((modifiers & Qt::AltModifier) != 0 && (modifiers & Qt::ControlModifier) == 0 &&
            !key->text().isEmpty() && key->text().at(0).isPrint()) {
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace wizard
