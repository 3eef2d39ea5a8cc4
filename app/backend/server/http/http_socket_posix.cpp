// Linux and macOS.
#include "server/http/http_socket.h"

#include <sys/socket.h>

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

void wake_accept(SocketHandle listener, std::uint16_t) { ::shutdown(static_cast<int>(listener), SHUT_RDWR); }

}  // namespace ravlen::http::detail
