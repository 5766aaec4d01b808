#pragma once
// The refetch: the one request to a mirror that no client made. A Release
// that passes to a client is read on its way (ReleaseTap); once it is
// complete, the indexes it names that clients may never fetch again (see
// RefetchPlanner) are fetched from the rule's own remote, off the client's
// path, and go to the learner as an index that passed would.
//
// The fetches wait a little first (grace): a client that updates without
// pdiff fetches the new index right after the Release, and what it teaches
// makes the fetch needless; while the learner still has such a copy of the
// index to read (being spooled, waiting, being read), a fetch waits more,
// up to a minute. They run one after the other, each body bounded by the
// size the Release gives it, and teach only when their bytes are the ones
// the Release lists.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/cache/cache_file.hpp"
#include "proxy/header.hpp"
#include "proxy/route.hpp"
#include "proxy/trust/refetch_plan.hpp"
#include "proxy/trust/release_reader.hpp"

namespace debcache {

class Proxy;

class ReleaseTap final : public Sink {
public:
    static constexpr std::chrono::seconds grace{5};

    // A tap before next for the answer (status, header) to the request for
    // path (decoded), or nullptr: not a Release's whole, plain body.
    static std::unique_ptr<ReleaseTap> For(std::string_view path, int status, const Header& header, Sink& next);

    Result<> Write(std::string_view data) override;
    Result<> WriteV(std::span<const std::string_view> pieces) override;
    Result<> Close() override { return next_.Close(); }
    // The body is complete: what it makes worth fetching from route's
    // remote is fetched on the caller's event loop, after grace.
    void Complete(Proxy& proxy, const Route& route);

private:
    ReleaseTap(std::string path, Sink& next) : path_(std::move(path)), next_(next) {}
    void read(std::span<const std::string_view> pieces);

    std::string path_;
    Sink& next_;
    ReleaseReader reader_;
    // The Release could not be read: it teaches nothing, and the relay
    // goes on.
    bool failed_ = false;
};

// Fetches what plan names from route's remote on the event loop running
// the caller, after grace; outside the loops nothing is fetched.
void StartRefetches(Proxy& proxy, Route route, std::vector<IndexRefetch> plan, std::chrono::milliseconds grace);

}  // namespace debcache
