// Windows: Winsock has no "don't wait" flag for one call, and shutting down a listening socket
// does not wake a blocked accept, so the look is a zero-time select before the peek, and the
// accept is woken by one connection to the server itself.
#include "server/http/http_socket.h"

#include <winsock2.h>

#include <algorithm>

namespace ravlen::http::detail {

bool peer_still_there(SocketHandle socket) {
    const SOCKET s = static_cast<SOCKET>(socket);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{};
    const int ready = ::select(0, &readable, nullptr, nullptr, &now);
    if (ready == 0) return true;  // nothing to read: no shutdown, no reset
    if (ready == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR;
    char probe = 0;
    const int n = ::recv(s, &probe, 1, MSG_PEEK);
    if (n > 0) return true;
    if (n == 0) return false;
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEMSGSIZE;
}

bool wait_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = POLLRDNORM;
    const int ready = ::WSAPoll(&p, 1, static_cast<INT>(std::clamp<long long>(timeout.count(), 0, 1 << 30)));
    return ready > 0;
}

// Windows keeps its default: without SO_REUSEADDR (which there would let another socket bind
// the very port this one listens on) the port stays this engine's alone.
bool prepare_listener(SocketHandle) { return true; }

void wake_accept(SocketHandle, std::uint16_t port) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::closesocket(s);
}

}  // namespace ravlen::http::detail
