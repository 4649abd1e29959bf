#ifndef WEBCONNECTION_H
#define WEBCONNECTION_H

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

#include "web/webanswer.h"

class QSocketNotifier;
class SceneUpload;
class WebServer;

// One accepted connection of the status server, driven by the server's event
// loop: it collects the request within bounds and clocks, has it answered and
// closes. No thread ever waits on its socket.
class WebConnection : public QObject
{
    Q_OBJECT

public:
    WebConnection(int socketDescriptor, WebServer &server);
    ~WebConnection() override;

    // Reads what has arrived already; most requests are complete at accept.
    void begin();
    bool isWaitingForRequest() const;
    qint64 lastActivity() const;
    // The deadline and the wait for the rest of a header block.
    void checkClocks(qint64 now);
    void dropAsIdle();

    // The answer is ready on the event loop.
    void send(WebAnswer answer);
    // The answer is built on the pool, which takes the socket over: it sends
    // the answer and closes the socket (handlerFinished), or gives the rest
    // back with the socket for the event loop to send (takeBack).
    int handOver();
    void handlerFinished();
    void takeBack(WebAnswer rest, int socketDescriptor);

    // A request with a body: the rest of it goes to `upload` as it arrives,
    // `start` being what came with the header block. Silence, not the
    // request's deadline, ends a long upload.
    void receiveBody(std::unique_ptr<SceneUpload> upload, const QByteArray &start);
    // A short answer before the final one, such as "100 Continue".
    void sendInterim(const QByteArray &bytes);
    // The server engine decides the answer; send() brings it.
    void awaitControl();
    bool isAwaitingControl() const;
    QHostAddress peerAddress() const;

private:
    enum class Phase { Reading, Body, Control, WithHandler, Writing, Closed };

    void onReadable();
    void readBody();
    void onWritable();
    void requestComplete();
    void continueSending();
    void finish();
    QString peer() const;

    WebServer &server;
    int socketDescriptor;
    Phase phase = Phase::Reading;
    QByteArray received;
    int requestLineEnd = -1;
    qint64 acceptedAt;
    qint64 lastActive;
    qint64 deadlineMs;
    bool pastDeadline = false;
    WebAnswer answer;
    std::unique_ptr<SceneUpload> upload;
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};

#endif // WEBCONNECTION_H
