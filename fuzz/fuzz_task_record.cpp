// A task record as a worker decodes it from the bytes of its TCP connection,
// then encoded again and decoded back: the copy must equal the record.
#include <QByteArray>
#include <QDataStream>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "records/task_client.h"

namespace {
// A broken rule has to end the process: abort() is what the fuzzer records as a crash and saves
// the input for, while a plain return would count as a pass.
void require(bool holds, const char *what)
{
    if (holds)
        return;
    std::fprintf(stderr, "task record: %s\n", what);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(std::numeric_limits<int>::max()))
        return 0;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    // The status of this stream is left untested on purpose of the round trip: a truncated input
    // still leaves some record in task, and that one too must survive encoding and decoding.
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_6);
    Task_Client task;
    in >> task;

    QByteArray encoded;
    QDataStream out(&encoded, QIODevice::WriteOnly);
    // The same version as on the reading streams, since it fixes how Qt's types are laid out in
    // bytes.
    out.setVersion(QDataStream::Qt_4_6);
    out << task;
    require(out.status() == QDataStream::Ok, "encoding failed");

    QDataStream back(encoded);
    back.setVersion(QDataStream::Qt_4_6);
    Task_Client copy;
    back >> copy;
    // Bytes left over would mean that the encoder writes more than the decoder reads.
    require(back.status() == QDataStream::Ok && back.atEnd(), "its encoding is no whole record");
    require(copy.jobID == task.jobID && copy.taskID == task.taskID, "identifiers differ");
    require(copy.startFrame == task.startFrame && copy.totalFrames == task.totalFrames, "frames differ");
    require(copy.renderEngine == task.renderEngine && copy.cpu == task.cpu && copy.stereo3D == task.stereo3D,
            "render settings differ");
    require(copy.blendFile == task.blendFile, "scene differs");
    return 0;
}
