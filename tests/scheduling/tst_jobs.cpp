// The server's side of a job: dropping a scene, submitting it, the dispatch
// hub handing tasks to workers, the resend of overdue tasks, and the console.
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include "app/dialog.h"
#include "taskhandlertestaccess.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static TaskHandler &taskHandler(Dialog &d) { return d.taskHandler; }
    static QQueue<RenderNode::Node> &cpuList(Dialog &d) { return d.cpuList; }
    static QQueue<RenderNode::Node> &gpuList(Dialog &d) { return d.gpuList; }
    static QMap<QString, QString> &sentTasks(Dialog &d) { return d.sentTasks; }
    static QMap<QString, int> &activeJobs(Dialog &d) { return d.activeJobs; }
    static QString &projectFilePath(Dialog &d) { return d.projectFilePath; }
    static QString &projectFileHash(Dialog &d) { return d.projectFileHash; }
    static int &numRenderNodes(Dialog &d) { return d.numRenderNodes; }
    static int &maxRenderTime(Dialog &d) { return d.maxRenderTime; }
    static int &resendCounter(Dialog &d) { return d.resendCounter; }
    static void tick(Dialog &d) { d.theJobHub(); }
    static bool isOverdue(Dialog &d, const QString &taskID, qint64 nowMs) { return d.isOverdue(taskID, nowMs); }
    static void renderTime(Dialog &d, int ms) { d.taskRenderTimeManager(ms); }
    static void logSent(Dialog &d, const QStringList &parts) { d.serverLoggerSLOT(parts); }
};
using A = DialogTestAccess;
using H = TaskHandlerTestAccess;

namespace {
const quint16 workerTaskPort = 6667;
const quint16 workerUdpPort = 6668;
const QString loopbackWorker = QStringLiteral("127.0.0.1");
const QString vethWorker = QStringLiteral("10.231.0.1");

QString readLog()
{
    QFile log(QStringLiteral("assets/out.txt"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QStringList consoleLines(Dialog &dialog)
{
    return A::ui(dialog)->txtConsole->toPlainText().split(QLatin1Char('\n'));
}

// Server mode as the drop handlers see it, without starting the server: its
// hub timer would run ticks of its own between the test's steps.
void enterServerModeQuietly(Dialog &dialog)
{
    Ui::Dialog *ui = A::ui(dialog);
    const QSignalBlocker blockServer(ui->rb_Server);
    const QSignalBlocker blockAutoSelect(ui->rb_AutoSelect);
    ui->rb_Server->setChecked(true);
}

// The application delivers a drop only to the widget that accepted the drag
// entering it, so a drop comes after its drag.
bool dropUriList(Dialog &dialog, const QByteArray &uriList)
{
    QMimeData mime;
    mime.setData(QStringLiteral("text/uri-list"), uriList);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &enter);
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &drop);
    return drop.isAccepted();
}

QByteArray fileUri(const QString &path)
{
    return QUrl::fromLocalFile(path).toEncoded() + "\r\n";
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

QStringList drainDatagrams(QUdpSocket &socket)
{
    QStringList texts;
    while (socket.hasPendingDatagrams())
        texts << QString::fromUtf8(socket.receiveDatagram().data());
    return texts;
}

RenderNode::Node worker(const QString &ip, int icon, bool online = true, bool cached = false)
{
    RenderNode::Node node;
    node.ip = ip;
    node.icon = icon;
    node.online = online;
    node.cached = cached;
    node.timeStart = node.timeLast = QDateTime::currentMSecsSinceEpoch();
    return node;
}

QList<int> frames(const QList<TaskHandler::taskStc> &list)
{
    QList<int> result;
    for (const TaskHandler::taskStc &task : list)
        result << task.startFrame;
    return result;
}

// A task record as it appears on the wire, read item by item from the bytes:
// QDataStream version 12, big-endian; QString = quint32 byte count + UTF-16BE
// code units, QByteArray = quint32 byte count + bytes, qint16, bool = 1 byte.
struct WireTask
{
    QString tag;
    QString jobID;
    QString taskID;
    qint16 startFrame = 0;
    qint16 totalFrames = 0;
    QString renderEngine;
    bool cpu = false;
    bool stereo3D = false;
    QByteArray blendFile;
    bool exact = false;
};

class WireReader
{
public:
    explicit WireReader(const QByteArray &bytes) : bytes(bytes) {}

    quint32 u32()
    {
        if (!take(4))
            return 0;
        return qFromBigEndian<quint32>(bytes.constData() + pos - 4);
    }
    qint16 i16()
    {
        if (!take(2))
            return 0;
        return qFromBigEndian<qint16>(bytes.constData() + pos - 2);
    }
    bool boolean()
    {
        if (!take(1))
            return false;
        return bytes.at(pos - 1) != 0;
    }
    QString string()
    {
        const quint32 size = u32();
        if (size == 0xFFFFFFFFu || size % 2 != 0 || !take(static_cast<int>(size)))
            return QString();
        QString text;
        for (int i = pos - static_cast<int>(size); i < pos; i += 2)
            text.append(QChar(qFromBigEndian<quint16>(bytes.constData() + i)));
        return text;
    }
    QByteArray byteArray()
    {
        const quint32 size = u32();
        if (size == 0xFFFFFFFFu || !take(static_cast<int>(size)))
            return QByteArray();
        return bytes.mid(pos - static_cast<int>(size), static_cast<int>(size));
    }
    bool atExactEnd() const { return ok && pos == bytes.size(); }

private:
    bool take(int count)
    {
        if (!ok || count < 0 || bytes.size() - pos < count) {
            ok = false;
            return false;
        }
        pos += count;
        return true;
    }

    const QByteArray bytes;
    int pos = 0;
    bool ok = true;
};

WireTask decodeTask(const QByteArray &bytes)
{
    WireReader reader(bytes);
    WireTask task;
    task.tag = reader.string();
    task.jobID = reader.string();
    task.taskID = reader.string();
    task.startFrame = reader.i16();
    task.totalFrames = reader.i16();
    task.renderEngine = reader.string();
    task.cpu = reader.boolean();
    task.stereo3D = reader.boolean();
    task.blendFile = reader.byteArray();
    task.exact = reader.atExactEnd();
    return task;
}
} // namespace

// Stands in for the workers' task port: listens on 6667 at the loopback and
// the veth address and hands over each connection's bytes once the sender has
// closed it. It shares the test's thread with the hub's senders, which never
// block that thread.
class TaskSink : public QObject
{
    Q_OBJECT

public:
    TaskSink() : loopback(this), veth(this)
    {
        for (QTcpServer *server : {&loopback, &veth})
            connect(server, &QTcpServer::newConnection, this, [this, server] { accept(server); });
    }

    bool listen()
    {
        return loopback.listen(QHostAddress(loopbackWorker), workerTaskPort)
               && veth.listen(QHostAddress(vethWorker), workerTaskPort);
    }
    void close()
    {
        loopback.close();
        veth.close();
    }

signals:
    void received(QString workerAddress, QByteArray record);

private:
    void accept(QTcpServer *server)
    {
        while (QTcpSocket *socket = server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { pending[socket] += socket->readAll(); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                QByteArray record = pending.take(socket) + socket->readAll();
                emit received(socket->localAddress().toString(), record);
                socket->deleteLater();
            });
        }
    }

    QTcpServer loopback;
    QTcpServer veth;
    QHash<QTcpSocket *, QByteArray> pending;
};

class TestJobs : public QObject
{
    Q_OBJECT

    struct Delivery
    {
        QString workerAddress;
        WireTask task;
    };

    TaskSink sink;
    QList<Delivery> deliveries;
    QTemporaryDir scenes;

    QString scenePath(const QString &name) const { return scenes.filePath(name); }

    QString makeScene(const QString &name, const QByteArray &bytes)
    {
        const QString path = scenePath(name);
        writeFile(path, bytes);
        return path;
    }

    // Drop, frame range, priority and kind as the user sets them, then "Render".
    void submit(Dialog &dialog, const QString &path, int start, int end, bool high = true, bool cpu = true,
                bool stereo = false)
    {
        Ui::Dialog *ui = A::ui(dialog);
        QVERIFY(dropUriList(dialog, fileUri(path)));
        ui->sb_end->setValue(end);
        QCoreApplication::processEvents();
        ui->sb_start->setValue(start);
        QCoreApplication::processEvents();
        (high ? ui->rb_high : ui->rb_low)->setChecked(true);
        (cpu ? ui->rb_CPU : ui->rb_GPU)->setChecked(true);
        ui->cb_stereo3D->setChecked(stereo);
        const int linesBefore = consoleLines(dialog).size();
        ui->btn_render->click();
        QTRY_VERIFY(consoleLines(dialog).size() > linesBefore);
    }

    // No further delivery arrives within a short wait.
    void expectNoMoreDeliveries(int count)
    {
        QTest::qWait(300);
        QCOMPARE(deliveries.size(), count);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scenes.isValid());
        connect(&sink, &TaskSink::received, this, [this](const QString &address, const QByteArray &record) {
            deliveries.append({address, decodeTask(record)});
        });
        QVERIFY(sink.listen());
    }

    void cleanupTestCase() { sink.close(); }

    void init()
    {
        QFile::remove(QStringLiteral("assets/out.txt"));
        deliveries.clear();
    }

    // --- dropping a scene -------------------------------------------------

    void dropScene_data()
    {
        QTest::addColumn<QStringList>("fileNames");
        QTest::addColumn<QByteArray>("firstContent");
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QString>("expectedHash");

        QTest::newRow("a scene file") << QStringList{"abc.blend"} << QByteArray("abc") << true
                                      << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("an empty scene file") << QStringList{"empty.blend"} << QByteArray() << true
                                             << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("two files: the first counts")
            << QStringList{"fox.blend", "other.blend"} << QByteArray("The quick brown fox jumps over the lazy dog")
            << true << "9e107d9d372bb6826bd81d3542a419d6";
        QTest::newRow("blanks and non-ASCII letters, sent percent-encoded")
            << QStringList{QString::fromUtf8("my scene \xc3\xa4\xc3\xb6/\xc3\xbc ber.blend")} << QByteArray("abc")
            << true << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("\"#\" and \"%\" in the name, sent percent-encoded")
            << QStringList{QStringLiteral("take #2 (100%).blend")} << QByteArray("abc") << true
            << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("not a scene file") << QStringList{"notes.txt"} << QByteArray("abc") << false << QString();
        QTest::newRow("upper-case extension is no scene") << QStringList{"shout.BLEND"} << QByteArray("abc")
                                                          << false << QString();
    }

    void dropScene()
    {
        QFETCH(QStringList, fileNames);
        QFETCH(QByteArray, firstContent);
        QFETCH(bool, taken);
        QFETCH(QString, expectedHash);

        QByteArray uriList;
        QStringList paths;
        for (const QString &name : fileNames) {
            const QString path = scenePath(name);
            QDir().mkpath(QFileInfo(path).absolutePath());
            writeFile(path, paths.isEmpty() ? firstContent : QByteArray("second file"));
            paths << path;
            uriList += fileUri(path);
        }
        QVERIFY(!uriList.contains(' '));

        Dialog dialog;
        enterServerModeQuietly(dialog);
        const QString hashBefore = A::projectFileHash(dialog);
        QVERIFY(dropUriList(dialog, uriList));

        Ui::Dialog *ui = A::ui(dialog);
        if (taken) {
            QCOMPARE(consoleLines(dialog).last(), paths.first());
            QCOMPARE(A::projectFilePath(dialog), paths.first());
            QCOMPARE(A::projectFileHash(dialog), expectedHash);
            const QString label = ui->lbl_filename->text();
            QVERIFY(paths.first().endsWith(label.startsWith(QLatin1String("...")) ? label.mid(3) : label));
        } else {
            QCOMPARE(consoleLines(dialog).last(), QStringLiteral("Dude, what do you want from me? I don't know you!"));
            QVERIFY(A::projectFilePath(dialog).isEmpty());
            QCOMPARE(A::projectFileHash(dialog), hashBefore);
        }
    }

    void dropOutsideServerModeIsRefused()
    {
        const QString path = makeScene(QStringLiteral("refused.blend"), "abc");
        Dialog dialog;
        const QString consoleBefore = A::ui(dialog)->txtConsole->toPlainText();

        QMimeData mime;
        mime.setData(QStringLiteral("text/uri-list"), fileUri(path));
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &enter);
        QVERIFY(!enter.isAccepted());
        QVERIFY(!dropUriList(dialog, fileUri(path)));
        QVERIFY(A::projectFilePath(dialog).isEmpty());
        QCOMPARE(A::ui(dialog)->txtConsole->toPlainText(), consoleBefore);

        enterServerModeQuietly(dialog);
        QDragEnterEvent enterAsServer(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&dialog, &enterAsServer);
        QVERIFY(enterAsServer.isAccepted());
    }

    void unreadableSceneKeepsHash()
    {
        const QString missing = scenePath(QStringLiteral("never-written.blend"));
        Dialog dialog;
        enterServerModeQuietly(dialog);
        const QString hashBefore = A::projectFileHash(dialog);
        QVERIFY(dropUriList(dialog, fileUri(missing)));
        QCOMPARE(A::projectFilePath(dialog), missing);
        QCOMPARE(A::projectFileHash(dialog), hashBefore);

        A::ui(dialog)->btn_render->click();
        QTRY_COMPARE(consoleLines(dialog).last(), QStringLiteral("no file selected"));
        QVERIFY(A::activeJobs(dialog).isEmpty());
    }

    void labelCut_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("cut");
        QTest::newRow("50 characters shown whole") << 50 << false;
        QTest::newRow("51 characters cut") << 51 << true;
    }

    void labelCut()
    {
        QFETCH(int, length);
        QFETCH(bool, cut);
        const QString prefix = QStringLiteral("/tmp/");
        const QString suffix = QStringLiteral(".blend");
        const QString path = prefix + QString(length - prefix.size() - suffix.size(), QLatin1Char('x')) + suffix;
        QCOMPARE(path.size(), length);

        Dialog dialog;
        enterServerModeQuietly(dialog);
        QVERIFY(dropUriList(dialog, fileUri(path)));
        QCOMPARE(A::ui(dialog)->lbl_filename->text(), cut ? QStringLiteral("...") + path.right(50) : path);
    }

    // --- frame range and submission ----------------------------------------

    void spinBoxCoupling()
    {
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        // Each change is checked by a queued slot, so the user's next change
        // comes after it has run.
        ui->sb_end->setValue(10);
        QCoreApplication::processEvents();
        ui->sb_start->setValue(20);
        QTRY_COMPARE(ui->sb_start->value(), 10);
        QCOMPARE(ui->sb_end->value(), 10);

        ui->sb_start->setValue(5);
        QCoreApplication::processEvents();
        ui->sb_end->setValue(3);
        QTRY_COMPARE(ui->sb_end->value(), 5);
        QCOMPARE(ui->sb_start->value(), 5);
    }

    void submission_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::addColumn<bool>("high");
        QTest::addColumn<bool>("cpu");
        QTest::addColumn<bool>("stereo");
        QTest::addColumn<QString>("list");

        QTest::newRow("one frame, high, CPU") << 7 << 7 << true << true << false << "cpuHigh";
        QTest::newRow("250 frames, high, CPU") << 0 << 249 << true << true << false << "cpuHigh";
        QTest::newRow("low, GPU, stereo") << 3 << 6 << false << false << true << "gpuLow";
        QTest::newRow("low, CPU") << 1 << 2 << false << true << false << "cpuLow";
        QTest::newRow("high, GPU") << 0 << 0 << true << false << false << "gpuHigh";
    }

    void submission()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(bool, high);
        QFETCH(bool, cpu);
        QFETCH(bool, stereo);
        QFETCH(QString, list);

        const QString path = makeScene(QStringLiteral("city.blend"), "city scene");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        submit(dialog, path, start, end, high, cpu, stereo);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QCOMPARE(consoleLines(dialog).last(), QStringLiteral("file in queue"));

        const int count = end - start + 1;
        QCOMPARE(A::activeJobs(dialog).size(), 1);
        const QString jobID = A::activeJobs(dialog).firstKey();
        QCOMPARE(A::activeJobs(dialog).value(jobID), count);
        QVERIFY(jobID.endsWith(QLatin1String("city.blend")));
        const qint64 submittedAt = jobID.chopped(int(qstrlen("city.blend"))).toLongLong();
        QVERIFY(submittedAt >= before && submittedAt <= after);

        TaskHandler &handler = A::taskHandler(dialog);
        const QMap<QString, QList<TaskHandler::taskStc> *> lists{{"cpuHigh", &H::cpuHigh(handler)},
                                                                  {"cpuLow", &H::cpuLow(handler)},
                                                                  {"gpuHigh", &H::gpuHigh(handler)},
                                                                  {"gpuLow", &H::gpuLow(handler)}};
        for (auto other = lists.cbegin(); other != lists.cend(); ++other)
            if (other.key() != list)
                QVERIFY2(other.value()->isEmpty(), qPrintable(other.key()));
        const QList<TaskHandler::taskStc> &queued = *lists.value(list);
        QList<int> expectedFrames;
        for (int frame = start; frame <= end; ++frame)
            expectedFrames << frame;
        QCOMPARE(frames(queued), expectedFrames);
        for (const TaskHandler::taskStc &task : queued) {
            QCOMPARE(task.totalFrames, count);
            QCOMPARE(task.renderEngine, QStringLiteral("BLENDER"));
            QCOMPARE(task.cpu, cpu);
            QCOMPARE(task.stereo3D, stereo);
            QCOMPARE(task.filePath, path);
            QCOMPARE(task.jobID, jobID);
        }
        QCOMPARE(handler.getJobCount(), 1);

        Ui::Dialog *ui = A::ui(dialog);
        QTRY_COMPARE(ui->sb_start->value(), 0);
        QCOMPARE(ui->sb_end->value(), 0);
        QVERIFY(A::projectFilePath(dialog).isEmpty());
        QCOMPARE(ui->lbl_filename->text(), QStringLiteral("<insert file>"));

        ui->btn_render->click();
        QTRY_COMPARE(consoleLines(dialog).last(), QStringLiteral("no file selected"));
        QCOMPARE(A::activeJobs(dialog).size(), 1);
    }

    void secondJobQueuesBehindFirst()
    {
        const QString first = makeScene(QStringLiteral("first.blend"), "first");
        const QString second = makeScene(QStringLiteral("second.blend"), "second");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, first, 0, 1);
        submit(dialog, second, 4, 5);

        const QList<TaskHandler::taskStc> &queued = H::cpuHigh(A::taskHandler(dialog));
        QCOMPARE(frames(queued), (QList<int>{0, 1, 4, 5}));
        QCOMPARE(queued.at(2).filePath, second);
        QCOMPARE(A::taskHandler(dialog).getJobCount(), 2);

        A::ui(dialog)->btn_Debug->click();
        QTRY_COMPARE(consoleLines(dialog).last(), QStringLiteral("JobQueue: number of unfinished jobs 2"));
    }

    // --- the dispatch hub ---------------------------------------------------

    void droppedSceneGoesToTwoCpuWorkers()
    {
        QByteArray sceneBytes;
        for (int i = 0; i < 300; ++i)
            sceneBytes += "scene line " + QByteArray::number(i) + '\n';
        const QString path = makeScene(QStringLiteral("farm.blend"), sceneBytes);

        QUdpSocket workerCalls;
        QVERIFY(workerCalls.bind(QHostAddress::AnyIPv4, workerUdpPort, QUdpSocket::ShareAddress));

        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, path, 0, 2);
        const QString jobID = A::activeJobs(dialog).firstKey();
        A::cpuList(dialog) << worker(loopbackWorker, 1) << worker(vethWorker, 1);
        QSignalSpy renderNodes(&dialog, &Dialog::setRenderNodes);

        A::tick(dialog);

        QVERIFY(A::cpuList(dialog).isEmpty());
        QCOMPARE(A::numRenderNodes(dialog), 2);
        QCOMPARE(frames(H::cpuHigh(A::taskHandler(dialog))), QList<int>{2});
        QTRY_COMPARE(renderNodes.size(), 1);
        QCOMPARE(renderNodes.first().first().toInt(), 2);

        QTRY_COMPARE(deliveries.size(), 2);
        QTRY_COMPARE(A::ui(dialog)->pb_sendFile->value(), 0);
        QMap<QString, WireTask> byWorker;
        for (const Delivery &delivery : deliveries)
            byWorker.insert(delivery.workerAddress, delivery.task);
        QCOMPARE(byWorker.keys(), (QStringList{vethWorker, loopbackWorker}));
        const QRegularExpression taskIdForm(QStringLiteral("^(\\d{13})#(\\d+)#3#farm\\.blend$"));
        for (const QString &address : byWorker.keys()) {
            const WireTask &task = byWorker[address];
            QVERIFY(task.exact);
            QCOMPARE(task.tag, QStringLiteral("TALVE_TASK"));
            QCOMPARE(task.jobID, jobID);
            QCOMPARE(task.startFrame, qint16(address == loopbackWorker ? 0 : 1));
            QCOMPARE(task.totalFrames, qint16(3));
            QCOMPARE(task.renderEngine, QStringLiteral("BLENDER"));
            QVERIFY(task.cpu);
            QVERIFY(!task.stereo3D);
            QCOMPARE(task.blendFile, sceneBytes);
            const QRegularExpressionMatch match = taskIdForm.match(task.taskID);
            QVERIFY2(match.hasMatch(), qPrintable(task.taskID));
            QCOMPARE(match.captured(2).toInt(), int(task.startFrame));

            QTRY_VERIFY(A::sentTasks(dialog).contains(task.taskID));
            QCOMPARE(A::sentTasks(dialog).value(task.taskID),
                     path + QStringLiteral("@1@0@") + jobID + QStringLiteral("@") + address);
        }
        QCOMPARE(A::sentTasks(dialog).size(), 2);
        QTRY_VERIFY(readLog().contains(QStringLiteral("Task with taskId: ") + byWorker[vethWorker].taskID
                                       + QStringLiteral(" sent to: ") + vethWorker + QStringLiteral("\n")));
        QVERIFY(readLog().contains(QStringLiteral("Task with taskId: ") + byWorker[loopbackWorker].taskID
                                   + QStringLiteral(" sent to: ") + loopbackWorker + QStringLiteral("\n")));

        // With the CPU list empty the tick ends calling for workers.
        QStringList calls;
        QTRY_VERIFY((calls += drainDatagrams(workerCalls)).size() >= 2);
        QCOMPARE(calls.mid(0, 2),
                 (QStringList{QStringLiteral("BLENDER"), QStringLiteral("#") + A::projectFileHash(dialog)}));
    }

    void gpuWorkerGetsNoCpuTask()
    {
        const QString path = makeScene(QStringLiteral("cpu-only.blend"), "cpu only");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, path, 0, 2);
        A::gpuList(dialog) << worker(loopbackWorker, 2);
        QSignalSpy renderNodes(&dialog, &Dialog::setRenderNodes);

        A::tick(dialog);

        QCOMPARE(A::gpuList(dialog).size(), 1);
        QCOMPARE(frames(H::cpuHigh(A::taskHandler(dialog))), (QList<int>{0, 1, 2}));
        QCOMPARE(A::numRenderNodes(dialog), 0);
        QTRY_COMPARE(renderNodes.size(), 1);
        QCOMPARE(renderNodes.first().first().toInt(), 0);
        expectNoMoreDeliveries(0);
        QVERIFY(A::sentTasks(dialog).isEmpty());
    }

    void cachedWorker_data()
    {
        QTest::addColumn<bool>("cached");
        QTest::addColumn<bool>("newerSceneDropped");
        QTest::addColumn<bool>("expectEmptyScene");

        QTest::newRow("not cached: the whole file") << false << false << false;
        QTest::newRow("cached the job's scene: empty file") << true << false << true;
        QTest::newRow("cached a newer scene: the whole file") << true << true << false;
    }

    void cachedWorker()
    {
        QFETCH(bool, cached);
        QFETCH(bool, newerSceneDropped);
        QFETCH(bool, expectEmptyScene);

        const QByteArray sceneBytes("older scene, frames 5 and 6");
        const QString path = makeScene(QStringLiteral("older.blend"), sceneBytes);
        const QString newer = makeScene(QStringLiteral("newer.blend"), "newer scene");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, path, 5, 6);
        if (newerSceneDropped)
            QVERIFY(dropUriList(dialog, fileUri(newer)));
        A::cpuList(dialog) << worker(loopbackWorker, 1, true, cached);

        A::tick(dialog);

        QTRY_COMPARE(deliveries.size(), 1);
        const WireTask &task = deliveries.first().task;
        QVERIFY(task.exact);
        QCOMPARE(task.startFrame, qint16(5));
        QCOMPARE(task.blendFile, expectEmptyScene ? QByteArray() : sceneBytes);
    }

    void offlineWorker_data()
    {
        QTest::addColumn<bool>("secondWorkerOnline");
        QTest::addColumn<int>("expectedSends");
        QTest::addColumn<QList<int>>("framesLeft");

        QTest::newRow("offline worker alone: task stays at the head") << false << 0 << QList<int>{0, 1};
        QTest::newRow("offline, then online: the head goes to the online one") << true << 1 << QList<int>{1};
    }

    void offlineWorker()
    {
        QFETCH(bool, secondWorkerOnline);
        QFETCH(int, expectedSends);
        QFETCH(QList<int>, framesLeft);

        const QString path = makeScene(QStringLiteral("offline.blend"), "offline");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, path, 0, 1);
        A::cpuList(dialog) << worker(loopbackWorker, 1, false);
        if (secondWorkerOnline)
            A::cpuList(dialog) << worker(vethWorker, 1, true);

        A::tick(dialog);

        QVERIFY(A::cpuList(dialog).isEmpty());
        QCOMPARE(frames(H::cpuHigh(A::taskHandler(dialog))), framesLeft);
        QCOMPARE(A::numRenderNodes(dialog), expectedSends);
        if (expectedSends > 0) {
            QTRY_COMPARE(deliveries.size(), expectedSends);
            QCOMPARE(deliveries.first().workerAddress, vethWorker);
            QCOMPARE(deliveries.first().task.startFrame, qint16(0));
        }
        expectNoMoreDeliveries(expectedSends);
    }

    void refusedTransferStaysForResend()
    {
        const QString path = makeScene(QStringLiteral("refused-transfer.blend"), "refused");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, path, 3, 3);
        // Nothing listens there: the sender's connection is refused.
        A::cpuList(dialog) << worker(QStringLiteral("127.0.0.2"), 1);

        A::tick(dialog);

        QTRY_VERIFY(consoleLines(dialog).last().startsWith(QLatin1String("socket: NOT CONNECTED! ")));
        QCOMPARE(A::sentTasks(dialog).size(), 1);
        const QString taskID = A::sentTasks(dialog).firstKey();
        QVERIFY(taskID.endsWith(QLatin1String("#3#1#refused-transfer.blend")));
        QVERIFY(A::sentTasks(dialog).first().endsWith(QLatin1String("@127.0.0.2")));
        QTRY_VERIFY(readLog().contains(QStringLiteral("socket: NOT CONNECTED! The following error occurred: ")));
        QVERIFY(readLog().contains(QStringLiteral("Task with taskId: ") + taskID + QStringLiteral(" sent to: 127.0.0.2\n")));
        QVERIFY(!readLog().contains(QStringLiteral("Task with taskId: socket")));
    }

    void connectionReports()
    {
        Dialog dialog;
        const QString taskID = QStringLiteral("1700000000000#12#250#city.blend");
        const QString rest = QStringLiteral("/scenes/city.blend@1@0@1699999999999city.blend@10.0.0.7");
        dialog.getConnectionFeedback(taskID + QStringLiteral("%") + rest);
        dialog.getConnectionFeedback(taskID + QStringLiteral("%") + rest);
        QCOMPARE(A::sentTasks(dialog).size(), 1);
        QCOMPARE(A::sentTasks(dialog).value(taskID), rest);

        const QString percentID = QStringLiteral("1700000000001#1#2#x.blend");
        const QString percentRest = QStringLiteral("/scenes/100%/x.blend@0@1@1699999999999x.blend@10.0.0.8");
        dialog.getConnectionFeedback(percentID + QStringLiteral("%") + percentRest);
        QCOMPARE(A::sentTasks(dialog).value(percentID), percentRest);

        const QString error = QStringLiteral("socket: NOT CONNECTED! The following error occurred: Connection refused.");
        dialog.getConnectionFeedback(error);
        QCOMPARE(A::sentTasks(dialog).size(), 2);
        QCOMPARE(consoleLines(dialog).last(), error);

        QTRY_COMPARE(readLog(), error + QStringLiteral("\n")
                                    + QStringLiteral("Task with taskId: %1 sent to: 10.0.0.7\n").arg(taskID).repeated(2)
                                    + QStringLiteral("Task with taskId: %1 sent to: 10.0.0.8\n").arg(percentID));
    }

    // --- render times and resend -------------------------------------------

    void renderTimeWindow()
    {
        Dialog dialog;
        A::renderTime(dialog, 40000);
        QCOMPARE(A::maxRenderTime(dialog), 40000);
        QCOMPARE(A::resendCounter(dialog), 1);
        QCOMPARE(consoleLines(dialog).mid(consoleLines(dialog).size() - 2),
                 (QStringList{QStringLiteral("resendCounter++ 1!!"), QStringLiteral("job render time:40000 ms!")}));

        for (int i = 0; i < 9; ++i)
            A::renderTime(dialog, 1000 + i);
        QCOMPARE(A::maxRenderTime(dialog), 40000);
        A::renderTime(dialog, 1500);
        QCOMPARE(A::maxRenderTime(dialog), 1500);
        QCOMPARE(A::resendCounter(dialog), 11);

        Dialog fresh;
        A::renderTime(fresh, -5);
        QCOMPARE(A::maxRenderTime(fresh), 0);
    }

    void overdueBoundary_data()
    {
        QTest::addColumn<int>("maxRenderTime");
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("overdue");

        QTest::newRow("exactly twice the longest time") << 40000 << qint64(80000) << false;
        QTest::newRow("one millisecond more") << 40000 << qint64(80001) << true;
        QTest::newRow("check switched off") << 0 << qint64(1000000000) << false;
    }

    void overdueBoundary()
    {
        QFETCH(int, maxRenderTime);
        QFETCH(qint64, age);
        QFETCH(bool, overdue);

        Dialog dialog;
        A::maxRenderTime(dialog) = maxRenderTime;
        const qint64 now = 1700000000000;
        const QString taskID = QString::number(now - age) + QStringLiteral("#1#2#x.blend");
        QCOMPARE(A::isOverdue(dialog, taskID, now), overdue);
    }

    void overdueTasksComeBackHigh()
    {
        Dialog dialog;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        A::maxRenderTime(dialog) = 1000;
        A::activeJobs(dialog).insert(QStringLiteral("1699999999999city.blend"), 3);
        A::activeJobs(dialog).insert(QStringLiteral("1699999999998park.blend"), 1);
        TaskHandler &handler = A::taskHandler(dialog);
        handler.addTask(2, 0, 40, 50, QStringLiteral("BLENDER"), false, false, QStringLiteral("/s/waiting.blend"),
                        QStringLiteral("waiting"));
        handler.addTask(2, 2, 41, 50, QStringLiteral("BLENDER"), false, false, QStringLiteral("/s/waiting.blend"),
                        QStringLiteral("waiting"));

        const auto sentAt = [now](qint64 ago) { return QString::number(now - ago); };
        QMap<QString, QString> &sent = A::sentTasks(dialog);
        sent.insert(sentAt(8000) + QStringLiteral("#9#20#city.blend"),
                    QStringLiteral("/s/city.blend@0@1@1699999999999city.blend@10.0.0.3"));
        sent.insert(sentAt(10000) + QStringLiteral("#7#20#city.blend"),
                    QStringLiteral("/s/city.blend@0@1@1699999999999city.blend@10.0.0.1"));
        sent.insert(sentAt(9000) + QStringLiteral("#8#20#park.blend"),
                    QStringLiteral("/s/park.blend@0@0@1699999999998park.blend@10.0.0.2"));
        sent.insert(sentAt(100) + QStringLiteral("#10#20#city.blend"),
                    QStringLiteral("/s/city.blend@0@1@1699999999999city.blend@10.0.0.4"));
        // A path holding "@" shifts the fields: never requeued, never in the way.
        const QString shifted = sentAt(20000) + QStringLiteral("#1#20#a.blend");
        sent.insert(shifted, QStringLiteral("/s/me@home/a.blend@0@1@1699999999997a.blend@10.0.0.5"));

        QList<int> requeuedFrames;
        for (int tick = 0; tick < 3; ++tick) {
            A::tick(dialog);
            QCOMPARE(H::gpuHigh(handler).size(), tick + 2);
            requeuedFrames << H::gpuHigh(handler).last().startFrame;
        }
        QCOMPARE(requeuedFrames, (QList<int>{7, 8, 9}));
        QCOMPARE(frames(H::gpuLow(handler)), QList<int>{41});
        QCOMPARE(H::gpuHigh(handler).first().startFrame, 40);

        const TaskHandler::taskStc park = H::gpuHigh(handler).at(2);
        QCOMPARE(park.totalFrames, 20);
        QCOMPARE(park.renderEngine, QStringLiteral("BLENDER"));
        QVERIFY(!park.cpu);
        QVERIFY(!park.stereo3D);
        QCOMPARE(park.filePath, QStringLiteral("/s/park.blend"));
        QCOMPARE(park.jobID, QStringLiteral("1699999999998park.blend"));
        QVERIFY(H::gpuHigh(handler).at(1).stereo3D);
        QCOMPARE(handler.getJobCount(), 2);
        QCOMPARE(consoleLines(dialog).count(QStringLiteral("job successfully requeued! ")), 3);

        A::tick(dialog);
        QCOMPARE(H::gpuHigh(handler).size(), 4);
        QCOMPARE(sent.keys(), (QStringList{shifted, sentAt(100) + QStringLiteral("#10#20#city.blend")}));
    }

    // --- console, log and maintenance --------------------------------------

    void sentTaskLogEntry()
    {
        Dialog dialog;
        A::logSent(dialog, {QStringLiteral("3"), QStringLiteral("/s/x.blend@1@0@17x.blend@10.0.0.7")});
        QCOMPARE(readLog(), QStringLiteral("Task with taskId: 3 sent to: 10.0.0.7\n"));
    }

    void simpleAndExpertViews()
    {
        Dialog dialog;
        Ui::Dialog *ui = A::ui(dialog);
        ui->btn_expertmode->click();
        QTRY_VERIFY(!ui->txtConsole->isHidden());
        QVERIFY(!ui->RenderOptionFrame->isHidden());
        QVERIFY(ui->webView->isHidden());
        QVERIFY(ui->btn_expertmode->isHidden());
        QVERIFY(!ui->btn_simplemode->isHidden());

        ui->btn_simplemode->click();
        QTRY_VERIFY(ui->txtConsole->isHidden());
        QVERIFY(ui->RenderOptionFrame->isHidden());
        QVERIFY(!ui->webView->isHidden());
        QVERIFY(!ui->btn_expertmode->isHidden());
        QVERIFY(ui->btn_simplemode->isHidden());

        ui->btn_Debug->click();
        QTRY_COMPARE(consoleLines(dialog).last(), QStringLiteral("JobQueue: number of unfinished jobs 0"));
        ui->btn_expertmode->click();
        QTRY_VERIFY(!ui->txtConsole->isHidden());
        QCOMPARE(consoleLines(dialog).last(), QStringLiteral("JobQueue: number of unfinished jobs 0"));
    }

    void killallButton()
    {
        QUdpSocket workerEndpoint;
        QVERIFY(workerEndpoint.bind(QHostAddress::AnyIPv4, workerUdpPort, QUdpSocket::ShareAddress));
        Dialog dialog;
        A::ui(dialog)->btn_nuke->click();
        QTRY_COMPARE(consoleLines(dialog).last(), QStringLiteral("Sending the term signal to all clients!"));
        QStringList datagrams;
        QTRY_VERIFY((datagrams += drainDatagrams(workerEndpoint)).contains(QStringLiteral("killall")));
        QCOMPARE(datagrams.filter(QStringLiteral("kill")), QStringList{QStringLiteral("killall")});
    }

    void idleCounter()
    {
        Dialog dialog;
        QLabel *minutes = A::ui(dialog)->lbl_idlemin;
        for (int tick = 0; tick < 23; ++tick)
            A::tick(dialog);
        QCOMPARE(minutes->text(), QStringLiteral("0"));
        A::tick(dialog);
        QCOMPARE(minutes->text(), QStringLiteral("1"));

        A::gpuList(dialog) << worker(loopbackWorker, 2);
        A::tick(dialog);
        QCOMPARE(minutes->text(), QStringLiteral("0"));
        A::gpuList(dialog).clear();
        for (int tick = 0; tick < 23; ++tick)
            A::tick(dialog);
        QCOMPARE(minutes->text(), QStringLiteral("0"));
    }
};

QTEST_MAIN(TestJobs)
#include "tst_jobs.moc"
