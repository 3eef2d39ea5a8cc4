#pragma once
// The few socket calls of the HTTP layer that differ by system (http_socket_<system>.cpp).

#include <chrono>
#include <cstdint>

namespace ravlen::http::detail {

// A socket's system handle (a descriptor, or a Windows SOCKET) as an integer.
using SocketHandle = std::uintptr_t;

// Whether the client of a connection is still there: a look at the socket that does not wait
// and takes nothing, seeing neither an orderly shutdown nor a reset.
bool peer_still_there(SocketHandle socket);

// Waits until `socket` has something to read (bytes, an orderly shutdown or a reset): false when
// `timeout` passed first or the wait itself failed.
bool wait_readable(SocketHandle socket, std::chrono::milliseconds timeout);

// Sets the options of a listening socket before it is bound. The port must stay this engine's
// alone while it listens, yet a new engine must be able to bind it at once after an earlier one
// ended, even while that one's closed connections still wait out their TIME_WAIT (else a program
// reopened within a minute of closing finds its own port "taken"). Returns false when the
// system refused an option.
bool prepare_listener(SocketHandle listener);

// Wakes the thread blocked accepting on `listener` (bound to 127.0.0.1:`port`), so it sees
// that the server was closed.
void wake_accept(SocketHandle listener, std::uint16_t port);

}  // namespace ravlen::http::detail
