#include "proxy/trust/superseded_files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "proxy/file_descriptor.hpp"
#include "proxy/output.hpp"

namespace debcache {

SupersededFiles& SupersededFiles::Shared() {
    // Never destroyed, as the table it reads.
    static SupersededFiles* files = new SupersededFiles(KnownFiles::Shared());
    return *files;
}

std::vector<std::string> SupersededFiles::Gone(const IndexTable& old, const IndexTable& newer) {
    std::vector<std::string> gone;
    old.ForEach([&](std::string_view path, const KnownFile&) {
        if (!newer.Find(path, IndexTable::HashOf(path))) gone.emplace_back(path);
    });
    return gone;
}

void SupersededFiles::Replaced(const IndexTable& old, const IndexTable& newer, int64_t now) {
    Mark(old.remote(), Gone(old, newer), now);
}

void SupersededFiles::Mark(const std::string& remote, const std::vector<std::string>& gone, int64_t now) {
    if (gone.empty()) return;
    std::function<void()> changed;
    {
        std::lock_guard lock(lock_);
        for (auto& path : gone) since_.try_emplace(remote + '\t' + path, now);
        trimLocked();
        changed = changed_;
    }
    if (changed) changed();
}

std::vector<SupersededFiles::Entry> SupersededFiles::List() {
    std::vector<std::pair<std::string, int64_t>> all;
    {
        std::lock_guard lock(lock_);
        all.assign(since_.begin(), since_.end());
    }
    // The tables are asked without this lock held: the learner takes
    // theirs before it takes this one. Asked as the writers hold them, so
    // that a table being put in force counts already: its predecessor,
    // still in the lookups' view for a moment, names what it superseded.
    std::vector<Entry> out;
    std::vector<std::string> named;
    for (auto& [key, since] : all) {
        const size_t tab = key.find('\t');
        Entry e{key.substr(0, tab), key.substr(tab + 1), since};
        if (known_.NamedByAnyLearned(e.path)) {
            named.push_back(std::move(key));
            continue;
        }
        out.push_back(std::move(e));
    }
    if (!named.empty()) {
        std::lock_guard lock(lock_);
        for (const auto& key : named) since_.erase(key);
    }
    return out;
}

void SupersededFiles::OnChange(std::function<void()> changed) {
    std::lock_guard lock(lock_);
    changed_ = std::move(changed);
}

namespace {
constexpr std::string_view magic = "debcache superseded-files 1\n";
}  // namespace

// One line a path: the time, a space, the remote, a tab, the path (a
// remote holds no tab, an index's Filename no newline). Written aside and renamed, so a reader sees the old list or
// the new one; the temporary is made anew and neither name is followed.
Result<> SupersededFiles::Save(const std::string& path) const {
    std::string text(magic);
    {
        std::lock_guard lock(lock_);
        for (const auto& [p, since] : since_) text += std::to_string(since) + " " + p + "\n";
    }
    // Nothing superseded: no file, rather than an empty one.
    if (text.size() == magic.size()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("unlink " + path + ": " + ErrnoText(errno));
        return {};
    }
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return Fail("write " + path + ": " + ErrnoText(err));
    };
    ::unlink(temp.c_str());
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return Fail("write " + path + ": " + ErrnoText(errno));
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        at += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

Result<> SupersededFiles::Load(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        return Fail("open " + path + ": " + ErrnoText(errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail("read " + path + ": " + ErrnoText(errno));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    std::string_view rest(text);
    if (!rest.starts_with(magic)) return Fail("read " + path + ": damaged file");
    rest.remove_prefix(magic.size());
    std::unique_lock lock(lock_);
    while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        if (eol == std::string_view::npos) return Fail("read " + path + ": damaged file");
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 1);
        const size_t space = line.find(' ');
        int64_t since = 0;
        if (space == std::string_view::npos || line.find('\t', space) == std::string_view::npos ||
            std::from_chars(line.data(), line.data() + space, since).ptr != line.data() + space)
            return Fail("read " + path + ": damaged file");
        since_.try_emplace(std::string(line.substr(space + 1)), since);
    }
    trimLocked();
    auto changed = since_.empty() ? nullptr : changed_;
    lock.unlock();
    if (changed) changed();
    return {};
}

void SupersededFiles::trimLocked() {
    if (since_.size() <= KnownFiles::maxEntries) return;
    std::vector<std::pair<int64_t, std::string>> byAge;
    byAge.reserve(since_.size());
    for (const auto& [path, when] : since_) byAge.emplace_back(when, path);
    const size_t drop = since_.size() - KnownFiles::maxEntries;
    std::nth_element(byAge.begin(), byAge.begin() + static_cast<std::ptrdiff_t>(drop), byAge.end());
    for (size_t i = 0; i < drop; ++i) since_.erase(byAge[i].second);
}

}  // namespace debcache
