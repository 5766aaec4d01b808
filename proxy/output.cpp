#include "proxy/output.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "proxy/http_date.hpp"
#include "proxy/log_writer.hpp"

namespace debcache {
namespace {

using namespace std::chrono_literals;

// A normal end still writes what is queued, but a reader that does not read
// cannot hold the process back for longer than this.
constexpr auto exitFlushLimit = 2s;
// A panic's lines on standard output (the rule line before it, say) go first
// when they can, so that both streams read in order on one terminal.
constexpr auto panicFlushLimit = 100ms;

LogWriter& stdoutLog() {
    // Never destroyed: its thread may still be writing when the process ends.
    static LogWriter* log = [] {
        auto* w = new LogWriter(
            STDOUT_FILENO, "standard output",
            [](std::string_view note) { WriteStderr(LocalTimestamp() + std::string(note) + "\n"); }, {});
        std::atexit([] { stdoutLog().Flush(exitFlushLimit); });
        return w;
    }();
    return *log;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a reader that went away (EPIPE) ends nothing
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void WriteStdout(std::string_view text) { stdoutLog().Write(text); }
void WriteStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

uint64_t StdoutLinesDropped() { return stdoutLog().Dropped(); }

bool FlushStdout(std::chrono::milliseconds timeout) { return stdoutLog().Flush(timeout); }

void Panic(std::string_view text) {
    FlushStdout(panicFlushLimit);
    std::string line;
    line.reserve(text.size() + 8);
    line.append("panic: ").append(text).append("\n");
    WriteStderr(line);
    ::_exit(2);
}

}  // namespace debcache
