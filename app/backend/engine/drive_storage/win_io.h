#pragma once
// Windows time-limited I/O for the drive tester (see timed_io.h for the rules). Every transfer
// is overlapped and waited on in slices; a handle opened without buffering gets page-aligned
// buffers and 4096-aligned windows; flushes, which have no asynchronous form, run on a detached
// worker under the same limit.
//
// Errors: OsError with the messages below; TimeoutError (a kind of OsError) for time-outs.

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "platform/windows_util.h"
#include "drive_storage/timed_io.h"

namespace ravlen::drive_detail {

// Read and write access, shared reading and writing, opened if present and created if not
// (never truncated), overlapped; without the system's buffering when asked. With `create_new`
// only a new file is created: anything at the name (a link included, which is not followed)
// fails with ERROR_FILE_EXISTS.
// Fails with "Could not open {path}: [WinError n] ..." (NotFoundError / PermissionError /
// OsError by the code).
win::UniqueHandle _win_open_overlapped(const std::string& path, bool no_buffering = false, bool create_new = false);
void _win_close(win::UniqueHandle& handle) noexcept;

// One time-limited transfer at `offset`: writes `data` (returns nothing) or reads up to `n`
// bytes (returns them; nothing at the end of the file). `tick` gets the seconds elapsed while
// the transfer is pending. With `aligned` the buffer is page-aligned (handles without
// buffering; offset and length must then be multiples of the sector size).
Bytes _win_io_with_timeout(HANDLE handle, bool write, std::uint64_t offset, ByteView data, std::size_t n,
                           const IoLimits& limits = {}, const TickCallback& tick = {}, bool aligned = false);

// FlushFileBuffers on a detached worker; TimeoutError when it has not returned within `limit`
// (the worker goes on alone; it holds nothing of the caller's but the handle value).
void _win_flush_with_timeout(HANDLE handle, double limit = IO_TIMEOUT_SECONDS);

// Up to n bytes at any offset through a handle without buffering: reads the aligned window.
Bytes _win_aligned_pread(HANDLE handle, std::uint64_t offset, std::size_t n, std::uint64_t align = NO_BUFFERING_ALIGN,
                         const TickCallback& tick = {}, const IoLimits& limits = {});

// How many abandoned transfers hold memory that is never given back (the system may still
// write into it).
std::size_t orphaned_transfer_count();

}  // namespace ravlen::drive_detail
