#pragma once
// The RawStream over a Windows volume path ("\\.\E:"). A volume accepts only reads whose offset
// and length are multiples of 4096 bytes, so every read of any offset and length is served by
// one read of the smallest 4096-aligned window that covers it, and exactly the asked bytes are
// returned. A read that the device fails inside the volume's known length reads as zeros, so a
// forward scan goes on past damaged sectors; beyond it, or with no known length, as the end.
//
// The reader's rules are platform-neutral and run against any VolumeHandle; the real handle
// (CreateFileW, SetFilePointerEx, ReadFile) is in raw_stream_windows.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/raw_stream.h"

namespace ravlen::detail {

inline constexpr std::uint64_t RAW_VOLUME_ALIGN = 4096;
inline const std::string SEEK_END_REFUSED = "SEEK_END is not supported on a raw volume stream";
inline const std::string UNBOUNDED_READ_REFUSED = "Unbounded read() is not supported on a raw volume stream";

// The system calls the reader makes on its open volume.
class VolumeHandle {
public:
    virtual ~VolumeHandle() = default;
    // Moves the handle's file pointer to `offset` from the start; false when that fails.
    virtual bool set_position(std::uint64_t offset) = 0;
    // Reads up to `length` bytes at the file pointer; the count read, or nothing on failure.
    virtual std::optional<std::size_t> read(std::uint8_t* buffer, std::size_t length) = 0;
    virtual void close() noexcept = 0;
};

class Win32RawVolume final : public RawStream {
public:
    // `length`: the volume's length as the system reported it, or nothing.
    Win32RawVolume(std::unique_ptr<VolumeHandle> handle, std::optional<std::int64_t> length);
    ~Win32RawVolume() override { close(); }

    // whence 1: relative to the position; 2: refused (the end is not asked for); anything
    // else: absolute. No range is checked: a read from a negative position reads nothing.
    std::int64_t seek(std::int64_t offset, int whence = 0) override;
    std::int64_t tell() const override { return position_; }
    // n < 0 is refused. Never throws for a failure of the device.
    Bytes read(std::int64_t n) override;
    void close() override;

    bool closed() const { return closed_; }
    std::optional<std::int64_t> device_length() const { return length_; }

private:
    std::unique_ptr<VolumeHandle> handle_;
    std::optional<std::int64_t> length_;
    std::int64_t position_ = 0;
    bool closed_ = false;
};

// Opens "\\.\E:" (Windows only). Throws PermissionError "Access denied opening raw volume
// \\.\E:: [WinError 5] ..." when access is denied, OsError "Could not open raw volume ..." for
// every other failure.
std::unique_ptr<Win32RawVolume> open_win32_raw_volume(const std::string& path);

}  // namespace ravlen::detail
