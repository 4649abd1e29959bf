#ifndef WEBCONNECTION_H
#define WEBCONNECTION_H

#include <QByteArray>
#include <QObject>
#include <QString>

#include "web/webanswer.h"

class QSocketNotifier;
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

private:
    enum class Phase { Reading, WithHandler, Writing, Closed };

    void onReadable();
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
    QSocketNotifier *readNotifier = nullptr;
    QSocketNotifier *writeNotifier = nullptr;
};

#endif // WEBCONNECTION_H
