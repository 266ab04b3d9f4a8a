// Our Wizard97-style sheet: a header (title, subtitle, header image) on the
// inner pages, the watermark on the first and last page, and the button row
// "< &Back", "&Next >", "&Finish", "&Cancel".
#pragma once

#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QString>
#include <memory>
#include <vector>

class QCloseEvent;
class QLabel;
class QPushButton;
class QStackedWidget;
class QWidget;
namespace core {
struct PatchContext;
}  // namespace core

namespace wizard {

class ElidedLabel;
class WizardSheet;

// The buttons a page enables, combined as flags.
enum WizButtons : int { kWizBack = 1, kWizNext = 2, kWizFinish = 4 };
enum class SheetButton { Back, Next, Finish, Cancel };
// How the user asked to leave: the Cancel button or Escape, or the window's
// close button.
enum class CancelSource { CancelButton, CloseButton };

// One page; the sheet calls it when it is first shown (init), each time it
// becomes current (setActive) and when the user presses a button.
class WizardPage : public QWidget {
    Q_OBJECT
public:
    WizardPage(WizardSheet& sheet, core::PatchContext& context, bool hasHeader, QString title = {},
               QString subtitle = {});

    virtual void init() {}
    virtual void setActive() {}
    virtual bool back() { return true; }               // false: stay on the page
    virtual bool next() { return true; }               // false: stay on the page
    virtual bool finish() { return true; }             // false: the sheet stays open
    virtual bool reset(CancelSource) { return true; }  // false: the sheet stays open
    // Whether Finish on this page only closes the sheet: then, with Cancel
    // gone, the window's close button and Escape do what Finish does.
    virtual bool finishOnlyCloses() const { return true; }
    // The control that has the focus when the page becomes current; none
    // leaves the focus where it is. By default the first in tab order.
    virtual QWidget* firstControl();

    bool hasHeader() const { return hasHeader_; }
    const QString& title() const { return title_; }
    const QString& subtitle() const { return subtitle_; }
    void setSubtitle(const QString& subtitle) { subtitle_ = subtitle; }
    bool initialised = false;

protected:
    WizardSheet& sheet_;
    core::PatchContext& context_;

private:
    bool hasHeader_;
    QString title_;
    QString subtitle_;
};

class WizardSheet : public QDialog {
    Q_OBJECT
public:
    explicit WizardSheet(core::PatchContext& context);
    ~WizardSheet() override;

    void addPage(std::unique_ptr<WizardPage> page);
    // Shows the first page; call once before exec().
    void start();

    // The pages' interface to the sheet.
    // Applied later from the event loop, like a posted message.
    void SetWizButtons(int flags);
    void SetButtonText(SheetButton which, const QString& text);
    void EnableNext(bool enabled);
    // Hides the first button whose caption is exactly caption; false when none.
    bool HideButtonByCaption(const QString& caption);
    void SetHeaderSubtitle(WizardPage* page, const QString& subtitle);
    // Nothing left to undo: Cancel is disabled.
    void CancelToClose();

    QPushButton* button(SheetButton which) const;
    int currentIndex() const;
    int pageCount() const { return static_cast<int>(pages_.size()); }
    WizardPage* page(int index) const { return pages_.at(index); }
    const QFont& titleFont() const { return titleFont_; }
    const QIcon& applicationIcon() const { return icon_; }

    // The buttons as a user presses them.
    void pressBack();
    void pressNext();
    void pressFinish();
    void pressCancel();
    void pressClose();  // the window's close button

protected:
    void reject() override;  // Escape
    void closeEvent(QCloseEvent* event) override;
    // Alt+letter is a mnemonic, never text typed into a field.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void activate(int index);
    void applyWizButtons(int flags);
    void showHeaderOf(WizardPage* page);
    void leave(CancelSource source);
    // What the window's close button and Escape do now.
    enum class CloseAction { Cancel, Finish, None };
    CloseAction closeAction() const;
    // Greys the window's close item while it would do nothing.
    void updateCloseItem();

    core::PatchContext& context_;
    std::vector<WizardPage*> pages_;  // owned by the stack
    QFont titleFont_;
    QIcon icon_;
    QWidget* header_ = nullptr;
    ElidedLabel* headerTitle_ = nullptr;
    ElidedLabel* headerSubtitle_ = nullptr;
    QWidget* headerLine_ = nullptr;
    QLabel* watermark_ = nullptr;
    QWidget* body_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* finish_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Gives the focus to a control as Tab would: a field's text is selected, so
// that what the user types replaces it.
void GiveFocus(QWidget* control);

// The sheet BuildWizard made for this context, or none.
WizardSheet* SheetOf(core::PatchContext& context);

}  // namespace wizard
