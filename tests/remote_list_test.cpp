/*
 * Follows a list of remotes from its text to a routed request. RemoteList::Parse turns the text
 * into entries, ReadRequestHost turns the client's host into the form that Find looks up, and
 * Proxy::RouteFor joins both into a cache key host, a log name and an origin. Most cases sit in
 * tables, with the input first and the expected result last. The proxy and its routes hold the
 * list by address, so the list has to outlive them.
 */
#include "proxy/remote_list.hpp"

#include <gtest/gtest.h>

#include "proxy/cache/cache_key.hpp"
#include "proxy/proxy.hpp"
#include "proxy/url.hpp"

#include <string>
#include <vector>

namespace debcache {
namespace {

TEST(RemoteList, ParsesEntries) {
    // Two leading spaces, a tab and a final newline are there on purpose: runs of white space
    // separate entries and must not produce empty ones.
    auto list = RemoteList::Parse("  deb.debian.org\tHTTPS://Security.Debian.org/ mirror:8080 *.example.org [::1]:81\n");
    ASSERT_TRUE(list) << list.error().text;
    const auto& e = list->entries();
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].name, "deb.debian.org");
    EXPECT_FALSE(e[0].https);
    // With no port given the field stays empty instead of becoming 80, because the default depends
    // on the request: 80 for plain HTTP, 443 for a tunnel.
    EXPECT_FALSE(e[0].port);
    EXPECT_EQ(e[1].name, "security.debian.org");
    EXPECT_TRUE(e[1].https);
    // The text keeps the case and slash as listed, while the name is lowercased for matching.
    // Error messages quote the text.
    EXPECT_EQ(e[1].text, "HTTPS://Security.Debian.org/");
    EXPECT_EQ(e[2].port, 8080);
    EXPECT_TRUE(e[3].wildcard);
    // The "*." is cut off, so only the wildcard flag tells this entry from a plain example.org.
    EXPECT_EQ(e[3].name, "example.org");
    EXPECT_EQ(e[4].name, "[::1]");
    EXPECT_EQ(e[4].port, 81);
    EXPECT_EQ(e[4].index, 4u);
}

TEST(RemoteList, RefusesBadEntries) {
    struct Case {
        std::string text, wantError;
    };
    const std::vector<Case> cases = {
        {"", "no remote listed"},
        {"   ", "no remote listed"},
        {"*", "entry \"*\": a * may only stand for the hosts under a domain, as in *.example.org"},
        {"a.*.org", "entry \"a.*.org\": a * may only stand for the hosts under a domain, as in *.example.org"},
        {"ftp://mirror", "entry \"ftp://mirror\": only http:// or https:// may come before the host"},
        {"mirror/debian", "entry \"mirror/debian\": only a host and port may be given"},
        {"user@mirror", "entry \"user@mirror\": only a host and port may be given"},
        {"mirror:0", "entry \"mirror:0\": invalid port"},
        {"mirror:65536", "entry \"mirror:65536\": invalid port"},
        {"mirror:", "entry \"mirror:\": invalid port"},
        {"mirror:http", "entry \"mirror:http\": invalid port"},
        {":80", "entry \":80\": missing host"},
        {"https://", "entry \"https://\": missing host"},
        {"mirror.", "entry \"mirror.\": invalid host name"},
        {"-mirror", "entry \"-mirror\": invalid host name"},
        {"mir ror%41", "entry \"ror%41\": invalid host name"},
        {"127.1", "entry \"127.1\": invalid host name"},
        {"[fe80::1%eth0]", "entry \"[fe80::1%eth0]\": invalid host name"},
        {"*.0.1", "entry \"*.0.1\": invalid domain"},
        {"mirror https://MIRROR", "entry \"https://MIRROR\": the same host as \"mirror\""},
    };
    for (const auto& c : cases) {
        auto list = RemoteList::Parse(c.text);
        // Has to stop the test here, since the next line reads an error that exists only if
        // parsing failed.
        ASSERT_FALSE(list) << c.text;
        EXPECT_EQ(list.error().text, c.wantError) << c.text;
    }
    // The same name on other ports, or as a domain, is another entry.
    EXPECT_TRUE(RemoteList::Parse("mirror mirror:8080 *.mirror"));
}

TEST(RemoteList, MatchesTheNameTheClientGave) {
    auto list = RemoteList::Parse("deb.debian.org https://secure.example mirror:8080 *.example.org *.b.example.org "
                                  "127.0.0.1 [::1]");
    ASSERT_TRUE(list) << list.error().text;
    struct Case {
        std::string host;
        bool tunnel;
        std::string want;  // the entry's text, or "" for no match
    };
    // Names are compared as text, not as addresses: [0:0::1] misses although it equals [::1]. A
    // domain matches only at a dot, so badexample.org is not under example.org. An entry without a
    // port takes just the default one, and a bare trailing colon counts as no port.
    const std::vector<Case> cases = {
        {"deb.debian.org", false, "deb.debian.org"},
        {"DEB.Debian.ORG:80", false, "deb.debian.org"},
        {"deb.debian.org:", false, "deb.debian.org"},
        {"deb.debian.org:8080", false, ""},
        {"deb.debian.org:443", false, ""},
        {"deb.debian.org:443", true, "deb.debian.org"},
        {"deb.debian.org", true, "deb.debian.org"},
        {"deb.debian.org:80", true, ""},
        {"secure.example", false, "https://secure.example"},
        {"secure.example:443", true, "https://secure.example"},
        {"mirror:8080", false, "mirror:8080"},
        {"mirror:8080", true, "mirror:8080"},
        {"mirror", false, ""},
        {"a.example.org", false, "*.example.org"},
        {"x.y.example.org", false, "*.example.org"},
        {"c.b.example.org", false, "*.b.example.org"},  // the longer domain wins
        {"example.org", false, ""},                      // a domain is not its own host
        {"badexample.org", false, ""},
        {"deb.debian.org.", false, ""},  // no trailing dots: another spelling of a name
        {"deb.debian.org.evil.example", false, ""},
        {"deb.debian.org%2eevil", false, ""},
        {"deb.debian.org@evil", false, ""},
        {"127.0.0.1", false, "127.0.0.1"},
        {"127.1", false, ""},       // the resolver reads it as 127.0.0.1: only as listed
        {"2130706433", false, ""},  // 127.0.0.1 again
        {"localhost", false, ""},
        {"169.254.169.254", false, ""},
        {"[::1]", false, "[::1]"},
        {"[0:0::1]", false, ""},
        {"[::1", false, ""},
        {"", false, ""},
        {"deb.debian.org:99999", false, ""},
    };
    for (const auto& c : cases) {
        // The second argument is the port assumed when the host names none. A plain request for
        // secure.example thus has port 80 and still finds its https entry, whose scheme concerns
        // the fetch, not the client.
        auto host = ReadRequestHost(c.host, c.tunnel ? 443 : 80);
        // A host that cannot be read counts as no match, so the table does not tell it from an
        // unlisted one.
        const ListedRemote* got = host ? list->Find(*host, c.tunnel) : nullptr;
        EXPECT_EQ(got ? got->text : "", c.want) << c.host << (c.tunnel ? " (tunnel)" : "");
    }
}

}  // namespace
}  // namespace debcache

namespace debcache {
namespace {

// What a rule remote=* makes of a host it admits: the files' names, the
// log's and the trust's name, and where the request goes.
TEST(RemoteRoutes, KeysLogsAndOrigins) {
    auto list = RemoteList::Parse("deb.debian.org https://secure.example https://tls.example:8443 mirror:8080 "
                                  "*.example.org [::1]:81");
    ASSERT_TRUE(list) << list.error().text;
    Proxy proxy;
    proxy.remotes = &*list;
    struct Case {
        std::string host, keyHost, remote, origin;
    };
    // A default port is dropped from the key, so Deb.Debian.Org:80 shares its files with
    // deb.debian.org, while mirror:8080 keeps its port. Under a wildcard the client's own name is
    // used, not the entry's text, which keeps the files of a.b.example.org apart from its
    // siblings'.
    const std::vector<Case> cases = {
        {"deb.debian.org", "deb.debian.org", "deb.debian.org", "http://deb.debian.org"},
        {"Deb.Debian.Org:80", "deb.debian.org", "deb.debian.org", "http://deb.debian.org"},
        {"secure.example", "secure.example", "https://secure.example", "https://secure.example"},
        {"tls.example:8443", "tls.example:8443", "https://tls.example:8443", "https://tls.example:8443"},
        {"mirror:8080", "mirror:8080", "mirror:8080", "http://mirror:8080"},
        {"a.b.example.org", "a.b.example.org", "a.b.example.org", "http://a.b.example.org"},
        {"[::1]:81", "[::1]:81", "[::1]:81", "http://[::1]:81"},
    };
    for (const auto& c : cases) {
        auto route = proxy.RouteFor(c.host);
        ASSERT_TRUE(route) << c.host << ": " << route.error().text;
        EXPECT_EQ(route->keyHost, c.keyHost) << c.host;
        EXPECT_EQ(route->remote, c.remote) << c.host;
        ASSERT_TRUE(route->origin) << c.host;
        EXPECT_EQ(route->origin->scheme + "://" + route->origin->host, c.origin) << c.host;
        // The route carries the list along so that later redirects can be held to it.
        EXPECT_EQ(route->list, &*list) << c.host;
    }
    EXPECT_EQ(proxy.RouteFor("deb.debian.org:8080").error().text,
              "host deb.debian.org:8080 is not in DEBCACHE_REMOTES");
    EXPECT_EQ(proxy.RouteFor("").error().text, "the request names no host");

    // A key of such a rule begins with its host, and every key of a plain
    // rule with the escaped "/" of its path (or is empty): never the same.
    EXPECT_EQ(CacheKey("deb.debian.org") + CacheKey("/debian/pool/x.deb"), "deb.debian.org%2Fdebian%2Fpool%2Fx.deb");
    // Brackets and slashes are escaped but colons are not, so the port stays readable in the key.
    EXPECT_EQ(CacheKey("[::1]:81") + CacheKey("/x"), "%5B::1%5D:81%2Fx");

    // Redirects stay on the list.
    auto route = proxy.RouteFor("deb.debian.org");
    // Gives "" for an allowed hop and the reason for a refused one. A URL that fails to parse
    // gives "unparsed", so a typo here cannot pass as allowed.
    auto to = [&](const std::string& url) {
        auto parsed = Parse(url);
        return parsed ? route->RefusedHop(*parsed).value_or("") : "unparsed";
    };
    EXPECT_EQ(to("http://mirror:8080/x"), "");
    EXPECT_EQ(to("https://deb.debian.org/x"), "");
    EXPECT_EQ(to("http://a.example.org/x"), "");
    EXPECT_EQ(to("http://169.254.169.254/latest"), "host 169.254.169.254 is not in DEBCACHE_REMOTES");
    // The entry is mirror:8080, and a URL without a port means 80, so the same name is refused.
    EXPECT_EQ(to("http://mirror/x"), "host mirror is not in DEBCACHE_REMOTES");
}

}  // namespace
}  // namespace debcache
