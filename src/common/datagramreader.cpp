/*
 * Takes single datagrams off a bound UDP socket and cuts their text at the first zero byte.
 */
#include "common/datagramreader.h"

#include <QUdpSocket>

namespace {
const qint64 largestDatagram = 65536;
} // namespace

QNetworkDatagram DatagramReader::next(QUdpSocket &socket)
{
    if (socket.state() != QAbstractSocket::BoundState)
        return QNetworkDatagram();
    if (socket.hasPendingDatagrams())
        return socket.receiveDatagram();
    return socket.receiveDatagram(largestDatagram);
}

QString DatagramReader::text(const QByteArray &data)
{
    // indexOf gives -1 when there is no zero byte; all the data is then text.
    const int end = data.indexOf('\0');
    return QString::fromUtf8(end < 0 ? data : data.left(end));
}
