// A queue that survives a restart: a server closed (or crashed) mid-job
// names its unfinished jobs when Server mode starts again and resumes them
// on the user's word, each with its identifier and only its frames not
// stored; a job whose scene changed or went is reported, not resumed.
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/apppaths.h"
#include "app/dialog.h"
#include "output/outputtree.h"
#include "support/jobfixture.h"
#include "records/result.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static TaskHandler &taskHandler(Dialog &d) { return d.taskHandler; }
    static JobModel &jobModel(Dialog &d) { return d.jobModel; }
    static void receive(Dialog &d, Result &result, const QString &worker)
    {
        d.checkResultFrom(result, QHostAddress(worker));
    }
};
using A = DialogTestAccess;

namespace {
const QString worker = QStringLiteral("10.0.0.9");

QString journalPath()
{
    return AppPaths::dataFile(QStringLiteral("jobs.journal"));
}

QString console(Dialog &dialog)
{
    return A::ui(dialog)->txtConsole->toPlainText();
}

// The user drops the scene, sets the frames and presses "Render".
QString submit(Dialog &dialog, const QString &scene, int startFrame, int endFrame)
{
    Ui::Dialog *ui = A::ui(dialog);
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(scene)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &drop);
    ui->sb_end->setValue(endFrame);
    QCoreApplication::processEvents();
    ui->sb_start->setValue(startFrame);
    QCoreApplication::processEvents();
    const QStringList before = A::jobModel(dialog).jobIDs();
    ui->btn_render->click();
    // The job is there once its scene has been read, off the window's thread.
    if (!QTest::qWaitFor([&] { return A::jobModel(dialog).jobIDs().size() > before.size(); }, 5000))
        return QString();
    const QStringList after = A::jobModel(dialog).jobIDs();
    return after.size() == before.size() + 1 ? after.last() : QString();
}

// The hub sends the next waiting task and its worker's picture comes back.
int renderNext(Dialog &dialog)
{
    TaskHandler &queues = A::taskHandler(dialog);
    const TaskHandler::taskStc task = queues.getCpuFirst();
    queues.popCpuQueue();
    Result result;
    result.jobID = task.jobID;
    result.taskID = JobFixture::sendFrame(A::jobModel(dialog), task.jobID, task.startFrame, worker, 0);
    result.image = QImage(16, 9, QImage::Format_RGB32);
    result.image.fill(Qt::darkGreen);
    A::receive(dialog, result, worker);
    const JobModel::Job *job = A::jobModel(dialog).job(task.jobID);
    return QTest::qWaitFor([&] { return job->frames.value(task.startFrame).stored; }, 5000) ? task.startFrame : -1;
}

QList<int> waitingFrames(Dialog &dialog)
{
    QList<int> frames;
    TaskHandler &queues = A::taskHandler(dialog);
    TaskHandler copy = queues;
    while (!copy.cpuQueueIsEmpty()) {
        frames << copy.getCpuFirst().startFrame;
        copy.popCpuQueue();
    }
    return frames;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
} // namespace

class TestResume : public QObject
{
    Q_OBJECT

    OutputTree tree;
    QTemporaryDir scenes;

private slots:
    void initTestCase()
    {
        QVERIFY(scenes.isValid());
        tree.rememberHtdocs();
    }
    void init()
    {
        QFile::remove(journalPath());
        QFile::remove(journalPath() + QStringLiteral(".damaged"));
    }
    void cleanup() { tree.removeScenes(); }
    void cleanupTestCase() { tree.restoreHtdocs(); }

    void resumeAfterRestart_data()
    {
        QTest::addColumn<QString>("sceneAfter");
        QTest::addColumn<bool>("cutJournal");
        QTest::addColumn<bool>("resumed");
        QTest::newRow("scene unchanged") << "same" << false << true;
        QTest::newRow("journal cut mid-line by a crash") << "same" << true << true;
        QTest::newRow("scene saved again since") << "changed" << false << false;
        QTest::newRow("scene gone") << "gone" << false << false;
    }

    void resumeAfterRestart()
    {
        QFETCH(QString, sceneAfter);
        QFETCH(bool, cutJournal);
        QFETCH(bool, resumed);
        const QString scene = scenes.filePath(tree.scene(QStringLiteral("resume"), QStringLiteral("job")));
        writeFile(scene, "the scene as it was rendered");

        QString jobID;
        QList<int> storedBefore;
        {
            Dialog first;
            A::ui(first)->rb_Server->setChecked(true);
            jobID = submit(first, scene, 1, 4);
            QVERIFY(!jobID.isEmpty());
            storedBefore << renderNext(first) << renderNext(first);
        }
        if (cutJournal) {
            QFile journal(journalPath());
            QVERIFY(journal.open(QIODevice::Append));
            journal.write("{\"event\":\"stored\",\"job\":\"");
        }
        if (sceneAfter == QLatin1String("changed"))
            writeFile(scene, "the scene saved again");
        else if (sceneAfter == QLatin1String("gone"))
            QVERIFY(QFile::remove(scene));

        Dialog second;
        Ui::Dialog *ui = A::ui(second);
        ui->rb_Server->setChecked(true);
        QVERIFY2(console(second).contains(QStringLiteral("Unfinished jobs of the last run: ") + jobID),
                 qPrintable(console(second)));
        QCOMPARE(console(second).contains(QStringLiteral("is damaged at line")), cutJournal);
        QVERIFY(!ui->btn_resumeJobs->isHidden());
        QCOMPARE(ui->lbl_resume->text(), QStringLiteral("1 unfinished jobs of the last run"));
        QVERIFY(A::jobModel(second).jobIDs().isEmpty());

        ui->btn_resumeJobs->click();
        QVERIFY(ui->btn_resumeJobs->isHidden());
        if (!resumed) {
            const QString reason = sceneAfter == QLatin1String("gone") ? QStringLiteral("is gone")
                                                                        : QStringLiteral("has changed since");
            QTRY_VERIFY2(console(second).contains(
                             QStringLiteral("Job %1 not resumed: its scene file %2 %3").arg(jobID, scene, reason)),
                         qPrintable(console(second)));
            QVERIFY(A::jobModel(second).jobIDs().isEmpty());
            QVERIFY(A::taskHandler(second).cpuQueueIsEmpty());
            return;
        }
        QTRY_VERIFY(console(second).contains(QStringLiteral("Job %1 resumed: 2 of 4 frames to render").arg(jobID)));
        QCOMPARE(A::jobModel(second).jobIDs(), QStringList{jobID});
        const JobModel::Job *job = A::jobModel(second).job(jobID);
        for (int frame : storedBefore)
            QVERIFY(job->frames.value(frame).stored);
        QCOMPARE(waitingFrames(second), (QList<int>{3, 4}));
        QCOMPARE(job->scene, QByteArray("the scene as it was rendered"));

        renderNext(second);
        renderNext(second);
        QVERIFY(console(second).contains(QStringLiteral("project ") + jobID + QStringLiteral(" finished successfuly")));
        // Every frame where the first run put its frames, once.
        for (int frame = 1; frame <= 4; ++frame)
            QVERIFY(QFile::exists(OutputTree::appDir() + QLatin1Char('/') + job->sceneName
                                  + QStringLiteral("/render2d/render%1.jpg").arg(frame)));

        // A finished job is not offered again.
        Dialog third;
        A::ui(third)->rb_Server->setChecked(true);
        QVERIFY(!console(third).contains(QStringLiteral("Unfinished jobs of the last run")));
        QVERIFY(A::ui(third)->btn_resumeJobs->isHidden());
    }
};

QTEST_MAIN(TestResume)
#include "tst_resume.moc"
