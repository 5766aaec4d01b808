#include "proxy/output.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

namespace debcache {
namespace {

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // The reader is gone. Threads of the event loops keep SIGPIPE
            // blocked (for their sockets), so raise it for the whole process,
            // whose default action ends it, as for any other writer.
            if (errno == EPIPE) ::kill(::getpid(), SIGPIPE);
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void Panic(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 8);
    line.append("panic: ").append(text).append("\n");
    WriteStderr(line);
    ::_exit(2);
}

}  // namespace debcache
