// Holds many idle keep-alive connections to a server, for measuring what
// each one costs it:
//   idle_conns HOST PORT COUNT PATH HOLD_SECONDS
// Every connection sends one GET for PATH and reads the whole answer, so the
// server has gone through a full request on it, then stays silent. After
// all are open it prints "connected COUNT", holds them HOLD_SECONDS, prints
// "open K" (how many the server has not closed meanwhile) and exits.
// Built on the fly by bench/run.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "idle_conns: %s\n", what.c_str());
    std::exit(1);
}

void raiseFileLimit(size_t need) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) die("getrlimit: " + std::string(std::strerror(errno)));
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need + 16)
        die("open-file limit " + std::to_string(lim.rlim_cur) + " is too low for " + std::to_string(need) +
            " connections");
}

// Reads from one socket on demand; everything past what was consumed stays.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    // The next line without its CRLF, or nullopt when the peer failed us.
    std::optional<std::string> line() {
        for (;;) {
            size_t eol = data_.find("\r\n", at_);
            if (eol != std::string::npos) {
                std::string got = data_.substr(at_, eol - at_);
                at_ = eol + 2;
                return got;
            }
            if (data_.size() - at_ > 64 * 1024 || !fill()) return std::nullopt;
        }
    }

    bool skip(size_t n) {
        while (n > 0) {
            if (at_ == data_.size() && !fill()) return false;
            size_t take = std::min(n, data_.size() - at_);
            at_ += take;
            n -= take;
        }
        return true;
    }

private:
    bool fill() {
        data_.erase(0, at_);
        at_ = 0;
        char buf[16 * 1024];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data_.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string data_;
    size_t at_ = 0;
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one 200 answer, framed by Content-Length or chunked; false on any
// failure. Nothing may follow it: the connection is to be idle afterwards.
bool readAnswer(int fd) {
    Reader in(fd);
    auto status = in.line();
    if (!status || !status->starts_with("HTTP/1.1 200")) return false;
    std::optional<size_t> length;
    bool chunked = false;
    for (;;) {
        auto l = in.line();
        if (!l) return false;
        if (l->empty()) break;
        size_t colon = l->find(':');
        if (colon == std::string::npos) continue;
        std::string name = lower(l->substr(0, colon));
        std::string value = lower(l->substr(colon + 1));
        if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    }
    if (!chunked) return length && in.skip(*length);
    for (;;) {
        auto sizeLine = in.line();
        if (!sizeLine) return false;
        size_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
        if (size == 0) break;
        if (!in.skip(size + 2)) return false;
    }
    for (;;) {  // trailer fields, up to the empty line
        auto l = in.line();
        if (!l) return false;
        if (l->empty()) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) die("usage: idle_conns HOST PORT COUNT PATH HOLD_SECONDS");
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const size_t count = std::strtoull(argv[3], nullptr, 10);
    const std::string path = argv[4];
    const int holdSeconds = std::atoi(argv[5]);
    raiseFileLimit(count);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) die("bad IPv4 address " + host);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";

    std::vector<int> fds;
    fds.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            die("connect #" + std::to_string(i) + ": " + std::strerror(errno));
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            die("send #" + std::to_string(i) + ": " + std::strerror(errno));
        if (!readAnswer(fd)) die("no complete 200 answer on connection #" + std::to_string(i));
        fds.push_back(fd);
    }
    std::printf("connected %zu\n", fds.size());
    std::fflush(stdout);

    std::this_thread::sleep_for(std::chrono::seconds(holdSeconds));

    // A connection the server closed (or reset) is readable now.
    std::vector<pollfd> polls;
    polls.reserve(fds.size());
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
    ::poll(polls.data(), polls.size(), 0);
    size_t open = 0;
    for (const pollfd& p : polls) open += p.revents == 0 ? 1 : 0;
    std::printf("open %zu\n", open);
    std::fflush(stdout);
    for (int fd : fds) ::close(fd);
    return 0;
}
