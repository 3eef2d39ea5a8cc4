// Linux: a disk that the user may not open is asked of udisks2, the disk manager's system
// service, over the system D-Bus (sd-bus). The call carries the flag that lets the service's
// authorisation (polkit) ask the user through the desktop's agent; the descriptor comes back in
// the answer. Without the service, or when it does not know the device, the original refusal
// stands and the caller offers its other ways.

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "core/errors.h"
#include "platform/device_open.h"

namespace ravlen {
namespace {

constexpr const char* UDISKS_SERVICE = "org.freedesktop.UDisks2";
constexpr const char* UDISKS_MANAGER = "/org/freedesktop/UDisks2/Manager";
// The user may take a while to type a password; the scan waits for them.
constexpr std::uint64_t AUTHORISATION_WAIT_USEC = 10ull * 60 * 1000 * 1000;
constexpr std::uint64_t QUICK_CALL_USEC = 5ull * 1000 * 1000;
constexpr std::uint64_t PING_WAIT_USEC = 1000 * 1000;
// The open(2) flags the service takes in its "flags" option; the access mode goes in its own
// argument, and O_CLOEXEC is set on our copy of the descriptor.
constexpr int PASSED_FLAGS = O_EXCL | O_SYNC | O_DIRECT;

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }
    sd_bus_error* get() { return &error_; }
    std::string_view name() const { return error_.name != nullptr ? error_.name : ""; }
    std::string text() const {
        if (error_.message != nullptr && *error_.message != '\0') return error_.message;
        return std::string(name());
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A failed sd-bus step: the service could not be asked (no bus, no service, a malformed answer).
struct Unavailable {
    std::string why;
};

void check(int result, const char* step) {
    if (result < 0) throw Unavailable{std::string(step) + ": " + std::strerror(-result)};
}

Bus system_bus() {
    sd_bus* bus = nullptr;
    check(sd_bus_open_system(&bus), "connecting to the system bus");
    return Bus(bus);
}

Message method_call(sd_bus* bus, const char* object, const char* interface, const char* method) {
    sd_bus_message* message = nullptr;
    check(sd_bus_message_new_method_call(bus, &message, UDISKS_SERVICE, object, interface, method), "building a call");
    return Message(message);
}

// The service's object for a device node ("/org/freedesktop/UDisks2/block_devices/sdb"), found
// by the service itself so that links such as /dev/disk/by-id/... resolve as it sees them.
std::string block_object(sd_bus* bus, const std::string& path) {
    Message call = method_call(bus, UDISKS_MANAGER, "org.freedesktop.UDisks2.Manager", "ResolveDevice");
    check(sd_bus_message_append(call.get(), "a{sv}", 1, "path", "s", path.c_str()), "building a call");
    check(sd_bus_message_append(call.get(), "a{sv}", 0), "building a call");
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus, call.get(), QUICK_CALL_USEC, error.get(), &reply) < 0) {
        throw Unavailable{"the disk manager could not look up " + path + ": " + error.text()};
    }
    const Message answer(reply);
    const char* object = nullptr;
    check(sd_bus_message_enter_container(answer.get(), 'a', "o"), "reading the answer");
    if (sd_bus_message_read(answer.get(), "o", &object) <= 0 || object == nullptr) {
        throw Unavailable{"the disk manager does not know " + path};
    }
    return object;
}

// Asks the service to open the device; the user may be asked first. Throws AccessRefusedError
// when authorisation was not given, Unavailable when the service could not be asked.
UniqueFd open_through_disk_manager(const std::string& path, int flags) {
    const Bus bus = system_bus();
    const std::string object = block_object(bus.get(), path);
    const int access = flags & O_ACCMODE;
    const char* mode = access == O_RDWR ? "rw" : access == O_WRONLY ? "w" : "r";

    Message call = method_call(bus.get(), object.c_str(), "org.freedesktop.UDisks2.Block", "OpenDevice");
    check(sd_bus_message_set_allow_interactive_authorization(call.get(), 1), "building a call");
    check(sd_bus_message_append(call.get(), "s", mode), "building a call");
    check(sd_bus_message_append(call.get(), "a{sv}", 1, "flags", "i", flags & PASSED_FLAGS), "building a call");
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus.get(), call.get(), AUTHORISATION_WAIT_USEC, error.get(), &reply) < 0) {
        // NotAuthorized (the policy says no), NotAuthorizedDismissed (the user closed the prompt)
        // and NotAuthorizedCanObtain (no agent could ask) all mean: access was not granted.
        if (error.name().find("NotAuthorized") != std::string_view::npos) {
            throw AccessRefusedError(EACCES, "Access to " + path + " was not granted: " + error.text());
        }
        throw Unavailable{"the disk manager could not open " + path + ": " + error.text()};
    }
    const Message answer(reply);
    int borrowed = -1;
    check(sd_bus_message_read(answer.get(), "h", &borrowed), "reading the answer");
    // The descriptor in the answer belongs to the message; keep a copy of our own.
    UniqueFd fd(::fcntl(borrowed, F_DUPFD_CLOEXEC, 3));
    if (!fd) throw_os_error(errno, path);
    // Uncached access asked for and not given by the service: set it on the descriptor.
    if ((flags & O_DIRECT) != 0) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status >= 0 && (status & O_DIRECT) == 0 && ::fcntl(fd.get(), F_SETFL, status | O_DIRECT) != 0) {
            throw_os_error(errno, path);
        }
    }
    return fd;
}

bool is_block_device(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace

UniqueFd open_device(const std::string& path, int flags, AskForAccess ask) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (fd) return fd;
    const int refusal = errno;
    const bool may_ask = (refusal == EACCES || refusal == EPERM) && ask == AskForAccess::Yes && ::geteuid() != 0 &&
                         is_block_device(path);
    if (!may_ask) throw_os_error(refusal, path);
    try {
        return open_through_disk_manager(path, flags);
    } catch (const Unavailable&) {
        // The system's own refusal is what the caller reacts to (it offers the other ways).
        throw_os_error(refusal, path);
    }
}

bool disk_manager_can_ask(const std::string& path) {
    if (::geteuid() == 0 || !is_block_device(path)) return false;
    try {
        const Bus bus = system_bus();
        Message call = method_call(bus.get(), UDISKS_MANAGER, "org.freedesktop.DBus.Peer", "Ping");
        BusError error;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call(bus.get(), call.get(), PING_WAIT_USEC, error.get(), &reply) < 0) return false;
        sd_bus_message_unref(reply);
        return true;
    } catch (const Unavailable&) {
        return false;
    }
}

}  // namespace ravlen
