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

namespace debcache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build supplies the path. It is both the file to execute and the child's argv[0], which is
// why the usage text expected below contains it.
const std::string binary = DEBCACHE_BINARY;

std::string usage() {
    return "Usage of " + binary +
           ":\n"
           "  -rule value\n"
           "    \tProxy rule. example: -rule 'local=localhost:8080,remote=mirror.example.org'\n";
}

// A file that cannot be opened gives an empty string, so a caller cannot tell it from an empty
// file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// n distinct loopback ports that were free a moment ago: all are held at
// once, so none is handed out twice.
std::vector<int> freePorts(int n) {
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the kernel to pick a free one;
        // getsockname then reads back which it was.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0) break;
        // Recorded before bind, so that the loop below closes this socket even when a later step
        // breaks out.
        fds.push_back(fd);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            break;
        ports.push_back(ntohs(addr.sin_port));
    }
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(static_cast<int>(ports.size()), n) << "no free loopback ports";
    // After a failure the list is filled up with port 1, so callers may still index all n entries;
    // the EXPECT above has already failed the test.
    ports.resize(static_cast<std::size_t>(n), 1);
    return ports;
}

int freePort() { return freePorts(1)[0]; }

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// The program as a child: a temporary directory holds its working directory
// (work/) and the files its standard output and error go to.
class child {
public:
    // mkdtemp replaces the X's in tmpl in place. If it fails, root stays empty, which the
    // destructor takes as nothing to remove. ASSERT macros return from the function and cannot be
    // used in a constructor, hence ADD_FAILURE with a plain return.
    explicit child(std::vector<std::string> args) {
        char tmpl[] = "/tmp/debcache-startup-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        root = tmpl;
        work = root / "work";
        fs::create_directory(work);
        // The program goes in front as argv[0], then the arguments follow in their given order.
        argv.insert(argv.begin(), binary);
        argv.insert(argv.end(), args.begin(), args.end());
    }

    ~child() {
        // A positive pid means that wait() has not collected the child. It is ended and reaped
        // first, so that it no longer writes into the directory removed below.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!root.empty()) {
            std::error_code ec;
            // The overload with an error code does not throw for file system errors, which matters
            // in a destructor.
            fs::remove_all(root, ec);
        }
    }

    const fs::path& workDir() const { return work; }

    void start() {
        // Everything the child needs is prepared before fork, so that after
        // it only async-signal-safe calls remain.
        std::vector<char*> cargv;
        // These point into the strings of argv, which must stay unchanged until execv has used
        // them; execv needs the null pointer at the end.
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::string workPath = work.string(), outPath = (root / "stdout").string(),
                    errPath = (root / "stderr").string();
        pid = ::fork();
        if (pid == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 126 stands for failed preparation and 127 for a failed execv, neither of which is a
            // status the tests expect. _exit skips the exit handlers and the flushing of stdio
            // buffers that the child has copied from the test process.
            if (in < 0 || out < 0 || err < 0 || ::chdir(workPath.c_str()) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ASSERT_GT(pid, 0) << "fork failed";
    }

    // The exit status, or -1 if the child did not exit by itself within the
    // timeout (it is killed then) or was ended by a signal.
    int wait(std::chrono::milliseconds timeout = 10s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            // WNOHANG makes this a poll: it returns 0 while the child runs, and the loop then
            // sleeps 10 ms and tries again until the deadline.
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (r < 0) return -1;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                // The child has been reaped and its number may be reused, so the destructor must
                // not send a signal to it.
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
        // Zero means that the child exists and has not ended; its own pid or an error both count
        // as not running.
        return ::waitpid(pid, nullptr, WNOHANG) == 0;
    }

    // The files are read anew at each call, so the output so far can be seen while the child still
    // runs.
    std::string out() const { return readFile(root / "stdout"); }
    std::string err() const { return readFile(root / "stderr"); }

private:
    fs::path root, work;
    std::vector<std::string> argv;
    pid_t pid = -1;
};

// A panic is exactly one line.
void expectPanicLine(const std::string& err) {
    EXPECT_TRUE(err.starts_with("panic: ")) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    // The first newline being the last character rules out a second line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(Startup, EndsBeforeAnyProxy) {
    struct exitCase {
        std::string name;
        std::vector<std::string> args;
        int wantStatus;
        std::string wantErr;
    };
    // This rule is valid on purpose. In the rows where it must be ignored or overridden, a program
    // that acted on it would keep running, and wait() would give -1 instead of the expected
    // status.
    const std::string good = "local=" + loopback(freePort()) + ",remote=mirror.example.org";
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
    std::string local = loopback(freePort());
    child p({"-rule", "local=" + local + ",remote=mirror.example.org"});
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the child starts.
    std::ofstream(p.workDir() / "cache") << "not a directory";
    p.start();
    EXPECT_EQ(p.wait(), 2);
    // The rule is announced before the cache is prepared, so its line appears even though the
    // start fails.
    EXPECT_EQ(p.out(), "Proxy Rule 1: " + local + " -> mirror.example.org\n");
    EXPECT_EQ(p.err(), "panic: non-directory 'cache' exists\n");
}

TEST(Startup, TwoRulesOnOneAddress) {
    std::string local = loopback(freePort());
    child p({"-rule", "local=" + local + ",remote=a.example.org", "-rule", "local=" + local + ",remote=b.example.org"});
    p.start();
    EXPECT_EQ(p.wait(), 2);
    // Both rules are printed before the clash ends the program, so the panic cannot cut the list
    // short.
    EXPECT_EQ(p.out(), "Proxy Rule 1: " + local + " -> a.example.org\nProxy Rule 2: " + local + " -> b.example.org\n");
    expectPanicLine(p.err());
}

TEST(Startup, AddressAlreadyInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket listens until the child has ended; closing it earlier would free the address and
    // let the child start.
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
    // The ports were free a moment ago; another process may take one before
    // the child binds it, and then the child rightly stops: try new ones.
    for (int attempt = 0;; ++attempt) {
        std::vector<int> ports = freePorts(2);
        std::string first = loopback(ports[0]), second = loopback(ports[1]);
        // The second rule uses the "--rule=" form and gives its keys in the other order, so both
        // variants are covered.
        child p({"-rule", "local=" + first + ",remote=a.example.org", "--rule=remote=b.example.org,local=" + second});
        p.start();
        std::this_thread::sleep_for(1s);
        // Up to three retries, so four attempts at most; any other early end falls through to the
        // checks and fails there. Going on to the next attempt destroys p and its directory.
        if (!p.running() && p.err().find("address already in use") != std::string::npos && attempt < 3) continue;
        EXPECT_TRUE(p.running()) << p.err();
        EXPECT_EQ(p.out(),
                  "Proxy Rule 1: " + first + " -> a.example.org\nProxy Rule 2: " + second + " -> b.example.org\n");
        EXPECT_TRUE(fs::is_directory(p.workDir() / "cache"));
        break;
    }
}

}  // namespace
}  // namespace debcache
