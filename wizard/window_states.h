// The wizard's windows stay where the user can reach them, whatever the
// window manager offers on their title bars.
#pragma once

class QWidget;

namespace wizard {

// A minimised (or maximised) window comes back at once: the sheet and its
// boxes are modal and the only windows of the run, and without a task bar
// nothing would bring them back. A window that grows past an edge of its
// screen moves back onto it.
void KeepOnScreen(QWidget& window);

}  // namespace wizard
