#pragma once
// The system tools the network lab drives (ip, nft, vde_switch, wirefilter):
// RunTool runs one to completion with a bounded wait, LabDaemon keeps one
// running for as long as the object lives. Both start the program with
// posix_spawn, which is safe in a test process that has other threads, and
// give it no descriptor of the test's beyond its standard streams.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"
#include "support/printers.hpp"

namespace debcache {

// Runs argv (argv[0] is looked up in PATH) with `input` as its standard
// input and waits for it, killing it at the timeout. Returns what it wrote
// to standard output; fails with the command line, how it ended and its
// standard error unless it exited with status 0.
Result<std::string> RunTool(const std::vector<std::string>& argv,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string_view input = {});

// The command line as a shell would show it, for messages.
std::string CommandLine(const std::vector<std::string>& argv);

// A long-running tool. Its standard input is a pipe that this object holds
// open (tools with a console, vde_switch and wirefilter, end at its EOF),
// its output goes to the log file. The destructor ends it with SIGTERM,
// then SIGKILL if it lingers, and reaps it.
class LabDaemon {
public:
    static Result<std::unique_ptr<LabDaemon>> Start(const std::vector<std::string>& argv,
                                                    const std::filesystem::path& log);
    LabDaemon(const LabDaemon&) = delete;
    LabDaemon& operator=(const LabDaemon&) = delete;
    ~LabDaemon();

    pid_t pid() const { return pid_; }
    // False once it has ended (and then it is reaped).
    bool alive();
    std::string logText() const;
    const std::string& commandLine() const { return commandLine_; }

private:
    LabDaemon() = default;

    pid_t pid_ = -1;
    int stdinWrite_ = -1;
    bool reaped_ = false;
    std::filesystem::path log_;
    std::string commandLine_;
};

}  // namespace debcache
