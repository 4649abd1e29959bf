// The Server tab's form as a person works it: typing the frame range, both
// views on a small screen, opening a scene.
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include "app/dialog.h"
#include "support/enginejobs.h"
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

QPushButton *chooserButton(const QFileDialog &chooser, QDialogButtonBox::StandardButton which)
{
    const QDialogButtonBox *buttons = chooser.findChild<QDialogButtonBox *>();
    return buttons ? buttons->button(which) : nullptr;
}
} // namespace

class TestServerForm : public QObject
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

    // "Open scene…" takes the chosen file as a drop does, and opens next time
    // in that file's folder; a chooser closed without a file changes nothing.
    void openSceneButton()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString scene = folder.filePath(QStringLiteral("chosen.blend"));
        QVERIFY(EngineJobs::writeScene(scene));
        const QString shown = scene.size() <= 50 ? scene : QStringLiteral("...") + scene.right(50);
        Dialog dialog;
        QVERIFY(showServer(dialog));
        QLabel *label = windowWidget<QLabel>(dialog, "lbl_filename");
        QPushButton *open = windowWidget<QPushButton>(dialog, "btn_openScene");

        open->click();
        QFileDialog *chooser = nullptr;
        QTRY_VERIFY((chooser = dialog.findChild<QFileDialog *>()) && chooser->isVisible());
        QCOMPARE(chooser->nameFilters(), QStringList{QStringLiteral("Blender scenes (*.blend)")});
        QCOMPARE(chooser->fileMode(), QFileDialog::ExistingFile);
        chooser->selectFile(scene);
        QPushButton *choose = chooserButton(*chooser, QDialogButtonBox::Open);
        QVERIFY(choose);
        choose->click();
        QCOMPARE(label->text(), shown);

        open->click();
        QTRY_VERIFY((chooser = dialog.findChild<QFileDialog *>()) && chooser->isVisible());
        QCOMPARE(QDir(chooser->directory()), QDir(folder.path()));
        QPushButton *cancel = chooserButton(*chooser, QDialogButtonBox::Cancel);
        QVERIFY(cancel);
        cancel->click();
        QCOMPARE(label->text(), shown);

        windowWidget<QSpinBox>(dialog, "sb_end")->setValue(4);
        windowWidget<QPushButton>(dialog, "btn_render")->click();
        const JobModel &jobs = dialog.server().jobs();
        QTRY_COMPARE_WITH_TIMEOUT(jobs.jobIDs().size(), 1, EngineJobs::sceneReadMs);
        QCOMPARE(jobs.job(jobs.jobIDs().first())->settings.scenePath, scene);
        QCOMPARE(jobs.job(jobs.jobIDs().first())->frameCount(), 5);
        QVERIFY(dialog.server().cancel(jobs.jobIDs().first()));
    }
};

QTEST_MAIN(TestServerForm)
#include "tst_serverform.moc"
