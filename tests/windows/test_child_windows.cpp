// A stand-in core for the Windows process tests.
//   print TEXT CODE    writes TEXT to standard output and error, exits CODE
//   probe HANDLE       exits 1 when HANDLE (a number) is open in it, else 0
//   sleep              writes its process id, then sleeps for ever
//   args ...           writes each argument on a line of its own, exits 0
//   client EXE         starts EXE sleep as a hidden core (job and all),
//                      writes that core's process id, then sleeps for ever
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "wide_text_windows.h"

using namespace telmir;

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(utf8FromWide(argv[i]));
    if (args.empty()) return 2;
    if (args[0] == "probe" && args.size() == 2) {
        DWORD flags = 0;
        auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(args[1])));
        return ::GetHandleInformation(h, &flags) ? 1 : 0;
    }
    if (args[0] == "print" && args.size() >= 3) {
        std::fputs(args[1].c_str(), stdout);
        std::fputs(args[1].c_str(), stderr);
        std::fflush(stdout);
        return std::stoi(args[2]);
    }
    if (args[0] == "sleep") {
        std::printf("%lu\n", static_cast<unsigned long>(::GetCurrentProcessId()));
        std::fflush(stdout);
        ::Sleep(INFINITE);
    }
    if (args[0] == "args") {
        for (size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
        return 0;
    }
    if (args[0] == "client" && args.size() == 2) {
        auto core = startHidden(pathFromUtf8(args[1]), {"sleep"});
        if (!core) {
            std::printf("error %s\n", core.error().text().c_str());
            return 1;
        }
        std::printf("%d\n", (*core)->pid());
        std::fflush(stdout);
        ::Sleep(INFINITE);
    }
    return 2;
}
