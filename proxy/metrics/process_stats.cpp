#include "proxy/metrics/process_stats.hpp"

#include <dirent.h>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace debcache {
namespace {

std::string readSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The time of boot, in seconds since the epoch: the clock of the day less
// the time since boot (which counts the time suspended, as the start time of
// a process does). /proc/stat would tell it too, but a unit with
// ProcSubset=pid cannot read that.
double bootTime() {
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return 0;
    return static_cast<double>(real.tv_sec - boot.tv_sec) + static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

}  // namespace

ProcessStats ReadProcessStats() {
    ProcessStats p;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const std::string stat = readSmallFile("/proc/self/stat");
    // The command name in parentheses may hold spaces; the fields after it
    // start with the state (field 3).
    if (size_t close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
        std::istringstream in(stat.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; in >> x;) f.push_back(x);
        // f[0] is field 3: utime 14, stime 15, starttime 22, vsize 23, rss 24.
        auto field = [&](size_t n) { return n - 3 < f.size() ? std::stod(f[n - 3]) : 0.0; };
        p.cpuSeconds = (field(14) + field(15)) / ticks;
        p.startTime = bootTime() + field(22) / ticks;
        p.virtualBytes = static_cast<uint64_t>(field(23));
        p.residentBytes = static_cast<uint64_t>(field(24)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
        uint64_t n = 0;
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
        p.openFds = n > 0 ? n - 1 : 0;  // not the one reading the directory
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) p.maxFds = lim.rlim_cur == RLIM_INFINITY ? 0 : lim.rlim_cur;
    return p;
}

}  // namespace debcache
