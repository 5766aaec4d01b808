/*
 * Binds a UDP and a TCP socket to port 53 and turns the queries read from them into responses that
 * wait for their due time. Start opens the sockets and a wake pipe before it launches the serving
 * thread, so the thread finds its descriptors already set. The thread loops over three steps: send
 * what is due, work out how long poll may sleep, then read new queries and queue their answers.
 * The name table and the question log are shared with the test's threads under mu_, while queued
 * answers and TCP connections belong to the serving thread alone. Destruction closes the pipe's
 * write end, which ends the loop.
 */
#include "support/dns_server.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "support/netns.hpp"

namespace debcache {
namespace {

using Clock = std::chrono::steady_clock;

// Type, class and response codes as they stand on the wire in DNS messages.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kRcodeNxDomain = 3;
constexpr uint16_t kRcodeServFail = 2;
// In seconds; every answer record carries it.
constexpr uint32_t kTtl = 30;

// Reads a big-endian value, so bytes 0x01 0x02 give 0x0102. Nothing is checked here: the caller
// must know that at + 1 lies inside m. The casts to unsigned char keep bytes of 0x80 and above
// from sign-extending into the high half.
uint16_t get16(const std::string& m, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

// High half first, which keeps the whole value big-endian: 30 becomes 00 00 00 1e.
void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Table keys and parsed questions both pass through here, which is what makes their lookup match:
// "Mirror.Test." and "mirror.test" give the same key. The root name "." becomes the empty string.
std::string canonical(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

struct Question {
    std::string name;  // canonical, dotted
    uint16_t type = 0;
    size_t end = 0;    // offset just past the question in the message
};

// The single question of a query; nullopt for anything else.
std::optional<Question> parseQuestion(const std::string& m) {
    // The fixed header takes 12 bytes, and the get16 calls on it below rely on this check.
    if (m.size() < 12) return std::nullopt;
    if (get16(m, 2) & 0x8000) return std::nullopt;  // a response, not a query
    if (get16(m, 4) != 1) return std::nullopt;
    Question q;
    size_t at = 12;
    // Each label is a length byte followed by that many bytes, and a zero length ends the name.
    // For mirror.test the labels take 7 and 5 bytes and the terminator 1, so at moves from 12 to
    // 25 and q.end becomes 29.
    for (;;) {
        if (at >= m.size()) return std::nullopt;
        size_t len = static_cast<unsigned char>(m[at++]);
        if (len == 0) break;
        // A label holds at most 63 bytes. Larger length bytes include compression pointers, which
        // are refused rather than followed.
        if (len > 63 || at + len > m.size()) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        q.name.append(m, at, len);
        at += len;
    }
    // Type and class take two bytes each. The class is required to be present, but its value is
    // not looked at.
    if (at + 4 > m.size()) return std::nullopt;
    q.type = get16(m, at);
    q.end = at + 4;
    q.name = canonical(q.name);
    return q;
}

std::string typeName(uint16_t type) {
    if (type == kTypeA) return "A";
    if (type == kTypeAAAA) return "AAAA";
    return "TYPE" + std::to_string(type);
}

// The response to query, with rcode and the given answer records' data.
std::string response(const std::string& query, const Question& q, uint16_t rcode,
                     const std::vector<std::string>& rdata) {
    std::string out;
    put16(out, get16(query, 0));
    // QR, the query's opcode and RD, authoritative, recursion available.
    uint16_t flags = 0x8000 | (get16(query, 2) & 0x7900) | 0x0400 | 0x0080 | rcode;
    put16(out, flags);
    // The four section counts: one question, the answers, then no authority and no additional
    // records. Whatever followed the question in the query is therefore not echoed.
    put16(out, 1);
    put16(out, static_cast<uint16_t>(rdata.size()));
    put16(out, 0);
    put16(out, 0);
    // The question is copied as raw bytes, so the client gets its own spelling of the name back
    // and not the lower-cased one.
    out.append(query, 12, q.end - 12);
    for (const auto& data : rdata) {
        // The top two bits mark a compression pointer and the rest is the offset 12, where the
        // question's name starts right after the header.
        put16(out, 0xc00c);  // the name in the question
        put16(out, q.type);
        put16(out, kClassIN);
        put32(out, kTtl);
        put16(out, static_cast<uint16_t>(data.size()));
        out += data;
    }
    return out;
}

// Returns a non-blocking descriptor that the caller owns. serve() depends on the non-blocking
// mode, because it reads and accepts until a call would block.
Result<int> bound(int family, int type, const std::string& address) {
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("socket: " + ErrnoText(errno));
    // Lets a new server bind the port while TCP connections of an earlier one are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(53);
        ::inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(53);
        ::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
        len = sizeof *sin6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
        // Saved first, because close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        return Fail("bind " + address + " port 53: " + ErrnoText(err));
    }
    return fd;
}

}  // namespace

Result<std::unique_ptr<DnsServer>> DnsServer::Start(const std::string& netns, const std::string& address) {
    std::unique_ptr<DnsServer> server(new DnsServer());
    // Only IPv6 addresses contain a colon.
    int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    // Each descriptor goes into the server as soon as it exists, so if the TCP socket fails the
    // server's destructor still closes the UDP one.
    auto open = [&]() -> Result<> {
        auto udp = bound(family, SOCK_DGRAM, address);
        if (!udp) return std::unexpected(udp.error());
        server->udp_ = *udp;
        auto tcp = bound(family, SOCK_STREAM, address);
        if (!tcp) return std::unexpected(tcp.error());
        server->tcp_ = *tcp;
        return {};
    };
    // A socket stays in the network namespace it was created in, so only the opening has to run
    // inside netns; the serving thread can use the sockets from outside it.
    auto opened = netns.empty() ? open() : InNetNamespace(netns, open);
    if (!opened) return Wrap("dns server", opened.error());
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail("dns server: pipe: " + ErrnoText(errno));
    server->wakeRead_ = pipeFds[0];
    server->wakeWrite_ = pipeFds[1];
    // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
    // joins the thread before the object goes away.
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

// Closing the write end makes the read end report a hang-up, which wakes poll even when it has no
// timeout. The thread must be joined before the remaining descriptors are closed, since it uses
// them until it returns. Answers still queued are dropped.
DnsServer::~DnsServer() {
    if (wakeWrite_ >= 0) ::close(wakeWrite_);
    if (thread_.joinable()) thread_.join();
    for (int fd : {udp_, tcp_, wakeRead_})
        if (fd >= 0) ::close(fd);
}

void DnsServer::setName(const std::string& name, DnsName records) {
    std::lock_guard lock(mu_);
    names_[canonical(name)] = std::move(records);
}

// Returns a copy taken under the lock, so the caller can go through it while the thread keeps
// logging.
std::vector<std::string> DnsServer::questions() const {
    std::lock_guard lock(mu_);
    return questions_;
}

void DnsServer::serve() {
    struct Pending {
        Clock::time_point due;
        // An id and not a descriptor: the system reuses descriptor numbers, and a delayed answer
        // could then reach a newer connection.
        int conn = -1;  // the TCP connection's id; -1 for UDP
        sockaddr_storage peer{};
        socklen_t peerLen = 0;
        std::string bytes;
    };
    struct Conn {
        int fd;
        std::string in;
    };
    std::vector<Pending> pending;
    std::map<int, Conn> conns;
    int nextConn = 0;

    // What to send for one query, and when; nullopt for none at all.
    auto answer = [&](const std::string& query) -> std::optional<std::pair<Clock::time_point, std::string>> {
        auto q = parseQuestion(query);
        if (!q) return std::nullopt;
        std::lock_guard lock(mu_);
        // Logged before the name is looked up, so unknown and silent names show up in questions()
        // too.
        questions_.push_back(typeName(q->type) + " " + q->name);
        auto found = names_.find(q->name);
        if (found == names_.end())
            return std::pair{Clock::now(), response(query, *q, kRcodeNxDomain, {})};
        const DnsName& entry = found->second;
        // The delay counts from the moment the query is handled. Unknown names took the branch
        // above and have none.
        auto due = Clock::now() + entry.delay;
        switch (entry.answer) {
        case DnsAnswer::Silence: return std::nullopt;
        case DnsAnswer::NxDomain: return std::pair{due, response(query, *q, kRcodeNxDomain, {})};
        case DnsAnswer::ServFail: return std::pair{due, response(query, *q, kRcodeServFail, {})};
        case DnsAnswer::Records: break;
        }
        // Stays empty for other types, which gives a success response without answers.
        std::vector<std::string> rdata;
        if (q->type == kTypeA) {
            for (const auto& a : entry.a) {
                in_addr addr{};
                // inet_pton writes network byte order, which is also the record's wire format, so
                // the bytes are used as they are. An address it can't parse is left out.
                if (::inet_pton(AF_INET, a.c_str(), &addr) == 1)
                    rdata.emplace_back(reinterpret_cast<const char*>(&addr), sizeof addr);
            }
        } else if (q->type == kTypeAAAA) {
            for (const auto& a : entry.aaaa) {
                in6_addr addr{};
                if (::inet_pton(AF_INET6, a.c_str(), &addr) == 1)
                    rdata.emplace_back(reinterpret_cast<const char*>(&addr), sizeof addr);
            }
        }
        return std::pair{due, response(query, *q, 0, rdata)};
    };

    for (;;) {
        // One reading serves both the sending and the timeout below, so whatever is still queued
        // after the sending is due strictly later than now.
        auto now = Clock::now();
        // Answers that are due leave first.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            if (it->conn < 0) {
                ::sendto(udp_, it->bytes.data(), it->bytes.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&it->peer), it->peerLen);
            } else if (auto c = conns.find(it->conn); c != conns.end()) {
                std::string framed;
                put16(framed, static_cast<uint16_t>(it->bytes.size()));
                framed += it->bytes;
                ::send(c->second.fd, framed.data(), framed.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            it = pending.erase(it);
        }
        // With nothing queued the timeout stays at -1 and poll sleeps until a descriptor is ready.
        int timeout = -1;
        for (const auto& p : pending) {
            // Rounded up, so that 1.2 ms becomes 2. Rounding down would wake poll too early and,
            // for the last fraction of a millisecond, spin with a zero timeout.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.due - now).count();
            timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
        }

        std::vector<pollfd> fds = {{wakeRead_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        // ids[i] belongs to fds[3 + i]. Connections accepted later in this round are in neither
        // list and are first polled in the next one.
        std::vector<int> ids;
        for (const auto& [id, c] : conns) {
            fds.push_back({c.fd, POLLIN, 0});
            ids.push_back(id);
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        // A timeout or an interrupting signal goes back to the top, where answers that have come
        // due are sent.
        if (n <= 0) continue;
        // Any event counts, since closing the write end raises a hang-up and not POLLIN.
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            for (;;) {
                char buf[4096];
                Pending p;
                p.peerLen = sizeof p.peer;
                ssize_t got = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&p.peer), &p.peerLen);
                if (got <= 0) break;
                if (auto a = answer(std::string(buf, static_cast<size_t>(got)))) {
                    p.due = a->first;
                    p.bytes = std::move(a->second);
                    pending.push_back(std::move(p));
                }
            }
        }
        if (fds[2].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                conns.emplace(nextConn++, Conn{fd, {}});
            }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            // Errors and hang-ups lead to recv as well, which then reports them and gets the
            // connection removed.
            if (!fds[3 + i].revents) continue;
            Conn& c = conns.at(ids[i]);
            char buf[4096];
            ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0) {
                ::close(c.fd);
                conns.erase(ids[i]);
                continue;
            }
            c.in.append(buf, static_cast<size_t>(got));
            // Over TCP each message follows a two-byte length. A 29-byte query is complete once 31
            // bytes are buffered; a partial one stays in c.in for the next read, and several that
            // arrive together are taken in turn.
            while (c.in.size() >= 2 && c.in.size() >= 2 + size_t{get16(c.in, 0)}) {
                std::string query = c.in.substr(2, get16(c.in, 0));
                c.in.erase(0, 2 + query.size());
                if (auto a = answer(query)) {
                    Pending p;
                    p.due = a->first;
                    p.conn = ids[i];
                    p.bytes = std::move(a->second);
                    pending.push_back(std::move(p));
                }
            }
        }
    }
    for (auto& [id, c] : conns) ::close(c.fd);
}

}  // namespace debcache
