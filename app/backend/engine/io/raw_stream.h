#pragma once
// RawStream: the read-only byte stream over an image file, a device node or a Windows volume
// that parsers, the raw pipeline, scan jobs and recovery read through. The scope that opens a
// stream owns it (std::unique_ptr); parsers borrow it by reference and never close it.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/errors.h"
#include "platform/device_open.h"

namespace ravlen {

class RawStream {
public:
    virtual ~RawStream() = default;
    RawStream() = default;
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;

    // whence 0: absolute, 1: relative to the current position, 2: relative to the end.
    // Returns the new position. A negative resulting position is an error (OsError EINVAL).
    virtual std::int64_t seek(std::int64_t offset, int whence = 0) = 0;
    virtual std::int64_t tell() const = 0;
    // Up to n bytes from the position; fewer near the end, none at or past it. n < 0 means
    // "everything to the end" (the Windows volume reader refuses that).
    virtual Bytes read(std::int64_t n) = 0;
    // Releases the handle; a second call does nothing.
    virtual void close() = 0;
};

// Up to n bytes from the position, read in pieces of at most `piece` bytes so that memory grows
// with what the stream really holds, never with n alone (n may come from corrupt metadata).
// Stops after the first short piece. Stream errors propagate.
Bytes read_up_to(RawStream& stream, std::int64_t n, std::int64_t piece = 4 << 20);

// Sends up to n bytes from `offset` to `sink`, in pieces of at most `piece` bytes, and returns
// how many it sent. The end of the stream or a read error ends the range quietly (the count
// tells); of a piece whose read fails, what lies before the failing stretch is still sent, read
// again in small steps. Whatever the sink throws propagates. (Defined here so that code which
// sees streams only through this interface needs no stream implementation to link.)
inline std::uint64_t read_range_to(RawStream& stream, std::int64_t offset, std::uint64_t n, const ByteSink& sink,
                                   std::int64_t piece = 1 << 20) {
    constexpr std::int64_t salvage_step = 4096;
    const auto try_read = [&stream](std::int64_t at, std::int64_t count) -> std::optional<Bytes> {
        try {
            stream.seek(at);
            return stream.read(count);
        } catch (const OsError&) {
            return std::nullopt;
        }
    };
    if (offset < 0 || piece <= 0) return 0;
    std::uint64_t sent = 0;
    while (sent < n && sent <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset)) {
        const std::int64_t at = offset + static_cast<std::int64_t>(sent);
        const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(n - sent, static_cast<std::uint64_t>(piece)));
        std::optional<Bytes> part = try_read(at, want);
        std::int64_t got = 0;
        if (part) {
            if (!part->empty()) sink(*part);
            got = static_cast<std::int64_t>(part->size());
        } else {
            while (got < want) {
                const std::int64_t step = std::min(salvage_step, want - got);
                part = try_read(at + got, step);
                if (!part || part->empty()) break;
                sink(*part);
                got += static_cast<std::int64_t>(part->size());
                if (static_cast<std::int64_t>(part->size()) < step) break;
            }
        }
        sent += static_cast<std::uint64_t>(got);
        if (got < want) break;
    }
    return sent;
}

// The stream's size in bytes, or nothing when the stream cannot seek to its end (a raw Windows
// volume). The position is left at the end on success.
std::optional<std::int64_t> stream_size(RawStream& stream);

// The one way to open a source by its path: a Windows volume path ("\\.\E:") with the volume
// reader (io/raw_volume.h), which serves reads of any offset and length from the aligned ones a
// volume accepts; anything else (an image file, a device node) as a plain file. A disk the user
// may not open is asked of the disk manager where there is one (platform/device_open.h), unless
// `ask` is No. Throws AccessRefusedError when the user did not grant access, PermissionError
// when access is denied otherwise, NotFoundError / OsError for other failures.
std::unique_ptr<RawStream> open_raw_stream(const std::string& path, AskForAccess ask = AskForAccess::Yes);

// Whether `path` is a Windows volume path: it starts with "\\.\".
bool is_volume_path(std::string_view path);

// A plain read-only file: image files, and device nodes on Linux and macOS; errors and `ask` as
// for open_raw_stream.
std::unique_ptr<RawStream> open_file_raw_stream(const std::string& path, AskForAccess ask = AskForAccess::Yes);

// A window of another stream: position 0 is `base` bytes into it, and the window ends after
// `length` bytes (or where the underlying stream ends, with no length). A partition read this
// way looks like a volume image to the parsers. The underlying stream is borrowed and must
// outlive the view; its position is moved by every read. close() leaves it open.
class OffsetRawStream final : public RawStream {
public:
    OffsetRawStream(RawStream& inner, std::int64_t base, std::optional<std::int64_t> length = std::nullopt);
    // whence 2 is relative to the window's end; without a length it is the underlying end.
    std::int64_t seek(std::int64_t offset, int whence = 0) override;
    std::int64_t tell() const override { return pos_; }
    Bytes read(std::int64_t n) override;
    void close() override { closed_ = true; }

    std::int64_t base() const { return base_; }

private:
    RawStream& inner_;
    std::int64_t base_;
    std::optional<std::int64_t> length_;
    std::int64_t pos_ = 0;
    bool closed_ = false;
};

// An in-memory stream for tests and fuzzing, with a switch that makes every read fail with an
// OsError from a given offset on (a vanished or failing drive).
class MemoryRawStream final : public RawStream {
public:
    explicit MemoryRawStream(Bytes data) : data_(std::move(data)) {}
    std::int64_t seek(std::int64_t offset, int whence = 0) override;
    std::int64_t tell() const override { return pos_; }
    Bytes read(std::int64_t n) override;
    void close() override { closed_ = true; }

    void fail_reads_from(std::int64_t offset) { fail_from_ = offset; }
    bool closed() const { return closed_; }
    const Bytes& data() const { return data_; }

private:
    Bytes data_;
    std::int64_t pos_ = 0;
    std::int64_t fail_from_ = -1;
    bool closed_ = false;
};

}  // namespace ravlen
