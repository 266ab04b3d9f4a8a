// A one-line label for texts that come from outside (server and patch names,
// statuses): a text wider than the label ends in "…" and shows whole in a
// tooltip, so a long name never widens the sheet.
#pragma once

#include <QLabel>

namespace wizard {

class ElidedLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString shownText READ shownText)

public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    // The text as drawn.
    QString shownText() const;
    bool elided() const;

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int textWidth() const;
};

}  // namespace wizard
