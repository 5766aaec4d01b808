/*
 * Keeps index copies as single files in one directory, each a short text head followed by the raw
 * body. Begin opens a temporary file and sends the head through the same write path as the body,
 * so size and cap cover both. The relay then feeds body pieces in, and Commit or CommitNow waits
 * out the writes before moving the file to its final name. A failed write only marks the writer as
 * stopped, and the commit is where the caller learns of it. Open parses the head back and tells
 * where the body starts. Prepare must run before Begin, since it deletes every temporary file it
 * finds.
 */
#include "proxy/cache/index_copies.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "proxy/http_date.hpp"

namespace debcache {
namespace {

// The first line of every copy; a file without it is not one.
constexpr std::string_view formatLine = "debcache index copy 1\n";
// A head longer than this is no copy's: values come from one answer's head.
constexpr size_t maxHead = 64 * 1024;

std::unexpected<Error> failWith(std::string_view op, const std::string& path, int err) {
    return std::unexpected(Error{std::string(op) + " " + path + ": " + ErrnoText(err), IsNoRoom(err)});
}

// A header value on one line of the head: a value holding a line break
// (which a parsed head never has) is not kept.
std::string oneLine(std::string_view v) {
    // The value is dropped whole rather than cut, since a line break inside it would end the head
    // early or add a line of its own. A dropped value reads back as an absent header.
    return v.find_first_of("\r\n") == std::string_view::npos ? std::string(v) : std::string();
}

// Absent headers still get their line with an empty value, which parseHead reads back as empty.
// The last newline makes the blank line that Open searches for.
std::string headText(const IndexCopyHead& head) {
    std::string out(formatLine);
    out += "received: " + std::to_string(static_cast<long long>(head.received)) + "\n";
    out += "content-type: " + oneLine(head.contentType) + "\n";
    out += "last-modified: " + oneLine(head.lastModified) + "\n";
    out += "etag: " + oneLine(head.etag) + "\n";
    out += "\n";
    return out;
}

// The head of a copy from its text (up to, not including, the blank line).
std::optional<IndexCopyHead> parseHead(std::string_view text) {
    if (!text.starts_with(formatLine)) return std::nullopt;
    text.remove_prefix(formatLine.size());
    IndexCopyHead head;
    bool received = false;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        // Each line must end in a newline, the last one included, so Open passes the text with
        // that newline still on it.
        if (eol == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        const size_t colon = line.find(": ");
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
        if (name == "received") {
            long long t = 0;
            if (value.empty()) return std::nullopt;
            for (char c : value) {
                // The bound is checked before the multiplication: t is at most 2^50 here, so t *
                // 10 + 9 stays near 1.1e16, far below the limit of long long.
                if (c < '0' || c > '9' || t > (1LL << 50)) return std::nullopt;
                t = t * 10 + (c - '0');
            }
            head.received = static_cast<std::time_t>(t);
            received = true;
        } else if (name == "content-type") {
            head.contentType = value;
        } else if (name == "last-modified") {
            head.lastModified = value;
        } else if (name == "etag") {
            head.etag = value;
        }
        // Other names belong to a later writer of the same format: skipped.
    }
    // Only the time is required, as the age of a copy is counted from it; the other fields may be
    // missing and stay empty.
    if (!received) return std::nullopt;
    return head;
}

// The process id keeps two processes apart and the counter two copies within one: process 120
// first gets "!tmp-120-0", then "!tmp-120-1". The leading "!" is what Prepare goes by when it
// cleans up.
std::string tempNameIn(const std::string& dir) {
    static std::atomic<unsigned long> counter{0};
    return dir + "/!tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// An entity tag without its weakness mark, for the weak comparison.
std::string_view opaqueTag(std::string_view tag) {
    tag = trimmed(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

}  // namespace

bool IndexCopyHead::Satisfies(std::string_view ifNoneMatch, std::string_view ifModifiedSince) const {
    if (!trimmed(ifNoneMatch).empty()) {
        // "*" matches even a copy that has no ETag, so it is tested before the empty tag is turned
        // down.
        if (trimmed(ifNoneMatch) == "*") return true;
        if (etag.empty()) return false;
        const std::string_view mine = opaqueTag(etag);
        // Takes the list one comma at a time. For a copy tagged "b" and the header "a", W/"b", the
        // first piece differs; the second loses its space and its W/ and matches. Without a comma,
        // substr takes the rest and the loop ends after it.
        while (!ifNoneMatch.empty()) {
            const size_t comma = ifNoneMatch.find(',');
            if (opaqueTag(ifNoneMatch.substr(0, comma)) == mine) return true;
            if (comma == std::string_view::npos) break;
            ifNoneMatch.remove_prefix(comma + 1);
        }
        // No tag matched, and the date is not consulted: If-None-Match decides alone.
        return false;
    }
    if (trimmed(ifModifiedSince).empty() || lastModified.empty()) return false;
    const auto since = ParseHttpDate(trimmed(ifModifiedSince));
    const auto modified = ParseHttpDate(lastModified);
    // A date that does not parse, on either side, means not satisfied, so the client gets the body
    // instead of a 304. Equal dates satisfy.
    return since && modified && *modified <= *since;
}

IndexCopyWriter::IndexCopyWriter(StoreBudget* budget, std::string key, std::string path, std::string temp)
    : key_(std::move(key)),
      path_(std::move(path)),
      temp_(std::move(temp)),
      room_(budget ? budget->Reserve() : nullptr) {}

IndexCopyWriter::~IndexCopyWriter() {
    // Abandoned first: the pool writes no more of it.
    body_.reset();
    // After a commit the temporary name is gone. After stop the file was already unlinked, and
    // this second call just finds nothing.
    if (!committed_) ::unlink(temp_.c_str());
}

// Ends the copy but not the relay: failed_ keeps the cause for the commit, and the null body_
// turns later writes into no-ops.
void IndexCopyWriter::stop(Error why) {
    failed_ = std::move(why);
    body_.reset();
    // Its blocks go as the pool lets go of the file, and its room with them.
    ::unlink(temp_.c_str());
    room_.reset();
}

Result<> IndexCopyWriter::Write(std::string_view data) {
    std::string_view one[] = {data};
    return WriteV(one);
}

Result<> IndexCopyWriter::WriteV(std::span<const std::string_view> pieces) {
    // A stopped copy swallows the data and reports success, so the client's relay goes on
    // undisturbed.
    if (!body_) return {};
    // Begin writes the head through here too, so size_ ends up as the size of the whole file,
    // which place hands to the budget.
    for (auto p : pieces) size_ += p.size();
    if (auto staged = body_->Stage(pieces); !staged) stop(staged.error());
    return {};
}

boost::asio::awaitable<void> IndexCopyWriter::Room() {
    if (body_) co_await body_->Room();
}

boost::asio::awaitable<Result<>> IndexCopyWriter::Commit() {
    if (committed_) co_return Result<>{};
    // This test also guards the use of body_ below, which stop has reset.
    if (failed_) co_return std::unexpected(*failed_);
    // Finish has to succeed before place runs, or the rename could expose a body that is not
    // whole.
    if (auto written = co_await body_->Finish(); !written) {
        stop(written.error());
        co_return std::unexpected(*failed_);
    }
    co_return place();
}

Result<> IndexCopyWriter::CommitNow() {
    if (committed_) return {};
    if (failed_) return std::unexpected(*failed_);
    body_->Flush();
    // Without a loop every write was made by now; a failure shows here.
    if (auto written = body_->Stage({}); !written) {
        stop(written.error());
        return std::unexpected(*failed_);
    }
    return place();
}

Result<> IndexCopyWriter::place() {
    body_.reset();
    if (room_) {
        if (auto placed = room_->PlaceCopy(temp_, key_, size_); !placed) return placed;
    } else if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        return failWith("rename", path_, errno);
    }
    // Set only once the file has moved, so after a failure above the destructor still removes the
    // temporary file.
    committed_ = true;
    room_.reset();
    return {};
}

std::string IndexCopies::pathOf(std::string_view key) const {
    std::string p;
    p.reserve(dir_.size() + 1 + key.size());
    p.append(dir_).append("/").append(key);
    return p;
}

Result<> IndexCopies::Prepare() {
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0) {
        // Only a missing directory is created; another error, such as a denied permission, is
        // reported rather than covered by a mkdir.
        if (errno != ENOENT) return Fail("failed to stat index copy directory: stat " + dir_ + ": " + ErrnoText(errno));
        if (::mkdir(dir_.c_str(), 0755) != 0)
            return Fail("failed to create index copy directory: mkdir " + dir_ + ": " + ErrnoText(errno));
        // The budget is told of the directory even when there is nothing in it to count.
        if (budget_) budget_->AdoptCopies(dir_, {});
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return Fail("non-directory '" + dir_ + "' exists");
    // Temporary files of a process that ended before it committed them, or
    // while it evicted one; under a budget, every other file counts.
    std::vector<ScannedFile> found;
    if (DIR* d = ::opendir(dir_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (name[0] == '!') {
                ::unlinkat(::dirfd(d), e->d_name, 0);
                continue;
            }
            struct stat f;
            // Symbolic links are not followed and so not counted, in line with Open, which does
            // not take them for copies.
            if (budget_ && ::fstatat(::dirfd(d), e->d_name, &f, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(f.st_mode))
                found.push_back({std::string(name), static_cast<uint64_t>(f.st_size),
                                 static_cast<int64_t>(f.st_mtim.tv_sec)});
        }
        ::closedir(d);
    }
    if (budget_) budget_->AdoptCopies(dir_, std::move(found));
    return {};
}

Result<std::unique_ptr<IndexCopyWriter>> IndexCopies::Begin(std::string_view key, const IndexCopyHead& head,
                                                            boost::asio::io_context* ioc,
                                                            std::optional<uint64_t> length) {
    const std::string text = headText(head);
    // The head counts along with the body, as both land in the file. Without a known length this
    // early test is skipped, and the cap is applied by the reservation as bytes are written.
    if (budget_ && length && budget_->TooLarge(text.size() + *length))
        return std::unexpected(Error{"copy " + pathOf(key) + ": the body of " + std::to_string(*length) +
                                         " bytes is larger than DEBCACHE_CACHE_MAX (" +
                                         std::to_string(budget_->cap()) + " bytes)",
                                     true});
    std::string temp = tempNameIn(dir_);
    FileDescriptor fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd) return failWith("open", temp, errno);
    // From here on the writer owns the temporary name, so any early return removes the file. Its
    // constructor is private, hence new rather than make_unique.
    std::unique_ptr<IndexCopyWriter> w(new IndexCopyWriter(budget_, std::string(key), pathOf(key), temp));
    // Room under the cap before each write, taken on the pool's thread,
    // which evicts what must give way.
    BodyWriter::Reserve reserve;
    // The closure runs on another thread, so it holds its own share of the reservation and its own
    // copy of the name instead of pointing into the writer.
    if (w->room_) reserve = [room = w->room_, temp](uint64_t n) { return room->Grow(n, temp); };
    w->body_ = std::make_unique<BodyWriter>(ioc, fd.get(), temp, std::vector<DigestKind>{}, BodyWriter::Written{},
                                            std::move(reserve));
    (void)w->Write(text);
    // Write reports success even when the copy stops, so a head that could not be written shows
    // only in failed_.
    if (w->failed_) return std::unexpected(*w->failed_);
    return w;
}

Result<std::optional<IndexCopy>> IndexCopies::Open(std::string_view key) const {
    const std::string path = pathOf(key);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        // Saved first, because the calls below may change errno.
        const int err = errno;
        // Removed by hand: its bytes no longer count.
        if (err == ENOENT && budget_) budget_->CopyGone(std::string(key));
        if (err == ENOENT || err == ELOOP) return std::optional<IndexCopy>();
        return failWith("open", path, err);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failWith("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return std::optional<IndexCopy>();
    // The head ends at the first blank line, within maxHead bytes.
    std::string buf(static_cast<size_t>(std::min<off_t>(st.st_size, maxHead)), '\0');
    size_t got = 0;
    // pread may return less than asked, so it repeats until the buffer is full or the file ends.
    // It leaves the file position alone; readers go by bodyOffset.
    while (got < buf.size()) {
        ssize_t n = ::pread(fd.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failWith("read", path, errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    buf.resize(got);
    const size_t end = buf.find("\n\n");
    if (end == std::string::npos) return std::optional<IndexCopy>();
    // With received 5 and the other values empty, the head is 73 bytes and end is 71: parseHead
    // gets 72 bytes, up to the newline of the last line, and the body starts at 73. In a file of
    // 100 bytes that leaves a body of 27.
    auto head = parseHead(std::string_view(buf).substr(0, end + 1));
    if (!head) return std::optional<IndexCopy>();
    IndexCopy copy;
    copy.fd = std::move(fd);
    copy.head = std::move(*head);
    copy.bodyOffset = end + 2;
    copy.bodySize = static_cast<uint64_t>(st.st_size) - copy.bodyOffset;
    return std::optional<IndexCopy>(std::move(copy));
}

void IndexCopies::Drop(std::string_view key) {
    // Under a budget the removal goes through it, so that its count follows. Without one the
    // result of unlink is ignored, as a copy that is not there is no error.
    if (budget_)
        budget_->DropCopy(std::string(key));
    else
        ::unlink(pathOf(key).c_str());
}

}  // namespace debcache
