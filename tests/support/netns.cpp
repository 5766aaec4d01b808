/*
 * Makes, enters and deletes named network namespaces, mostly by running the ip tool through
 * RunTool, with a direct setns where a thread itself has to move. The name ties the parts
 * together: it selects the namespace for ip, its entry in kNamespaceDir and its directory in
 * kEtcDir. UniqueNamespaceName puts the process's pid into the name, and RemoveLeftoverNamespaces
 * reads it back to find those whose maker has ended.
 */
#include "support/netns.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/netlab_tool.hpp"

namespace debcache {
namespace {

const std::filesystem::path kNamespaceDir = "/var/run/netns";
const std::filesystem::path kEtcDir = "/etc/netns";

// The pid in "PREFIX<pid>-...", or 0 when the name is not one of ours.
pid_t ownerPid(std::string_view name, std::string_view prefix) {
    // With the prefix "lab", "lab1234-7" gives 1234, while "lab1234" (no dash) and "labx-7" (no
    // number) give 0.
    if (!name.starts_with(prefix)) return 0;
    name.remove_prefix(prefix.size());
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return 0;
    return pid;
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists under
// another user. A pid that has since been reused counts as running, so its leftovers stay.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result<std::unique_ptr<NetNamespace>> NetNamespace::Create(std::string name) {
    // The object is made only once the namespace exists. After a failed add, say because the name
    // is taken, no destructor runs that would delete somebody else's namespace.
    if (auto added = RunTool({"ip", "netns", "add", name}); !added) return std::unexpected(added.error());
    std::unique_ptr<NetNamespace> ns(new NetNamespace(std::move(name)));
    // If this fails, ns goes out of scope and its destructor deletes the new namespace.
    if (auto up = ns->ip({"link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
    return ns;
}

NetNamespace::~NetNamespace() {
    // A destructor cannot return the error, so it is printed and the cleanup goes on.
    if (auto deleted = RunTool({"ip", "netns", "del", name_}); !deleted)
        std::fprintf(stderr, "netns: %s\n", deleted.error().text.c_str());
    if (etcDir_) {
        std::error_code ec;
        std::filesystem::remove_all(kEtcDir / name_, ec);
    }
}

Result<std::string> NetNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

std::vector<std::string> NetNamespace::execArgs(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

Result<std::string> NetNamespace::run(const std::vector<std::string>& argv, std::string_view input) const {
    return RunTool(execArgs(argv), std::chrono::seconds(10), input);
}

Result<> NetNamespace::setEtcFile(std::string_view file, std::string_view content) {
    std::error_code ec;
    std::filesystem::path dir = kEtcDir / name_;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail("create " + dir.string() + ": " + ec.message());
    // Set before the file is written, so that the directory is removed later even if the write
    // fails.
    etcDir_ = true;
    std::filesystem::path path = dir / file;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write error that shows up only then is caught by the test
    // below.
    out.close();
    if (!out) return Fail("write " + path.string() + " failed");
    return {};
}

Result<> EnterNetNamespace(const std::string& name) {
    std::filesystem::path path = kNamespaceDir / name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("enter network namespace " + name + ": open " + path.string() + ": " + ErrnoText(errno));
    // Moves the calling thread alone, not the whole process. CLONE_NEWNET makes the kernel refuse
    // a descriptor of another kind of namespace.
    int rc = ::setns(fd, CLONE_NEWNET);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Fail("enter network namespace " + name + ": setns: " + ErrnoText(err));
    return {};
}

std::string UniqueNamespaceName(std::string_view prefix) {
    // The counter keeps names apart between threads of this process, the pid between processes
    // running at the same time.
    static std::atomic<int> sequence{0};
    return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(++sequence);
}

void RemoveLeftoverNamespaces(std::string_view prefix) {
    std::error_code ec;
    // With ec given, a missing directory means an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(kNamespaceDir, ec)) {
        std::string name = entry.path().filename().string();
        pid_t owner = ownerPid(name, prefix);
        // Namespaces of this process are skipped too, since another lab in it may be using them.
        if (owner == 0 || owner == ::getpid() || running(owner)) continue;
        // The daemons a dead lab left behind keep its devices (and taps) busy.
        if (auto pids = RunTool({"ip", "netns", "pids", name})) {
            std::istringstream list(*pids);
            pid_t pid;
            while (list >> pid)
                if (pid > 1) ::kill(pid, SIGKILL);
        }
        (void)RunTool({"ip", "netns", "del", name});
    }
    // A pass of its own, because a directory here can outlast the namespace it was made for.
    for (const auto& entry : std::filesystem::directory_iterator(kEtcDir, ec)) {
        std::string name = entry.path().filename().string();
        pid_t owner = ownerPid(name, prefix);
        if (owner == 0 || owner == ::getpid() || running(owner)) continue;
        std::error_code removeError;
        std::filesystem::remove_all(entry.path(), removeError);
    }
}

}  // namespace debcache
