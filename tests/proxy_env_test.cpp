/*
 * Checks how a proxy is picked for one request from a set of environment variables. Most of the
 * work is a table of cases: each row carries its own small environment, which is turned into a
 * ProxyConfig through a lookup function and then queried with ProxyFor, so the process environment
 * plays no part. The answer is the proxy's URL text, an empty string for a direct connection, or
 * an error. A second, short test covers the variant that reads the real environment; it sets the
 * variables first and puts the old values back when it ends.
 */
#include "proxy/upstream/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace debcache {
namespace {

using Env = std::map<std::string, std::string>;

// Builds a config from a plain map instead of the process environment, so rows can't influence
// each other or pick up settings of the machine running the tests.
ProxyConfig configFrom(const Env& env) {
    // The map is captured by reference, so it has to stay alive for as long as the lookup may be
    // called; here that is at least the whole call.
    return ProxyConfigFrom([&env](const char* name) {
        auto it = env.find(name);
        // An absent name yields the same empty string as a name set to "", so rows built on this
        // lookup can't tell unset from empty.
        return it == env.end() ? std::string() : it->second;
    });
}

// Compared for equality with the error text, so rewording the message in the implementation means
// changing it here too.
constexpr const char* kCgiError = "refusing to use HTTP_PROXY value in CGI environment";

// One row: an environment, the request put to ProxyFor, and the expected answer. Rows are filled
// by position, so the order of the fields matters and a new field belongs at the end with a
// default.
struct Case {
    std::string name;
    Env env;
    std::string scheme;
    // An IPv6 host is given without brackets, as in fd00::1; brackets appear only in the
    // variables' values.
    std::string host;
    // Empty means the request names no port, and the scheme's default is then expected to count:
    // with http, the NO_PROXY entry example.org:80 matches and example.org:443 does not.
    std::string port;
    // The proxy text, "" for direct; ignored when wantError is set.
    std::string want;
    // Defaults to no error, so only the rows that expect a refusal need to spell it out.
    std::optional<std::string> wantError = std::nullopt;
};

// For rows that need nothing but the proxy itself; the value has to stay the same as in withHttp
// and in the expected text of the table.
const Env kHttp{{"HTTP_PROXY", "http://proxy:3128"}};

// Adds the usual HTTP_PROXY to a row's own variables. The map is taken by value, so the change
// stays local to this call.
Env withHttp(Env extra) {
    // emplace doesn't overwrite: an HTTP_PROXY already given in extra would be kept.
    extra.emplace("HTTP_PROXY", "http://proxy:3128");
    return extra;
}

TEST(ProxyFor, ChoosesProxyFromEnvironment) {
    // The expected text wherever the usual proxy applies; it must match the value set by kHttp and
    // withHttp exactly.
    const std::string proxy = "http://proxy:3128";
    const Case cases[] = {
        // Which variable applies.
        {"http uses HTTP_PROXY", kHttp, "http", "deb.example.org", "", proxy},
        {"nothing set is direct", {}, "http", "deb.example.org", "", ""},
        {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", "http://p2:2"}}, "http", "deb.example.org", "", ""},
        {"https uses HTTPS_PROXY", withHttp({{"HTTPS_PROXY", "http://p2:2"}}), "https", "deb.example.org", "",
         "http://p2:2"},
        {"https falls back to http proxy", kHttp, "https", "deb.example.org", "", proxy},
        {"https lower case before http fallback", withHttp({{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:2"}}),
         "https", "deb.example.org", "", "http://low:2"},
        {"upper case wins", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http", "a.org", "",
         "http://up:1"},
        {"lower case alone", {{"http_proxy", "http://low:1"}}, "http", "a.org", "", "http://low:1"},
        {"empty upper falls to lower", {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http", "a.org", "",
         "http://low:1"},
        {"scheme-less value", {{"HTTP_PROXY", "user:pw@proxy:3128"}}, "http", "a.org", "",
         "http://user:pw@proxy:3128"},
        {"scheme-less bare host", {{"HTTP_PROXY", "proxy"}}, "http", "a.org", "", "http://proxy"},
        {"scheme kept", {{"HTTPS_PROXY", "https://secure.example:8443/"}}, "https", "a.org", "",
         "https://secure.example:8443/"},
        {"bracketed v6 proxy", {{"HTTP_PROXY", "http://[fd00::1]:3128"}}, "http", "a.org", "",
         "http://[fd00::1]:3128"},
        // Values that are not URLs with a host are as if unset.
        {"empty host ignored", {{"HTTP_PROXY", "http://:3128"}}, "http", "a.org", "", ""},
        {"non-numeric port ignored", {{"HTTP_PROXY", "http://proxy:port"}}, "http", "a.org", "", ""},
        {"bad v6 literal ignored", {{"HTTP_PROXY", "http://[zz::1]:3128"}}, "http", "a.org", "", ""},
        {"unclosed bracket ignored", {{"HTTP_PROXY", "http://[fd00::1:3128"}}, "http", "a.org", "", ""},
        {"space in host ignored", {{"HTTP_PROXY", "http://pro xy:3128"}}, "http", "a.org", "", ""},
        {"bad upper, good lower", {{"HTTP_PROXY", "http://"}, {"http_proxy", "http://low:1"}}, "http", "a.org", "",
         "http://low:1"},
        {"bad https falls back to http", withHttp({{"HTTPS_PROXY", "://x"}}), "https", "a.org", "", proxy},

        // NO_PROXY.
        {"star bypasses all", withHttp({{"NO_PROXY", "*"}}), "http", "deb.example.org", "", ""},
        {"star among entries", withHttp({{"NO_PROXY", "a.org, *"}}), "https", "b.org", "", ""},
        {"domain itself", withHttp({{"NO_PROXY", "example.org"}}), "http", "example.org", "", ""},
        {"domain covers subdomain", withHttp({{"NO_PROXY", "example.org"}}), "http", "deb.example.org", "", ""},
        {"domain is not a suffix of a name", withHttp({{"NO_PROXY", "example.org"}}), "http", "badexample.org", "",
         proxy},
        {"domain is not a prefix", withHttp({{"NO_PROXY", "example.org"}}), "http", "example.org.evil.net", "",
         proxy},
        {"dot domain skips itself", withHttp({{"NO_PROXY", ".example.org"}}), "http", "example.org", "", proxy},
        {"dot domain covers subdomain", withHttp({{"NO_PROXY", ".example.org"}}), "http", "a.b.example.org", "", ""},
        {"star-dot domain skips itself", withHttp({{"NO_PROXY", "*.example.org"}}), "http", "example.org", "",
         proxy},
        {"star-dot domain covers subdomain", withHttp({{"NO_PROXY", "*.example.org"}}), "http", "deb.example.org",
         "", ""},
        {"case and spaces ignored", withHttp({{"NO_PROXY", "  Example.ORG  "}}), "http", "DEB.example.org", "", ""},
        {"empty entries skipped", withHttp({{"NO_PROXY", ",, a.org ,,b.org,"}}), "http", "b.org", "", ""},
        {"unlisted host proxied", withHttp({{"NO_PROXY", "a.org,b.org"}}), "http", "c.org", "", proxy},
        {"lower-case no_proxy", withHttp({{"no_proxy", "example.org"}}), "http", "example.org", "", ""},
        {"NO_PROXY wins over no_proxy", withHttp({{"NO_PROXY", "a.org"}, {"no_proxy", "b.org"}}), "http", "b.org",
         "", proxy},
        {"empty NO_PROXY falls to no_proxy", withHttp({{"NO_PROXY", ""}, {"no_proxy", "b.org"}}), "http", "b.org",
         "", ""},

        // Ports on entries.
        {"domain port matches", withHttp({{"NO_PROXY", "example.org:8080"}}), "http", "example.org", "8080", ""},
        {"domain port mismatches", withHttp({{"NO_PROXY", "example.org:8080"}}), "http", "example.org", "80",
         proxy},
        {"domain port against http default", withHttp({{"NO_PROXY", "example.org:80"}}), "http", "example.org", "",
         ""},
        {"domain port against https default", withHttp({{"NO_PROXY", "example.org:443"}}), "https", "example.org",
         "", ""},
        {"http default is not 443", withHttp({{"NO_PROXY", "example.org:443"}}), "http", "example.org", "", proxy},
        {"subdomain with port", withHttp({{"NO_PROXY", ".example.org:8080"}}), "http", "deb.example.org", "8080",
         ""},

        // Addresses and ranges.
        {"ip matches", withHttp({{"NO_PROXY", "10.1.2.3"}}), "http", "10.1.2.3", "", ""},
        {"other ip proxied", withHttp({{"NO_PROXY", "10.1.2.3"}}), "http", "10.1.2.4", "", proxy},
        {"ip with port matches", withHttp({{"NO_PROXY", "10.1.2.3:8080"}}), "http", "10.1.2.3", "8080", ""},
        {"ip with port mismatches", withHttp({{"NO_PROXY", "10.1.2.3:8080"}}), "http", "10.1.2.3", "", proxy},
        {"v6 compared as address", withHttp({{"NO_PROXY", "fd00::1"}}), "http", "fd00:0:0::0001", "", ""},
        {"bracketed v6 with port", withHttp({{"NO_PROXY", "[fd00::1]:8080"}}), "http", "fd00::1", "8080", ""},
        {"bracketed v6 port mismatch", withHttp({{"NO_PROXY", "[fd00::1]:8080"}}), "http", "fd00::1", "80", proxy},
        {"v4 range inside", withHttp({{"NO_PROXY", "10.0.0.0/8"}}), "http", "10.200.3.4", "", ""},
        {"v4 range outside", withHttp({{"NO_PROXY", "10.0.0.0/8"}}), "http", "11.0.0.1", "", proxy},
        {"v4 range unaligned inside", withHttp({{"NO_PROXY", "192.168.0.0/23"}}), "http", "192.168.1.255", "", ""},
        {"v4 range unaligned outside", withHttp({{"NO_PROXY", "192.168.0.0/23"}}), "http", "192.168.2.0", "",
         proxy},
        {"range does not match names", withHttp({{"NO_PROXY", "10.0.0.0/8"}}), "http", "10.example", "", proxy},
        {"v6 range inside", withHttp({{"NO_PROXY", "fd00::/8"}}), "http", "fd12:3456::1", "", ""},
        {"v6 range outside", withHttp({{"NO_PROXY", "fd00::/8"}}), "http", "fe80::1", "", proxy},
        {"v6 range ignores v4", withHttp({{"NO_PROXY", "::/0"}}), "http", "10.0.0.1", "", proxy},

        // Loopback never goes through a proxy, whatever is set.
        {"localhost", kHttp, "http", "localhost", "", ""},
        {"localhost any case", kHttp, "https", "LocalHost", "8080", ""},
        {"localhost is exact", kHttp, "http", "localhost.example.org", "", proxy},
        {"127.0.0.1", kHttp, "http", "127.0.0.1", "", ""},
        {"127.x", kHttp, "http", "127.45.6.7", "3142", ""},
        {"::1", kHttp, "http", "::1", "", ""},
        {"v4-mapped loopback", kHttp, "http", "::ffff:127.0.0.1", "", ""},
        {"128.x is not loopback", kHttp, "http", "128.0.0.1", "", proxy},

        // Running as a CGI program.
        {"cgi refuses http proxy", withHttp({{"REQUEST_METHOD", "GET"}}), "http", "deb.example.org", "", "",
         kCgiError},
        {"cgi refuses lower-case http proxy", {{"http_proxy", "http://low:1"}, {"REQUEST_METHOD", "GET"}}, "http",
         "deb.example.org", "", "", kCgiError},
        {"cgi with NO_PROXY match", withHttp({{"REQUEST_METHOD", "GET"}, {"NO_PROXY", "example.org"}}), "http",
         "deb.example.org", "", ""},
        {"cgi with localhost", withHttp({{"REQUEST_METHOD", "GET"}}), "http", "localhost", "", ""},
        {"cgi with https proxy", withHttp({{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://p2:2"}}), "https",
         "deb.example.org", "", "http://p2:2"},
        {"cgi without any proxy", {{"REQUEST_METHOD", "GET"}}, "http", "deb.example.org", "", ""},
        {"empty REQUEST_METHOD is not cgi", withHttp({{"REQUEST_METHOD", ""}}), "http", "deb.example.org", "",
         proxy},
    };
    // The checks are non-fatal and carry the row's name, so one wrong row is reported and the
    // remaining ones still run.
    for (const Case& c : cases) {
        ProxyConfig config = configFrom(c.env);
        Result<std::string> got = ProxyFor(config, c.scheme, c.host, c.port);
        // Decides which side of the result is wanted. The refusal rows leave want empty, which
        // would otherwise read as a direct connection.
        if (c.wantError) {
            // The result must be tested before it is read: the value exists only on success and
            // the error only on failure, so each branch touches just the side that is present.
            if (got.has_value())
                ADD_FAILURE() << c.name << ": got " << *got;
            else
                EXPECT_EQ(got.error().text, *c.wantError) << c.name;
        } else {
            // An unexpected error is reported with its text, which tells more than a mismatch
            // against the wanted proxy would.
            if (!got.has_value())
                ADD_FAILURE() << c.name << ": " << got.error().text;
            else
                EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
public:
    // Each old value is recorded before the new one is set. Names are unique in the map, so a name
    // is saved once and its saved value can't be one set here.
    explicit ScopedEnv(const Env& env) {
        for (const auto& [name, value] : env) {
            // The pointer refers to the environment's own storage, which the setenv below may
            // change, hence the copy into a string first.
            const char* old = std::getenv(name.c_str());
            // A null pointer means the variable was not set at all, kept as nullopt so that it
            // differs from one set to "".
            saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, old] : saved) {
            // A variable that was "" is set back to "", while one that did not exist is removed
            // again.
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // Previous value by name; nullopt marks a variable that has to be unset on restoring.
    std::map<std::string, std::optional<std::string>> saved;
};

TEST(ProxyConfigFromEnvironment, ReadsProcessEnvironment) {
    // Every variable the table uses is set, the unneeded ones to "", so a proxy or REQUEST_METHOD
    // in the surrounding environment can't change the outcome. The object needs a name: a
    // temporary would restore the old values before the config is read.
    ScopedEnv env({{"HTTP_PROXY", "http://envproxy:3128"},
                   {"http_proxy", ""},
                   {"HTTPS_PROXY", ""},
                   {"https_proxy", ""},
                   {"NO_PROXY", "skip.example"},
                   {"no_proxy", ""},
                   {"REQUEST_METHOD", ""}});
    ProxyConfig config = ProxyConfigFromEnvironment();
    // HTTPS_PROXY and https_proxy are both empty, so the https request falls back to the
    // HTTP_PROXY value. An error becomes the text "error", which matches neither expectation and
    // so fails the check.
    EXPECT_EQ(ProxyFor(config, "https", "deb.example.org", "").value_or("error"), "http://envproxy:3128");
    // The empty string here means direct, proving that NO_PROXY was read as well.
    EXPECT_EQ(ProxyFor(config, "http", "skip.example", "").value_or("error"), "");
}

}  // namespace
}  // namespace debcache
