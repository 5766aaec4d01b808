// A herd of clients asking for one file at the same moment, each timed:
//   herd_clients HOST PORT COUNT PATH
// Opens COUNT connections first, then sends the same GET for PATH on every
// one of them in a tight loop, so that the requests reach the server within
// a fraction of a millisecond of each other, and reads every answer on a
// thread of its own. Prints one line per client,
//   client I STATUS BODY-BYTES SECONDS
// with SECONDS from the moment the first request was sent until that
// client's last body byte arrived (so a late client is charged for the
// wait), then "last SECONDS" for the slowest. A client whose answer fails
// prints status 0. Built on the fly by bench/run.

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "herd_clients: %s\n", what.c_str());
    std::exit(1);
}

struct Outcome {
    int status = 0;
    unsigned long long body = 0;
    Clock::time_point done{};
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads one answer on fd: the head, then a body framed by Content-Length
// (or, without one, up to the server's close; a chunked body counts as a
// failure, as its framing would be counted as body). The body is dropped.
Outcome readAnswer(int fd) {
    Outcome out;
    std::vector<char> buf(256 * 1024);
    std::string head;
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return out;
        head.append(buf.data(), static_cast<size_t>(n));
        headEnd = head.find("\r\n\r\n");
        if (headEnd == std::string::npos && head.size() > 64 * 1024) return out;
    }
    int status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) return out;
    bool haveLength = false, chunked = false;
    unsigned long long length = 0;
    size_t at = head.find("\r\n") + 2;
    while (at < headEnd) {
        size_t eol = head.find("\r\n", at);
        std::string line = lower(head.substr(at, eol - at));
        at = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        if (name == "content-length") {
            haveLength = true;
            length = std::strtoull(value.c_str(), nullptr, 10);
        }
        if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    }
    if (chunked) return out;
    unsigned long long body = head.size() - (headEnd + 4);
    // MSG_TRUNC drops what arrived without copying it out: the clients'
    // CPUs are then no limit on how fast the server can serve them.
    while (!haveLength || body < length) {
        size_t want = buf.size();
        if (haveLength) want = static_cast<size_t>(std::min<unsigned long long>(want, length - body));
        ssize_t n = ::recv(fd, buf.data(), want, MSG_TRUNC);
        if (n < 0) return out;
        if (n == 0) {
            if (haveLength) return out;  // cut short
            break;
        }
        body += static_cast<unsigned long long>(n);
    }
    out.done = Clock::now();
    out.status = status;
    out.body = body;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) die("usage: herd_clients HOST PORT COUNT PATH");
    const std::string host = argv[1];
    const int port = std::atoi(argv[2]);
    const size_t count = std::strtoull(argv[3], nullptr, 10);
    const std::string path = argv[4];
    if (count == 0) die("COUNT must be at least 1");

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) die("bad IPv4 address " + host);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";

    std::vector<int> fds;
    for (size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
        timeval tv{120, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            die("connect #" + std::to_string(i) + ": " + std::strerror(errno));
        fds.push_back(fd);
    }

    // The readers wait in recv, so each starts reading the moment its answer
    // begins; the requests go out after all of them are running.
    std::vector<Outcome> outcomes(count);
    std::vector<std::thread> readers;
    readers.reserve(count);
    for (size_t i = 0; i < count; ++i) readers.emplace_back([&, i] { outcomes[i] = readAnswer(fds[i]); });

    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < count; ++i)
        if (::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            die("send #" + std::to_string(i) + ": " + std::strerror(errno));
    for (std::thread& t : readers) t.join();
    for (int fd : fds) ::close(fd);

    double last = 0;
    for (size_t i = 0; i < count; ++i) {
        const Outcome& o = outcomes[i];
        double secs = o.status ? std::chrono::duration<double>(o.done - start).count() : 0;
        last = std::max(last, secs);
        std::printf("client %zu %d %llu %.6f\n", i, o.status, o.body, secs);
    }
    std::printf("last %.6f\n", last);
    return 0;
}
