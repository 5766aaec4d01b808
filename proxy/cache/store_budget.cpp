#include "proxy/cache/store_budget.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace debcache {

namespace {

// Often enough that a restart loses little of the order, rarely enough
// that the writes come in large batches.
constexpr auto writeBackEvery = std::chrono::seconds(5);

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

StoreBudget& StoreBudget::Shared() {
    // Never destroyed: a pool thread may reserve while the process ends.
    static StoreBudget* budget = new StoreBudget("cache");
    return *budget;
}

StoreBudget::StoreBudget(std::string dir) : dir_(std::move(dir)) {}

StoreBudget::~StoreBudget() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_.notify_all();
    if (writer_ && writer_->joinable()) writer_->join();
}

void StoreBudget::SetCap(uint64_t bytes) {
    cap_ = bytes;
    if (cap_ > 0 && !writer_) writer_.emplace([this] { writeBackLoop(); });
}

void StoreBudget::Adopt(std::vector<ScannedFile> files) {
    if (!bounded()) return;
    std::lock_guard lock(mu_);
    if (adopted_) return;
    adopted_ = true;
    std::stable_sort(files.begin(), files.end(),
                     [](const ScannedFile& a, const ScannedFile& b) { return a.lastUse < b.lastUse; });
    for (auto& f : files) order_.Put(f.key, f.size, f.lastUse);
}

void StoreBudget::AddIndex(std::function<void(const std::string& key)> forget) {
    std::lock_guard lock(mu_);
    indexes_.push_back(std::move(forget));
}

void StoreBudget::Touch(const std::string& key) {
    if (!bounded()) return;
    std::lock_guard lock(mu_);
    order_.Touch(key, nowSeconds());
}

void StoreBudget::Gone(const std::string& key) {
    if (!bounded()) return;
    std::lock_guard lock(mu_);
    order_.Remove(key);
}

std::shared_ptr<StoreBudget::Reservation> StoreBudget::Reserve() {
    if (!bounded()) return nullptr;
    return std::make_shared<Reservation>(*this);
}

StoreBudget::Reservation::~Reservation() {
    std::lock_guard lock(budget_.mu_);
    budget_.inFlight_ -= held_;
}

Result<> StoreBudget::Reservation::Grow(uint64_t n, const std::string& path) {
    StoreBudget& b = budget_;
    std::vector<EvictionOrder::Entry> victims;
    {
        std::lock_guard lock(b.mu_);
        if (held_ + n > b.cap_)
            return std::unexpected(Error{"write " + path + ": the body is larger than DEBCACHE_CACHE_MAX (" +
                                             std::to_string(b.cap_) + " bytes)",
                                         true});
        // Files give way until the store's next bytes fit under the cap.
        // Those that other stores evict count until they are gone.
        while (b.order_.bytes() + b.inFlight_ + b.unlinking_ + n > b.cap_) {
            auto victim = b.order_.PopFirst();
            if (!victim) {
                // Only stores in flight are left: this one waits for none.
                for (auto& v : victims) b.order_.Put(v.key, v.size, v.lastUse);
                return std::unexpected(Error{"write " + path + ": stores in flight hold all of DEBCACHE_CACHE_MAX (" +
                                                 std::to_string(b.cap_) + " bytes)",
                                             true});
            }
            victims.push_back(std::move(*victim));
        }
        held_ += n;
        b.inFlight_ += n;
        b.evictions_ += victims.size();
        for (const auto& v : victims) b.evictedBytes_ += v.size;
        for (const auto& v : victims) b.unlinking_ += v.size;
    }
    b.evict(victims);
    std::lock_guard lock(b.mu_);
    for (const auto& v : victims) b.unlinking_ -= v.size;
    return {};
}

void StoreBudget::Reservation::Published(const std::string& key, uint64_t size) {
    std::lock_guard lock(budget_.mu_);
    budget_.order_.Put(key, size, nowSeconds());
    budget_.inFlight_ -= held_;
    held_ = 0;
}

void StoreBudget::evict(const std::vector<EvictionOrder::Entry>& victims) {
    if (victims.empty()) return;
    std::vector<std::function<void(const std::string&)>> indexes;
    {
        std::lock_guard lock(mu_);
        indexes = indexes_;
    }
    for (const auto& v : victims) {
        // The next request is a miss before the file goes; a reader that has
        // it open keeps its bytes.
        for (auto& forget : indexes) forget(v.key);
        const std::string file = dir_ + "/" + v.key;
        ::unlink(file.c_str());
    }
}

uint64_t StoreBudget::used() const {
    std::lock_guard lock(mu_);
    return order_.bytes() + inFlight_ + unlinking_;
}

uint64_t StoreBudget::evictions() const {
    std::lock_guard lock(mu_);
    return evictions_;
}

uint64_t StoreBudget::evictedBytes() const {
    std::lock_guard lock(mu_);
    return evictedBytes_;
}

void StoreBudget::WriteBack() {
    std::vector<std::pair<std::string, int64_t>> touched;
    {
        std::lock_guard lock(mu_);
        touched = order_.TakeTouched();
    }
    for (const auto& [key, when] : touched) {
        const std::string file = dir_ + "/" + key;
        // The access time only: the modification time is the body's own.
        timespec times[2] = {{static_cast<time_t>(when), 0}, {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void StoreBudget::writeBackLoop() {
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (stop_.wait_for(lock, writeBackEvery, [this] { return stopping_; })) return;
        }
        WriteBack();
    }
}

}  // namespace debcache
