// Hidden child processes on Windows.
//
// A core starts suspended, joins a job object that kills it when the last
// handle to the job closes (the client's end, however it ends), and only then
// runs. It inherits exactly its three standard handles: the null device and
// the write end of the pipe that keeps its last output.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "child_process.h"
#include "owned_handle_windows.h"
#include "wide_text_windows.h"

namespace telmir {

void ProgramFile::reset(Native handle) {
    if (handle_ != kNone && handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = handle;
}

Error systemError(int code) {
    return Error(windowsErrorText(static_cast<DWORD>(code)));
}

namespace {

// One argument as the C runtime's command-line parser reads it back:
// backslashes are literal except before a quote, where they are doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::string describeExit(DWORD code) {
    char buf[32];
    // NTSTATUS codes (a crash, an unhandled exception) read better in hex.
    if (code >= 0xC0000000u) {
        std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(code));
    } else {
        std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(code));
    }
    return std::string("exit status ") + buf;
}

// A job that ends its processes when its last handle closes; none when the
// system refuses one (the core then runs outside a job).
OwnedHandle killOnCloseJob() {
    OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return {};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
        return {};
    }
    return job;
}

class WindowsChild final : public ChildProcess {
  public:
    WindowsChild(OwnedHandle process, DWORD pid, OwnedHandle job, OwnedHandle outputRead)
        : process_(std::move(process)),
          pid_(pid),
          job_(std::move(job)),
          output_(std::move(outputRead)) {}

    void terminate() override {
        // The handle names this process only, also after it has ended.
        ::TerminateProcess(process_.get(), 1);
    }

    void stop(std::chrono::milliseconds grace) override {
        // A process without a console window has no request to end in order
        // that it would hear; give it the grace to finish what it is doing.
        terminate();
        ::WaitForSingleObject(process_.get(), static_cast<DWORD>(grace.count()));
    }

    ExitReport wait() override {
        if (collected_.exchange(true)) return {};
        std::string tail;
        for (;;) {
            drain(tail);
            if (::WaitForSingleObject(process_.get(), 50) != WAIT_TIMEOUT) break;
        }
        drain(tail);
        DWORD code = 0;
        if (!::GetExitCodeProcess(process_.get(), &code)) code = static_cast<DWORD>(-1);
        return {describeExit(code), static_cast<int>(code), std::move(tail)};
    }

    int pid() const override { return static_cast<int>(pid_); }

  private:
    // Reads what the pipe holds without blocking; keeps the last kOutputTail bytes.
    void drain(std::string& tail) {
        if (!output_) return;
        char buf[4096];
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(output_.get(), nullptr, 0, nullptr, &available, nullptr)) {
                output_.reset();  // every writer has closed it
                return;
            }
            if (available == 0) return;
            DWORD got = 0;
            if (!::ReadFile(output_.get(), buf, std::min<DWORD>(available, sizeof buf), &got,
                            nullptr) ||
                got == 0) {
                output_.reset();
                return;
            }
            tail.append(buf, got);
            if (tail.size() > kOutputTail) tail.erase(0, tail.size() - kOutputTail);
        }
    }

    OwnedHandle process_;
    const DWORD pid_;
    OwnedHandle job_;  // closing it ends the process
    OwnedHandle output_;
    std::atomic<bool> collected_{false};
};

struct AttributeList {
    std::vector<unsigned char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    ~AttributeList() {
        if (list != nullptr) ::DeleteProcThreadAttributeList(list);
    }
};

}  // namespace

Result<std::shared_ptr<ChildProcess>> startHidden(const ProgramFile& executable,
                                                  const std::filesystem::path& argv0,
                                                  const std::vector<std::string>& args, ChildTie) {
    // The program file stays open, without sharing writes, renames or
    // deletes, until the process runs: the file checked is the one started.
    // A process cannot be started from a handle, only from its path.
    if (!executable) return fail(systemError(ERROR_INVALID_HANDLE));
    const std::wstring program = argv0.wstring();
    std::wstring line;
    appendQuoted(line, program);
    for (const std::string& arg : args) {
        line += L' ';
        appendQuoted(line, wideFromUtf8(arg));
    }

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                  nullptr));
    if (!nul) return fail(systemError(static_cast<int>(::GetLastError())));
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 64 * 1024)) {
        return fail(systemError(static_cast<int>(::GetLastError())));
    }
    OwnedHandle outRead(readEnd), outWrite(writeEnd);
    ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);

    // Only the handles named here are inherited, whatever else of the client
    // is inheritable at this moment (another start on another thread).
    AttributeList attrs;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.storage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        return fail(systemError(static_cast<int>(::GetLastError())));
    }
    attrs.list = list;
    HANDLE inherited[] = {nul.get(), outWrite.get()};
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
        return fail(systemError(static_cast<int>(::GetLastError())));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = outWrite.get();
    si.StartupInfo.hStdError = outWrite.get();
    si.lpAttributeList = list;

    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                  CREATE_UNICODE_ENVIRONMENT;
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          nullptr, &si.StartupInfo, &pi)) {
        return fail(systemError(static_cast<int>(::GetLastError())));
    }
    OwnedHandle process(pi.hProcess), thread(pi.hThread);
    outWrite.reset();  // else the pipe never reports its end

    // Joined before it runs a single instruction: nothing it starts escapes.
    OwnedHandle job = killOnCloseJob();
    if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        DWORD err = ::GetLastError();
        ::TerminateProcess(process.get(), 1);
        return fail(systemError(static_cast<int>(err)));
    }
    return std::make_shared<WindowsChild>(std::move(process), pi.dwProcessId, std::move(job),
                                          std::move(outRead));
}

Result<std::shared_ptr<ChildProcess>> startHidden(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& args) {
    OwnedHandle file(::CreateFileW(executable.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(systemError(static_cast<int>(::GetLastError())));
    ProgramFile program = file.toProgram();
    return startHidden(program, executable, args);
}

}  // namespace telmir
