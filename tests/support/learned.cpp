/*
 * Polls the table file of a running debcache, loading it afresh into a temporary KnownFiles on
 * each pass, until the lookup succeeds or the time is up.
 */
#include "support/learned.hpp"

#include <thread>

#include "proxy/trust/known_files_store.hpp"
#include "support/http_io.hpp"

namespace debcache {

std::optional<KnownFile> WaitForKnown(const TempDir& work, const std::string& remote, const std::string& path,
                                      std::chrono::milliseconds timeout) {
    auto deadline = testio::After(timeout);
    for (;;) {
        // A file that does not load is treated like one without the entry: try again until the
        // deadline.
        if (auto loaded = LoadKnownFiles(work.file("known-files").string())) {
            KnownFiles k;
            k.Replace(std::move(*loaded));
            if (auto f = k.Find(remote, path)) return f;
        }
        if (testio::Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace debcache
