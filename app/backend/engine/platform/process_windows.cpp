// Child processes on Windows: CreateProcessW with a command line quoted so that the child's
// runtime splits it back into exactly the given arguments (no shell is involved), the child in
// a job object of its own so that a time-out ends everything it started, and both outputs read
// through overlapped named pipes on this one thread, so neither can fill up while the other is
// waited on. Behaves like the POSIX runner; the differences: the program is looked up the way
// CreateProcessW does it (the program's folder, the system folders, then PATH, ".exe" added),
// and a child ended by the time-out has exit code 1 (Windows has no signals).
#include <atomic>
#include <vector>

#include "core/errors.h"
#include "platform/process.h"
#include "platform/windows_util.h"

namespace ravlen {
namespace {

using Clock = std::chrono::steady_clock;
using win::UniqueHandle;

constexpr DWORD PIPE_BUFFER = 65536;
constexpr UINT TIMEOUT_EXIT_CODE = 1;

// One argument as the C runtime's command-line parser (and CommandLineToArgvW) reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless they precede a quote: then each is doubled, and the
        // quote itself is escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');  // they precede the closing quote
    line += L'"';
}

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

UniqueHandle open_null(DWORD access) {
    SECURITY_ATTRIBUTES sa = inheritable();
    UniqueHandle h(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    if (!h) win::throw_error(::GetLastError(), "NUL");
    return h;
}

// The reading end (ours, overlapped, not inherited) and the writing end (the child's,
// inherited) of a pipe for one output stream.
struct OutputPipe {
    UniqueHandle read_end;
    UniqueHandle write_end;
};

OutputPipe make_output_pipe() {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\ravlen-output-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1));
    OutputPipe pipe;
    pipe.read_end.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                           PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                           1, 0, PIPE_BUFFER, 0, nullptr));
    if (!pipe.read_end) win::throw_error(::GetLastError(), "pipe");
    SECURITY_ATTRIBUTES sa = inheritable();
    pipe.write_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
    if (!pipe.write_end) win::throw_error(::GetLastError(), "pipe");
    return pipe;
}

// One output stream being read. A read in flight owns the OVERLAPPED and the buffer until the
// system reports its end, so leaving early cancels it and waits for that.
class Reader {
public:
    Reader(UniqueHandle pipe, std::string* text) : pipe_(std::move(pipe)), text_(text), buffer_(PIPE_BUFFER) {
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) win::throw_error(::GetLastError(), "CreateEventW");
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { abandon(); }

    bool open() const { return static_cast<bool>(pipe_); }
    bool pending() const { return pending_; }
    HANDLE event() const { return event_.get(); }

    // Starts the next read unless one is in flight. False when the stream has ended.
    bool start(std::size_t limit, bool& truncated) {
        while (open() && !pending_) {
            overlapped_ = OVERLAPPED{};
            overlapped_.hEvent = event_.get();
            ::ResetEvent(event_.get());
            if (::ReadFile(pipe_.get(), buffer_.data(), PIPE_BUFFER, nullptr, &overlapped_) ||
                ::GetLastError() == ERROR_IO_PENDING) {
                pending_ = true;
                // A read that completed at once is collected like one that finishes later.
                if (::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0) collect(limit, truncated);
            } else {
                pipe_.reset();  // broken pipe: the child's end is closed
            }
        }
        return open();
    }

    // Takes the result of the read in flight once its event is signalled.
    void collect(std::size_t limit, bool& truncated) {
        DWORD n = 0;
        const BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE);
        pending_ = false;
        if (!ok) {
            pipe_.reset();
            return;
        }
        const std::size_t room = text_->size() < limit ? limit - text_->size() : 0;
        const std::size_t keep = std::min<std::size_t>(room, n);
        text_->append(reinterpret_cast<const char*>(buffer_.data()), keep);
        if (keep < n) truncated = true;
    }

    void abandon() {
        if (pending_) {
            DWORD n = 0;
            ::CancelIoEx(pipe_.get(), &overlapped_);
            ::GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
            pending_ = false;
        }
        pipe_.reset();
    }

private:
    UniqueHandle pipe_;
    UniqueHandle event_;
    std::string* text_;
    std::vector<unsigned char> buffer_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// Reads every stream until all have ended or the deadline passes; false on time-out.
bool drain(std::vector<Reader*>& readers, std::optional<Clock::time_point> deadline, std::size_t limit,
           bool& truncated) {
    for (;;) {
        std::vector<HANDLE> events;
        std::vector<Reader*> waiting;
        for (Reader* reader : readers) {
            if (reader->start(limit, truncated)) {
                events.push_back(reader->event());
                waiting.push_back(reader);
            }
        }
        if (events.empty()) return true;
        DWORD wait_ms = INFINITE;
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            wait_ms = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait_ms);
        if (r == WAIT_TIMEOUT) return false;
        if (r >= WAIT_OBJECT_0 + events.size()) win::throw_error(::GetLastError(), "WaitForMultipleObjects");
        waiting[r - WAIT_OBJECT_0]->collect(limit, truncated);
    }
}

// The list of handles a child may inherit, for STARTUPINFOEX: exactly its three standard ones.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) win::throw_error(::GetLastError(), "attributes");
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list_);
            win::throw_error(::GetLastError(), "attributes");
        }
    }
    ~InheritList() { ::DeleteProcThreadAttributeList(list_); }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A started child and its job. Whoever leaves the scope early still ends the job and waits for
// the child, so no child is ever left running.
class Child {
public:
    Child(UniqueHandle job, UniqueHandle process) : job_(std::move(job)), process_(std::move(process)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!waited_) {
            kill();
            wait_until(std::nullopt);
        }
    }

    void kill() { ::TerminateJobObject(job_.get(), TIMEOUT_EXIT_CODE); }

    bool wait_until(std::optional<Clock::time_point> deadline) {
        DWORD wait_ms = INFINITE;
        if (deadline) {
            const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
            wait_ms = static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        if (::WaitForSingleObject(process_.get(), wait_ms) != WAIT_OBJECT_0) return false;
        waited_ = true;
        return true;
    }

    int exit_code() const {
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) return -1;
        return static_cast<int>(code);
    }

private:
    UniqueHandle job_;
    UniqueHandle process_;
    bool waited_ = false;
};

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
    if (args.empty()) win::throw_error(ERROR_INVALID_PARAMETER, "");
    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = start + *options.timeout;

    std::wstring line;
    for (const auto& arg : args) {
        if (!line.empty()) line += L' ';
        append_quoted(line, win::widen(arg));
    }

    UniqueHandle input = open_null(GENERIC_READ);
    OutputPipe out = make_output_pipe();
    OutputPipe err;
    UniqueHandle err_null;
    if (options.discard_stderr) {
        err_null = open_null(GENERIC_WRITE);
    } else {
        err = make_output_pipe();
    }
    HANDLE err_handle = options.discard_stderr ? err_null.get() : err.write_end.get();

    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) win::throw_error(::GetLastError(), "CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    InheritList inherit({input.get(), out.write_end.get(), err_handle});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out.write_end.get();
    startup.StartupInfo.hStdError = err_handle;
    startup.lpAttributeList = inherit.get();

    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                          CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                          &startup.StartupInfo, &info)) {
        win::throw_error(::GetLastError(), args[0]);
    }
    UniqueHandle thread(info.hThread);
    UniqueHandle process(info.hProcess);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
        // Without its job the child could outlive a time-out; never let it run.
        const DWORD code = ::GetLastError();
        ::TerminateProcess(process.get(), TIMEOUT_EXIT_CODE);
        ::WaitForSingleObject(process.get(), INFINITE);
        win::throw_error(code, "AssignProcessToJobObject");
    }
    Child child(std::move(job), std::move(process));
    ::ResumeThread(thread.get());

    // Only the child may hold the writing ends now, so the reads below end when it does.
    input.reset();
    out.write_end.reset();
    err.write_end.reset();
    err_null.reset();

    ProcessResult result;
    Reader out_reader(std::move(out.read_end), &result.out);
    std::optional<Reader> err_reader;
    std::vector<Reader*> readers{&out_reader};
    if (!options.discard_stderr) readers.push_back(&err_reader.emplace(std::move(err.read_end), &result.err));

    const bool finished =
        drain(readers, deadline, options.max_output_bytes, result.truncated) && child.wait_until(deadline);
    if (!finished) {
        result.timed_out = true;
        child.kill();
        for (Reader* reader : readers) reader->abandon();
    }
    child.wait_until(std::nullopt);
    result.exit_code = child.exit_code();
    return result;
}

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace ravlen
