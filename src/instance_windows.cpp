// One client per user: a named mutex in the session's namespace, named after
// the user's security id; the system drops it however the process ends. A
// named event of the same user asks the running client to show its window.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <thread>

#include "instance.h"
#include "owned_handle_windows.h"
#include "wide_text_windows.h"

namespace telmir {

namespace {

// Reads the user's security id from the process token as text, or an empty string if any step
// fails; the first GetTokenInformation call only learns the buffer size.
std::wstring userSid() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return L"";
    OwnedHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string buf(size, '\0');
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
        return L"";
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        return L"";
    }
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

std::wstring objectName(const wchar_t* what) {
    // Computed once, on the first call.
    static const std::wstring sid = userSid();
    // objectName(L"raise") gives Local\TELMIR-raise- followed by the id.
    return std::wstring(L"Local\\TELMIR-") + what + L"-" + sid;
}

class WindowsInstanceLock final : public InstanceLock {
  public:
    WindowsInstanceLock(OwnedHandle mutex, std::function<void()> onRaise)
        : mutex_(std::move(mutex)) {
        if (!onRaise) return;
        // Auto-reset: each SetEvent releases one wait, and the event then clears itself.
        raise_.reset(::CreateEventW(nullptr, FALSE, FALSE, objectName(L"raise").c_str()));
        quit_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Without both events no thread starts, so the destructor has nothing to join.
        if (!raise_ || !quit_) return;
        listener_ = std::thread([this, onRaise = std::move(onRaise)] {
            HANDLE both[] = {quit_.get(), raise_.get()};
            // quit_ comes first because the wait reports the lowest signaled index, so quitting
            // wins over a pending raise; any other result, a failed wait included, ends the loop.
            while (::WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                onRaise();
            }
        });
    }
    ~WindowsInstanceLock() override {
        if (listener_.joinable()) {
            ::SetEvent(quit_.get());
            listener_.join();
        }
    }

  private:
    OwnedHandle mutex_;
    OwnedHandle raise_, quit_;
    std::thread listener_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(std::function<void()> onRaise) {
    OwnedHandle mutex(::CreateMutexW(nullptr, TRUE, objectName(L"instance").c_str()));
    if (!mutex) return fail(Error(windowsErrorText(::GetLastError())));
    // An existing mutex is opened without ownership; GetLastError must be read right after
    // CreateMutexW.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return fail(kAnotherClient);
    return std::make_unique<WindowsInstanceLock>(std::move(mutex), std::move(onRaise));
}

bool InstanceLock::askRunningToRaise() {
    OwnedHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, objectName(L"raise").c_str()));
    // False when no process holds the raise event open, as OpenEventW then fails.
    return event && ::SetEvent(event.get());
}

}  // namespace telmir
