#include <QTest>
class ScenariosTest : public QObject {
    Q_OBJECT
private slots:
    void placeholder() { QSKIP("later"); }
};
QTEST_MAIN(ScenariosTest)
#include "scenarios_test.moc"
