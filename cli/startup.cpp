#include "cli/startup.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/flags.hpp"
#include "cli/rules.hpp"
#include "cli/settings.hpp"
#include "proxy/cache/cache_key.hpp"
#include "proxy/cache/index_copies.hpp"
#include "proxy/cache/store_budget.hpp"
#include "proxy/duration.hpp"
#include "proxy/metrics/metrics.hpp"
#include "proxy/metrics/metrics_server.hpp"
#include "proxy/output.hpp"
#include "proxy/proxy.hpp"
#include "proxy/remote_list.hpp"
#include "proxy/tunnel.hpp"
#include "proxy/trust/known_files.hpp"
#include "proxy/upstream/idle_limit.hpp"

namespace debcache {

int Main(int argc, char** argv) {
    // A reader of standard output or error that went away must not end the
    // process: every write then reports EPIPE instead, and serving goes on.
    // Set before any thread starts, so that every thread has it.
    std::signal(SIGPIPE, SIG_IGN);

    rules list;
    Flags flags(argc > 0 ? argv[0] : "");
    flags.Var(list, "rule", std::string(RuleHelp));

    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseOutcome outcome = flags.Parse(args);
    if (outcome.exit) {
        WriteStderr(outcome.stderrText);
        ::_exit(outcome.status);
    }

    if (list.items().empty()) {
        WriteStderr("Fatal: specify one or more rules.\n");
        WriteStderr(flags.Usage());
        ::_exit(1);
    }

    ReadHeadSettings();

    // The metrics listener, off unless asked for: its address in the same
    // form as a rule's local one. Empty counts as unset.
    const char* metricsEnv = std::getenv("DEBCACHE_METRICS");
    const std::string metricsAddr = metricsEnv ? metricsEnv : "";
    Metrics* metrics = metricsAddr.empty() ? nullptr : &Metrics::Get();

    // How long a mirror may send nothing before its request fails.
    if (const char* idle = std::getenv("DEBCACHE_UPSTREAM_IDLE_TIMEOUT"); idle && *idle) {
        auto limit = ParseDuration(idle);
        if (!limit) Panic("DEBCACHE_UPSTREAM_IDLE_TIMEOUT: " + limit.error().text);
        IdleLimit::SetLimit(*limit);
    }

    ReadStoreSettings();

    // How long a CONNECT tunnel may carry nothing before it is closed.
    if (const char* idle = std::getenv("DEBCACHE_TUNNEL_IDLE_TIMEOUT"); idle && *idle) {
        auto limit = ParseDuration(idle);
        if (!limit) Panic("DEBCACHE_TUNNEL_IDLE_TIMEOUT: " + limit.error().text);
        Tunnel::SetIdleLimit(*limit);
    }

    // The remotes that a rule remote=* may serve; read whenever set, so a
    // bad list never waits for the rule that would use it.
    const char* remotesEnv = std::getenv("DEBCACHE_REMOTES");
    std::optional<RemoteList> remotes;
    if (remotesEnv && *remotesEnv) {
        auto parsed = RemoteList::Parse(remotesEnv);
        if (!parsed) Panic("DEBCACHE_REMOTES: " + parsed.error().text);
        remotes = std::move(*parsed);
    }
    for (const rule& r : list.items())
        if (r.Remote == AnyRemote && !remotes)
            Panic("DEBCACHE_REMOTES: unset, and a rule remote=* serves only the remotes it lists");

    // The last good copies of index paths, answered when the mirror fails,
    // within this age; off when unset.
    IndexCopies* copies = nullptr;
    std::chrono::seconds staleLimit{0};
    if (const char* stale = std::getenv("DEBCACHE_STALE_IF_ERROR"); stale && *stale) {
        auto limit = ParseAge(stale);
        if (!limit) Panic("DEBCACHE_STALE_IF_ERROR: " + limit.error().text);
        staleLimit = *limit;
        // Kept for the life of the process, as the proxies that use it.
        // Counted under the cap and the floor, when set (read above).
        copies = new IndexCopies(std::string(IndexCopiesDir), &StoreBudget::Shared());
        if (auto prepared = copies->Prepare(); !prepared) Panic(prepared.error().text);
    }

    // What each rule's mirror lists speaks for that remote alone, within its
    // share of the memory: every remote is named before the table is loaded.
    // The hosts under a listed domain are known only when asked for, and
    // take their shares then.
    for (const rule& r : list.items()) {
        if (r.Remote != AnyRemote) {
            KnownFiles::Shared().AddRemote(r.Remote);
            continue;
        }
        for (const ListedRemote& e : remotes->entries())
            if (!e.wildcard)
                KnownFiles::Shared().AddRemote((e.https ? "https://" : "") + HostKey(e.name, e.port.value_or(80)));
    }

    int i = 0;
    for (const rule& r : list.items()) {
        ++i;
        WriteStdout("Proxy Rule " + std::to_string(i) + ": " + r.Local + " -> " + r.Remote + "\n");
        auto proxy = NewProxy();
        if (!proxy) Panic(proxy.error().text);
        // The listeners run until the process ends, so their proxies are
        // never destroyed.
        Proxy* p = proxy->release();
        if (metrics) p->metrics = metrics->AddRule(r.Local, r.Remote);
        if (r.Remote == AnyRemote) {
            // The process lives as long as the rules: so does the list.
            p->remotes = &*remotes;
            if (metrics)
                for (const ListedRemote& e : remotes->entries())
                    p->remoteMetrics.push_back(metrics->AddRule(r.Local, e.text));
        }
        p->copies = copies;
        p->staleLimit = staleLimit;
        p->StartRun(r.Local, r.Remote);
    }
    if (metrics) {
        metrics->SetBounds([] {
            StoreBudget& b = StoreBudget::Shared();
            const auto cap = b.evictedForCap(), floor = b.evictedForFloor(), old = b.evictedSuperseded();
            return Metrics::BoundsReading{b.bounded(), b.cap(),     b.used(),    b.minFree(), cap.files,
                                          cap.bytes,   floor.files, floor.bytes, b.keepSuperseded().count() > 0,
                                          old.files,   old.bytes};
        });
        metrics->StartCacheScan(std::string(CacheDir));
        StartMetricsListener(metricsAddr);
    }

    for (;;) std::this_thread::sleep_for(std::chrono::nanoseconds(9999999999));
}

}  // namespace debcache
