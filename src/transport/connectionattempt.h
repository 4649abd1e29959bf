#ifndef CONNECTIONATTEMPT_H
#define CONNECTIONATTEMPT_H

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

class QAbstractSocket;

// Connects a socket to a farm peer. A peer on the LAN answers a connection
// within milliseconds; when the first SYN or its answer is lost, the kernel
// sends the SYN again only a whole second later (then at 3 s and 7 s),
// which on a lossy link costs about every tenth frame a second. The attempt
// is made again on a fresh socket after firstRetryMs, then after twice as
// long each time up to longestRetryMs, so a route whose round trip is longer
// than that still connects, on a later attempt. The owner keeps its own
// limit on the whole connect; the retries end with the first connection or
// socket error.
class ConnectionAttempt : public QObject
{
    Q_OBJECT

public:
    static constexpr int firstRetryMs = 250;
    static constexpr int longestRetryMs = 2000;

    explicit ConnectionAttempt(QAbstractSocket *socket, QObject *parent = nullptr);

    void start(const QString &host, quint16 port);
    void start(const QHostAddress &address, quint16 port);
    // Attempts made so far, the first one included.
    int attempts() const;

private:
    void begin(quint16 toPort);
    void connectNow();
    void retry();
    void stop();

    QAbstractSocket *socket;
    // The peer as given: a name or an address text, or an address.
    QString host;
    QHostAddress address;
    quint16 port = 0;
    QTimer retryTimer;
    int retryMs = firstRetryMs;
    int made = 0;
};

#endif // CONNECTIONATTEMPT_H
