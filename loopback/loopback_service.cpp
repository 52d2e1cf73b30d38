#include "loopback_service.h"

#include <winsock2.h>

namespace loopback {

const char *failureMessage(Failure failure)
{
    switch (failure) {
    case Failure::Bind:
        return "bind socket failed";
    case Failure::PortName:
        return "Failed to get allocated port";
    case Failure::Listen:
        return "listen failed";
    case Failure::Socket:
    // Socket and None have no text of their own here and fall through to the empty string.
    case Failure::None:
        break;
    }
    return "";
}

Failure openSocket(int32_t *sock, uint16_t *portField)
{
    sockaddr_in serv{};
    serv.sin_family = AF_INET;
    serv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    serv.sin_port = 0;

    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    *sock = static_cast<int32_t>(s);
    // INVALID_SOCKET cast to int32_t reads as -1, so a failed socket shows up as a negative value.
    if (*sock < 0)
        return Failure::Socket;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr *>(&serv), sizeof serv) < 0)
        return Failure::Bind;
    int len = sizeof serv;
    // getsockname overwrites serv with the bound address, so sin_port now holds the chosen port.
    if (getsockname(s, reinterpret_cast<sockaddr *>(&serv), &len) != 0)
        return Failure::PortName;
    *portField = serv.sin_port;
    return Failure::None;
}

Failure startListening(int32_t sock)
{
    return listen(static_cast<SOCKET>(sock), SOMAXCONN) < 0 ? Failure::Listen : Failure::None;
}

int32_t acceptNext(int32_t listenSock)
{
    return static_cast<int32_t>(accept(static_cast<SOCKET>(listenSock), nullptr, nullptr));
}

int startDetached(ThreadStarter start, void *(*fn)(void *), void *arg)
{
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0)
        return r;
    r = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (r == 0) {
        pthread_t thread;
        r = start(&thread, &attr, fn, arg);
    }
    // The attributes are destroyed on every path after a successful init. The result is either the
    // detach-state failure or start's own result.
    pthread_attr_destroy(&attr);
    return r;
}

void closeSocket(int32_t sock) { closesocket(static_cast<SOCKET>(sock)); }

} // namespace loopback
