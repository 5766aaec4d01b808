/*
 * Writes index tables to a file and reads them back, with both directions hashing the bytes as
 * they pass. SaveKnownFiles sends each field through a Writer into a temporary file, ends it with
 * the digest, syncs it and renames it into place. LoadKnownFiles checks the kind of file, then its
 * first line, then takes the fields through a Reader, and hands the tables out only once the
 * digest at the end agrees. The Reader's calls must follow the Writer's field for field, so a
 * change to one side needs the same change on the other.
 */
#include "proxy/trust/known_files_store.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace debcache {
namespace {

// LoadKnownFiles compares this whole line, so a change of layout needs a new number here:
// otherwise an old file would be read by the new rules.
constexpr std::string_view magic = "debcache known-files 2\n";
// The first line of every version, before its number.
constexpr std::string_view magicStem = "debcache known-files ";
// Checked before the string is resized, so a damaged length cannot ask for up to 4 GiB. A length
// of exactly 65536 still passes.
constexpr uint32_t maxName = 1 << 16;

// unique_ptr skips its deleter for a null pointer, so a File made from a failed fdopen closes
// nothing.
struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// Everything written goes through the hasher, which the file ends with.
class Writer {
public:
    explicit Writer(std::FILE* f) : f_(f) {}
    // A failed write is only noted in failed_, which is never reset, so callers write field after
    // field and ask once, in finish.
    void bytes(std::string_view b) {
        h_.Update(b);
        if (std::fwrite(b.data(), 1, b.size(), f_) != b.size()) failed_ = true;
    }
    // Shifting, not copying memory, fixes the order on any host: 258 (0x0102) is written as 02 01
    // 00 00.
    void u32(uint32_t v) {
        char b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
        bytes({b, 4});
    }
    void u64(uint64_t v) {
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
        bytes({b, 8});
    }
    void str(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes(s);
    }
    void sha(const Sha256& s) { bytes({reinterpret_cast<const char*>(s.data()), s.size()}); }
    // The digest goes straight to the file, past bytes(), because it covers only what comes before
    // it. Call this once, after the last field.
    bool finish() {
        Digest d = h_.Final();
        if (std::fwrite(d.bytes.data(), 1, 32, f_) != 32) failed_ = true;
        return !failed_;
    }

private:
    std::FILE* f_;
    Hasher h_;
    bool failed_ = false;
};

class Reader {
public:
    explicit Reader(std::FILE* f) : f_(f) {}
    bool bytes(char* out, size_t n) {
        if (std::fread(out, 1, n, f_) != n) return false;
        h_.Update(std::string_view(out, n));
        return true;
    }
    // The bytes are unsigned and widened before the shift: a signed char of 0x80 or more would
    // spread its sign over the higher bits. 02 01 00 00 gives 258.
    std::optional<uint32_t> u32() {
        unsigned char b[4];
        if (!bytes(reinterpret_cast<char*>(b), 4)) return std::nullopt;
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    std::optional<uint64_t> u64() {
        unsigned char b[8];
        if (!bytes(reinterpret_cast<char*>(b), 8)) return std::nullopt;
        uint64_t v = 0;
        // Starts from the last byte, the most significant, so each earlier one moves in below it.
        for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
        return v;
    }
    // A length of zero is valid and gives an empty string. After a failure out may already be
    // resized, so its content means nothing.
    bool str(std::string& out) {
        auto n = u32();
        if (!n || *n > maxName) return false;
        out.resize(*n);
        return bytes(out.data(), *n);
    }
    bool sha(Sha256& out) { return bytes(reinterpret_cast<char*>(out.data()), out.size()); }
    // The digest of what was read, against the one the file ends with.
    bool intact() {
        // The stored digest is read with fread directly: through bytes() it would be hashed too
        // and could never match.
        Digest d = h_.Final();
        unsigned char stored[32];
        if (std::fread(stored, 1, 32, f_) != 32) return false;
        // Reading one more byte must fail: a file that goes on after its digest is not what the
        // Writer produced.
        char extra;
        if (std::fread(&extra, 1, 1, f_) != 0) return false;
        return std::memcmp(stored, d.bytes.data(), 32) == 0;
    }

private:
    std::FILE* f_;
    Hasher h_;
};

// Creates temp anew for writing: whatever sits at its name (a file left by
// a process of the same number, a link, a FIFO) is removed, never followed.
Result<File> createTemp(const std::string& temp) {
    // At most two tries: the first EEXIST removes what is there, a second one is an error, so a
    // name that keeps coming back cannot hold this in a loop. ENOENT from unlink is fine, as the
    // name is then free.
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            File f(::fdopen(fd, "wb"));
            if (!f) {
                // A failed fdopen leaves the descriptor with the caller. errno is saved first,
                // since close may change it.
                const int err = errno;
                ::close(fd);
                return Fail(ErrnoText(err));
            }
            return f;
        }
        if (errno != EEXIST || attempt > 0) return Fail(ErrnoText(errno));
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoText(errno));
    }
}

}  // namespace

Result<> SaveKnownFiles(const IndexTables& tables, const std::string& path) {
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    // err is passed by value, so the unlink cannot replace the reason that gets reported.
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        return Fail("write " + path + ": " + ErrnoText(err));
    };
    {
        auto created = createTemp(temp);
        if (!created) return Fail("write " + path + ": " + created.error().text);
        File f = std::move(*created);
        // Must come before the first write to the stream; setvbuf is not allowed after other
        // operations on it.
        std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);
        Writer w(f.get());
        w.bytes(magic);
        w.u32(static_cast<uint32_t>(tables.size()));
        for (const auto& t : tables) {
            w.str(t->remote());
            w.str(t->identity());
            w.str(t->root());
            w.sha(t->content());
            // The loader reads exactly this many entries, so it has to equal the number of times
            // ForEach calls back.
            w.u32(static_cast<uint32_t>(t->size()));
            t->ForEach([&](std::string_view p, const KnownFile& k) {
                w.str(p);
                w.u64(k.size);
                w.sha(k.sha256);
            });
        }
        // fflush comes before fsync, which only reaches data that has left the stream's buffer.
        // EIO stands in when a failure left no errno.
        if (!w.finish() || std::fflush(f.get()) != 0) return fail(errno ? errno : EIO);
        // On disk before it replaces the old one: a crash leaves either.
        if (::fsync(::fileno(f.get())) != 0) return fail(errno);
        // release() gives up ownership so that the File does not close the stream again, and
        // closing by hand lets its result be checked before the rename.
        if (std::fclose(f.release()) != 0) return fail(errno);
    }
    // rename replaces the name itself: a link at path is replaced, its
    // target left alone.
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

Result<IndexTables> LoadKnownFiles(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return Fail("read " + path + ": a symbolic link, not followed");
        return Fail("open " + path + ": " + ErrnoText(errno));
    }
    struct stat st;
    // Asks the open descriptor, not the path, so the file checked is the one read even if the name
    // is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Fail("read " + path + ": not a regular file");
    }
    File f(::fdopen(fd, "rb"));
    if (!f) {
        const int err = errno;
        ::close(fd);
        return Fail("open " + path + ": " + ErrnoText(err));
    }
    std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 20);
    const Error damaged{"read " + path + ": damaged file"};
    Reader r(f.get());
    std::string head(magic.size(), '\0');
    if (!r.bytes(head.data(), head.size()) || head != magic) {
        // A file shorter than the line leaves zero bytes at the end of head, so it fails the line
        // feed test and counts as damaged, not as another version.
        if (head.starts_with(magicStem) && head.ends_with('\n'))
            return Fail("read " + path + ": written by another version");
        return std::unexpected(damaged);
    }
    auto count = r.u32();
    if (!count || *count > KnownFiles::maxTables) return std::unexpected(damaged);
    IndexTables tables;
    size_t total = 0;
    std::string p;
    for (uint32_t i = 0; i < *count; ++i) {
        std::string remote, identity, root;
        Sha256 content;
        if (!r.str(remote) || !r.str(identity) || !r.str(root) || !r.sha(content)) return std::unexpected(damaged);
        auto n = r.u32();
        // The bound is on the sum over all tables, and is checked before any entry of this one is
        // read.
        if (!n || (total += *n) > KnownFiles::maxEntries) return std::unexpected(damaged);
        auto t = std::make_shared<IndexTable>(std::move(remote), std::move(identity), std::move(root), content);
        for (uint32_t j = 0; j < *n; ++j) {
            KnownFile k;
            if (!r.str(p)) return std::unexpected(damaged);
            auto size = r.u64();
            if (!size || !r.sha(k.sha256)) return std::unexpected(damaged);
            k.size = *size;
            t->Add(p, k);
        }
        // Sealed after its last Add and before it joins tables, where it can be reached only as
        // const.
        t->Seal();
        tables.push_back(std::move(t));
    }
    if (!r.intact()) return std::unexpected(damaged);
    return tables;
}

}  // namespace debcache
