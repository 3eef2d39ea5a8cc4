// Child processes on Linux and macOS: posix_spawnp (safe in a threaded program, unlike fork),
// the child in a process group of its own so a time-out can end everything it started, both
// output pipes read through poll so neither can fill up while the other is waited on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/errors.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace ravlen {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// Both ends close on exec, so no other child started at the same time inherits them.
Pipe make_pipe() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "pipe");
#else
    if (::pipe(fds) != 0) throw_os_error(errno, "pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnFileActions {
public:
    SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// A started child. Whoever leaves the scope early (an exception while reading) still kills and
// reaps it, so no child is ever left running or as a zombie.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            kill();
            wait();
        }
    }

    // Kills the child's whole process group (it leads one), then the child itself in case the
    // group could not be signalled.
    void kill() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Blocks until the child has ended; returns its exit code.
    int wait() {
        while (!reaped_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) return reap(status);
            if (r < 0 && errno != EINTR) return reap_unknown();
        }
        return exit_code_;
    }

    // Waits until the deadline at most; false when the child is still running then.
    bool wait_until(Clock::time_point deadline) {
        auto pause = std::chrono::milliseconds(1);
        while (!reaped_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reap(status);
                break;
            }
            if (r < 0 && errno != EINTR) {
                reap_unknown();
                break;
            }
            const auto now = Clock::now();
            if (now >= deadline) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
        return true;
    }

    int exit_code() const { return exit_code_; }

private:
    int reap(int status) {
        reaped_ = true;
        exit_code_ = exit_code_of(status);
        return exit_code_;
    }
    // waitpid refused (SIGCHLD ignored by the program, so the system reaped the child itself).
    int reap_unknown() {
        reaped_ = true;
        exit_code_ = -1;
        return exit_code_;
    }

    pid_t pid_;
    bool reaped_ = false;
    int exit_code_ = -1;
};

struct Stream {
    UniqueFd fd;
    std::string* text;
};

// Reads every stream until all reach their end or the deadline passes; false on time-out.
bool drain(Stream* streams, std::size_t count, std::optional<Clock::time_point> deadline,
           std::size_t limit, bool& truncated) {
    char buffer[65536];
    for (;;) {
        pollfd fds[2];
        std::size_t open = 0;
        for (std::size_t i = 0; i < count; ++i) {
            fds[i] = pollfd{streams[i].fd.get(), POLLIN, 0};
            if (streams[i].fd.get() >= 0) ++open;
        }
        if (open == 0) return true;
        int wait_ms = -1;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno, "poll");
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::string& text = *streams[i].text;
                const std::size_t room = text.size() < limit ? limit - text.size() : 0;
                const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                text.append(buffer, keep);
                if (keep < static_cast<std::size_t>(n)) truncated = true;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                streams[i].fd.reset();
            }
        }
    }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
    if (args.empty()) throw_os_error(EINVAL, "");
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = start + *options.timeout;

    Pipe out = make_pipe();
    Pipe err;
    if (!options.discard_stderr) err = make_pipe();

    SpawnFileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), 1);
    if (options.discard_stderr) {
        ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    } else {
        ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), 2);
    }

    // The child gets a process group of its own, default signal handling (a program that
    // ignores SIGPIPE must not pass that on) and an empty signal mask. No descriptor of ours
    // beyond the three standard ones reaches it (a listening socket kept open by a long-lived
    // child would keep the port taken after the program ends).
    SpawnAttributes attributes;
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
    ::posix_spawnattr_setflags(attributes.get(), flags);
    ::posix_spawnattr_setpgroup(attributes.get(), 0);
    sigset_t signals;
    sigemptyset(&signals);
    ::posix_spawnattr_setsigmask(attributes.get(), &signals);
    sigaddset(&signals, SIGPIPE);
    ::posix_spawnattr_setsigdefault(attributes.get(), &signals);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawn_error = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    if (spawn_error != 0) throw_os_error(spawn_error, args[0]);
    Child child(pid);

    // Only the child may hold the write ends now, so the reads below end when it does.
    out.write_end.reset();
    err.write_end.reset();

    ProcessResult result;
    Stream streams[2] = {{std::move(out.read_end), &result.out}, {std::move(err.read_end), &result.err}};
    const bool finished = drain(streams, options.discard_stderr ? 1 : 2, deadline, options.max_output_bytes,
                                result.truncated) &&
                          (!deadline || child.wait_until(*deadline));
    if (!finished) {
        result.timed_out = true;
        child.kill();
    }
    result.exit_code = child.wait();
    return result;
}

long current_process_id() { return static_cast<long>(::getpid()); }

}  // namespace ravlen
