#pragma once
// DebcacheProcess: the built debcache program run as a child process in a
// working directory of the test's choosing. Its standard output and error go
// to files (never pipes, so the child cannot block on a full pipe when the
// test stops reading) that the test reads whenever it likes.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/error.hpp"
#include "support/http_io.hpp"
#include "support/temp_dir.hpp"

namespace debcache {

struct ExitStatus {
    bool exited = false;  // ended by exit (code is set) rather than by a signal
    int code = -1;
    int signal = 0;

    // "exit status 2" or "signal 9 (Killed)".
    std::string describe() const;
    bool operator==(const ExitStatus&) const = default;
};

// Changes to the test's own environment for the child.
struct ProcessEnv {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    // When set, the child's standard output is this descriptor (the write
    // end of a pipe the test reads, or does not) instead of a file; the test
    // keeps it and closes it when it likes.
    int stdoutFd = -1;
};

// Path of the built debcache program.
std::string DebcacheBinary();

class DebcacheProcess {
public:
    // Starts program (debcache unless given) with args in workDir. The child
    // is killed if the thread that spawned it ends, so spawn from a thread
    // that outlives this object (the test's own). That also keeps children
    // from outliving a test process killed for a time-out.
    static Result<std::unique_ptr<DebcacheProcess>> Spawn(std::vector<std::string> args,
                                                          const std::filesystem::path& workDir,
                                                          const ProcessEnv& env = {}, std::string program = "");

    DebcacheProcess(const DebcacheProcess&) = delete;
    DebcacheProcess& operator=(const DebcacheProcess&) = delete;
    // Kills (SIGKILL) and reaps the child if it is still there. When the test
    // has failed, the child's output is copied to standard error to help
    // explain why.
    ~DebcacheProcess();

    pid_t pid() const { return pid_; }
    std::filesystem::path stdoutPath() const { return logs_.file("stdout"); }
    std::filesystem::path stderrPath() const { return logs_.file("stderr"); }

    // Everything written so far.
    std::string stdoutText() const;
    std::string stderrText() const;
    // True once the text contains needle; false at the timeout, or as soon
    // as the child has ended without writing it.
    bool waitForStdout(std::string_view needle, std::chrono::milliseconds timeout = testio::kDefaultTimeout);
    // How often needle is on standard output (overlapping occurrences
    // counted), once it is there atLeast times
    // (the program writes its log on a thread of its own, a moment after the
    // answer that a line tells of), at the timeout, or once the child ended.
    size_t stdoutCount(std::string_view needle, size_t atLeast,
                       std::chrono::milliseconds timeout = testio::kDefaultTimeout);
    bool waitForStderr(std::string_view needle, std::chrono::milliseconds timeout = testio::kDefaultTimeout);

    // True once the child itself listens on 127.0.0.1:port (not merely
    // someone: another process may hold a port the child failed to bind).
    bool waitForListening(int port, std::chrono::milliseconds timeout = testio::kDefaultTimeout);

    bool alive();
    // Sends sig unless the child has already been reaped.
    bool kill(int sig = SIGKILL);
    // Reaps the child once it ends; nullopt if it is still running at the timeout.
    std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout = testio::kDefaultTimeout);
    // The status, if the child has been reaped.
    std::optional<ExitStatus> exitStatus() const { return status_; }

private:
    DebcacheProcess() = default;
    bool reap(bool block);
    bool waitForText(const std::filesystem::path& file, std::string_view needle, std::chrono::milliseconds timeout);

    TempDir logs_;
    std::string program_;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Whether process pid holds a socket listening on 127.0.0.1:port (of the
// network namespace it runs in).
bool ListensOn(pid_t pid, int port);

// Lets this process, and the programs it starts from now on (they inherit
// the limit), have `want` descriptors open, or failing that at least `need`.
// Returns the limit in force, or why not even `need` is possible.
Result<rlim_t> RaiseOpenFileLimit(rlim_t want, rlim_t need);

// Peak resident set of process pid in KiB, as the kernel has kept it since
// the process started (VmHWM).
Result<long> PeakResidentKiB(pid_t pid);

// What a ceiling on a proxy's peak resident set allows for AddressSanitizer
// in a build with it: the sanitizer's own shadow memory, its quarantine of
// freed blocks and its caches per thread (the loops, the pools, the log's
// writer and the page's renderer), some 60 MiB of the 80 MiB that a large
// relay peaks at under it (against 19 without, where an idle process holds
// 10), and its overhead on the relay's buffers.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerSlackKiB = 32 * 1024;
#else
constexpr long kSanitizerSlackKiB = 0;
#endif

// A free TCP port on 127.0.0.1: binds port 0, reads what the kernel chose and
// closes. Another process may take the port before the caller binds it, so a
// port handed to a child goes through SpawnOnFreePorts, which tries again.
int FreePort();

// A child listening on every port it was handed.
struct ListeningChild {
    std::unique_ptr<DebcacheProcess> process;
    std::vector<int> ports;
};

// Spawns a child given the ports it is to listen on.
using LaunchOnPorts = std::function<Result<std::unique_ptr<DebcacheProcess>>(const std::vector<int>& ports)>;

// Picks count free loopback ports, hands them to launch and waits until the
// child itself listens on all of them. Another process may take a port
// between the pick and the child's bind, and the child may have bound some
// of its ports before it finds the next one taken: when it ends saying
// "address already in use", all the ports are picked anew, a few times.
Result<ListeningChild> SpawnOnFreePorts(size_t count, const LaunchOnPorts& launch,
                                        std::chrono::milliseconds timeout = testio::kDefaultTimeout);

// A loopback port nobody listens on, for as long as this object lives: its
// socket is bound but never listens, so connections to it are refused and no
// other process can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

struct RunningProxy {
    std::unique_ptr<DebcacheProcess> process;
    int port = 0;
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }
};

// Runs debcache in workDir with "-rule local=127.0.0.1:P,remote=127.0.0.1:UP"
// (then extraArgs) on a free port P, through SpawnOnFreePorts. A port that
// extraArgs or env hand the child must come through SpawnOnFreePorts too.
Result<RunningProxy> StartProxy(TempDir& workDir, int upstreamPort, std::vector<std::string> extraArgs = {},
                                const ProcessEnv& env = {},
                                std::chrono::milliseconds timeout = testio::kDefaultTimeout);
// StartProxy with DEBCACHE_METRICS on a free port of its own, which is
// metricsPort once the metrics listener accepts connections too.
Result<RunningProxy> StartProxyWithMetrics(TempDir& workDir, int upstreamPort, int& metricsPort,
                                           std::vector<std::string> extraArgs = {},
                                           std::chrono::milliseconds timeout = testio::kDefaultTimeout);
// The same with "remote=REMOTE", the remote as a rule gives it.
Result<RunningProxy> StartProxyFor(TempDir& workDir, const std::string& remote,
                                   std::vector<std::string> extraArgs = {}, const ProcessEnv& env = {},
                                   std::chrono::milliseconds timeout = testio::kDefaultTimeout);

}  // namespace debcache
