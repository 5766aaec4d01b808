/*
 * Runs command-line programs for the test, either to completion or as a child that lasts as long
 * as its owning object. Both ways build a SpawnSetup, which resets signals and wires descriptors 0
 * to 2, and hand it to spawn. RunTool gives the child files in memory, waits for it with
 * waitUntil, and reads the output back after it has ended. LabDaemon::Start sends output to a log
 * file instead and keeps the write end of the input pipe; alive() and the destructor share
 * reaped_, so that a pid already waited for is left alone.
 */
#include "support/netlab_tool.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace debcache {
namespace {

using Clock = std::chrono::steady_clock;

// A file in memory for a tool's input or output.
int memoryFile(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

// Reads with pread from an offset of its own: the child wrote through the same open file, so the
// shared file position now stands at the end of its output and a plain read would return nothing.
std::string readAll(int fd) {
    std::string text;
    char buf[8192];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// Takes a raw waitpid status: 256 reads "exit status 1", 9 reads "signal 9".
std::string describeStatus(int raw) {
    if (WIFEXITED(raw)) return "exit status " + std::to_string(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) return "signal " + std::to_string(WTERMSIG(raw));
    return "status " + std::to_string(raw);
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // The child starts with default signal handling and nothing blocked,
        // whatever the test process changed for itself.
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // Each dup2 makes a descriptor without close-on-exec, so the three streams survive the exec.
    // The closing action must come last, or it would take away the descriptors still to be copied.
    void streams(int in, int out, int err) {
        posix_spawn_file_actions_adddup2(&actions, in, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
};

Result<pid_t> spawn(const std::vector<std::string>& argv, SpawnSetup& setup) {
    if (argv.empty()) return Fail("spawn: no program");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno, hence ErrnoText(rc) below.
    int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) return Fail(CommandLine(argv) + ": " + ErrnoText(rc));
    return pid;
}

// Waits for pid to end until the deadline; its raw status, or -1 if it is
// still running then.
int waitUntil(pid_t pid, Clock::time_point deadline) {
    // The pause doubles from 200 microseconds up to 10 ms (200, 400, ... 6400, then 10000), so a
    // quick tool is noticed soon and a slow one costs few wakeups.
    auto step = std::chrono::microseconds(200);
    for (;;) {
        int raw = 0;
        pid_t got = ::waitpid(pid, &raw, WNOHANG);
        if (got == pid) return raw;
        // Not ours to wait for any more: count it as a failure.
        if (got < 0 && errno != EINTR) return 255 << 8;
        // Tested after waitpid, so a deadline that has already passed still gets one look at the
        // child.
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(step);
        step = std::min<std::chrono::microseconds>(step * 2, std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string CommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        // An empty argument is quoted as well, so that it stays visible: {"ip", "", "a b"} becomes
        // ip '' 'a b'.
        bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                        "0123456789-_./:=+,@%") == std::string::npos;
        line += plain ? a : "'" + a + "'";
    }
    return line;
}

Result<std::string> RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                            std::string_view input) {
    // Files rather than pipes: a child with much output does not block on a full pipe while this
    // thread is waiting for it to end.
    int in = memoryFile("tool-stdin");
    int out = memoryFile("tool-stdout");
    int err = memoryFile("tool-stderr");
    auto closeAll = [&] {
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
    };
    if (in < 0 || out < 0 || err < 0) {
        int e = errno;
        closeAll();
        return Fail(CommandLine(argv) + ": memfd_create: " + ErrnoText(e));
    }
    // pwrite leaves the file position at 0, where the child starts reading; after a plain write
    // the child would find itself at the end of its input.
    if (!input.empty() && ::pwrite(in, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size())) {
        int e = errno;
        closeAll();
        return Fail(CommandLine(argv) + ": writing its input: " + ErrnoText(e));
    }
    SpawnSetup setup;
    setup.streams(in, out, err);
    auto pid = spawn(argv, setup);
    if (!pid) {
        closeAll();
        return std::unexpected(pid.error());
    }
    int raw = waitUntil(*pid, Clock::now() + timeout);
    if (raw == -1) {
        ::kill(*pid, SIGKILL);
        // Reaps the killed child, so that no zombie stays behind. raw keeps its -1, which selects
        // the timeout message below.
        waitUntil(*pid, Clock::time_point::max());
    }
    std::string stdoutText = readAll(out);
    std::string stderrText = readAll(err);
    closeAll();
    if (raw == -1)
        return Fail(CommandLine(argv) + ": still running after " + std::to_string(timeout.count()) + " ms; stderr: " +
                    stderrText);
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
        return Fail(CommandLine(argv) + ": " + describeStatus(raw) + "; stderr: " + stderrText);
    return stdoutText;
}

// Success means that the program was started, not that it is ready or will stay up; callers learn
// that from alive() and the log.
Result<std::unique_ptr<LabDaemon>> LabDaemon::Start(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& log) {
    std::unique_ptr<LabDaemon> d(new LabDaemon());
    d->log_ = log;
    d->commandLine_ = CommandLine(argv);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(d->commandLine_ + ": pipe: " + ErrnoText(errno));
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int e = errno;
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return Fail(d->commandLine_ + ": open " + log.string() + ": " + ErrnoText(e));
    }
    SpawnSetup setup;
    // Output and errors go through one open file with one position, so they follow each other in
    // the log and do not overwrite each other.
    setup.streams(pipeFds[0], out, out);
    auto pid = spawn(argv, setup);
    ::close(pipeFds[0]);
    ::close(out);
    if (!pid) {
        ::close(pipeFds[1]);
        return std::unexpected(pid.error());
    }
    // From here the object owns the child and the pipe. On the failures above pid_ and stdinWrite_
    // are still -1, so the destructor has nothing to end or close.
    d->pid_ = *pid;
    d->stdinWrite_ = pipeFds[1];
    return d;
}

LabDaemon::~LabDaemon() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGTERM);
        // A daemon gets three seconds to end by itself. After SIGKILL the wait has no practical
        // limit, since the child must be reaped.
        if (waitUntil(pid_, Clock::now() + std::chrono::seconds(3)) == -1) {
            ::kill(pid_, SIGKILL);
            waitUntil(pid_, Clock::time_point::max());
        }
    }
    if (stdinWrite_ >= 0) ::close(stdinWrite_);
}

// Asking also reaps: once the child has ended, reaped_ is set and later calls answer false without
// another waitpid. A waitpid error counts as ended too.
bool LabDaemon::alive() {
    if (reaped_ || pid_ <= 0) return false;
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == 0) return true;
    reaped_ = true;
    return false;
}

// Gives what the log holds at this moment, also while the daemon runs; a log that cannot be opened
// reads as "".
std::string LabDaemon::logText() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace debcache
