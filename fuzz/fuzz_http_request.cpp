// One request to the status server on port 8080 over loopback, through the
// whole path a browser's request takes: the server reads it on its own
// thread, answers from its file cache or builds the answer on its pool. The
// input is the bytes the client sends before it ends its side; the answer is
// read to its end. An answer must be an HTTP one, or none at all.
#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quietmessages.h"
#include "common/farmports.h"
#include "web/webserver.h"

namespace {
// Far beyond what any answer of the server takes once the request is whole;
// libFuzzer's own limit reports a hang first.
const int answerWaitMs = 60000;

QCoreApplication *application = nullptr;
WebServer *server = nullptr;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::abort();
}

int connectToServer()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        fail("socket");
    // The client ends its side first, so each of its connections waits out
    // TIME_WAIT on its port: a run makes far more connections than one
    // address has ports, so each comes from the next of 62,500 loopback
    // addresses.
    static quint32 connectionCount = 0;
    const quint32 client = connectionCount++ % (250 * 250);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | ((client / 250) << 8) | (client % 250 + 1));
    if (::bind(socket, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0)
        fail("bind to a loopback address");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FarmPorts::statusPage);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // libFuzzer's clock for hangs is a signal: an interrupted connect
        // goes on by itself and is waited for.
        if (errno != EINTR)
            fail("connect to the status server");
        pollfd writable{socket, POLLOUT, 0};
        while (::poll(&writable, 1, answerWaitMs) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            errno = error;
            fail("connect to the status server");
        }
    }
    return socket;
}

// The server may close early (a request line too long): what it has not
// taken is simply not sent.
void sendAll(int socket, const uint8_t *data, size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        data += sent;
        size -= size_t(sent);
    }
}

QByteArray receiveAll(int socket)
{
    QByteArray answer;
    char chunk[65536];
    for (;;) {
        pollfd readable{socket, POLLIN, 0};
        const int ready = ::poll(&readable, 1, answerWaitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            std::fprintf(stderr, "the server neither answered nor closed within %d ms\n", answerWaitMs);
            std::abort();
        }
        const ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return answer;
        // The status line is all that is checked; a file's body is not kept.
        if (answer.size() < 64)
            answer.append(chunk, int(got));
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    installQuietMessages();
    static int applicationArgc = 1;
    static char *applicationArgv[] = {(*argv)[0], nullptr};
    application = new QCoreApplication(applicationArgc, applicationArgv);
    server = new WebServer;
    server->setDocumentRoots({QDir::currentPath() + QStringLiteral("/htdocs")});
    // Figures of a job at work, for the page's fields to be filled with.
    server->onSetJobName(QStringLiteral("1700000000000#scene <b>&amp;</b>.blend"));
    server->onSetRenderNodes(3);
    server->onSetFramesRendered(QStringLiteral("4"));
    server->onSetFramesTotal(QStringLiteral("10"));
    server->onSetCurrentRenderTime(61500);
    server->onSetRemainingRenderTime(3600000);
    server->onSetFarmStatus(QByteArrayLiteral("{\"jobs\":[],\"workers\":[],\"thumbnail\":null}"));
    server->start();
    if (!server->isListening()) {
        std::fprintf(stderr, "the status server could not listen on port %d\n", FarmPorts::statusPage);
        std::abort();
    }
    // The server's thread ends before the process tears down what it uses.
    std::atexit([] {
        delete server;
        delete application;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int socket = connectToServer();
    sendAll(socket, data, size);
    ::shutdown(socket, SHUT_WR);
    const QByteArray answer = receiveAll(socket);
    ::close(socket);
    if (!answer.isEmpty() && !answer.startsWith("HTTP/1.")) {
        std::fprintf(stderr, "not an HTTP answer: %s\n", answer.toHex().constData());
        std::abort();
    }
    return 0;
}
