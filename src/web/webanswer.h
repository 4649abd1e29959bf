#ifndef WEBANSWER_H
#define WEBANSWER_H

#include <QByteArray>

// One HTTP answer on its way out of a non-blocking socket: bytes in memory,
// optionally followed by a file sent straight from the disk. It moves from the
// thread that started sending to the one that finishes, never shared.
class WebAnswer
{
public:
    enum class Progress { Done, Blocked, Failed };

    WebAnswer() = default;
    explicit WebAnswer(QByteArray head, QByteArray body = QByteArray());
    // Takes over fileDescriptor and sends fileLength bytes of it after head.
    static WebAnswer withFile(QByteArray head, int fileDescriptor, qint64 fileLength);
    WebAnswer(WebAnswer &&other) noexcept;
    WebAnswer &operator=(WebAnswer &&other) noexcept;
    WebAnswer(const WebAnswer &) = delete;
    WebAnswer &operator=(const WebAnswer &) = delete;
    ~WebAnswer();

    bool isEmpty() const;
    bool isFinished() const;
    // Sends as much as the socket takes now; Blocked asks to be called again
    // once it is writable.
    Progress sendOn(int socketDescriptor);

private:
    void closeFile();

    QByteArray head;
    QByteArray body;
    qint64 sentInMemory = 0;
    int file = -1;
    qint64 fileOffset = 0;
    qint64 fileLength = 0;
};

#endif // WEBANSWER_H
