/*
 * Pushes bytes into a connected socket with loops around one system call. The two coroutines try
 * the call, record what it took and suspend in waitWritable while the kernel has no room, which
 * frees the thread for other connections. SendNow works on a bare descriptor and leaves the
 * waiting to its caller. Interrupted calls are repeated.
 */
#include "proxy/http/socket_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace debcache {
namespace asio = boost::asio;

namespace {

// as_tuple makes a failed or cancelled wait come back as a value instead of an exception, so the
// senders can end with that code.
asio::awaitable<std::error_code> waitWritable(asio::ip::tcp::socket& sock) {
    auto [ec] = co_await sock.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

}  // namespace

// The entries double as the progress record: those before first are done, and the one at first is
// cut down to its unsent part. Array and bytes must outlive the coroutine, which uses them again
// after a suspension.
asio::awaitable<std::error_code> SendAll(asio::ip::tcp::socket& sock, std::span<iovec> iov, int flags,
                                         SendStamp* stamp) {
    const int fd = sock.native_handle();
    size_t first = 0;
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
    while (first < iov.size()) {
        msghdr msg{};
        size_t asked = 0;
        for (size_t i = first; i < iov.size(); ++i) asked += iov[i].iov_len;
        msg.msg_iov = iov.data() + first;
        msg.msg_iovlen = iov.size() - first;
        if (stamp) *stamp = SendStamp::clock::now();
        ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto ec = co_await waitWritable(sock)) co_return ec;
                continue;
            }
            co_return std::error_code(errno, std::system_category());
        }
        size_t left = static_cast<size_t>(n);
        // With entries of 100 and 50 bytes and n = 120, the loop takes off 100 and stops at the
        // second entry with left = 20; that entry then starts 20 bytes further on, with 30 to go.
        while (first < iov.size() && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (left > 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
        while (first < iov.size() && iov[first].iov_len == 0) ++first;
        // A short write means the socket's buffer is full: trying again
        // at once would only fail.
        if (first < iov.size() && static_cast<size_t>(n) < asked) {
            if (auto ec = co_await waitWritable(sock)) co_return ec;
        }
    }
    co_return std::error_code();
}

std::expected<size_t, std::error_code> SendNow(int fd, std::span<const iovec> iov) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov.data());
    msg.msg_iovlen = iov.size();
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

asio::awaitable<std::error_code> SendFileAll(asio::ip::tcp::socket& sock, int fd, uint64_t offset, uint64_t count,
                                             SendStamp* stamp) {
    const int out = sock.native_handle();
    off_t off = static_cast<off_t>(offset);
    while (count > 0) {
        // Linux caps one sendfile at just under 2 GiB. Steps of at most 1 GiB stay below that, so
        // the cap is never what makes n smaller than step.
        size_t step = count > (1u << 30) ? (1u << 30) : static_cast<size_t>(count);
        if (stamp) *stamp = SendStamp::clock::now();
        ssize_t n = ::sendfile(out, fd, &off, step);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto ec = co_await waitWritable(sock)) co_return ec;
                continue;
            }
            co_return std::error_code(errno, std::system_category());
        }
        if (n == 0) co_return std::make_error_code(std::errc::no_message_available);  // file shorter than announced
        count -= static_cast<uint64_t>(n);
        // As with writes: a short send means the socket's buffer is full.
        if (count > 0 && static_cast<size_t>(n) < step) {
            if (auto ec = co_await waitWritable(sock)) co_return ec;
        }
    }
    co_return std::error_code();
}

}  // namespace debcache
