#ifndef SERVERADDRESS_H
#define SERVERADDRESS_H

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

// A server named by the user as "HOST[:PORT]": a host name or an IPv4 or
// IPv6 address (an IPv6 address with a port in brackets, "[::1]:6669").
// Empty while no server is named.
struct ServerAddress
{
    QString host;
    // 0: the port the program uses for that purpose by default.
    quint16 port = 0;

    bool isSet() const;
    // An empty text is no server (and no error); false, with why in `error`,
    // for a text that names none.
    static bool parse(const QString &text, ServerAddress &address, QString &error);
    // The host's address, looked up if it is a name (blocking); null when it
    // cannot be found.
    QHostAddress resolve() const;
    QString text() const;
    bool operator==(const ServerAddress &other) const;
};

#endif // SERVERADDRESS_H
