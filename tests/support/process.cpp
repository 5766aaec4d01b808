/*
 * Starts a program in a child process with its output sent to files, and watches it by polling
 * those files, waitpid and /proc. Spawn prepares everything before fork, lets runChild set up the
 * child, and returns once exec has succeeded or failed. From then on the exit status is the shared
 * state: reap stores it once, and alive, kill, waitExit and the destructor go by it. The Start
 * functions all go through SpawnOnFreePorts, which picks ports, launches a child on them and tries
 * again when another process took one first.
 */
#include "support/process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace debcache {
namespace {

// The waits below look first and then sleep this long, so even a timeout of zero gets one look,
// and a deadline can be overrun by about one step.
constexpr std::chrono::milliseconds kPollStep{10};

// Returns what the file holds up to its present end; a child that is still running may append
// more, so the waits read it again from the start each time.
Result<std::string> readWhole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + path.string() + ": " + ErrnoText(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Only async-signal-safe calls between fork and exec: the test process has
// other threads whose locks the child inherits in whatever state they were.
[[noreturn]] void runChild(pid_t parent, int errFd, const char* program, char* const* argv, char* const* envp,
                           const char* dir, const char* outPath, const char* errPath, int outFd) {
    // errno is copied first because write may change it. Spawn reads this number from the other
    // end of the pipe and turns it into its error text.
    auto fail = [errFd]() {
        int err = errno;
        ssize_t ignored = ::write(errFd, &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    };
    // Linux ties this signal to the thread that forked, not to the whole process: a child spawned
    // from a thread that ends early is killed with that thread.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    // The parent may have gone between fork and prctl.
    if (::getppid() != parent) ::_exit(127);

    int in = ::open("/dev/null", O_RDONLY);
    // With a descriptor given by the caller the stdout file is not opened here, so nothing the
    // child prints reaches stdoutText or the waits on it.
    int out = outFd >= 0 ? outFd : ::open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) fail();
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail();
    // Descriptors the test process opened without close-on-exec (its
    // sockets above all) must not leak into the child.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // The call above marks descriptors instead of closing them, so errFd still works for reporting
    // a failure here or in execve. The output files were opened before this change of directory,
    // but a relative program path is resolved after it, against dir.
    if (::chdir(dir) != 0) fail();

    // Ignored signals and blocked masks survive exec; the child starts clean.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(program, argv, envp);
    // execve returns just when it failed; on success the new program has already replaced this
    // code.
    fail();
    ::_exit(127);
}

}  // namespace

// A normal end reads like "exit status 3", a death by signal like "signal 9 (Killed)".
std::string ExitStatus::describe() const {
    if (exited) return "exit status " + std::to_string(code);
    const char* name = ::strsignal(signal);
    return "signal " + std::to_string(signal) + " (" + (name ? name : "unknown") + ")";
}

std::string DebcacheBinary() { return DEBCACHE_BINARY; }

// An empty program means the debcache binary. The path goes to execve as it is, with no search in
// PATH. An error from the child's setup or from exec comes back as this function's error, so a
// returned process has really begun to run the program.
Result<std::unique_ptr<DebcacheProcess>> DebcacheProcess::Spawn(std::vector<std::string> args,
                                                                const std::filesystem::path& workDir,
                                                                const ProcessEnv& env, std::string program) {
    if (program.empty()) program = DebcacheBinary();
    std::unique_ptr<DebcacheProcess> proc(new DebcacheProcess());
    if (proc->logs_.path().empty()) return Fail("spawn " + program + ": no directory for its output");

    // Everything the child needs is built before fork: it must not allocate.
    std::vector<std::string> envStrings;
    // An inherited variable is left out if it is named in unset or in set. Leaving out the latter
    // keeps a name from appearing twice with two values; a name in both lists ends up set.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry = *e;
        std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : env.unset) drop = drop || name == u;
        for (const auto& [k, v] : env.set) drop = drop || name == k;
        if (!drop) envStrings.emplace_back(entry);
    }
    for (const auto& [k, v] : env.set) envStrings.push_back(k + "=" + v);
    // Pointers are taken only when envStrings is complete: another push_back could move the
    // strings and leave these dangling. The same goes for argv, built after the program name is
    // inserted in front.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string dir = workDir.string();
    std::string outPath = proc->stdoutPath().string();
    std::string errPath = proc->stderrPath().string();

    // Tells the parent why exec failed; closed by a successful exec.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return Fail("spawn " + program + ": pipe: " + ErrnoText(errno));

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Fail("spawn " + program + ": fork: " + ErrnoText(err));
    }
    if (pid == 0) {
        ::close(report[0]);
        runChild(parent, report[1], program.c_str(), argv.data(), envp.data(), dir.c_str(), outPath.c_str(),
                 errPath.c_str(), env.stdoutFd);
    }
    ::close(report[1]);
    proc->pid_ = pid;
    proc->program_ = program;

    int childErr = 0;
    ssize_t n;
    // The parent's copy of the write end is closed by now, so this read cannot hang on it. It
    // yields 0 bytes when a successful exec closes the child's copy, or the errno that runChild
    // wrote.
    do {
        n = ::read(report[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        // The child exits right after its report, so a blocking wait is short. It also stores the
        // status, which keeps the destructor from killing a pid that is no longer ours.
        proc->reap(true);
        return Fail("spawn " + program + " in " + dir + ": " + ErrnoText(childErr));
    }
    return proc;
}

DebcacheProcess::~DebcacheProcess() {
    // A process that Spawn gave up on before fork has no pid and is skipped here. SIGKILL cannot
    // be caught, so the wait after it should be brief, and it reaps the child.
    if (pid_ > 0 && !status_) {
        kill(SIGKILL);
        if (!waitExit()) ADD_FAILURE() << "process " << pid_ << " survived SIGKILL";
    }
    // Printed after the wait, so the files hold all the child wrote itself. HasFailure covers the
    // whole current test, not just checks on this process.
    if (pid_ > 0 && ::testing::Test::HasFailure()) {
        // The tail is what explains a failure; a chatty child must not bury it.
        constexpr size_t kMaxShown = 16384;
        auto tail = [](std::string text) {
            return text.size() > kMaxShown ? "...\n" + text.substr(text.size() - kMaxShown) : text;
        };
        std::cerr << "--- " << program_ << " (pid " << pid_ << ") stdout ---\n"
                  << tail(stdoutText()) << "--- stderr ---\n"
                  << tail(stderrText()) << "--- " << (status_ ? status_->describe() : "still running") << " ---\n";
    }
}

// waitpid hands out an exit status once, so it is kept in status_ and later calls answer from
// there. Returns true when the status is known, false while the child runs or if waitpid fails.
bool DebcacheProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG a child that is still running gives 0 here, not its pid.
    if (got != pid_) return false;
    ExitStatus st;
    if (WIFEXITED(raw)) {
        st.exited = true;
        st.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        st.signal = WTERMSIG(raw);
    }
    status_ = st;
    return true;
}

// Not a mere query: if the child has ended, this reaps it and stores its status, after which kill
// refuses to send anything.
bool DebcacheProcess::alive() { return pid_ > 0 && !reap(false); }

bool DebcacheProcess::kill(int sig) {
    // Once reaped the pid may belong to someone else.
    if (pid_ <= 0 || status_) return false;
    return ::kill(pid_, sig) == 0;
}

// Polls because waitpid has no timeout of its own. On nullopt the child is left running, and the
// caller may wait again.
std::optional<ExitStatus> DebcacheProcess::waitExit(std::chrono::milliseconds timeout) {
    auto deadline = testio::After(timeout);
    while (!reap(false)) {
        if (testio::Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
    return status_;
}

std::string DebcacheProcess::stdoutText() const { return readWhole(stdoutPath()).value_or(""); }
std::string DebcacheProcess::stderrText() const { return readWhole(stderrPath()).value_or(""); }

// Gives up before the deadline once the child has ended, since nothing more is expected in the
// file. A file that cannot be read counts as empty.
bool DebcacheProcess::waitForText(const std::filesystem::path& file, std::string_view needle,
                                  std::chrono::milliseconds timeout) {
    auto deadline = testio::After(timeout);
    for (;;) {
        // Checked before reading, so output written just before the end is seen.
        bool ended = !alive();
        if (readWhole(file).value_or("").find(needle) != std::string::npos) return true;
        if (ended || testio::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool DebcacheProcess::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitForText(stdoutPath(), needle, timeout);
}

// Returns the count reached, which may be below atLeast if the child ended or time ran out, so the
// caller must compare it.
size_t DebcacheProcess::stdoutCount(std::string_view needle, size_t atLeast, std::chrono::milliseconds timeout) {
    auto deadline = testio::After(timeout);
    for (;;) {
        bool ended = !alive();
        const std::string text = stdoutText();
        // In "\nA\nA\n" the text "\nA\n" is found at 0 and again at 2, sharing the middle newline,
        // which makes 2.
        size_t n = 0;
        // Overlapping ones count: "\nLINE\n" is found on consecutive lines.
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        if (n >= atLeast || ended || testio::Clock::now() >= deadline) return n;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool DebcacheProcess::waitForStderr(std::string_view needle, std::chrono::milliseconds timeout) {
    return waitForText(stderrPath(), needle, timeout);
}

bool DebcacheProcess::waitForListening(int port, std::chrono::milliseconds timeout) {
    auto deadline = testio::After(timeout);
    for (;;) {
        if (!alive()) return false;
        // A connection that is accepted proves nothing by itself: another
        // process may have taken the port first, and the child, about to
        // fail its bind, is still running for a moment.
        if (ListensOn(pid_, port)) return true;
        if (testio::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

// Works in two steps: collect the inodes of matching listeners, then look for one of them among
// the process's own descriptors. The first step alone would also accept a listener that belongs to
// another process.
bool ListensOn(pid_t pid, int port) {
    // Socket inodes listening on 127.0.0.1:port, from the kernel's table:
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
    // The process's own table: it may run in a network namespace of its own.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    std::vector<std::string> inodes;
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is TCP's listening state. The inode is put in the form that the links under
        // /proc/PID/fd have, so the two can be compared as text.
        if (local == wanted && state == "0A") inodes.push_back("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        // A descriptor may be closed between the listing and this read; that one is passed over
        // and the search goes on.
        if (ec) continue;
        if (std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
    }
    return false;
}

// The port is free when this returns, but nothing holds it: another process can take it before the
// caller binds. Returns 0, with a test failure recorded, if no port could be had.
int FreePort() {
    auto listening = testio::ListenLoopback(0, 1);
    if (!listening) {
        ADD_FAILURE() << "FreePort: " << listening.error().text;
        return 0;
    }
    ::close(listening->first);
    return listening->second;
}

// Binds a port without ever listening on it: connections to it are refused, and while the socket
// stays open the kernel gives the port to nobody else.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = testio::LoopbackAddress(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "RefusingPort: bind: " << ErrnoText(errno);
        return;
    }
    if (auto port = testio::LocalPort(fd_)) port_ = *port;
    else ADD_FAILURE() << "RefusingPort: " << port.error().text;
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
}

Result<RunningProxy> StartProxy(TempDir& workDir, int upstreamPort, std::vector<std::string> extraArgs,
                                const ProcessEnv& env, std::chrono::milliseconds timeout) {
    return StartProxyFor(workDir, "127.0.0.1:" + std::to_string(upstreamPort), std::move(extraArgs), env, timeout);
}

// Calls launch with count ports and waits until the child listens on every one. launch can run up
// to four times, so it must not use up what it captured. An error from launch itself is returned
// at once, without another attempt.
Result<ListeningChild> SpawnOnFreePorts(size_t count, const LaunchOnPorts& launch,
                                        std::chrono::milliseconds timeout) {
    constexpr int kAttempts = 4;
    std::string lastFailure;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Each held until all are picked, so that they differ.
        std::vector<int> ports, held;
        for (size_t i = 0; i < count; ++i) {
            auto listening = testio::ListenLoopback(0, 1);
            if (!listening) {
                for (int fd : held) ::close(fd);
                return Wrap("pick a free port", listening.error());
            }
            held.push_back(listening->first);
            ports.push_back(listening->second);
        }
        // The child can bind these ports only after they are released. In the gap another process
        // may take one, which is what the retry below is for.
        for (int fd : held) ::close(fd);
        auto proc = launch(ports);
        if (!proc) return std::unexpected(proc.error());
        bool listening = true;
        // Each port gets the full timeout in turn, but after the first failure the others are not
        // waited for.
        for (int port : ports) listening = listening && (*proc)->waitForListening(port, timeout);
        if (listening) return ListeningChild{std::move(*proc), std::move(ports)};

        // Asked before stderr is read, so that an ended child's message is complete. A false
        // answer also means the child was reaped, so there is an exit status to describe.
        bool running = (*proc)->alive();
        std::string err = (*proc)->stderrText();
        std::string portList;
        for (int port : ports) portList += (portList.empty() ? "" : ", ") + std::to_string(port);
        lastFailure = "not listening on every one of 127.0.0.1 ports " + portList + " (" +
                      (running ? std::string("still running") : (*proc)->exitStatus()->describe()) +
                      "); stderr: " + err;
        // Lost the race for a port to another process: take new ones.
        if (!running && err.find("address already in use") != std::string::npos) continue;
        // A child that runs without listening, or that ended for another reason, would hardly do
        // better on new ports. Leaving here destroys proc, which kills it if need be.
        return Fail(lastFailure);
    }
    return Fail(lastFailure);
}

Result<RunningProxy> StartProxyWithMetrics(TempDir& workDir, int upstreamPort, int& metricsPort,
                                           std::vector<std::string> extraArgs, std::chrono::milliseconds timeout) {
    auto started = SpawnOnFreePorts(
        2,
        [&](const std::vector<int>& ports) {
            std::vector<std::string> args = {"-rule", "local=127.0.0.1:" + std::to_string(ports[0]) +
                                                          ",remote=127.0.0.1:" + std::to_string(upstreamPort)};
            // Copied, not moved, because a further attempt needs the extra arguments again.
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            ProcessEnv env{{{"DEBCACHE_METRICS", "127.0.0.1:" + std::to_string(ports[1])}}, {}};
            return DebcacheProcess::Spawn(std::move(args), workDir.path(), env);
        },
        timeout);
    if (!started) return Wrap("start debcache", started.error());
    // Written on success alone; after an error the caller's variable is as it was. The order
    // matches the lambda: ports[0] is the rule's, ports[1] the metrics listener's.
    metricsPort = started->ports[1];
    return RunningProxy{std::move(started->process), started->ports[0]};
}

Result<RunningProxy> StartProxyFor(TempDir& workDir, const std::string& remote, std::vector<std::string> extraArgs,
                                   const ProcessEnv& env, std::chrono::milliseconds timeout) {
    auto started = SpawnOnFreePorts(
        1,
        [&](const std::vector<int>& ports) {
            std::vector<std::string> args = {"-rule",
                                             "local=127.0.0.1:" + std::to_string(ports[0]) + ",remote=" + remote};
            args.insert(args.end(), extraArgs.begin(), extraArgs.end());
            return DebcacheProcess::Spawn(std::move(args), workDir.path(), env);
        },
        timeout);
    if (!started) return Wrap("start debcache", started.error());
    return RunningProxy{std::move(started->process), started->ports[0]};
}

// Tries for want and settles for the hard limit if that is at least need; the result is the soft
// limit now in force. With soft 1024, hard 4096, want 8192 and need 4000, an unprivileged process
// gets 4096.
Result<rlim_t> RaiseOpenFileLimit(rlim_t want, rlim_t need) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Fail("getrlimit: " + ErrnoText(errno));
    if (lim.rlim_cur >= want) return lim.rlim_cur;
    // The hard limit is raised only if want exceeds it, never lowered, as an unprivileged process
    // could not raise it again.
    rlimit raised{want, std::max(want, lim.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;
    // Kept for the message, since the second setrlimit may overwrite errno.
    const int err = errno;
    // Raising the hard limit takes a privilege; below it anything goes.
    if (lim.rlim_max >= need) {
        rlimit top{lim.rlim_max, lim.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &top) == 0) return lim.rlim_max;
    }
    return Fail("open file limit " + std::to_string(lim.rlim_cur) + " (hard " + std::to_string(lim.rlim_max) +
                ") cannot be raised to " + std::to_string(need) + ": " + ErrnoText(err));
}

// Reads the highest resident size the process has had so far, so it must be asked while the
// process still runs: the line is gone once its memory is released.
Result<long> PeakResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return Fail("open /proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Skips the 6 characters of the label; atol passes over the blanks and stops at the unit,
        // so "VmHWM:   5120 kB" gives 5120.
        if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
    }
    return Fail("no VmHWM line for pid " + std::to_string(pid));
}

}  // namespace debcache
