#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "local_port.h"

namespace telmir {

namespace {

bool winsockReady() {
    // Initialised once per process; a failed start is cached and never retried.
    static const bool ready = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

class Socket {
  public:
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return s_; }

  private:
    SOCKET s_;
};

}  // namespace

bool localPortAccepts(int port) {
    if (!winsockReady()) return false;
    Socket s(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (s.get() == INVALID_SOCKET) return false;
    // Windows retries a refused connection for about two seconds; a
    // listener on loopback answers within milliseconds.
    u_long nonBlocking = 1;
    ::ioctlsocket(s.get(), FIONBIO, &nonBlocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        return true;
    }
    // WSAEWOULDBLOCK means the connect is under way; any other error is a failure.
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    // A failed non-blocking connect is reported in the except set, so the socket is watched there
    // too; only writable means connected.
    FD_SET(s.get(), &failed);
    timeval limit{0, 500 * 1000};
    if (::select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
    return FD_ISSET(s.get(), &writable) != 0;
}

}  // namespace telmir
