// Writes the fuzz targets' seeds, each a real record or datagram of the farm
// made by its own encoder, into FOLDER/<target>/.
//
// usage: make_fuzz_seeds FOLDER
#include <QByteArray>
#include <QColor>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>

#include <cstdio>

#include "records/result.h"
#include "records/task_client.h"
#include "transport/resultreceiver.h"
#include "transport/resultupload.h"

namespace {
// Has to set the stream version that the task_record target reads with, Qt_4_6: under another one
// the same fields could be laid out differently, and the seed would no longer decode to this task.
QByteArray encoded(const Task_Client &task)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << task;
    return bytes;
}

// A result seed the server would take: a seed it refused would only teach
// the fuzzer the refusal.
QByteArray encodedResult(const Result &result)
{
    // A refusal is only reported on stderr: the bytes are still returned and written, and the exit
    // code of the program does not change. The decoded copy serves the check alone.
    const QByteArray bytes = ResultUpload::encodeRecord(result);
    Result decoded;
    if (!ResultReceiver::decodeRecord(bytes, decoded))
        std::fprintf(stderr, "the server refuses the result of frame %d\n", result.frame);
    return bytes;
}

// Puts the bytes into FOLDER/target/name, replacing a file already there. False after a message on
// stderr, which main() turns into its exit code.
bool write(const QString &folder, const QString &target, const QString &name, const QByteArray &bytes)
{
    const QString path = folder + QLatin1Char('/') + target;
    QFile file(path + QLatin1Char('/') + name);
    // The order of the tests matters: mkpath() makes the folder with its missing parents, and
    // succeeds if it exists, before open() needs it. A short write counts as a failure, so that a
    // truncated seed is not taken for a good one.
    if (!QDir().mkpath(path) || !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    return true;
}

// One colour all over but for a white pixel in the top left corner, so that a picture of another
// colour holds two values. Both sides must be at least 1 for that pixel to exist.
QImage picture(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    image.setPixel(0, 0, qRgb(255, 255, 255));
    return image;
}

// The server datagram target's input: a byte that chooses the sender, then
// the datagram.
QByteArray datagram(char sender, const char *text)
{
    return QByteArray(1, sender) + text;
}

// The numbers 3 and 1 also stand in the task identifier, as "#3#1#"; a change to one belongs in
// the other too, or the seed no longer agrees with itself.
Task_Client task(const QString &engine, bool cpu, bool stereo3D, const QByteArray &scene)
{
    QString renderEngine = engine;
    QByteArray blendFile = scene;
    return Task_Client(QStringLiteral("1700000000000#scene.blend"),
                       QStringLiteral("1700000000123#3#1#scene.blend"), 3, 1, renderEngine, cpu, stereo3D,
                       blendFile);
}
} // namespace

// Exits with 0 when all seeds are written, 1 when one could not be, and 2 for a wrong number of
// arguments.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // 16 characters of header and 48 equal bytes, 64 in all: small seeds keep the fuzzer's
    // mutations quick and likely to hit the fields around the scene.
    const QByteArray scene = QByteArrayLiteral("BLENDER-v304REND") + QByteArray(48, '\x5a');

    QImage plain = picture(4, 3, qRgb(200, 120, 40));
    QImage left = picture(2, 2, qRgb(10, 200, 30));
    QImage right = picture(2, 2, qRgb(30, 10, 200));
    // Stays a null image, for the result without a picture.
    QImage none;
    const Result mono(QStringLiteral("1700000000000#scene.blend"), QStringLiteral("1700000000123#3#1#scene.blend"), 3,
                      false, plain);
    // The stereo flag and the two further pictures go together. The main picture is 4 by 3 and the
    // other two are 2 by 2, so the seed holds two different sizes.
    const Result stereo(QStringLiteral("1700000000000#scene.blend"),
                        QStringLiteral("1700000000456#4#1#scene.blend"), 4, true, plain, left, right);
    // The least a result can hold: null identifiers, frame 0 and a null picture.
    const Result empty(QString(), QString(), 0, false, none);
    // The PNG colour types and depths a picture may come in.
    QImage indexed = picture(5, 4, qRgb(90, 90, 250)).convertToFormat(QImage::Format_Indexed8);
    QImage grey = picture(6, 2, qRgb(128, 128, 128)).convertToFormat(QImage::Format_Grayscale8);
    // Black with its one white pixel, so both bit values occur. At one bit a pixel, a row of 9
    // takes 2 bytes in a PNG, the second with a single bit in use: a width that is no multiple of
    // 8 exercises the padding.
    QImage oneBit = picture(9, 3, qRgb(0, 0, 0)).convertToFormat(QImage::Format_Mono);
    QImage alpha = picture(3, 3, qRgb(250, 20, 20)).convertToFormat(QImage::Format_ARGB32);
    // The conversion from RGB32 leaves the pixels opaque; this one, with alpha 100 of 255, gives
    // the picture real transparency.
    alpha.setPixel(1, 1, qRgba(20, 250, 20, 100));
    // 16 bits for each channel, twice the depth of the others with full colour.
    QImage deep = picture(3, 2, qRgb(1, 2, 3)).convertToFormat(QImage::Format_RGBA64);
    // Shared by the five seeds of picture formats below, which differ in their picture alone; the
    // 5 in the task identifier is the frame number they are given.
    const QString jobID = QStringLiteral("1700000000000#scene.blend");
    const QString taskID = QStringLiteral("1700000000789#5#1#scene.blend");

    // The chain stops at the first write that fails: later seeds are not written, and those
    // already there stay. The second argument names the folder of the target, the third the file
    // in it. The http_request seeds are bare request bytes without a sender's byte in front,
    // unlike the datagram ones.
    const bool written =
        write(folder, QStringLiteral("task_record"), QStringLiteral("cycles_cpu"),
              encoded(task(QStringLiteral("CYCLES"), true, false, scene)))
        && write(folder, QStringLiteral("task_record"), QStringLiteral("eevee_gpu_stereo"),
                 encoded(task(QStringLiteral("BLENDER_EEVEE"), false, true, scene)))
        && write(folder, QStringLiteral("task_record"), QStringLiteral("cached_scene"),
                 encoded(task(QStringLiteral("CYCLES"), true, false, QByteArray(""))))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("mono"), encodedResult(mono))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("stereo"), encodedResult(stereo))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("no_picture"), encodedResult(empty))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("indexed"),
                 encodedResult(Result(jobID, taskID, 5, false, indexed)))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("grey"),
                 encodedResult(Result(jobID, taskID, 5, false, grey)))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("one_bit"),
                 encodedResult(Result(jobID, taskID, 5, false, oneBit)))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("alpha"),
                 encodedResult(Result(jobID, taskID, 5, false, alpha)))
        && write(folder, QStringLiteral("result_record"), QStringLiteral("deep"),
                 encodedResult(Result(jobID, taskID, 5, false, deep)))
        && write(folder, QStringLiteral("server_datagram"), QStringLiteral("free_cpu"), datagram(0, "BLENDER1"))
        && write(folder, QStringLiteral("server_datagram"), QStringLiteral("free_gpu"), datagram(1, "BLENDER2"))
        && write(folder, QStringLiteral("server_datagram"), QStringLiteral("busy"), datagram(2, "BLENDER0"))
        && write(folder, QStringLiteral("server_datagram"), QStringLiteral("hash"),
                 datagram(3, "#900150983cd24fb0d6963f7d28e17f72"))
        && write(folder, QStringLiteral("server_datagram"), QStringLiteral("no_scene_hash"),
                 datagram(0, "#--no-scene-file-held-by-worker--"))
        && write(folder, QStringLiteral("server_datagram"), QStringLiteral("server_query"),
                 datagram(1, "TALVESERVER"))
        // Replayed in name order into one worker: the call that makes the
        // server known comes first, the orders that need it after.
        && write(folder, QStringLiteral("worker_datagram"), QStringLiteral("1_worker_call"), datagram(0, "BLENDER"))
        && write(folder, QStringLiteral("worker_datagram"), QStringLiteral("2_hash_call"),
                 datagram(2, "#900150983cd24fb0d6963f7d28e17f72"))
        && write(folder, QStringLiteral("worker_datagram"), QStringLiteral("3_stop_order"), datagram(0, "killall"))
        && write(folder, QStringLiteral("worker_datagram"), QStringLiteral("4_stranger_call"), datagram(1, "BLENDER"))
        && write(folder, QStringLiteral("worker_datagram"), QStringLiteral("5_markup"),
                 datagram(3, "<img src=\"/dev/zero\">%1 &amp;"))
        && write(folder, QStringLiteral("http_request"), QStringLiteral("page"),
                 "GET / HTTP/1.1\r\nHost: farm:8080\r\nAccept: text/html\r\n\r\n")
        && write(folder, QStringLiteral("http_request"), QStringLiteral("status_json"),
                 "GET /status.json HTTP/1.1\r\nHost: farm:8080\r\n\r\n")
        && write(folder, QStringLiteral("http_request"), QStringLiteral("style"), "GET /style.css HTTP/1.0\r\n\r\n")
        && write(folder, QStringLiteral("http_request"), QStringLiteral("image"),
                 "GET /images/missing.jpg HTTP/1.1\n\n")
        && write(folder, QStringLiteral("http_request"), QStringLiteral("parent"),
                 "GET /images/../../../etc/passwd HTTP/1.1\r\n\r\n")
        && write(folder, QStringLiteral("http_request"), QStringLiteral("no_version"), "GET /farm.html\r\n");
    return written ? 0 : 1;
}
