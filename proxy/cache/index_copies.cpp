#include "proxy/cache/index_copies.hpp"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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
    return v.find_first_of("\r\n") == std::string_view::npos ? std::string(v) : std::string();
}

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
    if (!received) return std::nullopt;
    return head;
}

std::string tempNameIn(const std::string& dir) {
    static std::atomic<unsigned long> counter{0};
    return dir + "/!tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

Result<> writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failWith("write", path, errno);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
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
        if (trimmed(ifNoneMatch) == "*") return true;
        if (etag.empty()) return false;
        const std::string_view mine = opaqueTag(etag);
        while (!ifNoneMatch.empty()) {
            const size_t comma = ifNoneMatch.find(',');
            if (opaqueTag(ifNoneMatch.substr(0, comma)) == mine) return true;
            if (comma == std::string_view::npos) break;
            ifNoneMatch.remove_prefix(comma + 1);
        }
        return false;
    }
    if (trimmed(ifModifiedSince).empty() || lastModified.empty()) return false;
    const auto since = ParseHttpDate(trimmed(ifModifiedSince));
    const auto modified = ParseHttpDate(lastModified);
    return since && modified && *modified <= *since;
}

IndexCopyWriter::IndexCopyWriter(std::string path, std::string temp, FileDescriptor fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}

IndexCopyWriter::~IndexCopyWriter() {
    if (!committed_) ::unlink(temp_.c_str());
}

Result<> IndexCopyWriter::Write(std::string_view data) {
    std::string_view one[] = {data};
    return WriteV(one);
}

Result<> IndexCopyWriter::WriteV(std::span<const std::string_view> pieces) {
    for (auto p : pieces) {
        if (failed_) break;
        if (auto r = writeAll(fd_.get(), p, temp_); !r) failed_ = r.error();
    }
    return {};
}

Result<> IndexCopyWriter::Commit() {
    if (committed_) return {};
    if (failed_) return std::unexpected(*failed_);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return failWith("rename", path_, errno);
    committed_ = true;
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
        if (errno != ENOENT) return Fail("failed to stat index copy directory: stat " + dir_ + ": " + ErrnoText(errno));
        if (::mkdir(dir_.c_str(), 0755) != 0)
            return Fail("failed to create index copy directory: mkdir " + dir_ + ": " + ErrnoText(errno));
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return Fail("non-directory '" + dir_ + "' exists");
    // Temporary files of a process that ended before it committed them.
    if (DIR* d = ::opendir(dir_.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] == '!') ::unlinkat(::dirfd(d), e->d_name, 0);
        ::closedir(d);
    }
    return {};
}

Result<std::unique_ptr<IndexCopyWriter>> IndexCopies::Begin(std::string_view key, const IndexCopyHead& head) {
    std::string temp = tempNameIn(dir_);
    FileDescriptor fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    if (!fd) return failWith("open", temp, errno);
    std::unique_ptr<IndexCopyWriter> w(new IndexCopyWriter(pathOf(key), std::move(temp), std::move(fd)));
    if (auto written = writeAll(w->fd_.get(), headText(head), w->temp_); !written)
        return std::unexpected(written.error());
    return w;
}

Result<std::optional<IndexCopy>> IndexCopies::Open(std::string_view key) const {
    const std::string path = pathOf(key);
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP) return std::optional<IndexCopy>();
        return failWith("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failWith("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return std::optional<IndexCopy>();
    // The head ends at the first blank line, within maxHead bytes.
    std::string buf(static_cast<size_t>(std::min<off_t>(st.st_size, maxHead)), '\0');
    size_t got = 0;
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
    auto head = parseHead(std::string_view(buf).substr(0, end + 1));
    if (!head) return std::optional<IndexCopy>();
    IndexCopy copy;
    copy.fd = std::move(fd);
    copy.head = std::move(*head);
    copy.bodyOffset = end + 2;
    copy.bodySize = static_cast<uint64_t>(st.st_size) - copy.bodyOffset;
    return std::optional<IndexCopy>(std::move(copy));
}

void IndexCopies::Drop(std::string_view key) { ::unlink(pathOf(key).c_str()); }

}  // namespace debcache
