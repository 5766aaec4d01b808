#include "proxy/cache/herd.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>


namespace debcache {

// ---------------------------------------------------------------- Fill

bool Fill::join(Wakeup* w) {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::Waiting && phase_ != Phase::Streaming && phase_ != Phase::Done) return false;
    if (phase_ != Phase::Waiting && !shared_) return false;
    // A spill window that still holds the body from its first byte may be
    // joined: the newcomer reads it from there.
    if (closed_ || (spilling_ && !(fileEnd_ == 0 && spillStart_ == 0))) return false;
    ++readers_;
    followers_.push_back({w});
    return true;
}

bool Fill::leave(Wakeup* w) {
    std::lock_guard lock(mu_);
    std::erase_if(followers_, [w](const Follower& f) { return f.w == w; });
    // The slowest may be gone: the spilling filler may go on.
    if (spilling_ && fillerWaiting_) {
        fillerWaiting_ = false;
        filler_->wake();
    }
    if (--readers_ > 0 || phase_ != Phase::Streaming) return false;
    phase_ = Phase::Cancelled;
    if (filler_) filler_->wake();
    return true;
}

void Fill::progress(Wakeup* w, uint64_t offset) {
    std::lock_guard lock(mu_);
    fastest_ = std::max(fastest_, offset);
    for (auto& f : followers_)
        if (f.w == w) f.sent = offset;
    if (spilling_) {
        // What every client has sent leaves the window; in large steps,
        // since each moves the rest to the front.
        const uint64_t least = slowest();
        // A window that holds a body from its first byte keeps it, for
        // clients that may still join, while it fits the window.
        const bool joinable = fileEnd_ == 0 && spillStart_ == 0 && size_ <= spillWindow;
        while (!joinable && !spilled_.empty() && spillStart_ + spilled_.front()->size() <= least) {
            spillStart_ += spilled_.front()->size();
            spilled_.pop_front();
        }
    }
    if (fillerWaiting_) {
        fillerWaiting_ = false;
        filler_->wake();
    }
}

size_t Fill::spilledAt(uint64_t offset, uint64_t n, std::span<std::string_view> pieces, std::vector<Block>& keep) {
    std::lock_guard lock(mu_);
    if (!spilling_ || offset < spillStart_) return 0;
    uint64_t at = spillStart_;
    size_t k = 0;
    for (const Block& b : spilled_) {
        if (k == pieces.size() || n == 0) break;
        const uint64_t end = at + b->size();
        if (offset < end) {
            const size_t from = static_cast<size_t>(offset - at);
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n, b->size() - from));
            pieces[k++] = std::string_view(*b).substr(from, take);
            keep.push_back(b);
            offset += take;
            n -= take;
        }
        at = end;
    }
    return k;
}

Fill::Snapshot Fill::snapshot() {
    std::lock_guard lock(mu_);
    return {phase_, size_, whole_, failure_, cause_, !shared_, spilling_ ? fileEnd_ : size_};
}

void Fill::startSpill(uint64_t fileEnd, std::string bytes) {
    std::lock_guard lock(mu_);
    spilling_ = true;
    fileEnd_ = spillStart_ = fileEnd;
    size_ = fileEnd + bytes.size();
    spilled_.clear();
    if (!bytes.empty()) spilled_.push_back(std::make_shared<const std::string>(std::move(bytes)));
    wakeAll();
}

bool Fill::joinable() {
    std::lock_guard lock(mu_);
    return !closed_ && spilling_ && fileEnd_ == 0 && spillStart_ == 0 && phase_ == Phase::Streaming;
}

bool Fill::keepsWindow() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (followers_.size() > 1 || (spillStart_ == 0 && size_ <= spillWindow)) return true;
    closed_ = true;
    spilled_.clear();
    return false;
}

void Fill::spill(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (bytes.empty()) return;
    spilled_.push_back(std::make_shared<const std::string>(bytes));
    size_ += bytes.size();
    wakeAll();
}

void Fill::start(int code, Header head, std::unique_ptr<CacheFileWriter> writer, std::unique_ptr<Wakeup> filler) {
    begin(code, std::move(head), std::move(writer), std::move(filler), true);
}

void Fill::startPipe(int code, Header head, std::unique_ptr<Wakeup> filler) {
    piped_ = true;
    begin(code, std::move(head), nullptr, std::move(filler), false);
}

void Fill::begin(int code, Header head, std::unique_ptr<CacheFileWriter> writer, std::unique_ptr<Wakeup> filler,
                 bool shared) {
    std::lock_guard lock(mu_);
    status = code;
    header = std::move(head);
    fd = writer ? writer->fd() : -1;
    writer_ = std::move(writer);
    filler_ = std::move(filler);
    shared_ = shared;
    phase_ = Phase::Streaming;
    wakeAll();
}


Fill::Gate Fill::beforePush() {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Cancelled) return Gate::Stop;
    if (pipe_.size() < pipeWindow) return Gate::Go;
    // Set under the lock that covered the size test, so a take() cannot slip in between and leave
    // the filler asleep. After Wait the filler has to sleep and then ask again.
    fillerWaiting_ = true;
    return Gate::Wait;
}

void Fill::push(std::string_view bytes) {
    std::lock_guard lock(mu_);
    pipe_.append(bytes);
    wakeAll();
}

void Fill::take(std::string& out) {
    std::lock_guard lock(mu_);
    // Emptied before the swap, or the caller's old bytes would end up in pipe_. The swap hands
    // over the whole buffer without a copy.
    out.clear();
    out.swap(pipe_);
    if (fillerWaiting_) {
        fillerWaiting_ = false;
        filler_->wake();
    }
}

void Fill::refuse() {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::Waiting) return;
    phase_ = Phase::Refused;
    wakeAll();
}

void Fill::grew(uint64_t bytes) {
    std::lock_guard lock(mu_);
    size_ += bytes;
    wakeAll();
}

void Fill::whole() {
    std::lock_guard lock(mu_);
    whole_ = true;
    wakeAll();
}

void Fill::fail(std::string text, FailureCause cause) {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Cancelled) return;
    phase_ = Phase::Failed;
    failure_ = std::move(text);
    cause_ = cause;
    wakeAll();
}

void Fill::done(std::string notStored, std::optional<FailureCause> cause) {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Cancelled) return;
    phase_ = Phase::Done;
    failure_ = std::move(notStored);
    cause_ = cause;
    wakeAll();
}

Fill::Gate Fill::beforeWrite() {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Cancelled) return Gate::Stop;
    // Spilling, the window's bytes are what counts: those no client needs
    // from the file any more and not every client has sent.
    if (spilling_ ? size_ - std::max(slowest(), spillStart_) < spillWindow : size_ - fastest_ < window)
        return Gate::Go;
    fillerWaiting_ = true;
    return Gate::Wait;
}

Fill::Gate Fill::beforePublish() {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Cancelled) return Gate::Stop;
    // Holds until the fastest reader is within one byte of the end: for size_ 1000 it waits at 998
    // and goes at 999. An empty body goes at once.
    if (size_ == 0 || fastest_ + 1 >= size_) return Gate::Go;
    fillerWaiting_ = true;
    return Gate::Wait;
}

void Fill::wakeAll() {
    for (auto& f : followers_) f.w->wake();
}

uint64_t Fill::slowest() const {
    if (followers_.empty()) return size_;
    uint64_t least = followers_.front().sent;
    for (const auto& f : followers_) least = std::min(least, f.sent);
    return least;
}

// ---------------------------------------------------------------- Herds

std::optional<std::string> Herds::KeyOf(const std::string& cacheKey, std::string_view target, std::string_view method,
                                        bool hasUser, const Header& header, bool withConditions) {
    // Only a plain GET whose headers cannot change the answer shares one:
    // conditions and ranges ask for another answer, and an answer for one
    // set of credentials is never another's.
    static constexpr std::array<std::string_view, 8> ownRequest = {
        "Range", "If-Range", "If-Modified-Since", "If-None-Match", "If-Match", "If-Unmodified-Since",
        "Authorization", "Cookie"};
    // Headers that cannot change the answer: the product token (apt's
    // versions differ in it alone), and those of this hop or never sent on.
    static constexpr std::array<std::string_view, 10> unheard = {
        "User-Agent", "Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "Te", "Trailer",
        "Transfer-Encoding", "Upgrade", "Content-Length"};
    if (method != "GET" || hasUser) return std::nullopt;
    for (auto name : ownRequest) {
        if (withConditions && (name == "If-Modified-Since" || name == "If-None-Match")) continue;
        if (header.Has(name)) return std::nullopt;
    }
    // A client joins only a fetch whose request the remote could not tell
    // from its own: the same target, the same headers in the same order.
    std::string hkey = cacheKey;
    hkey.append("\n").append(target).append("\n");
    for (const auto& [name, values] : header) {
        if (std::find(unheard.begin(), unheard.end(), name) != unheard.end()) continue;
        for (const auto& v : values) {
            hkey.append(name).append(":").append(std::to_string(v.size())).append(":").append(v);
        }
        hkey += '\n';
    }
    return hkey;
}

Herds::Joined Herds::LeadOrJoin(const std::string& hkey, Wakeup& me) {
    std::lock_guard lock(mu_);
    auto& slot = fills_[hkey];
    if (slot && slot->join(&me)) return {slot, Seat(slot, me), std::nullopt};
    slot = std::make_shared<Fill>();
    slot->join(&me);
    return {slot, Seat(slot, me), Lead(*this, hkey, slot)};
}

void Herds::forget(const std::string& hkey, const Fill* f) {
    std::lock_guard lock(mu_);
    // By now the key may belong to a newer fill, which must stay. f is compared as an address and
    // not followed.
    if (auto it = fills_.find(hkey); it != fills_.end() && it->second.get() == f) fills_.erase(it);
}

Herds::Lead::Lead(Herds& herds, std::string hkey, std::shared_ptr<Fill> fill)
    : herds_(&herds), hkey_(std::move(hkey)), fill_(std::move(fill)) {}

Herds::Lead::Lead(Lead&& o) noexcept
    : herds_(std::exchange(o.herds_, nullptr)), hkey_(std::move(o.hkey_)), fill_(std::move(o.fill_)) {}

Herds::Lead& Herds::Lead::operator=(Lead&& o) noexcept {
    if (this != &o) {
        end();
        herds_ = std::exchange(o.herds_, nullptr);
        hkey_ = std::move(o.hkey_);
        fill_ = std::move(o.fill_);
    }
    return *this;
}

void Herds::Lead::end() {
    if (!herds_) return;
    fill_->refuse();
    herds_->forget(hkey_, fill_.get());
    herds_ = nullptr;
    fill_.reset();
}

void Herds::Seat::leave() {
    if (!fill_) return;
    fill_->leave(me_);
    fill_.reset();
}

}  // namespace debcache
