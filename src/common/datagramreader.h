#ifndef DATAGRAMREADER_H
#define DATAGRAMREADER_H

#include <QByteArray>
#include <QNetworkDatagram>
#include <QString>

class QUdpSocket;

// Reads the farm's datagrams one at a time from a socket whose readyRead()
// may be delivered queued.
class DatagramReader
{
public:
    // The next datagram, or an invalid one when none is pending. A queued
    // readyRead() can arrive after its datagram was read; Qt then keeps the
    // socket's read notification off until something reads again, so this
    // reads even then and the socket goes on reporting new datagrams.
    static QNetworkDatagram next(QUdpSocket &socket);

    // The bytes up to the first zero byte, as UTF-8.
    static QString text(const QByteArray &data);
};

#endif // DATAGRAMREADER_H
