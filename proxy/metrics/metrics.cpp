#include "proxy/metrics/metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "proxy/event_loops.hpp"

namespace debcache {

Metrics& Metrics::Get() {
    // Never destroyed: loops may still count when the process exits.
    static Metrics* metrics = new Metrics();
    return *metrics;
}

Metrics::Metrics() : start_(std::chrono::system_clock::now()) {}

RuleMetrics* Metrics::AddRule(std::string local, std::string remote) {
    auto rule = std::make_unique<RuleMetrics>(std::move(local), std::move(remote), EventLoops::Get().size());
    RuleMetrics* p = rule.get();
    std::scoped_lock lock(rulesLock_, historyLock_);
    rules_.push_back(std::move(rule));
    history_.push_back(RuleHistory{{}, {}, std::chrono::system_clock::now()});
    return p;
}

std::vector<RuleMetrics*> Metrics::Rules() const {
    std::lock_guard lock(rulesLock_);
    std::vector<RuleMetrics*> out;
    for (const auto& r : rules_) out.push_back(r.get());
    return out;
}

namespace {

// The regular files in dir and their bytes.
std::pair<uint64_t, uint64_t> scanDir(const std::string& dir) {
    uint64_t files = 0, bytes = 0;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
    if (!d) {
        if (dfd >= 0) ::close(dfd);
        return {0, 0};
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        // A name holding "!" is a body being written, under no key yet.
        if (name == "." || name == ".." || name.find('!') != std::string_view::npos) continue;
        struct stat st;
        // A symbolic link is no file of the cache's, whatever it leads to.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ++files;
        bytes += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(d);
    return {files, bytes};
}

}  // namespace

std::pair<uint64_t, uint64_t> Metrics::storedSoFar() const {
    uint64_t files = 0, bytes = 0;
    for (RuleMetrics* r : Rules()) {
        RuleTotals t = r->Totals();
        // What stores changed in cache/: a replaced file is one file, and the
        // difference of the bodies' sizes. The sums may wrap around; only
        // their differences are used, which come out right whatever wrapped.
        files += t.storedFiles - t.replacedFiles;
        bytes += t.storedBytes - t.replacedBytes;
    }
    return {files, bytes};
}

void Metrics::StartCacheScan(std::string dir) {
    // Reading every entry's status takes a while for a large cache: it runs
    // beside the loops, never on a request's way.
    std::thread([this, dir = std::move(dir)] {
        for (;;) {
            const auto [storedFiles, storedBytes] = storedSoFar();
            const auto [files, bytes] = scanDir(dir);
            {
                std::lock_guard lock(scanLock_);
                scanned_ = Scanned{files, bytes, storedFiles, storedBytes, true};
            }
            std::this_thread::sleep_for(rescanEvery);
        }
    }).detach();
}

Metrics::CacheReading Metrics::Cache() const {
    Scanned s;
    {
        std::lock_guard lock(scanLock_);
        s = scanned_;
    }
    // Bodies stored while a scan ran may be counted twice until the next.
    const auto [storedFiles, storedBytes] = storedSoFar();
    return CacheReading{s.files + (storedFiles - s.storedFiles), s.bytes + (storedBytes - s.storedBytes), s.counted};
}

void Metrics::CloseMinute(std::chrono::system_clock::time_point now) {
    auto rules = Rules();
    std::lock_guard lock(historyLock_);
    for (size_t i = 0; i < rules.size() && i < history_.size(); ++i) {
        RuleTotals t = rules[i]->Totals();
        RuleHistory& h = history_[i];
        MinuteCounts m{h.closed, {}};
        for (size_t k = 0; k < requestModes; ++k) m.requests[k] = t.requests[k] - h.atClose[k];
        h.minutes.push_back(m);
        if (h.minutes.size() > historyMinutes) h.minutes.erase(h.minutes.begin());
        h.atClose = t.requests;
        h.closed = now;
    }
}

std::vector<MinuteCounts> Metrics::History(size_t rule) const {
    auto rules = Rules();
    if (rule >= rules.size()) return {};
    // Read under the lock, so that no minute closes between the totals and
    // the figures they are measured from.
    std::lock_guard lock(historyLock_);
    if (rule >= history_.size()) return {};
    RuleTotals t = rules[rule]->Totals();
    const RuleHistory& h = history_[rule];
    std::vector<MinuteCounts> out = h.minutes;
    MinuteCounts current{h.closed, {}};
    for (size_t k = 0; k < requestModes; ++k) current.requests[k] = t.requests[k] - h.atClose[k];
    out.push_back(current);
    return out;
}

}  // namespace debcache
