// What a rule remote=* adds to each request before its road: reading the
// host it names, the match against DEBCACHE_REMOTES and the route it makes
// (the strings of the key's host, the log's name and the upstream origin).
//
//   route_bench N     N routes of a listed host, of one under a listed
//                     domain, and N refusals, against a list of 20 entries
//
// Figures go to standard output as "name value" lines, in nanoseconds per
// request.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proxy/proxy.hpp"
#include "proxy/remote_list.hpp"

using namespace debcache;
using Clock = std::chrono::steady_clock;

namespace {

// ns per call of RouteFor(host), over n calls; ok counts the routes made so
// that none of the work is optimised away.
double timeRoutes(const Proxy& proxy, const std::string& host, long n, long& ok) {
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) ok += proxy.RouteFor(host).has_value();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    std::string text;
    for (int i = 0; i < 16; ++i) text += "mirror" + std::to_string(i) + ".example.net ";
    text += "deb.debian.org https://security.debian.org *.vendor.example.org 127.0.0.1:8080";
    auto list = RemoteList::Parse(text);
    if (!list) {
        std::fprintf(stderr, "route_bench: %s\n", list.error().text.c_str());
        return 1;
    }
    Proxy proxy;
    proxy.remotes = &*list;
    long ok = 0;
    std::printf("route_listed_ns %.1f\n", timeRoutes(proxy, "deb.debian.org", n, ok));
    std::printf("route_domain_ns %.1f\n", timeRoutes(proxy, "apt.vendor.example.org", n, ok));
    std::printf("route_refused_ns %.1f\n", timeRoutes(proxy, "evil.example", n, ok));
    std::printf("routes_made %ld\n", ok);
    return 0;
}
