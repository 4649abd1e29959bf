#include "web/websocketrunnable.h"

#include <QTcpSocket>

WebSocketRunnable::WebSocketRunnable(int socketDescriptor)
    : socketDescriptor(socketDescriptor)
{
    setAutoDelete(true);
}

void WebSocketRunnable::run()
{
    QTcpSocket socket;
    if (!socket.setSocketDescriptor(socketDescriptor))
        return;
    socket.write("HTTP/1.1 200 OK\r\n");
    socket.waitForBytesWritten(30000);
    socket.close();
}
