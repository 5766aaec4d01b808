#pragma once
// Non-blocking writes straight to a client socket: the system call is tried
// at once and the coroutine only waits for writability when the kernel's
// buffer is full, so a small answer costs one system call and no trip
// through the scheduler.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <sys/uio.h>
#include <system_error>

namespace debcache {

// When given, the time just before each system call of a send is kept
// there: a moment before the peer could have read the last byte sent.
using SendStamp = std::chrono::steady_clock::time_point;

// Sends every byte of the iovecs (which it may modify); flags go to sendmsg
// (MSG_MORE to coalesce with what follows). MSG_NOSIGNAL is always added.
boost::asio::awaitable<std::error_code> SendAll(boost::asio::ip::tcp::socket& sock, std::span<iovec> iov,
                                                int flags = 0, SendStamp* stamp = nullptr);

// One sendmsg that never waits: the bytes the kernel took at once (0 when
// its buffer is full), or the error.
std::expected<size_t, std::error_code> SendNow(int fd, std::span<const iovec> iov);

// Sends count bytes of fd from offset with sendfile(2). Reports
// errc::no_message_available when the file ends early.
boost::asio::awaitable<std::error_code> SendFileAll(boost::asio::ip::tcp::socket& sock, int fd, uint64_t offset,
                                                    uint64_t count, SendStamp* stamp = nullptr);

}  // namespace debcache
