/*
 * Turns repository indexes into tables of known files on a single worker thread. A caller claims a
 * path, spools the body and submits it, or submits a stored copy without a claim; submit() queues
 * the job, run() takes it and learn() checks, parses and puts it in force. The queues, claims,
 * memories and counters are shared under lock_, which run() releases while it reads an index or
 * writes the state file. Start() must be called before anything queued is read.
 */
#include "proxy/trust/index_learner.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/http_date.hpp"
#include "proxy/output.hpp"
#include "proxy/trust/index_reader.hpp"
#include "proxy/trust/known_files_store.hpp"
#include "proxy/url.hpp"

namespace debcache {

IndexLearner& IndexLearner::Shared() {
    // Never destroyed: the worker may be reading when the process ends.
    static IndexLearner* learner =
        new IndexLearner(KnownFiles::Shared(), knownFilesPath, &SupersededFiles::Shared());
    return *learner;
}

IndexLearner::IndexLearner(KnownFiles& table, std::string stateFile, SupersededFiles* superseded)
    : table_(table), superseded_(superseded), stateFile_(std::move(stateFile)) {}

// The flag is set under lock_ so that the worker cannot test it and then fall asleep past the
// notification. A learner that was never started has no thread to join.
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
    // Set before the thread exists, so that a WaitIdle() called right after Start() waits for the
    // load too.
    busy_ = true;  // loading
    worker_ = std::thread([this] { run(); });
}

// The newline keeps the two parts apart: remote "a" with path "bc" and remote "ab" with path "c"
// get different keys. A path that has no normal form is used as it stands.
std::string IndexLearner::keyOf(std::string_view remote, std::string_view path) {
    // Every spelling of a path is one slot.
    auto normal = NormalPath(path);
    std::string key(remote);
    key += '\n';
    key.append(normal ? std::string_view(*normal) : path);
    return key;
}

bool IndexLearner::Claim(const std::string& remote, const std::string& path, const std::string& validators) {
    const std::string key = keyOf(remote, path);
    std::lock_guard lock(lock_);
    if (spooling_.contains(key)) return false;
    // Without validators two answers cannot be told apart, so only a spooling under way refuses
    // the claim.
    if (!validators.empty()) {
        if (auto it = seen_.find(key); it != seen_.end() && it->second == validators) return false;
        if (auto q = queues_.find(remote); q != queues_.end())
            if (auto j = q->second.jobs.find(key); j != q->second.jobs.end() && j->second.validators == validators)
                return false;
    }
    spooling_.insert(key);
    return true;
}

// Gives the claim back without touching seen_ or the table, so the same answer can be claimed
// again later.
void IndexLearner::Abandon(const std::string& remote, const std::string& path) {
    const std::string key = keyOf(remote, path);
    std::lock_guard lock(lock_);
    spooling_.erase(key);
}

bool IndexLearner::SubmitSpooled(std::string remote, std::string path, std::string validators, FileDescriptor fd,
                                 const Sha256& content, std::shared_ptr<void> hold) {
    return submit(Job{std::move(remote), std::move(path), std::move(validators), std::move(fd), content, true, {},
                      std::move(hold)});
}

bool IndexLearner::SubmitStored(std::string remote, std::string path, FileDescriptor fd,
                                std::optional<Sha256> content) {
    return submit(Job{std::move(remote), std::move(path), {}, std::move(fd), content, false, {}});
}

void IndexLearner::Drop(const std::string& remote, const std::string& path) {
    auto place = LearnableIndex(path);
    std::lock_guard lock(lock_);
    spooling_.erase(keyOf(remote, path));
    if (place) dropLocked(remote, place->dir);
}

// The caller holds lock_, and the table is called under it, here and in submit(). Code that the
// table calls back must therefore not take lock_, or the two locks could be taken in opposite
// orders.
void IndexLearner::dropLocked(const std::string& remote, const std::string& dir) {
    ++dropped_;
    // The index of dir that is in force is older than the one that went
    // unread: a body it disowns may be the newer one's.
    if (table_.Withdraw(remote, dir)) {
        dirty_ = true;
        wake_.notify_one();
    }
}

bool IndexLearner::submit(Job job) {
    auto place = LearnableIndex(job.path);
    job.key = keyOf(job.remote, place ? std::string_view(place->path) : std::string_view(job.path));
    {
        std::lock_guard lock(lock_);
        // The claim ends whatever becomes of the job; left in place after a refusal, it would
        // block every later Claim() of this path.
        if (job.claimed) spooling_.erase(job.key);
        if (!place || stopping_) return false;
        RemoteQueue& q = queues_[job.remote];
        // The key is in the order already and keeps its turn there, so neither order nor queued_
        // changes. Assigning over the old job lets go of its file and its hold.
        if (auto waiting = q.jobs.find(job.key); waiting != q.jobs.end()) {
            // The newest copy of a path takes the slot of the one waiting.
            waiting->second = std::move(job);
            return true;
        }
        if (q.jobs.size() >= maxQueued) {
            // Content in force already needs no reading, and no slot.
            bool moved = false;
            if (job.content && table_.Touch(job.remote, place->root, *job.content, &moved)) {
                if (moved) {
                    dirty_ = true;
                    wake_.notify_one();
                }
                return true;
            }
            dropLocked(job.remote, place->dir);
            return false;
        }
        // Every key in order has its job in jobs and the other way round; takeNext() looks the job
        // up without checking.
        q.order.push_back(job.key);
        std::string key = job.key;
        q.jobs.emplace(std::move(key), std::move(job));
        ++queued_;
    }
    wake_.notify_one();
    return true;
}

// Needs queued_ above zero, as it takes the front of a queue unchecked. With remotes a, b and c
// waiting and turn_ at "b", it serves c, then wraps round to a. The remote served last may have
// left the map: upper_bound() needs only its name.
IndexLearner::Job IndexLearner::takeNext() {
    auto q = queues_.upper_bound(turn_);
    if (q == queues_.end()) q = queues_.begin();
    turn_ = q->first;
    RemoteQueue& rq = q->second;
    auto j = rq.jobs.find(rq.order.front());
    rq.order.pop_front();
    Job job = std::move(j->second);
    rq.jobs.erase(j);
    if (rq.jobs.empty()) queues_.erase(q);
    --queued_;
    return job;
}

// Keys are compared by prefix, so an index under by-hash/ counts for the directory that holds
// by-hash/. An empty reading_ never matches, since the prefix holds at least the newline.
bool IndexLearner::Pending(const std::string& remote, std::string_view dir) const {
    const std::string prefix = keyOf(remote, dir);
    auto within = [&](const std::string& key) { return key.starts_with(prefix); };
    std::lock_guard lock(lock_);
    if (within(reading_) || std::any_of(spooling_.begin(), spooling_.end(), within)) return true;
    auto q = queues_.find(remote);
    return q != queues_.end() && std::any_of(q->second.order.begin(), q->second.order.end(), within);
}

// False when the timeout passes first. No job slips through between the conditions: the worker
// lowers queued_ and sets busy_ in one stretch under lock_.
bool IndexLearner::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    return idle_.wait_for(lock, timeout, [&] { return queued_ == 0 && !busy_ && !dirty_; });
}

size_t IndexLearner::learnedCount() const {
    std::lock_guard lock(lock_);
    return learned_;
}

size_t IndexLearner::droppedCount() const {
    std::lock_guard lock(lock_);
    return dropped_;
}

size_t IndexLearner::refusedCount() const {
    std::lock_guard lock(lock_);
    return refused_;
}

void IndexLearner::run() {
    if (auto loaded = LoadKnownFiles(stateFile_)) {
        table_.Replace(std::move(*loaded));
    } else {
        struct stat st;
        // A state file that does not exist is an ordinary first start and is not reported.
        if (::lstat(stateFile_.c_str(), &st) == 0 || errno != ENOENT)
            WriteStderr(LocalTimestamp() + loaded.error().text + "; nothing is known until indexes pass again\n");
    }
    if (superseded_)
        if (auto loaded = superseded_->Load(); !loaded)
            WriteStderr(LocalTimestamp() + loaded.error().text + "; files superseded before are not known\n");
    std::unique_lock lock(lock_);
    for (;;) {
        if (stopping_) return;
        if (queued_ == 0) {
            if (dirty_) {
                // Written while the queues are empty: a burst of indexes
                // (one apt-get update) costs one write.
                busy_ = true;
                // Cleared before the lock is released: a change that arrives during the write sets
                // it again and leads to another write, where clearing it afterwards would lose
                // that change.
                dirty_ = false;
                lock.unlock();
                auto saved = SaveKnownFiles(table_.Tables(), stateFile_);
                if (!saved) WriteStderr(LocalTimestamp() + saved.error().text + "\n");
                if (superseded_)
                    if (auto kept = superseded_->Save(); !kept)
                        WriteStderr(LocalTimestamp() + kept.error().text + "\n");
                lock.lock();
                continue;
            }
            busy_ = false;
            idle_.notify_all();
            // dirty_ is tested as well because submit() and dropLocked() can change the table
            // without queueing a job.
            wake_.wait(lock, [&] { return stopping_ || queued_ > 0 || dirty_; });
            continue;
        }
        Job job = takeNext();
        busy_ = true;
        reading_ = job.key;
        // Stored copies have no validators to remember. Emptying seen_ whole when it is full costs
        // at most another spooling of an answer already taken.
        if (job.claimed) {
            // Read or not, the same answer is not spooled again.
            if (seen_.size() >= 4096) seen_.clear();
            seen_[job.key] = job.validators;
        }
        lock.unlock();
        const bool changed = learn(job);
        lock.lock();
        reading_.clear();
        // Keeps a dirty_ that another thread set while the index was being read.
        dirty_ = dirty_ || changed;
    }
}

bool IndexLearner::failedBefore(const std::string& remote, const Sha256& content) const {
    std::lock_guard lock(lock_);
    return failed_.contains(remote + '\n' + Digest::Of(content).Hex());
}

void IndexLearner::rememberFailed(const std::string& remote, const Sha256& content) {
    std::lock_guard lock(lock_);
    // The whole set is emptied at the limit, not just its oldest entry. A forgotten content that
    // comes again is read, fails and is counted once more.
    if (failed_.size() >= maxFailed) failed_.clear();
    failed_.insert(remote + '\n' + Digest::Of(content).Hex());
    ++refused_;
}

// Goes from the cheapest test to the dearest: the by-hash name, then the digest of the content,
// then the parse. True means that the table changed and must be written.
bool IndexLearner::learn(Job& job) {
    auto place = LearnableIndex(job.path);
    if (!place) return false;
    const int fd = job.fd.get();
    const bool namedBySha256 = place->byHash && place->byHash->kind == DigestKind::SHA256;
    // Content learned already: its table becomes the newest, and the file
    // is written again only if that changed the order. Content that failed
    // is not read again.
    bool moved = false;
    // The name alone suffices here, since it only picks a table learned before and nothing is
    // taken from the file.
    if (!job.content && namedBySha256) {
        if (failedBefore(job.remote, place->byHash->sha256())) return false;
        if (table_.Touch(job.remote, place->root, place->byHash->sha256(), &moved)) return moved;
    }

    Sha256 content;
    if (job.content) {
        content = *job.content;
    } else {
        // A stored copy: its digest, and the one its by-hash name gives,
        // which it must match to be read at all.
        Hasher sha(DigestKind::SHA256);
        std::optional<Hasher> named;
        // Contents are remembered by SHA-256, so a name of another digest kind needs a second
        // hash, taken in the same pass.
        if (place->byHash && !namedBySha256) named.emplace(place->byHash->kind);
        if (!EachChunk(fd, [&](std::string_view c) -> Result<> {
                sha.Update(c);
                if (named) named->Update(c);
                return {};
            }))
            return false;
        Digest got = sha.Final();
        // A mismatch is not remembered as failed: the same bytes may still be read under a name
        // that fits them.
        if (place->byHash && !(named ? named->Final() == *place->byHash : got == *place->byHash)) return false;
        content = got.sha256();
    }
    // The same bytes may have come under another name, which only their digest shows.
    if (failedBefore(job.remote, content)) return false;
    if (table_.Touch(job.remote, place->root, content, &moved)) return moved;

    struct stat st;
    // The reader bounds unpacking by this size. If it stays 0, the bytes fed so far are the
    // measure, which is stricter early in the stream.
    const uint64_t compressed = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    const KnownFiles::Budget budget = table_.BudgetOf();
    auto table = std::make_shared<IndexTable>(job.remote, std::string(), place->root, content);
    IndexReader reader(
        place->root,
        [&](const IndexEntry& e) -> Result<> {
            // Tested before each addition: with a budget of 1000 entries the 1001st fails the
            // whole index, and none of its entries come in force.
            if (table->size() >= budget.entries || table->MemoryBytes() > budget.bytes)
                return Fail("more entries than the remote's table holds");
            table->Add(e.path, KnownFile{e.size, e.sha256});
            return {};
        },
        compressed);
    // Finish() is what finds a truncated stream. A body that reads without error but holds no
    // Packages or Sources entry fails by its kind.
    const bool read = EachChunk(fd, [&](std::string_view c) { return reader.Feed(c); }) && reader.Finish() &&
                      reader.kind() != IndexKind::None;
    if (!read) {
        rememberFailed(job.remote, content);
        return false;
    }
    // Named by directory and kind, not by file name, so that Packages.gz, Packages.xz and a
    // by-hash copy in one directory replace each other. The kind is known only after reading,
    // hence the empty identity until here.
    table->SetIdentity(place->dir + (reader.kind() == IndexKind::Packages ? "Packages" : "Sources"));
    table->Seal();
    // What the new table supersedes is marked as it goes in force, so that
    // a store that sees it sees what it superseded too. The comparison runs
    // before, off the tables' lock, against the table that this thread
    // (the only one that learns) is about to replace.
    KnownFiles::OnReplace supersede;
    std::shared_ptr<const IndexTable> before;
    std::vector<std::string> gone;
    if (superseded_) {
        for (auto& t : table_.Tables(job.remote))
            if (t->identity() == table->identity()) before = t;
        if (before) gone = SupersededFiles::Gone(*before, *table);
        supersede = [&](const IndexTable& old, const IndexTable& newer) {
            const auto now = static_cast<int64_t>(std::time(nullptr));
            // gone holds only for the table it was computed from. Other threads can change the
            // tables meanwhile, so a different old one is compared afresh. before keeps its table
            // alive, so the address cannot be reused by another.
            if (&old == before.get()) superseded_->Mark(old.remote(), gone, now);
            else superseded_->Replaced(old, newer, now);
        };
    }
    if (!table_.Learn(table, nullptr, supersede)) {
        rememberFailed(job.remote, content);
        return false;
    }
    // Taken only now, after the table's own work is done, in keeping with the lock order.
    std::lock_guard lock(lock_);
    ++learned_;
    return true;
}

}  // namespace debcache
