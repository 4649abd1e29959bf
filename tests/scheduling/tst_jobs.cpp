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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/dialog.h"
#include "support/jobfixture.h"
#include "support/testfiles.h"
#include "taskhandlertestaccess.h"
#include "records/result.h"
#include "ui_dialog.h"

class DialogTestAccess
{
public:
    static Ui::Dialog *ui(Dialog &d) { return d.ui; }
    static TaskHandler &taskHandler(Dialog &d) { return d.taskHandler; }
    static QQueue<RenderNode::Node> &cpuList(Dialog &d) { return d.cpuList; }
    static QQueue<RenderNode::Node> &gpuList(Dialog &d) { return d.gpuList; }
    static JobModel &jobModel(Dialog &d) { return d.jobModel; }
    static WorkerRoster &roster(Dialog &d) { return d.workerRoster; }
    static QString &projectFilePath(Dialog &d) { return d.projectFilePath; }
    static QString &projectFileHash(Dialog &d) { return d.projectFileHash; }
    static int tasksOut(Dialog &d) { return d.tasksOut(); }
    static bool &serverRunning(Dialog &d) { return d.serverRunning; }
    static void receive(Dialog &d, Result &result, const QString &worker)
    {
        d.checkResultFrom(result, QHostAddress(worker));
    }
    static void datagram(Dialog &d, const QByteArray &data, const QString &from)
    {
        d.handleServerDatagram(data, QHostAddress(from));
    }
    static int &maxRenderTime(Dialog &d) { return d.maxRenderTime; }
    static int &resendCounter(Dialog &d) { return d.resendCounter; }
    static void tick(Dialog &d) { d.theJobHub(); }
    static void cpuTaskDetails(Dialog &d, const QString &address) { d.cpuTaskDetails(address); }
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

// A scene file that is a named pipe: a read of it gets the bytes once the test
// lets them through (or after a few seconds, so that a window that waits on
// the read itself is not stuck for good).
class PipedScene
{
public:
    PipedScene(const QString &path, const QByteArray &bytes)
        : path(path)
    {
        made = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
        if (made)
            writer = std::thread([this, bytes] { serve(bytes); });
    }
    ~PipedScene()
    {
        release();
        if (writer.joinable())
            writer.join();
        QFile::remove(path);
    }
    bool isMade() const { return made; }
    bool isWritten() const { return written; }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        releasedChanged.notify_all();
    }

private:
    void serve(const QByteArray &bytes)
    {
        // Blocks until the reader opens the pipe.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY);
        if (fd < 0)
            return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            releasedChanged.wait_for(lock, std::chrono::seconds(3), [this] { return released; });
        }
        const ssize_t sent = ::write(fd, bytes.constData(), size_t(bytes.size()));
        Q_UNUSED(sent);
        written = true;
        ::close(fd);
    }

    QString path;
    bool made = false;
    std::atomic<bool> written{false};
    std::mutex mutex;
    std::condition_variable releasedChanged;
    bool released = false;
    std::thread writer;
};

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
            // The scene is hashed off the window's thread.
            QTRY_COMPARE(A::projectFileHash(dialog), expectedHash);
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
        QVERIFY(A::jobModel(dialog).jobIDs().isEmpty());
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
        QCOMPARE(A::jobModel(dialog).jobIDs().size(), 1);
        const QString jobID = A::jobModel(dialog).jobIDs().first();
        const JobModel::Job *job = A::jobModel(dialog).job(jobID);
        QCOMPARE(job->frameCount(), count);
        QCOMPARE(job->count(JobModel::FrameState::Waiting), count);
        QCOMPARE(job->settings.cpu, cpu);
        QCOMPARE(job->settings.stereo3D, stereo);
        QCOMPARE(job->settings.priority, short(high ? 0 : 2));
        QCOMPARE(job->scene, QByteArray("city scene"));
        QCOMPARE(job->digest, JobModel::digestOf("city scene"));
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
        QCOMPARE(A::jobModel(dialog).jobIDs().size(), 1);
    }

    // "Render" reads the scene off the window's thread: a scene that takes
    // long to read leaves the window answering meanwhile, and the job holds
    // the bytes read then.
    void sceneIsReadOffTheWindowThread()
    {
        const QString path = makeScene(QStringLiteral("slow.blend"), "as dropped");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        QVERIFY(dropUriList(dialog, fileUri(path)));
        QTRY_COMPARE(A::projectFileHash(dialog), JobModel::digestOf("as dropped"));
        // Saved again since, to a disk that is slow to give it.
        QVERIFY(QFile::remove(path));
        const QByteArray bytes("as saved on a slow disk");
        PipedScene scene(path, bytes);
        QVERIFY(scene.isMade());

        A::ui(dialog)->btn_render->click();
        QCoreApplication::processEvents();
        QVERIFY(!scene.isWritten());
        QVERIFY(A::jobModel(dialog).jobIDs().isEmpty());

        scene.release();
        QTRY_COMPARE(A::jobModel(dialog).jobIDs().size(), 1);
        const JobModel::Job *job = A::jobModel(dialog).job(A::jobModel(dialog).jobIDs().first());
        QCOMPARE(job->scene, bytes);
        QCOMPARE(job->digest, JobModel::digestOf(bytes));
        QCOMPARE(A::projectFileHash(dialog), job->digest);
        QCOMPARE(consoleLines(dialog).last(), QStringLiteral("file in queue"));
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
        const QString jobID = A::jobModel(dialog).jobIDs().first();
        A::cpuList(dialog) << worker(loopbackWorker, 1) << worker(vethWorker, 1);
        QSignalSpy renderNodes(&dialog, &Dialog::setRenderNodes);

        A::tick(dialog);

        QVERIFY(A::cpuList(dialog).isEmpty());
        QCOMPARE(A::tasksOut(dialog), 2);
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

            const JobModel::Attempt *attempt = A::jobModel(dialog).attempt(task.taskID);
            QVERIFY(attempt);
            QCOMPARE(attempt->worker, address);
            QCOMPARE(A::jobModel(dialog).jobOfTask(task.taskID), jobID);
            QCOMPARE(A::jobModel(dialog).frameOfTask(task.taskID), int(task.startFrame));
        }
        QCOMPARE(A::jobModel(dialog).liveTasks().size(), 2);
        QTRY_VERIFY(TestFiles::serverLog().contains(QStringLiteral("Task with taskId: ") + byWorker[vethWorker].taskID
                                       + QStringLiteral(" sent to: ") + vethWorker + QStringLiteral("\n")));
        QVERIFY(TestFiles::serverLog().contains(QStringLiteral("Task with taskId: ") + byWorker[loopbackWorker].taskID
                                   + QStringLiteral(" sent to: ") + loopbackWorker + QStringLiteral("\n")));

        // With the CPU list empty the tick ends calling for workers.
        QStringList calls;
        QTRY_VERIFY((calls += drainDatagrams(workerCalls)).size() >= 2);
        QCOMPARE(calls.mid(0, 2),
                 (QStringList{QStringLiteral("BLENDER"), QStringLiteral("#") + A::projectFileHash(dialog)}));
    }

    // A worker listed free when "Render" is pressed gets its task then, not at
    // the hub's next tick.
    void listedWorkerStartsAtRender()
    {
        const QString path = makeScene(QStringLiteral("at-render.blend"), "at render");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        A::cpuList(dialog) << worker(loopbackWorker, 1);
        submit(dialog, path, 4, 5);
        QVERIFY(A::cpuList(dialog).isEmpty());
        QCOMPARE(frames(H::cpuHigh(A::taskHandler(dialog))), QList<int>{5});
        QTRY_COMPARE(deliveries.size(), 1);
        QCOMPARE(deliveries.first().workerAddress, loopbackWorker);
        QCOMPARE(deliveries.first().task.startFrame, qint16(4));
    }

    // A free answer while tasks wait gets that worker one task at once, not
    // at the next tick; the same answer again, or one sent before the task
    // reached the worker, gets it no second task.
    void freeAnswerGetsOneTaskAtOnce()
    {
        const QString path = makeScene(QStringLiteral("at-once.blend"), "at once");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        A::serverRunning(dialog) = true;
        submit(dialog, path, 1, 3);

        A::cpuTaskDetails(dialog, loopbackWorker);
        A::cpuTaskDetails(dialog, loopbackWorker);
        QTRY_COMPARE(deliveries.size(), 1);
        QCOMPARE(deliveries.first().workerAddress, loopbackWorker);
        QCOMPARE(deliveries.first().task.startFrame, qint16(1));
        QTRY_COMPARE(A::roster(dialog).worker(loopbackWorker)->sendsInFlight, 0);
        A::cpuTaskDetails(dialog, loopbackWorker);
        expectNoMoreDeliveries(1);
        QCOMPARE(A::tasksOut(dialog), 1);
        QVERIFY(A::cpuList(dialog).isEmpty());

        // Another worker's answer gets it the next task.
        A::cpuTaskDetails(dialog, vethWorker);
        QTRY_COMPARE(deliveries.size(), 2);
        QCOMPARE(deliveries.last().workerAddress, vethWorker);
        QCOMPARE(deliveries.last().task.startFrame, qint16(2));

        // A worker announces itself free right after its upload, and the
        // announcement may come before its result: once the result is in,
        // the worker gets the next task.
        QTRY_COMPARE(A::roster(dialog).worker(vethWorker)->sendsInFlight, 0);
        A::cpuTaskDetails(dialog, vethWorker);
        expectNoMoreDeliveries(2);
        Result result;
        result.taskID = deliveries.last().task.taskID;
        result.jobID = deliveries.last().task.jobID;
        result.image = QImage(8, 8, QImage::Format_RGB32);
        result.image.fill(Qt::white);
        A::receive(dialog, result, vethWorker);
        QTRY_COMPARE(deliveries.size(), 3);
        QCOMPARE(deliveries.last().workerAddress, vethWorker);
        QCOMPARE(deliveries.last().task.startFrame, qint16(3));
    }

    // A flood of forged free answers, one datagram from each of thousands of
    // addresses where nothing listens, while a real worker answers as workers
    // do: the tasks that went to forged addresses come back at once, and
    // every frame goes to the real worker.
    void forgedAnswersDoNotKeepTasks()
    {
        const QString path = makeScene(QStringLiteral("forged.blend"), "forged");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        A::serverRunning(dialog) = true;
        submit(dialog, path, 1, 3);

        const auto realWorkerAnswers = [&dialog] {
            A::datagram(dialog, "BLENDER1", loopbackWorker);
            A::datagram(dialog, "#--no-scene-file-held-by-worker--", loopbackWorker);
        };
        realWorkerAnswers();
        for (int i = 0; i < 3000; ++i)
            A::datagram(dialog, "BLENDER1", QStringLiteral("127.1.%1.%2").arg(i / 250).arg(i % 250 + 1));
        QCoreApplication::processEvents();

        for (int round = 0; round < 40 && deliveries.size() < 3; ++round) {
            QTest::qWait(int(WorkerRoster::answerSettleMs) / 4);
            if (A::roster(dialog).worker(loopbackWorker)->sendsInFlight == 0)
                realWorkerAnswers();
            QCoreApplication::processEvents();
            A::tick(dialog);
        }
        QCOMPARE(deliveries.size(), 3);
        QList<int> delivered;
        for (const Delivery &delivery : deliveries) {
            QCOMPARE(delivery.workerAddress, loopbackWorker);
            delivered << delivery.task.startFrame;
        }
        std::sort(delivered.begin(), delivered.end());
        QCOMPARE(delivered, (QList<int>{1, 2, 3}));
        QVERIFY(A::roster(dialog).addresses().size() <= WorkerRoster::maxWorkers);
        QVERIFY(A::cpuList(dialog).size() <= 1024);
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
        QCOMPARE(A::tasksOut(dialog), 0);
        QTRY_COMPARE(renderNodes.size(), 1);
        QCOMPARE(renderNodes.first().first().toInt(), 0);
        expectNoMoreDeliveries(0);
        QVERIFY(A::jobModel(dialog).liveTasks().isEmpty());
    }

    void cachedWorker_data()
    {
        QTest::addColumn<QString>("answered");
        QTest::addColumn<bool>("newerSceneDropped");
        QTest::addColumn<bool>("sentSinceAnswer");
        QTest::addColumn<bool>("expectEmptyScene");

        QTest::newRow("never answered: the whole file") << QString() << false << false << false;
        QTest::newRow("answered the job's scene: empty file") << "job" << false << false << true;
        QTest::newRow("answered another scene: the whole file") << "other" << false << false << false;
        QTest::newRow("answered the job's scene, a newer scene dropped since: the whole file")
            << "job" << true << false << false;
        QTest::newRow("answered the job's scene, a task went to it since: the whole file")
            << "job" << false << true << false;
    }

    // A worker gets an empty scene only when its last answer since anything
    // went to it shows that it holds this job's own scene.
    void cachedWorker()
    {
        QFETCH(QString, answered);
        QFETCH(bool, newerSceneDropped);
        QFETCH(bool, sentSinceAnswer);
        QFETCH(bool, expectEmptyScene);

        const QByteArray sceneBytes("older scene, frames 5 and 6");
        const QString path = makeScene(QStringLiteral("older.blend"), sceneBytes);
        const QString newer = makeScene(QStringLiteral("newer.blend"), "newer scene");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, path, 5, 6);
        const qint64 longAgo = QDateTime::currentMSecsSinceEpoch() - 60000;
        if (answered == QLatin1String("job"))
            A::roster(dialog).noteHashAnswer(loopbackWorker, JobModel::digestOf(sceneBytes), true, longAgo);
        else if (answered == QLatin1String("other"))
            A::roster(dialog).noteHashAnswer(loopbackWorker, JobModel::digestOf("newer scene"), true, longAgo);
        if (sentSinceAnswer)
            A::roster(dialog).sendStarted(loopbackWorker, QStringLiteral("another job"), 1, longAgo + 1000);
        if (newerSceneDropped) {
            QVERIFY(dropUriList(dialog, fileUri(newer)));
            QTRY_COMPARE(A::projectFileHash(dialog), JobModel::digestOf("newer scene"));
        }
        A::cpuList(dialog) << worker(loopbackWorker, 1, true, answered == QLatin1String("job"));

        A::tick(dialog);

        QTRY_COMPARE(deliveries.size(), 1);
        const WireTask &task = deliveries.first().task;
        QVERIFY(task.exact);
        QCOMPARE(task.startFrame, qint16(5));
        QCOMPARE(task.blendFile, expectEmptyScene ? QByteArray() : sceneBytes);
    }

    // A worker that answered scene A's digest gets a later job's scene B
    // whole, and A whole too once B is the scene the workers are called with
    // (their own cache mark compares with it). Once B went whole to a worker
    // and it answered B's digest to calls of B, B's next frame goes to it
    // empty. Saving the file again while its job
    // runs changes nothing of what the job sends.
    void jobsKeepTheirOwnScene()
    {
        const QByteArray sceneA("scene A, red");
        const QByteArray sceneB("scene B, blue");
        const QString pathA = makeScene(QStringLiteral("a.blend"), sceneA);
        const QString pathB = makeScene(QStringLiteral("b.blend"), sceneB);
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, pathA, 1, 1);
        A::roster(dialog).noteHashAnswer(loopbackWorker, JobModel::digestOf(sceneA), true,
                                         QDateTime::currentMSecsSinceEpoch() - 60000);
        submit(dialog, pathB, 1, 2);
        writeFile(pathB, "scene B saved again while it renders");

        A::cpuList(dialog) << worker(loopbackWorker, 1) << worker(vethWorker, 1);
        A::tick(dialog);
        QTRY_COMPARE(deliveries.size(), 2);
        QMap<QString, WireTask> byWorker;
        for (const Delivery &delivery : deliveries)
            byWorker.insert(delivery.workerAddress, delivery.task);
        QVERIFY(byWorker.value(loopbackWorker).jobID.endsWith(QLatin1String("a.blend")));
        QCOMPARE(byWorker.value(loopbackWorker).blendFile, sceneA);
        QVERIFY(byWorker.value(vethWorker).jobID.endsWith(QLatin1String("b.blend")));
        QCOMPARE(byWorker.value(vethWorker).startFrame, qint16(1));
        QCOMPARE(byWorker.value(vethWorker).blendFile, sceneB);

        // The calls have carried B's digest for a while when the veth worker
        // answers it: its own mark agrees, B's next frame goes to it empty.
        QTRY_COMPARE(A::roster(dialog).worker(vethWorker)->sendsInFlight, 0);
        QTest::qWait(int(WorkerRoster::answerSettleMs) + 100);
        A::datagram(dialog, "#" + JobModel::digestOf(sceneB).toLatin1(), vethWorker);
        deliveries.clear();
        A::cpuList(dialog) << worker(vethWorker, 1);
        A::tick(dialog);
        QTRY_COMPARE(deliveries.size(), 1);
        QCOMPARE(deliveries.first().task.startFrame, qint16(2));
        QCOMPARE(deliveries.first().task.blendFile, QByteArray());
        QVERIFY(A::taskHandler(dialog).cpuQueueIsEmpty());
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
        QCOMPARE(A::tasksOut(dialog), expectedSends);
        if (expectedSends > 0) {
            QTRY_COMPARE(deliveries.size(), expectedSends);
            QCOMPARE(deliveries.first().workerAddress, vethWorker);
            QCOMPARE(deliveries.first().task.startFrame, qint16(0));
        }
        expectNoMoreDeliveries(expectedSends);
    }

    // Nothing listens there: the frame comes back at once, at high priority,
    // and the address is not tried again for a while. An unreachable worker
    // is no fault of the frame.
    void refusedTransferComesBackAtOnce()
    {
        const QString path = makeScene(QStringLiteral("refused-transfer.blend"), "refused");
        Dialog dialog;
        enterServerModeQuietly(dialog);
        submit(dialog, path, 3, 3, false);
        const QString unreachable = QStringLiteral("127.0.0.2");
        A::cpuList(dialog) << worker(unreachable, 1);

        A::tick(dialog);

        QTRY_VERIFY(consoleLines(dialog).join('\n').contains(QLatin1String("socket: NOT CONNECTED! ")));
        const QString jobID = A::jobModel(dialog).jobIDs().first();
        const JobModel::Frame frame = A::jobModel(dialog).job(jobID)->frames.value(3);
        QTRY_VERIFY(A::jobModel(dialog).job(jobID)->frames.value(3).queued);
        QCOMPARE(A::jobModel(dialog).job(jobID)->frames.value(3).failureReasons.size(), 0);
        QCOMPARE(frames(H::cpuHigh(A::taskHandler(dialog))), QList<int>{3});
        QCOMPARE(A::tasksOut(dialog), 0);
        QVERIFY(A::roster(dialog).isUnreachable(unreachable, QDateTime::currentMSecsSinceEpoch()));
        QVERIFY(consoleLines(dialog).contains(QStringLiteral("job successfully requeued! ")));
        QTRY_VERIFY(TestFiles::serverLog().contains(QStringLiteral("socket: NOT CONNECTED! The following error occurred: ")));
        QTRY_VERIFY(TestFiles::serverLog().contains(QStringLiteral("#3#1#refused-transfer.blend sent to: 127.0.0.2\n")));
        QVERIFY(!TestFiles::serverLog().contains(QStringLiteral("Task with taskId: socket")));

        // Listed again, the address gets nothing while it is paused.
        A::cpuTaskDetails(dialog, unreachable);
        QVERIFY(A::cpuList(dialog).isEmpty());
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

    // The oldest overdue task gets one extra worker per tick, at high
    // priority; its own worker may still deliver. A frame with an extra
    // attempt out gets no third.
    void overdueTasksComeBackHigh()
    {
        Dialog dialog;
        A::maxRenderTime(dialog) = 1000;
        JobModel &model = A::jobModel(dialog);
        const QString city = QStringLiteral("1699999999999city.blend");
        const QString park = QStringLiteral("1699999999998park.blend");
        JobFixture::addJob(model, city, 1, 20, false, true);
        JobFixture::addJob(model, park, 1, 20, false, false);
        TaskHandler &handler = A::taskHandler(dialog);
        handler.addTask(2, 0, 40, 50, QStringLiteral("BLENDER"), false, false, QStringLiteral("/s/waiting.blend"),
                        QStringLiteral("waiting"));
        handler.addTask(2, 2, 41, 50, QStringLiteral("BLENDER"), false, false, QStringLiteral("/s/waiting.blend"),
                        QStringLiteral("waiting"));

        JobFixture::sendFrame(model, city, 9, QStringLiteral("10.0.0.3"), 8000);
        JobFixture::sendFrame(model, city, 7, QStringLiteral("10.0.0.1"), 10000);
        JobFixture::sendFrame(model, park, 8, QStringLiteral("10.0.0.2"), 9000);
        const QString recent = JobFixture::sendFrame(model, city, 10, QStringLiteral("10.0.0.4"), 100);

        QList<int> requeuedFrames;
        for (int tick = 0; tick < 3; ++tick) {
            A::tick(dialog);
            QCOMPARE(H::gpuHigh(handler).size(), tick + 2);
            requeuedFrames << H::gpuHigh(handler).last().startFrame;
        }
        QCOMPARE(requeuedFrames, (QList<int>{7, 8, 9}));
        QCOMPARE(frames(H::gpuLow(handler)), QList<int>{41});
        QCOMPARE(H::gpuHigh(handler).first().startFrame, 40);

        const TaskHandler::taskStc parkTask = H::gpuHigh(handler).at(2);
        QCOMPARE(parkTask.totalFrames, 20);
        QCOMPARE(parkTask.renderEngine, QStringLiteral("BLENDER"));
        QVERIFY(!parkTask.cpu);
        QVERIFY(!parkTask.stereo3D);
        QCOMPARE(parkTask.filePath, QStringLiteral("/tmp/park.blend"));
        QCOMPARE(parkTask.jobID, park);
        QVERIFY(H::gpuHigh(handler).at(1).stereo3D);
        QCOMPARE(consoleLines(dialog).count(QStringLiteral("job successfully requeued! ")), 3);

        // The overdue attempts stay out; the recent one is not overdue.
        A::tick(dialog);
        QCOMPARE(H::gpuHigh(handler).size(), 4);
        QCOMPARE(model.liveTasks().size(), 4);
        QVERIFY(!model.attempt(recent)->overdue);
        QCOMPARE(A::tasksOut(dialog), 4);
    }

    // --- console, log and maintenance --------------------------------------

    void sentTaskLogEntry()
    {
        Dialog dialog;
        A::logSent(dialog, {QStringLiteral("3"), QStringLiteral("/s/x.blend@1@0@17x.blend@10.0.0.7")});
        QCOMPARE(TestFiles::serverLog(), QStringLiteral("Task with taskId: 3 sent to: 10.0.0.7\n"));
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
