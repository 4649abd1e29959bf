/*
 * Sends an answer piece by piece over a non-blocking socket: head and body from memory first, then
 * the file. Two offsets record how far it got, so each call resumes where the last one stopped,
 * even after a move to another object. The answer owns its file descriptor, and -1 means it has
 * none.
 */
#include "web/webanswer.h"

#include <QtGlobal>

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
// One call sends at most this much of a file, so one fast reader of a large
// file cannot keep the event loop from the other connections.
const qint64 fileSliceBytes = 1 << 20;

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
} // namespace

WebAnswer::WebAnswer(QByteArray head, QByteArray body)
    : head(std::move(head))
    , body(std::move(body))
{
}

// The descriptor belongs to the answer from here on and is closed with it; the caller must not
// close it too.
WebAnswer WebAnswer::withFile(QByteArray head, int fileDescriptor, qint64 fileLength)
{
    WebAnswer answer(std::move(head));
    answer.file = fileDescriptor;
    answer.fileLength = fileLength;
    return answer;
}

WebAnswer::WebAnswer(WebAnswer &&other) noexcept
    : head(std::move(other.head))
    , body(std::move(other.body))
    , sentInMemory(other.sentInMemory)
    , file(other.file)
    , fileOffset(other.fileOffset)
    , fileLength(other.fileLength)
{
    // Leaves the source without the descriptor, so that it is closed once and not by both
    // destructors.
    other.file = -1;
}

WebAnswer &WebAnswer::operator=(WebAnswer &&other) noexcept
{
    if (this != &other) {
        // The file held so far would leak if its number were simply overwritten.
        closeFile();
        head = std::move(other.head);
        body = std::move(other.body);
        sentInMemory = other.sentInMemory;
        file = other.file;
        fileOffset = other.fileOffset;
        fileLength = other.fileLength;
        other.file = -1;
    }
    return *this;
}

WebAnswer::~WebAnswer() { closeFile(); }

bool WebAnswer::isEmpty() const { return head.isEmpty() && body.isEmpty() && file < 0; }

bool WebAnswer::isFinished() const
{
    return sentInMemory == head.size() + body.size() && fileOffset == fileLength;
}

WebAnswer::Progress WebAnswer::sendOn(int socketDescriptor)
{
    // constData: the body is shared with the file cache and must not detach.
    while (sentInMemory < head.size() + body.size()) {
        iovec parts[2];
        int count = 0;
        // sentInMemory counts head and body as one run: with a head of 200 bytes and 700 sent, the
        // next byte is number 500 of the body.
        if (sentInMemory < head.size()) {
            parts[count++] = {const_cast<char *>(head.constData()) + sentInMemory, size_t(head.size() - sentInMemory)};
            if (!body.isEmpty())
                parts[count++] = {const_cast<char *>(body.constData()), size_t(body.size())};
        } else {
            const qint64 offset = sentInMemory - head.size();
            parts[count++] = {const_cast<char *>(body.constData()) + offset, size_t(body.size() - offset)};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that ends the
        // process. MSG_MORE tells the kernel that file bytes follow, so it can fill its packets.
        const ssize_t sent = ::sendmsg(socketDescriptor, &message, MSG_NOSIGNAL | (file >= 0 ? MSG_MORE : 0));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return wouldBlock() ? Progress::Blocked : Progress::Failed;
        sentInMemory += sent;
    }
    // A file of 2.5 MiB takes three calls, ending at 1, 2 and 2.5 MiB.
    const qint64 sliceEnd = qMin(fileLength, fileOffset + fileSliceBytes);
    while (fileOffset < sliceEnd) {
        off_t offset = fileOffset;
        const ssize_t sent = ::sendfile(socketDescriptor, file, &offset, size_t(sliceEnd - fileOffset));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0)
            return wouldBlock() ? Progress::Blocked : Progress::Failed;
        // The file is shorter than announced: the peer cannot get a whole answer.
        if (sent == 0)
            return Progress::Failed;
        fileOffset = offset;
    }
    // The slice is used up although the socket may take more. Blocked makes the caller wait for
    // the next writable signal, which lets other connections run in between.
    if (fileOffset < fileLength)
        return Progress::Blocked;
    closeFile();
    return Progress::Done;
}

void WebAnswer::closeFile()
{
    if (file >= 0)
        ::close(file);
    file = -1;
}
