// Linux and macOS.
#include "server/http/http_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace ravlen::http::detail {

// A write to a client that has already gone succeeds once (the kernel takes the bytes, the
// reset comes later), so a stream looks at the socket before writing: an orderly shutdown
// reads as 0 bytes, a reset as an error.
bool peer_still_there(SocketHandle socket) {
    char probe = 0;
    const ssize_t n = ::recv(static_cast<int>(socket), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

bool wait_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{static_cast<int>(socket), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// SO_REUSEADDR lets a bind pass connections in TIME_WAIT on Linux and the BSDs; a second
// listener on the same address and port is still refused (that would need SO_REUSEPORT).
bool prepare_listener(SocketHandle listener) {
    const int on = 1;
    return ::setsockopt(static_cast<int>(listener), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

void wake_accept(SocketHandle listener, std::uint16_t) { ::shutdown(static_cast<int>(listener), SHUT_RDWR); }

}  // namespace ravlen::http::detail
