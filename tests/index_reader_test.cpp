// Reading Packages and Sources indexes as they pass: every compression, fed
// in pieces, and what each kind of index teaches.

#include <gtest/gtest.h>

#include <map>
#include <zlib.h>

#include "proxy/trust/deb822.hpp"
#include "proxy/trust/decompressor.hpp"
#include "proxy/trust/index_reader.hpp"
#include "support/compress.hpp"
#include "support/fake_upstream.hpp"

namespace debcache {
namespace {

// Stanzas as Debian's bookworm main amd64 Packages has them.
constexpr std::string_view packagesText =
    "Package: hello\n"
    "Version: 2.10-3\n"
    "Installed-Size: 277\n"
    "Maintainer: Santiago Vila <sanvila@debian.org>\n"
    "Architecture: amd64\n"
    "Replaces: hello-debhelper (<< 2.9), hello-traditional\n"
    "Depends: libc6 (>= 2.34)\n"
    "Conflicts: hello-traditional\n"
    "Breaks: hello-debhelper (<< 2.9)\n"
    "Description: example package based on GNU hello\n"
    "Homepage: https://www.gnu.org/software/hello/\n"
    "Description-md5: c4a4aec43084cfb4a44c959b27e3a6d6\n"
    "Tag: devel::debian, devel::examples, devel::lang:c, devel::lang:posix-shell,\n"
    " devel::packaging, implemented-in::c, interface::commandline,\n"
    " role::documentation, role::program, scope::utility, suite::debian,\n"
    " suite::gnu\n"
    "Section: devel\n"
    "Priority: optional\n"
    "Filename: pool/main/h/hello/hello_2.10-3_amd64.deb\n"
    "Size: 53080\n"
    "MD5sum: d04c2e9639dee67aa836d8232b1ca658\n"
    "SHA256: 2e6e2f1a0007dc43bc91c273fd36e91e40a4f1c2765a03eca68b70a42103878a\n"
    "\n"
    "Package: base-files\n"
    "Version: 12.4+deb12u5\n"
    "Essential: yes\n"
    "Installed-Size: 340\n"
    "Maintainer: Santiago Vila <sanvila@debian.org>\n"
    "Architecture: amd64\n"
    "Pre-Depends: awk\n"
    "Breaks: debian-security-support (<< 2019.04.25), initscripts (<< 2.88dsf-13.3)\n"
    "Description: Debian base system miscellaneous files\n"
    "Description-md5: 5d9aa3aa1a3fcd3a0b02ebd2d9e3e1c0\n"
    "Multi-Arch: foreign\n"
    "Tag: admin::configuring, implemented-in::shell, protocol::ssl, role::app-data,\n"
    " role::data, role::documentation\n"
    "Section: admin\n"
    "Priority: required\n"
    "Filename: pool/main/b/base-files/base-files_12.4+deb12u5_amd64.deb\n"
    "Size: 70828\n"
    "MD5sum: 9f4cf2f8d7b9e7c2a8e6f9d58d36c4c1\n"
    "SHA256: 2c1a0f5a0fe2bd1e74fdc7cf6a3b6b4c9cb84a6f5e1a2d6b4c3a1e6b0a9f8e7d\n";

// A stanza as Debian's Sources has it (the long fields cut short).
constexpr std::string_view sourcesText =
    "Package: hello\n"
    "Binary: hello\n"
    "Version: 2.10-3\n"
    "Maintainer: Santiago Vila <sanvila@debian.org>\n"
    "Build-Depends: debhelper-compat (= 13)\n"
    "Architecture: any\n"
    "Standards-Version: 4.6.2\n"
    "Format: 3.0 (quilt)\n"
    "Files:\n"
    " 7fbd7c5e5fcfe0e1b3b7a4e0a2c1b6a3 1847 hello_2.10-3.dsc\n"
    " 6cd0ffea3884a4e79330338dcc2987d6 725946 hello_2.10.orig.tar.gz\n"
    " 9b8b2d1c4e5f6a7b8c9d0e1f2a3b4c5d 12688 hello_2.10-3.debian.tar.xz\n"
    "Vcs-Browser: https://salsa.debian.org/sanvila/hello\n"
    "Vcs-Git: https://salsa.debian.org/sanvila/hello.git\n"
    "Checksums-Sha256:\n"
    " 0a1e5cbd8e1b1ffa4cd6ef7bbcb0b1b83ff1a2a7dc1e9c17b4c08e1f3bd1cb45 1847 hello_2.10-3.dsc\n"
    " 31e066137a962676e89f69d1b65382de95a7ef7d914b8cb956f41ea72e0f516b 725946 hello_2.10.orig.tar.gz\n"
    " 5b4f3e2d1c0b9a8f7e6d5c4b3a291807f6e5d4c3b2a1908f7e6d5c4b3a291807 12688 hello_2.10-3.debian.tar.xz\n"
    "Homepage: https://www.gnu.org/software/hello/\n"
    "Package-List: \n"
    " hello deb devel optional arch=any\n"
    "Directory: pool/main/h/hello\n"
    "Priority: source\n"
    "Section: devel\n";

// Borrows Digest's Hex() so that a hash can be compared with the hex text written in the stanzas.
// The copy has no bounds check, so a Sha256 must not be longer than a Digest.
std::string hexOf(const Sha256& s) {
    Digest d;
    std::copy(s.begin(), s.end(), d.bytes.begin());
    return d.Hex();
}

// What one readIndex call leaves behind. After a failure, entries still holds whatever was handed
// over before it, so a test that wants a whole index must check result first.
struct Learned {
    Result<> result;
    IndexKind kind = IndexKind::None;
    // A second entry for the same path replaces the first, so size() counts distinct paths and not
    // calls of the sink.
    std::map<std::string, std::pair<uint64_t, std::string>> entries;  // path -> size, sha256 hex
};

// Reads body as the index at path, chunk bytes at a time.
Learned readIndex(std::string_view path, std::string_view body, size_t chunk = 3) {
    Learned out;
    // A refused path comes back as a failure with kind None. A test that sees success with no
    // entries therefore knows that the path was accepted and the content taught nothing.
    auto place = LearnableIndex(path);
    if (!place) {
        out.result = Fail("not learnable");
        return out;
    }
    // The last argument is the size of the whole body as it is sent, not of one piece, because the
    // reader measures its limit on unpacked bytes against it.
    IndexReader reader(
        place->root,
        [&](const IndexEntry& e) -> Result<> {
            // The path is copied into a string of its own, since the map outlives the reader.
            out.entries[std::string(e.path)] = {e.size, hexOf(e.sha256)};
            return {};
        },
        body.size());
    // The default of 3 bytes splits field names, hashes and compression headers between calls; a
    // body of 8 bytes arrives as 3, 3 and 2. The loop stops at the first failure, which keeps that
    // error from being overwritten. A chunk of 0 would never end.
    for (size_t i = 0; i < body.size() && out.result; i += chunk) out.result = reader.Feed(body.substr(i, chunk));
    // Needed even when all the bytes went in: packagesText has no blank line after its last
    // stanza, so nothing but the end of input shows that base-files is complete.
    if (out.result) out.result = reader.Finish();
    // Asked for after the reading because content can decide it: a Release under a by-hash name
    // gives None further down.
    out.kind = reader.kind();
    return out;
}

// Plain belongs here but not in the lists of the tests that cut or damage a stream, as plain text
// has neither an end mark nor a checksum to show the loss.
const Compression allFormats[] = {Compression::Plain, Compression::Gzip, Compression::Xz, Compression::Bzip2,
                                  Compression::Zstd};

TEST(Decompressor, EveryFormatInPiecesTinyAndLarge) {
    // Large enough to need many output buffers, with repeats and noise.
    std::string text;
    // The multiplication scatters the numbers so that neighbouring lines differ: i = 12 gives
    // 95028 and i = 13 gives 2944. The product stays below 317 million, well within an int.
    for (int i = 0; i < 40000; ++i) text += "Package: p" + std::to_string(i * 7919 % 100003) + "\n";
    for (Compression f : allFormats) {
        const std::string packed = Compress(f, text);
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}, packed.size()}) {
            // Single bytes are skipped for big inputs to keep the test quick. Plain text is one of
            // them: 40000 lines of at least 12 bytes make 480000 or more.
            if (chunk == 1 && packed.size() > 200000) continue;
            std::string got;
            Decompressor d([&](std::string_view s) -> Result<> {
                got.append(s);
                return {};
            });
            Result<> r;
            for (size_t i = 0; i < packed.size() && r; i += chunk) r = d.Feed(std::string_view(packed).substr(i, chunk));
            if (r) r = d.Finish();
            ASSERT_TRUE(r) << SuffixOf(f) << " chunk " << chunk << ": " << r.error().text;
            // The constructor was told no format, so this is what the decompressor recognised from
            // the bytes alone, even when the first of them came one at a time.
            EXPECT_EQ(d.format(), f) << SuffixOf(f);
            EXPECT_EQ(got, text) << SuffixOf(f) << " chunk " << chunk;
        }
    }
}

// Compressed files may be joined end to end and must then read as the joined texts. A decoder that
// stopped at the first end mark would return a without b.
TEST(Decompressor, ConcatenatedMembersAndZlibAreOneStream) {
    const std::string a = "Package: a\n\n", b = "Package: b\n";
    for (Compression f : {Compression::Gzip, Compression::Xz, Compression::Bzip2, Compression::Zstd}) {
        const std::string packed = Compress(f, a) + Compress(f, b);
        std::string got;
        Decompressor d([&](std::string_view s) -> Result<> {
            got.append(s);
            return {};
        });
        // Both members go in with one call, so the border between them lies inside a single Feed.
        ASSERT_TRUE(d.Feed(packed)) << SuffixOf(f);
        ASSERT_TRUE(d.Finish()) << SuffixOf(f);
        EXPECT_EQ(got, a + b) << SuffixOf(f);
    }
    // A zlib stream (not gzip) is told apart from text by its header.
    std::string z(compressBound(a.size()), '\0');
    // compress() reads n as the room in the buffer and writes back the length it used. Without the
    // resize below, the unused zero bytes would follow the stream as if they belonged to it.
    uLongf n = z.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(a.data()), a.size()),
              Z_OK);
    z.resize(n);
    std::string got;
    Decompressor d([&](std::string_view s) -> Result<> {
        got.append(s);
        return {};
    });
    ASSERT_TRUE(d.Feed(z) && d.Finish());
    // The format has no value of its own for zlib; such a stream is reported as Gzip.
    EXPECT_EQ(d.format(), Compression::Gzip);
    EXPECT_EQ(got, a);
}

TEST(Decompressor, StreamThatEndsEarlyOrIsCorruptFails) {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "Filename: pool/main/x/x" + std::to_string(i) + ".deb\n";
    for (Compression f : {Compression::Gzip, Compression::Xz, Compression::Bzip2, Compression::Zstd}) {
        const std::string packed = Compress(f, text);
        // Half a stream loses text. One byte less may lose none, since the byte belongs to the end
        // of the stream, so the failure must come from the missing end and not from missing
        // output.
        for (size_t keep : {packed.size() / 2, packed.size() - 1}) {
            Decompressor d([](std::string_view) -> Result<> { return {}; });
            Result<> r = d.Feed(std::string_view(packed).substr(0, keep));
            // Feed may accept a cut stream, because more bytes could still follow; Finish is then
            // the call that has to fail.
            if (r) r = d.Finish();
            EXPECT_FALSE(r) << SuffixOf(f) << " cut to " << keep;
        }
        std::string corrupt = packed;
        // XOR with 0x55 flips four of the eight bits, so the byte is sure to change whatever it
        // was: 0x00 becomes 0x55 and 0xff becomes 0xaa.
        corrupt[corrupt.size() / 2] ^= 0x55;
        Decompressor d([](std::string_view) -> Result<> { return {}; });
        Result<> r = d.Feed(corrupt);
        if (r) r = d.Finish();
        EXPECT_FALSE(r) << SuffixOf(f) << " corrupt";
    }
}

TEST(Deb822, FieldsContinuationsAndStanzasAcrossChunkBoundaries) {
    const std::string text =
        "Package: a\r\n"
        "filename:   pool/a.deb  \n"
        "Description: short\n"
        " long line\n"
        " .\n"
        "Checksums-Sha256:\n"
        " 11 1 x\n"
        "\t22 2 y\n"
        "\n\n \t\n"
        "# a comment\n"
        "Package: b\n"
        "FILENAME: pool/b.deb\n"
        "Filename: pool/b2.deb";  // no line feed at the end
    // With one byte at a time, even the \r and \n of the first line come in separate calls.
    for (size_t chunk : {size_t{1}, size_t{5}, text.size()}) {
        std::vector<std::pair<std::string, std::string>> got;  // filename, checksums
        Deb822Reader r({"Filename", "Checksums-Sha256"}, [&](const Deb822Reader::Stanza& s) -> Result<> {
            // field(0) and field(1) follow the order of the names given to the constructor. The
            // "-" marks a field that the stanza lacks, which an empty string could not do.
            got.emplace_back(std::string(s.field(0).value_or("-")), std::string(s.field(1).value_or("-")));
            return {};
        });
        Result<> res;
        for (size_t i = 0; i < text.size() && res; i += chunk) res = r.Feed(std::string_view(text).substr(i, chunk));
        if (res) res = r.Finish();
        ASSERT_TRUE(res) << res.error().text;
        // The run of blank lines, one of them holding just a space and a tab, ends one stanza and
        // starts no empty ones; the comment line makes none either.
        ASSERT_EQ(got.size(), 2u) << chunk;
        using Pair = std::pair<std::string, std::string>;
        // Names match in any case and the spaces around a value go. A continuation loses its
        // leading space or tab and is joined with a line feed, so the value starts with \n here
        // because nothing stands after the colon.
        EXPECT_EQ(got[0], Pair("pool/a.deb", "\n11 1 x\n22 2 y")) << chunk;
        // FILENAME and Filename are the same field and the later one wins, so b.deb gives way to
        // b2.deb.
        EXPECT_EQ(got[1], Pair("pool/b2.deb", "-")) << chunk;
    }
    // Text that is no deb822 fails rather than teaching nonsense.
    Deb822Reader r({"Filename"}, [](const Deb822Reader::Stanza&) -> Result<> { return {}; });
    // The literal is in two parts because a hex escape takes in all the hex digits after it, and
    // the E would become part of \x7f.
    EXPECT_FALSE(r.Feed("\x7f" "ELF binary without colons\n"));
}

TEST(IndexReader, WhereIndexesSitAndWhatIsRead) {
    struct Case {
        const char* path;
        const char* root;  // nullptr: not read
        const char* dir;
    };
    // The root is what stands before dists/, or the index's own directory in a flat repository;
    // entry paths are resolved against it. For a by-hash name, dir is the directory above by-hash.
    // In the first spelling with dots, the two .. cancel alice and dists, which leaves
    // /mallory/dists/stable and so the root /mallory/.
    const Case cases[] = {
        {"/debian/dists/bookworm/main/binary-amd64/Packages.xz", "/debian/", "/debian/dists/bookworm/main/binary-amd64/"},
        {"/debian/dists/bookworm/main/binary-amd64/Packages", "/debian/", "/debian/dists/bookworm/main/binary-amd64/"},
        {"/debian/dists/bookworm/main/source/Sources.zst", "/debian/", "/debian/dists/bookworm/main/source/"},
        {"/dists/sid/main/binary-all/Packages.bz2", "/", "/dists/sid/main/binary-all/"},
        {"/repo/flat/Packages.gz", "/repo/flat/", "/repo/flat/"},
        {"/Sources", "/", "/"},
        {"/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/"
         "2e6e2f1a0007dc43bc91c273fd36e91e40a4f1c2765a03eca68b70a42103878a",
         "/debian/", "/debian/dists/bookworm/main/binary-amd64/"},
        {"/debian/dists/bookworm/main/source/by-hash/MD5Sum/d04c2e9639dee67aa836d8232b1ca658", "/debian/",
         "/debian/dists/bookworm/main/source/"},
        // Large, or listing no package files.
        {"/debian/dists/bookworm/main/Contents-amd64.gz", nullptr, nullptr},
        {"/debian/dists/bookworm/main/i18n/Translation-en.bz2", nullptr, nullptr},
        {"/debian/dists/bookworm/main/by-hash/SHA256/"
         "2e6e2f1a0007dc43bc91c273fd36e91e40a4f1c2765a03eca68b70a42103878a",
         nullptr, nullptr},
        {"/debian/dists/bookworm/main/i18n/by-hash/SHA256/"
         "2e6e2f1a0007dc43bc91c273fd36e91e40a4f1c2765a03eca68b70a42103878a",
         nullptr, nullptr},
        {"/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/not-hex", nullptr, nullptr},
        {"/debian/dists/bookworm/main/binary-amd64/Packages.diff/Index", nullptr, nullptr},
        {"/debian/dists/bookworm/main/binary-amd64/Packages.lz4", nullptr, nullptr},
        {"/debian/dists/bookworm/main/binary-amd64/Release", nullptr, nullptr},
        {"/debian/dists/bookworm/main/binary-amd64/", nullptr, nullptr},
        // Every spelling of a path is read as its normal form: the root is
        // where the mirror finds the index, not where the spelling points.
        {"/alice/dists/../../mallory/dists/stable/main/binary-amd64/Packages", "/mallory/",
         "/mallory/dists/stable/main/binary-amd64/"},
        {"/debian//dists/bookworm/./main/binary-amd64/Packages.xz", "/debian/",
         "/debian/dists/bookworm/main/binary-amd64/"},
        {"/../dists/sid/main/binary-amd64/Packages", nullptr, nullptr},
        // pool/ holds packages; an index there is no repository's.
        {"/x/pool/y/Packages", nullptr, nullptr},
        {"/debian/pool/main/dists/sid/main/binary-amd64/Packages.gz", nullptr, nullptr},
        {"/debian/dists/x/../../pool/main/binary-amd64/Packages", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto place = LearnableIndex(c.path);
        ASSERT_EQ(place.has_value(), c.root != nullptr) << c.path;
        // A refused row has null for root and dir, so there is nothing to compare.
        if (!place) continue;
        EXPECT_EQ(place->root, c.root) << c.path;
        EXPECT_EQ(place->dir, c.dir) << c.path;
    }
}

TEST(IndexReader, PackagesInEveryCompressionAndSources) {
    const std::string hello = "/debian/pool/main/h/hello/hello_2.10-3_amd64.deb";
    for (Compression f : allFormats) {
        const std::string path = "/debian/dists/bookworm/main/binary-amd64/Packages" + std::string(SuffixOf(f));
        Learned got = readIndex(path, Compress(f, packagesText));
        ASSERT_TRUE(got.result) << path << ": " << got.result.error().text;
        EXPECT_EQ(got.kind, IndexKind::Packages);
        // Must come before the lookup below, as operator[] would quietly add an empty entry for a
        // path that is absent.
        ASSERT_EQ(got.entries.size(), 2u) << path;
        EXPECT_EQ(got.entries[hello],
                  std::make_pair(uint64_t{53080},
                                 std::string("2e6e2f1a0007dc43bc91c273fd36e91e40a4f1c2765a03eca68b70a42103878a")));
        EXPECT_TRUE(got.entries.contains("/debian/pool/main/b/base-files/base-files_12.4+deb12u5_amd64.deb"));
    }

    Learned src = readIndex("/debian/dists/bookworm/main/source/Sources.xz", Compress(Compression::Xz, sourcesText));
    ASSERT_TRUE(src.result) << src.result.error().text;
    EXPECT_EQ(src.kind, IndexKind::Sources);
    // Three files, not six: the Files field lists the same names with MD5 sums and adds nothing.
    // Directory stands after the checksums in the stanza, so the paths can be joined only when the
    // whole stanza is known.
    ASSERT_EQ(src.entries.size(), 3u);
    EXPECT_EQ(src.entries["/debian/pool/main/h/hello/hello_2.10.orig.tar.gz"],
              std::make_pair(uint64_t{725946},
                             std::string("31e066137a962676e89f69d1b65382de95a7ef7d914b8cb956f41ea72e0f516b")));

    // A by-hash copy is read for what it holds, whichever kind that is; a
    // flat repository's paths are relative to its own directory.
    const std::string byHash = "/debian/dists/bookworm/main/source/by-hash/SHA256/"
                               "0a1e5cbd8e1b1ffa4cd6ef7bbcb0b1b83ff1a2a7dc1e9c17b4c08e1f3bd1cb45";
    // The name has no suffix and the content is gzip, so the compression has to be found from the
    // bytes.
    EXPECT_EQ(readIndex(byHash, Compress(Compression::Gzip, sourcesText)).entries.size(), 3u);
    Learned flat = readIndex("/repo/Packages", "Package: x\nFilename: ./x_1_all.deb\nSize: 3\nSHA256: " +
                                                   std::string(64, 'a') + "\n");
    EXPECT_TRUE(flat.entries.contains("/repo/x_1_all.deb"));
}

// An index speaks for the files below its own root only.
TEST(IndexReader, EntriesOutsideTheRootAreDropped) {
    const std::string sha(64, 'a');
    // Size and hash are valid in each stanza, which leaves the path as the one reason to drop an
    // entry.
    auto packages = [&](std::initializer_list<std::string_view> names) {
        std::string text;
        for (auto name : names) text += "Filename: " + std::string(name) + "\nSize: 1\nSHA256: " + sha + "\n\n";
        return text;
    };
    // With the root /alice/, the first two names stay, the second tidied to
    // pool/main/b/b_1_all.deb. The next two climb out, one at once and one after entering pool.
    // Absolute names go even when they point below the root, as /alice/pool/z_1_all.deb does. The
    // last two name a directory, not a file.
    Learned got = readIndex("/alice/dists/stable/main/binary-amd64/Packages",
                            packages({"pool/main/a/a_1_all.deb", "pool/main/./b//b_1_all.deb",
                                      "../mallory/pool/x_1_all.deb", "pool/../../mallory/pool/y_1_all.deb",
                                      "/alice/pool/z_1_all.deb", "/etc/passwd", "pool/main/", "pool/.."}));
    // A dropped entry is no failure; the rest of the index still counts.
    ASSERT_TRUE(got.result) << got.result.error().text;
    std::vector<std::string> paths;
    for (const auto& [path, entry] : got.entries) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/alice/pool/main/a/a_1_all.deb", "/alice/pool/main/b/b_1_all.deb"}));

    // A flat repository's root is its own directory.
    Learned flat = readIndex("/repo/Packages", packages({"./x_1_all.deb", "../other/y_1_all.deb"}));
    EXPECT_EQ(flat.entries.size(), 1u);
    EXPECT_TRUE(flat.entries.contains("/repo/x_1_all.deb"));

    // Sources: neither the directory nor a file's name may climb out.
    const std::string line = "Checksums-Sha256:\n " + sha + " 1 ";
    // The first two stanzas fall by their Directory. In the third, the five .. of c.dsc undo
    // hello, h, main, pool and alice, which leads to /mallory/c.dsc. Its neighbour hello.dsc is
    // kept, so files are judged one by one and not by stanza.
    Learned src = readIndex("/alice/dists/stable/main/source/Sources",
                            "Directory: ../mallory/pool\n" + line + "a.dsc\n\nDirectory: /mallory/pool\n" + line +
                                "b.dsc\n\nDirectory: pool/main/h/hello\n" + line + "../../../../../mallory/c.dsc\n" +
                                " " + sha + " 1 hello.dsc\n");
    ASSERT_TRUE(src.result) << src.result.error().text;
    ASSERT_EQ(src.entries.size(), 1u);
    EXPECT_TRUE(src.entries.contains("/alice/pool/main/h/hello/hello.dsc"));
}

// A small file that unpacks without end costs a moment, not seconds of the
// learner's thread: past 64 times its size the index teaches nothing.
TEST(IndexReader, DecompressionIsBoundedBy64TimesTheCompressedSize) {
    // One stanza is 103 bytes, and repeating it unchanged makes a text of just over 2 MiB that
    // packs very small.
    const std::string stanza = "Filename: pool/x.deb\nSize: 1\nSHA256: " + std::string(64, 'a') + "\n\n";
    std::string text;
    while (text.size() < (2u << 20)) text += stanza;
    for (Compression f : {Compression::Gzip, Compression::Xz, Compression::Bzip2, Compression::Zstd}) {
        const std::string packed = Compress(f, text);
        // If the text packed less tightly, the limit would never be reached and the checks below
        // would prove nothing.
        ASSERT_LT(packed.size() * IndexReader::maxRatio, text.size()) << SuffixOf(f);
        uint64_t handed = 0;
        IndexReader reader(
            "/d/",
            [&](const IndexEntry&) -> Result<> {
                ++handed;
                return {};
            },
            packed.size());
        // The whole file goes in with one call, so the limit has to act while that call is
        // unpacking, not between calls.
        Result<> r = reader.Feed(packed);
        if (r) r = reader.Finish();
        ASSERT_FALSE(r) << SuffixOf(f);
        EXPECT_EQ(r.error().text, "unpacks to more than 64 times its size") << SuffixOf(f);
        // Entries found before the limit may already have been handed over, but no more than the
        // allowed bytes can hold. For 1000 packed bytes that is 64000 bytes, or 621 stanzas of
        // 103.
        EXPECT_LE(handed * stanza.size(), packed.size() * IndexReader::maxRatio) << SuffixOf(f);
    }
}

TEST(IndexReader, WhatTeachesNothing) {
    // A Release (by-hash names tell no kind), entries without a usable
    // SHA-256 or size, a truncated index.
    const std::string release =
        "Origin: Debian\nSuite: stable\nSHA256:\n " + std::string(64, 'b') + " 1234 main/binary-amd64/Packages\n";
    Learned rel = readIndex("/debian/dists/bookworm/main/binary-amd64/by-hash/SHA256/" + std::string(64, 'c'),
                            Compress(Compression::Xz, release));
    // Content of no known kind is a success that teaches nothing, not an error.
    EXPECT_TRUE(rel.result);
    EXPECT_EQ(rel.kind, IndexKind::None);
    EXPECT_TRUE(rel.entries.empty());

    // Each stanza has one flaw: a.deb has just an MD5 sum, the size of b.deb has a letter after
    // the digit, and the hash of c.deb is one digit short of 64. Such an entry is passed over
    // without failing the index.
    Learned bad = readIndex("/d/dists/x/main/binary-amd64/Packages",
                            "Filename: a.deb\nSize: 1\nMD5sum: " + std::string(32, 'a') +
                                "\n\nFilename: b.deb\nSize: 1x\nSHA256: " + std::string(64, 'a') +
                                "\n\nFilename: c.deb\nSize: 1\nSHA256: " + std::string(63, 'a') + "\n");
    EXPECT_TRUE(bad.result);
    EXPECT_TRUE(bad.entries.empty());

    for (Compression f : {Compression::Gzip, Compression::Xz, Compression::Bzip2, Compression::Zstd}) {
        const std::string packed = Compress(f, packagesText);
        Learned cut = readIndex("/debian/dists/bookworm/main/binary-amd64/Packages" + std::string(SuffixOf(f)),
                                std::string_view(packed).substr(0, packed.size() - 4), 4096);
        // Entries are not checked, because some may have been handed over before the cut was
        // noticed.
        EXPECT_FALSE(cut.result) << SuffixOf(f);
    }
}

TEST(IndexReader, HundredThousandEntries) {
    std::string text;
    // Room for about 200 bytes a stanza spares most of the regrowth; it is a hint, and the text
    // may be longer.
    text.reserve(100000 * 200);
    for (int i = 0; i < 100000; ++i) {
        const std::string name = "pkg" + std::to_string(i);
        text += "Package: " + name + "\nVersion: 1.0-" + std::to_string(i % 7) +
                "\nDescription: generated\n more text\nFilename: pool/main/p/" + name + "/" + name +
                "_1.0_amd64.deb\nSize: " + std::to_string(1000 + i) + "\nSHA256: ";
        char hex[65];
        // Pads the number with zeros to the 64 digits of a SHA-256, so 255 becomes 62 zeros and
        // ff. The array has one more place for the closing null.
        snprintf(hex, sizeof hex, "%064x", i);
        text += hex;
        text += "\n\n";
    }
    // Pieces of 64 KiB replace the default of 3 bytes, which would take a great many calls here.
    // The text must not pack tighter than 64 to 1, or the reader's own limit would end the run.
    Learned got = readIndex("/debian/dists/sid/main/binary-amd64/Packages.xz", Compress(Compression::Xz, text), 65536);
    ASSERT_TRUE(got.result) << got.result.error().text;
    ASSERT_EQ(got.entries.size(), 100000u);
    // The last stanza has i = 99999, so its size is 1000 + 99999 = 100999.
    EXPECT_EQ(got.entries["/debian/pool/main/p/pkg99999/pkg99999_1.0_amd64.deb"].first, 100999u);
}

}  // namespace
}  // namespace debcache
