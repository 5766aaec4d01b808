#include "proxy/cache/store_budget.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

void StoreBudget::startThread() {
    if (bounded() && !writer_) writer_.emplace([this] { writeBackLoop(); });
}

void StoreBudget::SetCap(uint64_t bytes) {
    cap_ = bytes;
    startThread();
}

void StoreBudget::SetMinFree(Floor floor) {
    floor_ = floor;
    floorSet_ = true;
    startThread();
}

void StoreBudget::SetKeepSuperseded(std::chrono::seconds keep) {
    keep_ = keep;
    startThread();
}

void StoreBudget::SetSupersededList(SupersededList list) {
    std::lock_guard lock(mu_);
    supersededList_ = std::move(list);
    supersededChanged_ = true;
}

void StoreBudget::SupersededChanged() {
    if (!bounded()) return;
    {
        std::lock_guard lock(mu_);
        supersededChanged_ = true;
    }
    stop_.notify_all();
}

std::chrono::seconds StoreBudget::sweepEvery() const {
    constexpr std::chrono::seconds most = std::chrono::minutes(10);
    if (keep_.count() == 0) return most;
    return std::clamp(keep_ / 10, std::chrono::seconds(1), most);
}

void StoreBudget::Sweep() { refresh(true); }

void StoreBudget::refresh(bool sweep) {
    SupersededList list;
    {
        std::lock_guard lock(mu_);
        list = supersededList_;
        supersededChanged_ = false;
    }
    if (!list) return;
    const auto superseded = list();
    const int64_t now = nowSeconds();
    const int64_t keep = keep_.count();
    std::vector<Victim> victims;
    {
        std::lock_guard lock(mu_);
        applyTouches();
        order_.MarkSuperseded(superseded);
        if (sweep && keep > 0) {
            std::vector<std::string> due;
            order_.ForEachSuperseded([&](const EvictionOrder::Entry& e, int64_t since) {
                if (now - since >= keep && now - e.lastUse >= keep) due.push_back(e.key);
            });
            for (const auto& key : due) {
                victims.push_back({std::move(*order_.Remove(key)), false});
                goingLocked(victims.back(), forSuperseded_);
            }
        }
    }
    evict(victims);
}

void StoreBudget::goingLocked(const Victim& v, Evicted& why) {
    ++why.files;
    why.bytes += v.entry.size;
    unlinking_ += v.entry.size;
}

void StoreBudget::unlinkedLocked(const std::vector<Victim>& victims) {
    for (const auto& v : victims) {
        if (!v.copy)
            if (auto it = writing_.find(v.entry.key); it != writing_.end()) {
                it->second.second += v.entry.size;
                continue;
            }
        unlinking_ -= v.entry.size;
    }
}

std::optional<std::pair<uint64_t, uint64_t>> StoreBudget::freeAndFloor() const {
    if (!floorSet_) return std::nullopt;
    struct statvfs fs;
    if (::statvfs(dir_.c_str(), &fs) != 0) return std::nullopt;
    const uint64_t avail = uint64_t{fs.f_bavail} * fs.f_frsize;
    const uint64_t floor =
        floor_.percent >= 0 ? uint64_t{fs.f_blocks} * fs.f_frsize / 100 * static_cast<uint64_t>(floor_.percent)
                            : floor_.bytes;
    return std::pair{avail, floor};
}

uint64_t StoreBudget::minFree() const {
    auto ff = freeAndFloor();
    return ff ? ff->second : 0;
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

void StoreBudget::AdoptCopies(std::string dir, std::vector<ScannedFile> copies) {
    if (!bounded()) return;
    std::lock_guard files(copyFiles_);
    std::lock_guard lock(mu_);
    copiesDir_ = std::move(dir);
    std::stable_sort(copies.begin(), copies.end(),
                     [](const ScannedFile& a, const ScannedFile& b) { return a.lastUse < b.lastUse; });
    for (auto& c : copies) copies_.Put(c.key, c.size, c.lastUse);
}

void StoreBudget::AddIndex(std::function<void(const std::string& key)> forget) {
    std::lock_guard lock(mu_);
    indexes_.push_back(std::move(forget));
}

void StoreBudget::Touch(const std::string& key) {
    if (!bounded()) return;
    if (touches_.Push(key)) return;
    // The loop's queue is full: every queue goes into the order now, a
    // lock taken once in many hits.
    std::lock_guard lock(mu_);
    applyTouches();
    order_.Touch(key, nowSeconds());
}

void StoreBudget::applyTouches() {
    std::vector<StampedQueues::Taken> taken;
    std::string keys;
    touches_.TakeAll(taken, keys);
    if (taken.empty()) return;
    // Each hit at its own time, which the stamp tells on another clock.
    const int64_t now = nowSeconds();
    const uint64_t stampNow = StampedQueues::Now();
    for (const auto& t : taken)
        order_.Touch(keys.substr(t.offset, t.length),
                     now - static_cast<int64_t>((stampNow - std::min(stampNow, t.stamp)) / 1'000'000'000));
}

void StoreBudget::Gone(const std::string& key) {
    if (!bounded()) return;
    std::lock_guard lock(mu_);
    order_.Remove(key);
}

std::string StoreBudget::takeCopyAway(const std::string& key) {
    static std::atomic<unsigned long> counter{0};
    const std::string away =
        copiesDir_ + "/!gone-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    if (::rename((copiesDir_ + "/" + key).c_str(), away.c_str()) != 0) return {};
    return away;
}

void StoreBudget::DropCopy(const std::string& key) {
    std::string away;
    {
        std::lock_guard files(copyFiles_);
        away = takeCopyAway(key);
        std::lock_guard lock(mu_);
        copies_.Remove(key);
    }
    if (!away.empty()) ::unlink(away.c_str());
}

void StoreBudget::CopyGone(const std::string& key) {
    std::lock_guard files(copyFiles_);
    struct stat st;
    // Asked again under the lock: a copy put in place meanwhile counts.
    if (::lstat((copiesDir_ + "/" + key).c_str(), &st) == 0 || errno != ENOENT) return;
    std::lock_guard lock(mu_);
    copies_.Remove(key);
}

std::shared_ptr<StoreBudget::Reservation> StoreBudget::Reserve() {
    if (!bounded()) return nullptr;
    return std::make_shared<Reservation>(*this);
}

void StoreBudget::Reservation::Expect(uint64_t length) {
    std::lock_guard lock(budget_.mu_);
    expected_ = length;
}

void StoreBudget::Reservation::heldMoreLocked(uint64_t n) {
    held_ += n;
    budget_.inFlight_ += n;
    const uint64_t taken = std::min(n, owed_);
    owed_ -= taken;
    budget_.aheadOwed_ -= taken;
}

void StoreBudget::Reservation::oweNothingLocked() {
    budget_.aheadOwed_ -= owed_;
    owed_ = 0;
}

StoreBudget::Reservation::~Reservation() {
    std::lock_guard lock(budget_.mu_);
    oweNothingLocked();
    budget_.inFlight_ -= held_;
    if (key_.empty()) return;
    auto it = budget_.writing_.find(key_);
    if (--it->second.first > 0) return;
    budget_.unlinking_ -= it->second.second;
    budget_.writing_.erase(it);
}

Result<> StoreBudget::Reservation::Grow(uint64_t n, const std::string& path) {
    StoreBudget& b = budget_;
    // A store that evicts right after an index was learned sees what it
    // superseded.
    bool changed;
    {
        std::lock_guard lock(b.mu_);
        changed = b.supersededChanged_;
    }
    if (changed) b.refresh(false);
    // Asked before the lock: a system call, while other stores wait for it.
    const auto freeNow = b.freeAndFloor();
    std::vector<Victim> victims;
    {
        std::lock_guard lock(b.mu_);
        auto refuse = [&](std::string why) {
            // Nothing gives way for a store that cannot be made anyway:
            // each goes back to its place, and the superseded are marked
            // again soon.
            for (auto it = victims.rbegin(); it != victims.rend(); ++it)
                (it->copy ? b.copies_ : b.order_).PutFirst(std::move(it->entry));
            if (!victims.empty()) b.supersededChanged_ = true;
            return std::unexpected(Error{"write " + path + ": " + why, true});
        };
        b.applyTouches();
        if (b.cap_ > 0 && held_ + n > b.cap_)
            return refuse("the body is larger than DEBCACHE_CACHE_MAX (" + std::to_string(b.cap_) + " bytes)");
        // Files give way until the store's next bytes fit under the cap.
        // Those that other stores evict count until they are gone.
        while (b.cap_ > 0 && b.order_.bytes() + b.copies_.bytes() + b.inFlight_ + b.unlinking_ + n > b.cap_) {
            auto victim = b.popVictim();
            if (!victim)
                return refuse("stores in flight hold all of DEBCACHE_CACHE_MAX (" + std::to_string(b.cap_) +
                              " bytes)");
            victims.push_back(std::move(*victim));
        }
        const size_t forCap = victims.size();
        // Then until the floor stays free once these bytes are written:
        // what the victims held comes back as they go.
        if (freeNow) {
            const auto [avail, floor] = *freeNow;
            uint64_t freed = b.unlinking_;
            for (const auto& v : victims) freed += v.entry.size;
            while (avail + freed < floor + n) {
                auto victim = b.popVictim();
                if (!victim)
                    return refuse("less than DEBCACHE_MIN_FREE (" + std::to_string(floor) + " bytes) would stay free");
                freed += victim->entry.size;
                victims.push_back(std::move(*victim));
            }
        }
        heldMoreLocked(n);
        // The first write that had to evict asks for the rest of the
        // store's room at once, to be made on the budget's thread while
        // this one writes: evicting at each write would make the store
        // wait for every unlink.
        if (forCap > 0 && owed_ == 0 && expected_ > held_) {
            owed_ = expected_ - held_;
            b.aheadOwed_ += owed_;
            ++b.aheadAsked_;
            b.stop_.notify_all();
        }
        for (size_t i = 0; i < victims.size(); ++i) b.goingLocked(victims[i], i < forCap ? b.forCap_ : b.forFloor_);
    }
    b.evict(victims);
    return {};
}

void StoreBudget::Reservation::Published(const std::string& key, uint64_t size) {
    std::lock_guard lock(budget_.mu_);
    oweNothingLocked();
    budget_.order_.Put(key, size, nowSeconds());
    budget_.inFlight_ -= held_;
    held_ = 0;
    // The writer still holds the file until this reservation goes with it.
    if (key_.empty()) {
        key_ = key;
        ++budget_.writing_[key].first;
    }
}

Result<> StoreBudget::Reservation::PlaceCopy(const std::string& temp, const std::string& key, uint64_t size) {
    StoreBudget& b = budget_;
    std::lock_guard files(b.copyFiles_);
    if (b.copiesDir_.empty()) return Fail("rename " + temp + ": the copies' directory was never scanned");
    const std::string path = b.copiesDir_ + "/" + key;
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return std::unexpected(Error{"rename " + path + ": " + ErrnoText(errno), IsNoRoom(errno)});
    std::lock_guard lock(b.mu_);
    // The copy it replaced, if any, gave its bytes back with the rename.
    b.copies_.Put(key, size, nowSeconds());
    b.inFlight_ -= held_;
    held_ = 0;
    return {};
}

std::optional<StoreBudget::Victim> StoreBudget::popVictim() {
    if (auto file = order_.PopFirst()) return Victim{std::move(*file), false};
    if (auto copy = copies_.PopFirst()) return Victim{std::move(*copy), true};
    return std::nullopt;
}

void StoreBudget::evict(const std::vector<Victim>& victims) {
    if (victims.empty()) return;
    std::vector<std::function<void(const std::string&)>> indexes;
    {
        std::lock_guard lock(mu_);
        indexes = indexes_;
    }
    for (const auto& v : victims) {
        const std::string& key = v.entry.key;
        if (v.copy) {
            std::string away;
            {
                std::lock_guard files(copyFiles_);
                bool replaced;
                {
                    std::lock_guard lock(mu_);
                    replaced = copies_.contains(key);
                }
                // A newer copy that took the name since is not this one,
                // whose bytes went with the rename.
                if (!replaced) away = takeCopyAway(key);
            }
            if (!away.empty()) ::unlink(away.c_str());
            continue;
        }
        // The next request is a miss before the file goes; a reader that has
        // it open keeps its bytes.
        for (auto& forget : indexes) forget(key);
        const std::string file = dir_ + "/" + key;
        ::unlink(file.c_str());
    }
    std::lock_guard lock(mu_);
    unlinkedLocked(victims);
}

bool StoreBudget::KeepsFloor(uint64_t n) const {
    auto ff = freeAndFloor();
    return !ff || ff->first >= ff->second + n;
}

uint64_t StoreBudget::used() const {
    std::lock_guard lock(mu_);
    return order_.bytes() + copies_.bytes() + inFlight_ + unlinking_;
}

StoreBudget::Evicted StoreBudget::evictedForCap() const {
    std::lock_guard lock(mu_);
    return forCap_;
}

StoreBudget::Evicted StoreBudget::evictedForFloor() const {
    std::lock_guard lock(mu_);
    return forFloor_;
}

StoreBudget::Evicted StoreBudget::evictedSuperseded() const {
    std::lock_guard lock(mu_);
    return forSuperseded_;
}

void StoreBudget::WriteBack() {
    std::vector<std::pair<std::string, int64_t>> touched;
    {
        std::lock_guard lock(mu_);
        applyTouches();
        touched = order_.TakeTouched();
    }
    for (const auto& [key, when] : touched) {
        const std::string file = dir_ + "/" + key;
        // The access time only: the modification time is the body's own.
        timespec times[2] = {{static_cast<time_t>(when), 0}, {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void StoreBudget::evictAhead() {
    std::vector<Victim> victims;
    {
        std::lock_guard lock(mu_);
        applyTouches();
        // What is being unlinked is about to be free: it counts against
        // each write (see Grow), not against the room made ahead.
        while (cap_ > 0 && order_.bytes() + copies_.bytes() + inFlight_ + aheadOwed_ > cap_) {
            auto victim = popVictim();
            if (!victim) break;
            victims.push_back(std::move(*victim));
            goingLocked(victims.back(), forCap_);
        }
    }
    evict(victims);
}

void StoreBudget::writeBackLoop() {
    using Clock = std::chrono::steady_clock;
    auto nextWrite = Clock::now() + writeBackEvery;
    auto nextSweep = Clock::now() + sweepEvery();
    uint64_t aheadSeen = 0;
    for (;;) {
        bool changed = false, ahead = false;
        {
            std::unique_lock lock(mu_);
            stop_.wait_until(lock, std::min(nextWrite, nextSweep),
                             [&] { return stopping_ || supersededChanged_ || aheadAsked_ != aheadSeen; });
            if (stopping_) return;
            changed = supersededChanged_;
            ahead = aheadAsked_ != aheadSeen;
            aheadSeen = aheadAsked_;
        }
        if (ahead) {
            if (changed) refresh(false);
            evictAhead();
        }
        const auto now = Clock::now();
        if (now >= nextWrite) {
            WriteBack();
            nextWrite = now + writeBackEvery;
        }
        if (changed || now >= nextSweep) {
            Sweep();
            if (now >= nextSweep) nextSweep = now + sweepEvery();
        }
    }
}

}  // namespace debcache
