// The Server tab as a person works it: typing the frame range, both views on
// a small screen.
#include <QFrame>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>

#include "app/dialog.h"
#include "support/windowwidget.h"

namespace {
// The server window, shown as its user finds it.
bool showServer(Dialog &dialog)
{
    windowWidget<QRadioButton>(dialog, "rb_Server")->setChecked(true);
    dialog.show();
    dialog.activateWindow();
    return QTest::qWaitForWindowActive(&dialog);
}
} // namespace

class TestServerTab : public QObject
{
    Q_OBJECT

private slots:
    void typedFrameNumbers_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("startAfter");
        QTest::addColumn<int>("endAfter");

        QTest::newRow("end above start") << 12 << 12 << "sb_end" << "30" << 12 << 30;
        QTest::newRow("end of three digits") << 12 << 12 << "sb_end" << "250" << 12 << 250;
        QTest::newRow("start below end") << 0 << 40 << "sb_start" << "25" << 25 << 40;
        QTest::newRow("start above end is pulled back once typed") << 0 << 30 << "sb_start" << "45" << 30 << 30;
        QTest::newRow("end below start is pushed up once typed") << 12 << 20 << "sb_end" << "5" << 12 << 12;
    }

    // The digits go in one by one with the window's events handled between
    // them, as between a person's keystrokes; Tab ends the editing (Return
    // would also press Render, the default button).
    void typedFrameNumbers()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(int, startAfter);
        QFETCH(int, endAfter);

        Dialog dialog;
        QVERIFY(showServer(dialog));
        QSpinBox *startField = windowWidget<QSpinBox>(dialog, "sb_start");
        QSpinBox *endField = windowWidget<QSpinBox>(dialog, "sb_end");
        endField->setValue(end);
        startField->setValue(start);
        QCoreApplication::processEvents();
        QCOMPARE(startField->value(), start);
        QCOMPARE(endField->value(), end);

        QSpinBox *edited = windowWidget<QSpinBox>(dialog, qPrintable(field));
        edited->setFocus();
        QVERIFY(edited->hasFocus());
        edited->selectAll();
        for (const QChar digit : typed) {
            QTest::keyClick(edited, digit.toLatin1());
            QCoreApplication::processEvents();
        }
        QTest::keyClick(edited, Qt::Key_Tab);
        QVERIFY(!edited->hasFocus());
        QTRY_COMPARE(startField->value(), startAfter);
        QTRY_COMPARE(endField->value(), endAfter);
        QCoreApplication::sendPostedEvents();
        QCOMPARE(startField->value(), startAfter);
        QCOMPARE(endField->value(), endAfter);
    }

    void viewFitsSmallScreen_data()
    {
        QTest::addColumn<bool>("expert");
        QTest::newRow("simple") << false;
        QTest::newRow("expert") << true;
    }

    // A 1366 by 768 screen leaves about 720 pixels to a window with its title
    // bar, below a panel: the window may not need more than 700 inside.
    void viewFitsSmallScreen()
    {
        QFETCH(bool, expert);

        Dialog dialog;
        QVERIFY(showServer(dialog));
        if (expert) {
            windowWidget<QPushButton>(dialog, "btn_expertmode")->click();
            QTRY_VERIFY(windowWidget<QFrame>(dialog, "RenderOptionFrame")->isVisible());
        }
        // The layouts work out what the shown widgets need on their next request.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QSize needed = dialog.minimumSizeHint();
        QVERIFY2(needed.height() <= 700 && needed.width() <= 1366,
                 qPrintable(QStringLiteral("%1 by %2").arg(needed.width()).arg(needed.height())));
    }
};

QTEST_MAIN(TestServerTab)
#include "tst_servertab.moc"
