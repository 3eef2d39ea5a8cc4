/*
 * Runs reads, writes and flushes on Windows handles so that a stalled device cannot hold the
 * caller forever. A transfer is issued as an overlapped request with its own event, and
 * wait_for_transfer then drives it through Win32Pending. The outcome decides who keeps the memory:
 * a request that ended is collected and freed here, an abandoned one moves to a process-wide list
 * guarded by a mutex. Flushes take another path, a detached thread that shares a small completion
 * record with the caller. Unbuffered reads at arbitrary offsets widen the range, use the same
 * transfer call and cut out the wanted bytes.
 */
#include "drive_storage/win_io.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"

namespace ravlen::drive_detail {
namespace {

using win::UniqueHandle;

[[noreturn]] void throw_failed(const std::string& what, DWORD code) {
    throw OsError(static_cast<int>(code), what + " failed: " + win::error_text(code));
}

// The memory a transfer hands to the system: page-aligned from VirtualAlloc for handles without
// buffering, else from the heap.
class TransferBuffer {
public:
    // The two branches fail differently: new throws by itself, while VirtualAlloc leaves data_
    // null, so the caller has to check get() before using the buffer.
    TransferBuffer(std::size_t size, bool aligned) : size_(size), aligned_(aligned) {
        if (aligned) {
            data_ = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        } else {
            data_ = new std::uint8_t[size];
        }
    }
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;
    // Memory must go back to the allocator it came from, which aligned_ remembers. After release()
    // the pointer is null and nothing is freed.
    ~TransferBuffer() {
        if (data_ == nullptr) return;
        if (aligned_) {
            ::VirtualFree(data_, 0, MEM_RELEASE);
        } else {
            delete[] data_;
        }
    }
    std::uint8_t* get() const { return data_; }
    std::size_t size() const { return size_; }
    // Gives up ownership, so the destructor no longer frees the memory. Used when the system may
    // still write into it after the call has returned.
    std::uint8_t* release() { return std::exchange(data_, nullptr); }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_;
    bool aligned_;
};

// Abandoned transfers: the system may still complete them, so their OVERLAPPED, buffer and
// event stay allocated for the life of the process. Never shrinks.
struct OrphanedTransfer {
    OVERLAPPED* overlapped;
    std::uint8_t* buffer;
    HANDLE event;
};
// Held for both the push of an abandoned transfer and the count, as transfers may run on several
// threads.
std::mutex orphans_mutex;
std::vector<OrphanedTransfer>* orphans = new std::vector<OrphanedTransfer>;  // never destroyed

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Gives wait_for_transfer a clock, a sliced wait and a cancel for one request. It owns neither the
// handle nor the OVERLAPPED, so it must not be used after either is gone.
class Win32Pending final : public PendingTransfer {
public:
    Win32Pending(HANDLE file, OVERLAPPED* overlapped) : file_(file), overlapped_(overlapped) {}
    double now() override { return monotonic_seconds(); }
    bool wait(std::uint32_t ms) override {
        const DWORD r = ::WaitForSingleObject(overlapped_->hEvent, ms);
        if (r == WAIT_OBJECT_0) return true;
        if (r == WAIT_TIMEOUT) return false;
        // The wait itself failed: fall back to looking at the request's own status, which the
        // system sets when the transfer ends.
        ::Sleep(ms);
        return HasOverlappedIoCompleted(overlapped_);
    }
    // Passing the OVERLAPPED limits the cancel to this request and leaves others on the handle
    // alone. It only asks: the request still has to be seen to end before its memory can be freed.
    // The result is not needed, as a request that has already finished simply cannot be cancelled.
    void cancel() override { ::CancelIoEx(file_, overlapped_); }

private:
    HANDLE file_;
    OVERLAPPED* overlapped_;
};

}  // namespace

UniqueHandle _win_open_overlapped(const std::string& path, bool no_buffering, bool create_new) {
    const DWORD flags = FILE_FLAG_OVERLAPPED | (no_buffering ? FILE_FLAG_NO_BUFFERING : 0) |
                        (create_new ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    UniqueHandle handle(::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      create_new ? CREATE_NEW : OPEN_ALWAYS, flags, nullptr));
    if (!handle) {
        // Read before the message is built, since other calls can replace the thread's last error.
        const DWORD code = ::GetLastError();
        const std::string message = "Could not open " + path + ": " + win::error_text(code);
        if (code == ERROR_ACCESS_DENIED) throw PermissionError(static_cast<int>(code), message);
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            throw NotFoundError(static_cast<int>(code), message);
        }
        // Everything else ends here, including ERROR_FILE_EXISTS when create_new meets an existing
        // name.
        throw OsError(static_cast<int>(code), message);
    }
    return handle;
}

void _win_close(UniqueHandle& handle) noexcept { handle.reset(); }

// Issues the request, waits for its end, then collects the result. A write takes its length from
// `data` and ignores `n`; a read does the reverse. Buffer, OVERLAPPED and event must all outlive
// the request, so each has an owner that can either free it or hand it on.
Bytes _win_io_with_timeout(HANDLE handle, bool write, std::uint64_t offset, ByteView data, std::size_t n,
                           const IoLimits& limits, const TickCallback& tick, bool aligned) {
    const std::string op = write ? "write" : "read";
    const std::size_t length = write ? data.size() : n;
    // The system takes a 32-bit count; a larger length would be cut short by the casts below.
    if (length > MAXDWORD) throw OsError(EINVAL, op + " of " + std::to_string(length) + " bytes is too large");

    // Manual reset and initially unsignalled: once the transfer ends the event stays set, so a
    // later wait on it still succeeds.
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) throw_failed("CreateEventW", ::GetLastError());
    // On the heap rather than the stack, because an abandoned request goes on using it after this
    // function has returned.
    auto overlapped = std::make_unique<OVERLAPPED>();
    overlapped->hEvent = event.get();
    // The offset is split into two 32-bit halves: 5 GiB is 0x140000000, giving Offset 0x40000000
    // and OffsetHigh 1.
    overlapped->Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    overlapped->OffsetHigh = static_cast<DWORD>((offset >> 32) & 0xFFFFFFFF);
    // At least one byte, because VirtualAlloc refuses a size of zero.
    TransferBuffer buffer(write ? std::max<std::size_t>(1, data.size()) : std::max<std::size_t>(1, n), aligned);
    if (buffer.get() == nullptr) throw_failed("VirtualAlloc", ::GetLastError());
    if (write && !data.empty()) std::memcpy(buffer.get(), data.data(), data.size());

    // No count is asked for here: for an overlapped request the system fills it in later, and
    // GetOverlappedResult gives it.
    const BOOL issued = write ? ::WriteFile(handle, buffer.get(), static_cast<DWORD>(length), nullptr, overlapped.get())
                              : ::ReadFile(handle, buffer.get(), static_cast<DWORD>(length), nullptr, overlapped.get());
    // ERROR_IO_PENDING is the normal answer for a request still under way. Other codes mean that
    // nothing was queued, so the buffers can be freed at once. A request that completed
    // immediately also sets its event and takes the same path through the wait.
    if (!issued) {
        const DWORD code = ::GetLastError();
        if (!write && code == ERROR_HANDLE_EOF) return {};
        if (code != ERROR_IO_PENDING) throw_failed(write ? "WriteFile" : "ReadFile", code);
    }

    Win32Pending pending(handle, overlapped.get());
    const TransferOutcome outcome = wait_for_transfer(pending, limits, tick);
    // The request did not end even after the cancel. Ownership moves to the list before anything
    // is thrown, otherwise unwinding would free memory the system may still write into.
    if (outcome.end == TransferEnd::abandoned) {
        {
            std::lock_guard lock(orphans_mutex);
            orphans->push_back({overlapped.release(), buffer.release(), event.release()});
        }
        // An exception from the tick callback goes to the caller in preference to the time-out.
        if (outcome.tick_error) std::rethrow_exception(outcome.tick_error);
        throw TimeoutError(ETIMEDOUT, abandon_message(op, offset, limits.limit));
    }

    DWORD transferred = 0;
    // FALSE means do not wait: the request has ended by now, and only its count and status are
    // collected.
    const BOOL done = ::GetOverlappedResult(handle, overlapped.get(), &transferred, FALSE);
    // Saved before the event is closed, which could change the last error.
    const DWORD code = done ? ERROR_SUCCESS : ::GetLastError();
    event.reset();
    if (outcome.tick_error) std::rethrow_exception(outcome.tick_error);
    // Also when the request finished after all: a spot this slow counts as unresponsive.
    if (outcome.end == TransferEnd::timed_out) throw TimeoutError(ETIMEDOUT, timeout_message(op, offset, limits.limit));
    if (!done) {
        // The end of the file can be reported at issue or, as here, only on completion; both give
        // an empty result.
        if (!write && code == ERROR_HANDLE_EOF) return {};
        throw_failed("GetOverlappedResult", code);
    }
    if (write) return {};
    const std::size_t got = std::min<std::size_t>(transferred, n);
    return Bytes(buffer.get(), buffer.get() + got);
}

// The flush runs on its own thread because it cannot be cancelled through an OVERLAPPED. The
// handle is captured by value and the completion by shared pointer, so the worker refers to
// nothing on this stack.
void _win_flush_with_timeout(HANDLE handle, double limit) {
    struct Completion {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };
    // Owned jointly, so a worker that finishes after the caller gave up touches only this.
    auto completion = std::make_shared<Completion>();
    std::thread([handle, completion] {
        ::FlushFileBuffers(handle);
        {
            std::lock_guard lock(completion->mutex);
            completion->done = true;
        }
        completion->done_cv.notify_all();
    }).detach();
    std::unique_lock lock(completion->mutex);
    // The predicate covers a worker that finished before the wait began, and wake-ups without a
    // cause.
    if (!completion->done_cv.wait_for(lock, std::chrono::duration<double>(limit), [&] { return completion->done; })) {
        throw TimeoutError(ETIMEDOUT, flush_timeout_message(limit));
    }
}

// Reads the window around the range, then drops the bytes in front. For 4096 bytes at 1000 in a
// file of 5000, the window starts at 0, 5000 bytes come back, 1000 are skipped and 4000 returned.
Bytes _win_aligned_pread(HANDLE handle, std::uint64_t offset, std::size_t n, std::uint64_t align,
                         const TickCallback& tick, const IoLimits& limits) {
    const AlignedWindow window = _win_align_window(offset, n, align);
    const Bytes block =
        _win_io_with_timeout(handle, false, window.start, {}, static_cast<std::size_t>(window.length), limits, tick, true);
    const std::size_t skip = static_cast<std::size_t>(offset - window.start);
    // The file ended at or before the wanted offset. This also keeps the subtraction below from
    // wrapping.
    if (block.size() <= skip) return {};
    const std::size_t take = std::min(n, block.size() - skip);
    return Bytes(block.begin() + static_cast<std::ptrdiff_t>(skip), block.begin() + static_cast<std::ptrdiff_t>(skip + take));
}

std::size_t orphaned_transfer_count() {
    std::lock_guard lock(orphans_mutex);
    return orphans->size();
}

}  // namespace ravlen::drive_detail
