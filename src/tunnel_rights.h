// Tunnel mode creates a network interface and changes the routes: rights a
// client started by a normal user does not have. Such a client runs a copy of
// sing-box that an administrator allowed once, kept where only root can
// change it and checked against the carried image before every start.
#pragma once

#include <string>

#include "core_provision.h"
#include "errors.h"

namespace telmir {

// The texts of tunnel mode without rights; proxy mode needs none.
inline constexpr const char* kTunnelRightsCancelled =
    "режиму tun нужны права администратора — запрос отменён; режим proxy работает без них";
inline constexpr const char* kTunnelRightsRefused =
    "режиму tun нужны права администратора — доступ не выдан; режим proxy работает без них";
inline constexpr const char* kTunnelRightsNotInstalled =
    "режиму tun нужны права администратора — установите клиент или запустите его от root; "
    "режим proxy работает без них";
inline constexpr const char* kTunnelRightsNoPrompt =
    "режиму tun нужны права администратора — не найден pkexec (polkit); режим proxy работает "
    "без них";
inline constexpr const char* kTunnelCoreUnsafePrefix = "небезопасный путь к ядру режима tun: ";

// The option that runs the program in its privileged mode.
inline constexpr const char* kAuthorizeTunnelOption = "--authorize-tunnel";

// True when the client itself has the rights (root), or the build carries no
// tunnel-mode core to make a privileged copy of: then the core is found and
// run as any other.
bool tunnelRunsWithOwnRights(const CoreProgram& program);

// Makes sure the allowed copy of `program` is in place and holds the carried
// image; when it is missing or differs, asks the user once through the
// desktop's authorisation prompt and checks again. Takes no lock while asking,
// which lasts as long as the user takes; overlapping calls share one prompt.
// Never asks when the way to the copy is unsafe.
Result<void> ensureTunnelRights(const CoreProgram& program);

// The allowed copy, checked and open for running with raised rights; fails
// with the reason when it is missing, differs or lies on an unsafe path.
Result<CoreExecutable> openTunnelCore(const CoreProgram& program);

// The privileged mode (run as root by pkexec, no other argument): writes the
// allowed copy for the user pkexec names. Returns the exit status.
int authorizeTunnel(const CoreProgram& program);

}  // namespace telmir
