// The display probe: connects to the display server Qt would use, without
// Qt, because Qt aborts the process when it cannot connect.
#include "imageio/display.h"

#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace imageio {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

/// True when a Unix stream socket at `path` accepts a connection; a leading
/// '@' names a socket in Linux's abstract namespace.
bool socket_answers(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (path[0] == '@') {
        addr.sun_path[0] = '\0';
    } else {
        len += 1;  // the terminating NUL of a file-system path
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
    ::close(fd);
    return ok;
}

using Clock = std::chrono::steady_clock;

/// How long a display on another host has to answer, name lookup included.
constexpr std::chrono::milliseconds tcp_probe_time(1000);

/// The addresses of `host` for a TCP connection to `port`, or null when the
/// name does not resolve before `deadline`. getaddrinfo has no timeout of
/// its own (a DNS server that does not answer holds it for many seconds),
/// so it runs on a thread of its own that is left to finish alone when the
/// deadline passes.
std::shared_ptr<addrinfo> resolve(const std::string& host, int port, int family, Clock::time_point deadline) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        addrinfo* result = nullptr;
        ~Lookup() {
            if (result != nullptr) ::freeaddrinfo(result);
        }
    };
    auto lookup = std::make_shared<Lookup>();
    auto run = [lookup, host, port, family] {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
        addrinfo* result = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) result = nullptr;
        const std::lock_guard<std::mutex> hold(lookup->mutex);
        lookup->result = result;
        lookup->done = true;
        lookup->done_cv.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();  // no thread to be had: look up here, without the limit
    }
    std::unique_lock<std::mutex> hold(lookup->mutex);
    if (!lookup->done_cv.wait_until(hold, deadline, [&] { return lookup->done; }) || lookup->result == nullptr)
        return nullptr;
    // The list lives as long as the lookup that owns it.
    return std::shared_ptr<addrinfo>(lookup, lookup->result);
}

/// True when one of the addresses accepts a TCP connection before
/// `deadline`. Every address is tried at once, so that an IPv6 address that
/// drops packets does not use up the time of the IPv4 one that answers.
bool tcp_answers(const addrinfo* addresses, Clock::time_point deadline) {
    std::vector<pollfd> pending;
    bool answered = false;
    for (const addrinfo* a = addresses; a != nullptr && !answered && pending.size() < 16; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            pending.push_back({fd, POLLOUT, 0});
            continue;
        }
        ::close(fd);
    }
    while (!answered && !pending.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const int ready = ::poll(pending.data(), pending.size(), static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t k = 0; k < pending.size();) {
            if (pending[k].revents == 0) {
                ++k;
                continue;
            }
            int error = 0;
            socklen_t size = sizeof(error);
            if (::getsockopt(pending[k].fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) answered = true;
            ::close(pending[k].fd);
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        }
    }
    for (const pollfd& p : pending) ::close(p.fd);
    return answered;
}

/// An X display that a client can reach, parsed as libxcb parses DISPLAY:
/// [PROTOCOL/][HOST]:NUMBER[.SCREEN]. A local display (no host, or "unix")
/// is probed at its socket and any other by a TCP connection to port
/// 6000 + NUMBER, because Qt aborts the process when it cannot connect.
bool x11_reachable() {
    std::string d = env("DISPLAY");
    std::string protocol;
    const std::size_t slash = d.find('/');
    if (slash != std::string::npos) {
        protocol = d.substr(0, slash);
        d = d.substr(slash + 1);
    }
    const std::size_t colon = d.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = d.substr(0, colon);
    std::string number = d.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int display = std::stoi(number);
    if (protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"))) {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return socket_answers("@" + path) || socket_answers(path);
    }
    int family = AF_UNSPEC;
    if (protocol == "inet") {
        family = AF_INET;
    } else if (protocol == "inet6") {
        family = AF_INET6;
    } else if (!protocol.empty() && protocol != "tcp") {
        return false;  // libxcb knows no other
    }
    // "host::N" is DECnet, which libxcb does not speak.
    if (host.empty() || host.back() == ':') return false;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const int port = 6000 + display;
    if (port > 65535) return false;
    const Clock::time_point deadline = Clock::now() + tcp_probe_time;
    const std::shared_ptr<addrinfo> addresses = resolve(host, port, family, deadline);
    return addresses != nullptr && tcp_answers(addresses.get(), deadline);
}

bool wayland_reachable() {
    const std::string name = env("WAYLAND_DISPLAY");
    if (name.empty()) return false;
    if (name[0] == '/') return socket_answers(name);
    const std::string dir = env("XDG_RUNTIME_DIR");
    return !dir.empty() && socket_answers(dir + "/" + name);
}

/// Qt platforms that open no connection to a display server.
bool displayless_platform(const std::string& name) { return name == "offscreen" || name == "minimal" || name == "vnc"; }

}  // namespace

bool display_available() {
    // Qt tries the platforms of QT_QPA_PLATFORM in order and uses xcb when
    // it is unset; a platform it cannot start aborts the whole process.
    std::string platforms = env("QT_QPA_PLATFORM");
    if (platforms.empty()) platforms = "xcb";
    std::size_t start = 0;
    while (start <= platforms.size()) {
        std::size_t end = platforms.find(';', start);
        if (end == std::string::npos) end = platforms.size();
        const std::string entry = platforms.substr(start, end - start);
        const std::string name = entry.substr(0, entry.find(':'));  // drop ":options"
        if (displayless_platform(name)) return true;
        if (name == "xcb" && x11_reachable()) return true;
        if (name.rfind("wayland", 0) == 0 && wayland_reachable()) return true;
        start = end + 1;
    }
    return false;
}

ScreenSize screen_size() {
    const ScreenSize fallback{1280, 800};
    if (env("DISPLAY").empty() || !x11_reachable()) return fallback;
    // libX11 is loaded only here, when it is there: nothing else needs it,
    // and a machine without X must still load this library.
    void* lib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (lib == nullptr) return fallback;
    using Open = void* (*)(const char*);
    using Close = int (*)(void*);
    using Screen = int (*)(void*);
    using Extent = int (*)(void*, int);
    const auto open = reinterpret_cast<Open>(::dlsym(lib, "XOpenDisplay"));
    const auto close = reinterpret_cast<Close>(::dlsym(lib, "XCloseDisplay"));
    const auto screen = reinterpret_cast<Screen>(::dlsym(lib, "XDefaultScreen"));
    const auto width = reinterpret_cast<Extent>(::dlsym(lib, "XDisplayWidth"));
    const auto height = reinterpret_cast<Extent>(::dlsym(lib, "XDisplayHeight"));
    ScreenSize size = fallback;
    if (open != nullptr && close != nullptr && screen != nullptr && width != nullptr && height != nullptr) {
        if (void* display = open(nullptr)) {
            const int s = screen(display);
            const ScreenSize found{width(display, s), height(display, s)};
            if (found.width > 0 && found.height > 0) size = found;
            close(display);
        }
    }
    // libX11 stays loaded: it registers itself with libxcb and others in
    // ways that make unloading it unsafe.
    return size;
}

}  // namespace imageio
