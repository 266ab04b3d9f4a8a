/*
 * Installs an event filter on a window that undoes minimising, maximising and full screen and
 * keeps the window's frame inside its screen's available area. Both corrections run as queued
 * calls after the event that triggered them, so the window manager's own handling finishes first.
 * The filter is parented to the window, so Qt deletes it with the window, and it never consumes an
 * event.
 */
#include "wizard/window_states.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace wizard {

namespace {

// The states Restore clears; any other state bits are kept.
constexpr Qt::WindowStates kHidingStates =
    Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;

// Clamps the frame's top-left so the frame fits the available area; max is applied last, so a
// frame wider than the area is pinned to its left edge. Example: area 0..1919, frame width 400 at
// left 1700 gives min(1700, 1520) = 1520.
void MoveOntoScreen(QWidget& window) {
    // A hidden window, or one without a screen, is left alone.
    if (window.screen() == nullptr || !window.isVisible()) {
        return;
    }
    const QRect available = window.screen()->availableGeometry();
    const QRect frame = window.frameGeometry();
    const int x =
        std::max(available.left(), std::min(frame.left(), available.right() + 1 - frame.width()));
    const int y =
        std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frame.height()));
    // Skips the move when the frame is already in place.
    if (x != frame.left() || y != frame.top()) {
        window.move(x, y);
    }
}

void Restore(QWidget& window) {
    // A normal window returns here, which also stops the state change below from queuing Restore
    // again and again.
    if ((window.windowState() & kHidingStates) == 0) {
        return;
    }
    window.setWindowState(window.windowState() & ~kHidingStates);
    window.show();
    window.raise();
    window.activateWindow();
}

class WindowKeeper : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only KeepOnScreen installs this filter, always on the QWidget it was given.
        auto* window = static_cast<QWidget*>(watched);
        switch (event->type()) {
            case QEvent::WindowStateChange:
                // Once the window manager is done with its own change.
                QMetaObject::invokeMethod(
                    window, [window] { Restore(*window); }, Qt::QueuedConnection);
                break;
            case QEvent::Resize:
            case QEvent::Show:
                // Once the new size has reached the window manager.
                QMetaObject::invokeMethod(
                    window, [window] { MoveOntoScreen(*window); }, Qt::QueuedConnection);
                break;
            default:
                break;
        }
        // False lets the window still handle every event itself.
        return false;
    }
};

}  // namespace

void KeepOnScreen(QWidget& window) {
    // Parented to the window, so the filter lives exactly as long as it.
    window.installEventFilter(new WindowKeeper(&window));
}

}  // namespace wizard
