#include "proxy/trust/index_learner.hpp"

#include <cerrno>
#include <memory>
#include <unistd.h>

#include "proxy/trust/index_reader.hpp"
#include "proxy/trust/known_files_store.hpp"
#include "proxy/http_date.hpp"
#include "proxy/output.hpp"

namespace debcache {

IndexLearner& IndexLearner::Shared() {
    // Never destroyed: the worker may be reading when the process ends.
    static IndexLearner* learner = new IndexLearner(KnownFiles::Shared(), knownFilesPath);
    return *learner;
}

IndexLearner::IndexLearner(KnownFiles& table, std::string stateFile)
    : table_(table), stateFile_(std::move(stateFile)) {}

IndexLearner::~IndexLearner() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void IndexLearner::Start() {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
    busy_ = true;  // loading
    worker_ = std::thread([this] { run(); });
}

bool IndexLearner::Claim(const std::string& path, const std::string& validators) {
    std::lock_guard lock(lock_);
    if (inFlight_.contains(path)) return false;
    if (!validators.empty()) {
        auto it = seen_.find(path);
        if (it != seen_.end() && it->second == validators) return false;
    }
    inFlight_.insert(path);
    return true;
}

void IndexLearner::Abandon(const std::string& path) {
    std::lock_guard lock(lock_);
    inFlight_.erase(path);
}

bool IndexLearner::SubmitSpooled(std::string path, std::string validators, FileDescriptor fd, const Sha256& content) {
    return submit(Job{std::move(path), std::move(validators), std::move(fd), content, true});
}

bool IndexLearner::SubmitStored(std::string path, FileDescriptor fd, std::optional<Sha256> content) {
    return submit(Job{std::move(path), {}, std::move(fd), content, false});
}

bool IndexLearner::submit(Job job) {
    {
        std::lock_guard lock(lock_);
        if (queue_.size() >= maxQueued || stopping_) {
            if (job.claimed) inFlight_.erase(job.path);
            return false;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

bool IndexLearner::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !busy_; });
}

size_t IndexLearner::learnedCount() const {
    std::lock_guard lock(lock_);
    return learned_;
}

void IndexLearner::run() {
    if (auto loaded = LoadKnownFiles(stateFile_)) {
        table_.Replace(std::move(*loaded));
    } else if (::access(stateFile_.c_str(), F_OK) == 0) {
        WriteStderr(LocalTimestamp() + loaded.error().text + "; nothing is known until indexes pass again\n");
    }
    bool dirty = false;
    std::unique_lock lock(lock_);
    for (;;) {
        if (queue_.empty()) {
            if (dirty) {
                // Written while the queue is empty: a burst of indexes (one
                // apt-get update) costs one write.
                lock.unlock();
                auto saved = SaveKnownFiles(table_.Tables(), stateFile_);
                if (!saved) WriteStderr(LocalTimestamp() + saved.error().text + "\n");
                lock.lock();
                dirty = false;
                continue;
            }
            busy_ = false;
            idle_.notify_all();
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
        }
        if (stopping_) return;
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const bool changed = learn(job);
        lock.lock();
        dirty = dirty || changed;
        if (job.claimed) {
            inFlight_.erase(job.path);
            // Read or not, the same answer is not spooled again.
            if (seen_.size() >= 4096) seen_.clear();
            seen_[job.path] = job.validators;
        }
    }
}

bool IndexLearner::learn(Job& job) {
    auto place = LearnableIndex(job.path);
    if (!place) return false;
    const int fd = job.fd.get();
    const bool namedBySha256 = place->byHash && place->byHash->kind == DigestKind::SHA256;
    // Content learned already: its table becomes the newest, and the file
    // is written again only if that changed the order.
    bool moved = false;
    if (!job.content && namedBySha256 && table_.Touch(place->root, place->byHash->sha256(), &moved)) return moved;

    Sha256 content;
    if (job.content) {
        content = *job.content;
    } else {
        // A stored copy: its digest, and the one its by-hash name gives,
        // which it must match to be read at all.
        Hasher sha(DigestKind::SHA256);
        std::optional<Hasher> named;
        if (place->byHash && !namedBySha256) named.emplace(place->byHash->kind);
        if (!EachChunk(fd, [&](std::string_view c) -> Result<> {
                sha.Update(c);
                if (named) named->Update(c);
                return {};
            }))
            return false;
        Digest got = sha.Final();
        if (place->byHash && !(named ? named->Final() == *place->byHash : got == *place->byHash)) return false;
        content = got.sha256();
    }
    if (table_.Touch(place->root, content, &moved)) return moved;

    auto table = std::make_shared<IndexTable>(std::string(), place->root, content);
    IndexReader reader(place->root, [&](const IndexEntry& e) -> Result<> {
        if (table->size() >= KnownFiles::maxEntries || table->MemoryBytes() > KnownFiles::maxBytes)
            return Fail("more entries than the table holds");
        table->Add(e.path, KnownFile{e.size, e.sha256});
        return {};
    });
    if (!EachChunk(fd, [&](std::string_view c) { return reader.Feed(c); }) || !reader.Finish()) return false;
    if (reader.kind() == IndexKind::None) return false;
    table->SetIdentity(place->dir + (reader.kind() == IndexKind::Packages ? "Packages" : "Sources"));
    table->Seal();
    if (!table_.Learn(std::move(table))) return false;
    std::lock_guard lock(lock_);
    ++learned_;
    return true;
}

}  // namespace debcache
