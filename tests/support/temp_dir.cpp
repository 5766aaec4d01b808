/*
 * Creates a uniquely named directory, offers file helpers relative to it, and deletes the tree
 * when its owner is destroyed or assigned over. path_ doubles as the ownership flag: empty means
 * there is nothing to delete, which is how moved-from objects and failed creations skip removal.
 * File helpers report errors through Result, while creation and removal, which have no return
 * value to use, record a test failure.
 */
#include "support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <gtest/gtest.h>

namespace debcache {
namespace fs = std::filesystem;

namespace {

// write may accept fewer bytes than asked, so the loop drops what was taken and goes on: 10 bytes
// with 4 written leaves 6 for the next call. An interrupted call is simply repeated.
Result<> writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(ErrnoText(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// A test may take permissions away to provoke errors in the proxy; give them
// back so removal can get into every directory.
void restorePermissions(const fs::path& root) {
    std::error_code ec;
    // The root comes first, because the iterator below cannot open a directory its owner may not
    // read.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A directory is visited before the iterator descends into it, so the added permissions
        // are in place in time. Symlinks are skipped because the change would follow them and
        // alter a directory outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base ? std::string(base) : std::string("/tmp")) + "/debcache-test-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << ErrnoText(errno);
        return;
    }
    path_ = pattern;
}

// A moved-from path has an unspecified value, so it is cleared explicitly; otherwise the source's
// destructor might delete the directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) {
        // Permissions are touched only after a first attempt fails, and the second attempt then
        // removes what is left.
        restorePermissions(path_);
        ec.clear();
        fs::remove_all(path_, ec);
    }
    if (ec) ADD_FAILURE() << "removing " << path_ << ": " << ec.message();
    path_.clear();
}

bool TempDir::exists(std::string_view relpath) const {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling symlink counts as existing.
    return fs::exists(fs::symlink_status(file(relpath), ec));
}

Result<> TempDir::writeFile(std::string_view relpath, std::string_view content) const {
    fs::path target = file(relpath);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail("create directories for " + target.string() + ": " + ec.message());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("open " + target.string() + ": " + ErrnoText(errno));
    auto written = writeAll(fd, content);
    // Closed before either result is checked, so a failed write does not leak the descriptor.
    bool closed = ::close(fd) == 0;
    if (!written) return Wrap("write " + target.string(), written.error());
    if (!closed) return Fail("close " + target.string() + ": " + ErrnoText(errno));
    return {};
}

Result<std::string> TempDir::readFile(std::string_view relpath) const {
    fs::path target = file(relpath);
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open " + target.string() + ": " + ErrnoText(errno));
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved because the close below may change errno.
            int err = errno;
            ::close(fd);
            return Fail("read " + target.string() + ": " + ErrnoText(err));
        }
        if (n == 0) break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

Result<std::vector<std::string>> TempDir::listDir(std::string_view relpath) const {
    fs::path dir = relpath.empty() ? path_ : file(relpath);
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    // An error midway also ends the loop, so this check keeps a partial list from being returned
    // as complete.
    if (ec) return Fail("list " + dir.string() + ": " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace debcache
