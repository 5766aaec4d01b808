// What reading indexes costs: makes a real-format Packages.xz, and
// measures the delay from the last byte of one to its entries in force,
// the CPU the reading takes, and the table's memory.
//
//   index_bench write OUT N     a Packages.xz of N generated stanzas, and
//                               one stanza for each "path size sha256"
//                               line on standard input (files that exist)
//   index_bench learn FILE      relays FILE as the index
//                               /debian/dists/sid/main/binary-amd64/Packages.xz
//                               through a spool, as a pass-through does,
//                               and times the learner
//   index_bench memory N        the table's heap for N entries of
//                               Debian-like pool paths
//
// Figures go to standard output as "name value" lines.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <lzma.h>
#include <malloc.h>
#include <random>
#include <string>
#include <thread>

#include "proxy/cache/cache_key.hpp"
#include "proxy/trust/index_learner.hpp"
#include "proxy/trust/index_spool.hpp"
#include "proxy/trust/known_files.hpp"

using namespace debcache;
using Clock = std::chrono::steady_clock;

namespace {

// Generated text picks words by index modulo the size of this list, so adding, removing or
// reordering entries changes every index that writeIndex makes from its fixed seed.
const char* const words[] = {
    "library",  "tool",     "data",    "files",    "support", "development", "module",   "python",
    "perl",     "shared",   "runtime", "utility",  "server",  "client",      "plugin",   "the",
    "for",      "and",      "with",    "package",  "contains","documentation","headers", "GNU",
    "interface","network",  "system",  "graphics", "common",  "kernel",      "debug",    "symbols",
    "implementation","format","parser","bindings", "extension","framework",  "static",   "command-line",
};
constexpr size_t wordCount = sizeof(words) / sizeof(words[0]);

// Takes one draw from rng per digit and uses its low four bits, so a 64-digit hash advances the
// generator 64 times.
std::string hex(std::mt19937_64& rng, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(n, '0');
    for (auto& c : s) c = digits[rng() & 15];
    return s;
}

// Words are drawn independently and may repeat; a space goes before each one but the first, so
// there is none at either end.
std::string sentence(std::mt19937_64& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += words[rng() % wordCount];
    }
    return s;
}

// One stanza in the archive's field order, about the size of a real one.
std::string stanza(std::mt19937_64& rng, int i, const std::string& filename, uint64_t size,
                   const std::string& sha256) {
    const std::string name = "pkg" + std::to_string(i) + "-" + words[rng() % wordCount];
    std::string s = "Package: " + name + "\nVersion: " + std::to_string(rng() % 20) + "." +
                    std::to_string(rng() % 100) + "-" + std::to_string(1 + rng() % 5) +
                    "\nInstalled-Size: " + std::to_string(rng() % 100000) +
                    "\nMaintainer: Debian " + words[rng() % wordCount] + " Team <team-" +
                    std::to_string(rng() % 500) + "@lists.debian.org>\nArchitecture: amd64\nDepends: libc6 (>= 2.34), lib" +
                    words[rng() % wordCount] + std::to_string(rng() % 10) + " (>= 1." + std::to_string(rng() % 9) +
                    ")\nDescription: " + sentence(rng, 6) + "\n";
    const int paragraphs = 1 + static_cast<int>(rng() % 2);
    for (int p = 0; p < paragraphs; ++p) {
        // In a control file a line holding only " ." stands for a blank line inside the
        // description. A truly empty line would end the stanza there and cut off the Filename,
        // Size and SHA256 that follow.
        if (p) s += " .\n";
        const int lines = 1 + static_cast<int>(rng() % 3);
        for (int l = 0; l < lines; ++l) s += " " + sentence(rng, 10) + "\n";
    }
    s += "Homepage: https://" + name + ".example.org/\nDescription-md5: " + hex(rng, 32) +
         "\nTag: devel::library, role::" + words[rng() % wordCount] + "\nSection: " + words[rng() % wordCount] +
         "\nPriority: optional\nFilename: " + filename + "\nSize: " + std::to_string(size) + "\nMD5sum: " +
         hex(rng, 32) + "\nSHA256: " + sha256 + "\n\n";
    return s;
}

// Builds the whole index in memory, then compresses it in one run. The seed is fixed, so a run
// with the same N and the same standard input draws the same random numbers. Stanzas for the
// listed files come first and i runs on into the generated ones, which keeps the package names
// distinct.
int writeIndex(const char* out, long n) {
    std::mt19937_64 rng(42);
    std::string text;
    std::string line;
    int i = 0;
    while (std::getline(std::cin, line)) {
        char path[4096], sha[129];
        unsigned long long size;
        // The field widths leave room for the terminating zero in each buffer: 4095 of 4096 and
        // 128 of 129. A line without all three fields is skipped and uses up no package number.
        if (std::sscanf(line.c_str(), "%4095s %llu %128s", path, &size, sha) != 3) continue;
        // Filename is relative to the archive's root, so one leading slash is dropped:
        // "/pool/a.deb" is listed as "pool/a.deb".
        text += stanza(rng, i++, path[0] == '/' ? path + 1 : path, size, sha);
    }
    // Paths imitate the pool's layout with a four-character prefix directory: number 12 gives
    // pool/main/pkg1/pkg12/pkg12_1.0-1_amd64.deb. Sizes fall between 1000 and 5000999.
    for (long k = 0; k < n; ++k, ++i) {
        const std::string name = "pkg" + std::to_string(i);
        text += stanza(rng, i, "pool/main/" + name.substr(0, 4) + "/" + name + "/" + name + "_1.0-1_amd64.deb",
                       1000 + rng() % 5000000, hex(rng, 64));
    }
    // Several threads, blocks of 4 MiB: the file reads like a single-block
    // one, byte for byte as fast.
    lzma_mt mt{};
    // hardware_concurrency may return 0 when the count is unknown, and the encoder refuses zero
    // threads.
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    mt.block_size = 4 << 20;
    mt.preset = 6;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&s, &mt) != LZMA_OK) return std::fprintf(stderr, "lzma encoder failed\n"), 1;
    std::ofstream f(out, std::ios::binary);
    std::string buf(1 << 20, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(text.data());
    s.avail_in = text.size();
    // All input is handed over at once, so LZMA_FINISH is right from the first call; the encoder
    // advances next_in itself and only the output buffer is renewed. The write comes before the
    // result is examined because the call that returns LZMA_STREAM_END can also have produced the
    // last bytes.
    for (;;) {
        s.next_out = reinterpret_cast<uint8_t*>(buf.data());
        s.avail_out = buf.size();
        lzma_ret rc = lzma_code(&s, LZMA_FINISH);
        f.write(buf.data(), static_cast<std::streamsize>(buf.size() - s.avail_out));
        if (rc == LZMA_STREAM_END) break;
        if (rc != LZMA_OK) return std::fprintf(stderr, "lzma failed: %d\n", rc), 1;
    }
    lzma_end(&s);
    std::printf("entries %d\nunpacked_bytes %zu\n", i, text.size());
    return f ? 0 : 1;
}

// User plus system time of the whole process, all threads included, so work done on background
// threads shows up in the difference between two readings.
double cpuSeconds() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Plays the relay for one index and takes times around it: t0 to t1 is feeding the spool, t1 to t2
// the wait until the table has entries, t1 to t3 the wait until the learner is idle again. Returns
// 1 when the file is empty or unreadable, or when no entry was learned.
int learnIndex(const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (body.empty()) return std::fprintf(stderr, "cannot read %s\n", file), 1;
    // The process id keeps runs at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("index_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Only now, with FILE already read, may the working directory change, since FILE can be a
    // relative path. The relative name "known-files" below then lands in the scratch directory.
    std::filesystem::current_path(dir);
    KnownFiles table;
    int rc = 0;
    {
        // The learner refers to table, which is declared outside this block and so outlives it.
        // The block also ends the learner before the directory is removed.
        IndexLearner learner(table, "known-files");
        learner.Start();
        // Lets start-up work finish first, so that it is not charged to the figures below.
        learner.WaitIdle(std::chrono::seconds(10));
        const std::string path = "/debian/dists/sid/main/binary-amd64/Packages.xz";
        NullWriter none;
        // The relay's side: the body into the spool in 32 KiB pieces.
        const double cpu0 = cpuSeconds();
        auto t0 = Clock::now();
        auto spool = IndexSpool::For("deb.debian.org", path, 200, {}, none, learner);
        // substr shortens the last piece by itself: a body of 70000 bytes goes in as 32768, 32768
        // and 4464.
        for (size_t i = 0; i < body.size(); i += 32768) (void)spool->Write(std::string_view(body).substr(i, 32768));
        auto t1 = Clock::now();
        const double cpu1 = cpuSeconds();
        // Comes after t1 was taken, so the cost of completing the spool counts towards the delay
        // after the last byte, not towards spooling.
        spool->Complete();
        spool.reset();
        // In force: the table lists entries (the main thread sleeps meanwhile).
        while (table.EntryCount() == 0 && Clock::now() - t1 < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        // Polling every 500 microseconds limits how finely this delay is resolved. If no entry
        // appears, the loop gives up after 30 seconds and the printed delay is merely that
        // timeout.
        auto t2 = Clock::now();
        learner.WaitIdle(std::chrono::seconds(30));
        auto t3 = Clock::now();
        const double cpu3 = cpuSeconds();
        auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
        std::printf("compressed_bytes %zu\nentries %zu\n", body.size(), table.EntryCount());
        std::printf("spool_seconds %.4f\nspool_cpu_seconds %.4f\n", secs(t0, t1), cpu1 - cpu0);
        std::printf("in_force_after_last_byte_s %.3f\nwritten_after_last_byte_s %.3f\nreading_cpu_seconds %.3f\n",
                    secs(t1, t2), secs(t1, t3), cpu3 - cpu1);
        std::printf("table_bytes %zu\nfile_bytes %ju\n", table.MemoryBytes(),
                    static_cast<uintmax_t>(std::filesystem::file_size("known-files")));
        if (table.EntryCount() == 0) rc = 1;
    }
    // Leaves the scratch directory before deleting it, so the process does not stay in a directory
    // that is gone.
    std::filesystem::current_path("/");
    std::filesystem::remove_all(dir);
    return rc;
}

// Takes the table's cost as the difference between two heap readings. The paths are all built
// before the first reading and stay alive past the second, so their own memory cancels out.
int memory(long n) {
    std::mt19937_64 rng(7);
    std::vector<std::string> paths;
    paths.reserve(n);
    size_t pathBytes = 0;
    for (long i = 0; i < n; ++i) {
        const std::string name = std::string(words[rng() % wordCount]) + "-" + words[rng() % wordCount] +
                                 std::to_string(i);
        paths.push_back("/debian/pool/main/" + name.substr(0, 1) + "/" + name + "/" + name + "_" +
                        std::to_string(rng() % 20) + "." + std::to_string(rng() % 100) + "-" +
                        std::to_string(1 + rng() % 5) + "_amd64.deb");
        pathBytes += paths.back().size();
    }
    malloc_trim(0);
    // Blocks from the heap's arena and those malloc maps on their own.
    auto heap = [] {
        struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const size_t before = heap();
    KnownFiles table;
    {
        auto t = std::make_shared<IndexTable>("deb.debian.org", "/debian/dists/sid/main/binary-amd64/Packages",
                                              "/debian/", Sha256{});
        for (const auto& p : paths) t->Add(p, KnownFile{rng(), {}});
        t->Seal();
        // Moving t gives up this function's only reference, so the second reading counts what the
        // table keeps and nothing held here.
        table.Learn(std::move(t));
    }
    const size_t after = heap();
    std::printf("entries %ld\nmean_path_bytes %.1f\nheap_bytes %zu\nheap_mib %.2f\nbytes_per_entry %.1f\n"
                "table_reported_bytes %zu\n",
                n, static_cast<double>(pathBytes) / n, after - before, (after - before) / 1048576.0,
                static_cast<double>(after - before) / n, table.MemoryBytes());
    return 0;
}

}  // namespace

// Status 2 means wrong usage, while 1 comes from a run that failed. atol turns a non-number into
// 0, so "write OUT x" produces only the stanzas from standard input.
int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) return writeIndex(argv[2], std::atol(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "learn") == 0) return learnIndex(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "memory") == 0) return memory(std::atol(argv[2]));
    std::fprintf(stderr, "usage: index_bench write OUT N | learn FILE | memory N\n");
    return 2;
}
