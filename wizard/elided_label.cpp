/*
 * A one-line label that draws its text cut at the right with an ellipsis to fit its width, and
 * shows the whole text in a tooltip only while it is cut. The drawing, the cut test and the
 * tooltip all measure against the same width, so they agree on when the text is cut.
 */
#include "wizard/elided_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

namespace wizard {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
    // Plain text: a server's name is shown, never read as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

int ElidedLabel::textWidth() const {
    // The room for text: the contents width less the label's margin on both sides.
    return contentsRect().width() - 2 * margin();
}

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, textWidth());
}

bool ElidedLabel::elided() const {
    return fontMetrics().horizontalAdvance(text()) > textWidth();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    // The narrowest the label asks for is one "…" with its margins, so a layout may shrink it to
    // that.
    const int width = fontMetrics().horizontalAdvance(QChar(0x2026)) + 2 * margin() +
                      margins.left() + margins.right();
    return {width, QLabel::minimumSizeHint().height()};
}

bool ElidedLabel::event(QEvent* event) {
    // A tooltip set on the label explicitly goes the usual QLabel way; only the automatic one is
    // handled here.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (elided()) {
            QToolTip::showText(help->globalPos(), text(), this);
        } else {
            // Text that fits has no tooltip: any one shown is hidden and the event ignored.
            QToolTip::hideText();
            event->ignore();
        }
        return true;
    }
    return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    drawFrame(&painter);
    // Drawing uses the same margin-reduced area that textWidth measures, so the shown text fits
    // exactly.
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shownText(), foregroundRole());
}

}  // namespace wizard
