// Runs the built program as a child process, each time in a fresh working
// directory, and checks what it writes and how it ends.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace debcache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the program with various arguments and compares its exit status and the exact text on both
// output streams. Most of the work goes through the child class: its constructor makes the
// directories, a test may then place files in the working directory, start() forks, wait()
// collects the status, and out() and err() read the captured files afterwards. The last test uses
// DebcacheProcess instead, because there the program has to stay up.
const std::string binary = DEBCACHE_BINARY;

// The text repeats the path the program was started with, so it matches only because child passes
// the same binary path as argv[0].
std::string usage() {
    return "Usage of " + binary +
           ":\n"
           "  -rule value\n"
           "    \tProxy rule. example: -rule 'local=localhost:8080,remote=mirror.example.org'\n";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// The program as a child: a temporary directory holds its working directory
// (work/) and the files its standard output and error go to.
class child {
public:
    explicit child(std::vector<std::string> args) {
        char tmpl[] = "/tmp/debcache-startup-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        // Stays empty if mkdtemp failed, which the destructor checks before it removes anything.
        root = tmpl;
        work = root / "work";
        fs::create_directory(work);
        argv.insert(argv.begin(), binary);
        argv.insert(argv.end(), args.begin(), args.end());
    }

    ~child() {
        // Positive only while a started child has not been collected. wait() sets it back to -1,
        // since a collected number may be given to another process, which must not be killed here.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) {
            // The overload with an error code does not throw when a file cannot be removed, as a
            // destructor must not.
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }

    const fs::path& workDir() const { return work; }

    void start() {
        // Everything the child needs is prepared before fork, so that after
        // it only async-signal-safe calls remain.
        std::vector<char*> cargv;
        // These pointers lead into the strings of argv, which must not change before execv.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::string workPath = work.string(), outPath = (root / "stdout").string(),
                    errPath = (root / "stderr").string();
        pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Setup failures end with 126 and a failed execv with 127. The tests expect 0, 1 or 2,
            // so neither passes for an exit of the program itself.
            if (in < 0 || out < 0 || err < 0 || ::chdir(workPath.c_str()) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        // Only the parent gets here, because the child's branch ends in execv or _exit.
        ASSERT_GT(pid, 0) << "fork failed";
    }

    // The exit status, or -1 if the child did not exit by itself within the
    // timeout (it is killed then) or was ended by a signal.
    int wait(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            // With WNOHANG the call returns 0 while the child runs, so the loop can check the
            // deadline every 10 ms.
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0) return -1;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool running() {
        if (pid <= 0) return false;
        return ::waitpid(pid, nullptr, WNOHANG) == 0;
    }

    std::string out() const { return readFile(root / "stdout"); }
    std::string err() const { return readFile(root / "stderr"); }

private:
    fs::path root, work;
    std::vector<std::string> argv;
    // The value -1 means there is no child to kill or wait for.
    pid_t pid = -1;
};

// A panic is exactly one line.
void expectPanicLine(const std::string& err) {
    EXPECT_TRUE(err.starts_with("panic: ")) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    // The first newline has to be the last character. For an empty text both sides are npos and
    // agree, so it is the checks above that refuse it.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(Startup, EndsBeforeAnyProxy) {
    struct exitCase {
        std::string name;
        std::vector<std::string> args;
        int wantStatus;
        std::string wantErr;
    };
    // A complete rule, so that the cases using it end for their own reason and not because of the
    // rule.
    const std::string good = "local=" + loopback(FreePort()) + ",remote=mirror.example.org";
    // Options are read up to the first plain argument or a double dash, so a rule after either is
    // not seen and the result is the same as with no rule. Help ends with 0 even after a good
    // rule, a missing rule with 1, and a bad option or value with 2. The usage text goes to
    // standard error each time.
    const std::vector<exitCase> cases = {
        {"no rule", {}, 1, "Fatal: specify one or more rules.\n" + usage()},
        {"arguments after a non-option ignored", {"foo", "-rule", good}, 1,
         "Fatal: specify one or more rules.\n" + usage()},
        {"only a double dash", {"--", "-rule", good}, 1, "Fatal: specify one or more rules.\n" + usage()},
        {"help", {"-h"}, 0, usage()},
        {"long help after a rule", {"-rule", good, "--help"}, 0, usage()},
        {"bad rule", {"-rule", "local=:8080"}, 2,
         "invalid value \"local=:8080\" for flag -rule: rule lacks mendatory keys: 'local' and/or 'remote'\n" +
             usage()},
        {"unknown option", {"-listen", ":80"}, 2, "flag provided but not defined: -listen\n" + usage()},
        {"missing value", {"-rule"}, 2, "flag needs an argument: -rule\n" + usage()},
    };
    for (const auto& c : cases) {
        child p(c.args);
        p.start();
        EXPECT_EQ(p.wait(), c.wantStatus) << c.name;
        EXPECT_EQ(p.out(), "") << c.name;
        EXPECT_EQ(p.err(), c.wantErr) << c.name;
        // Nothing got as far as preparing a cache.
        EXPECT_FALSE(fs::exists(p.workDir() / "cache")) << c.name;
    }
}

TEST(Startup, CacheIsARegularFile) {
    std::string local = loopback(FreePort());
    child p({"-rule", "local=" + local + ",remote=mirror.example.org"});
    // Placed after the constructor has made the directory and before start(), so the program finds
    // the name taken.
    std::ofstream(p.workDir() / "cache") << "not a directory";
    p.start();
    EXPECT_EQ(p.wait(), 2);
    // The rule line is printed before the cache is prepared, so it is there although the start
    // fails.
    EXPECT_EQ(p.out(), "Proxy Rule 1: " + local + " -> mirror.example.org\n");
    EXPECT_EQ(p.err(), "panic: non-directory 'cache' exists\n");
}

TEST(Startup, TwoRulesOnOneAddress) {
    // Another process may take the port before the first rule binds it,
    // which then ends the start before the second rule: try a new one.
    for (int attempt = 0;; ++attempt) {
        std::string local = loopback(FreePort());
        child p({"-rule", "local=" + local + ",remote=a.example.org", "-rule",
                 "local=" + local + ",remote=b.example.org"});
        p.start();
        EXPECT_EQ(p.wait(), 2);
        // Attempts 0 to 2 may be repeated with a new port; attempt 3 goes on to the comparison
        // whatever was printed, so the loop ends.
        if (p.out().find("Proxy Rule 2") == std::string::npos && attempt < 3) continue;
        // The second rule's line is printed before its address is bound, so both lines appear
        // although the second bind fails.
        EXPECT_EQ(p.out(),
                  "Proxy Rule 1: " + local + " -> a.example.org\nProxy Rule 2: " + local + " -> b.example.org\n");
        expectPanicLine(p.err());
        break;
    }
}

TEST(Startup, AddressAlreadyInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket keeps listening until the child has ended. Closing it earlier would free the port
    // and let the program start.
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string local = loopback(ntohs(addr.sin_port));

    child p({"-rule", "local=" + local + ",remote=mirror.example.org"});
    p.start();
    EXPECT_EQ(p.wait(), 2);
    ::close(fd);
    EXPECT_EQ(p.out(), "Proxy Rule 1: " + local + " -> mirror.example.org\n");
    expectPanicLine(p.err());
}

TEST(Startup, GoodRulesKeepRunning) {
    TempDir work;
    // The arguments are built inside the callback from the ports it is given, so it can be called
    // again with other ports.
    auto started = SpawnOnFreePorts(2, [&](const std::vector<int>& ports) {
        // The two rules differ in form: one dash and a separate value, then two dashes, an equals
        // sign and the keys in reverse order. Both have to be accepted.
        return DebcacheProcess::Spawn({"-rule", "local=" + loopback(ports[0]) + ",remote=a.example.org",
                                       "--rule=remote=b.example.org,local=" + loopback(ports[1])},
                                      work.path());
    });
    ASSERT_TRUE(started) << started.error().text;
    const auto& ports = started->ports;
    EXPECT_EQ(started->process->stdoutText(), "Proxy Rule 1: " + loopback(ports[0]) +
                                                  " -> a.example.org\nProxy Rule 2: " + loopback(ports[1]) +
                                                  " -> b.example.org\n");
    EXPECT_TRUE(fs::is_directory(work.path() / "cache"));
    // The pause catches a program that prints its rules and then ends shortly afterwards.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(started->process->alive()) << started->process->stderrText();
}

}  // namespace
}  // namespace debcache
