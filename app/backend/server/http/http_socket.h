#pragma once
// The few socket calls of the HTTP layer that differ by system (http_socket_<system>.cpp).

#include <cstdint>

namespace ravlen::http::detail {

// A socket's system handle (a descriptor, or a Windows SOCKET) as an integer.
using SocketHandle = std::uintptr_t;

// Whether the client of a connection is still there: a look at the socket that does not wait
// and takes nothing, seeing neither an orderly shutdown nor a reset.
bool peer_still_there(SocketHandle socket);

// Wakes the thread blocked accepting on `listener` (bound to 127.0.0.1:`port`), so it sees
// that the server was closed.
void wake_accept(SocketHandle listener, std::uint16_t port);

}  // namespace ravlen::http::detail
