/*
 * Checks how URLs are parsed, printed, resolved against a base and normalized, mostly by tables of
 * an input and the exact text wanted, error messages included. ParseRequestURI reads what stands
 * in a request line, where "#" is data and a leading "//" is path; Parse reads references, where
 * they start a fragment and a host. Several tests feed printed text back to a parser, so parsing
 * and printing have to change together. The tests share only the table types and userText, no
 * state, and can run in any order.
 */
#include "proxy/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace debcache {
namespace {

// "name:password", "name" or "" (no userinfo), for comparing in tables.
std::string userText(const URL& u) {
    // A URL without userinfo and one with an empty name and no password look the same here; no row
    // needs to tell them apart.
    if (!u.user) return "";
    // The colon follows hasPassword and not the password's text, so "u%40x:@h" reads as "u@x:",
    // with an empty password, and not as "u@x".
    return u.user->username + (u.user->hasPassword ? ":" + u.user->password : "");
}

// Rows are filled by position, so the order of the fields matters. rawPath is expected only where
// escaping path in the default way would not give back the text received: "/a%20b" leaves it
// empty, "/a%2Fb" must keep it, since the decoded "/a/b" has lost which slash was escaped.
struct TargetCase {
    std::string target;
    std::string scheme, user, host, path, rawPath, rawQuery;
    // The client's own spelling if that is a valid encoding of path, otherwise the default
    // escaping. "/a+b c" is kept as rawPath, but its bare space is not valid, so "/a+b%20c" is
    // expected.
    std::string escapedPath;
    std::string text;  // String()
};

TEST(ParseRequestURI, ReadsTargets) {
    const std::vector<TargetCase> cases = {
        {"/a%20b", "", "", "", "/a b", "", "", "/a%20b", "/a%20b"},
        {"/a%2Fb", "", "", "", "/a/b", "/a%2Fb", "", "/a%2Fb", "/a%2Fb"},
        // The client's lower-case escape is what goes upstream.
        {"/a%2fb", "", "", "", "/a/b", "/a%2fb", "", "/a%2fb", "/a%2fb"},
        {"/\xC3\xA4", "", "", "", "/\xC3\xA4", "/\xC3\xA4", "", "/%C3%A4", "/%C3%A4"},
        {"/a#b", "", "", "", "/a#b", "/a#b", "", "/a%23b", "/a%23b"},
        {"/a+b c", "", "", "", "/a+b c", "/a+b c", "", "/a+b%20c", "/a+b%20c"},
        {"/x?y=1&z", "", "", "", "/x", "", "y=1&z", "/x", "/x?y=1&z"},
        {"/x?", "", "", "", "/x", "", "", "/x", "/x?"},
        {"*", "", "", "", "*", "", "", "*", "*"},
        // Without a scheme, a leading "//" is still path, never a host.
        {"//h/p", "", "", "", "//h/p", "", "", "//h/p", "////h/p"},
        {"http://user:pw@host:8080/p?q", "http", "user:pw", "host:8080", "/p", "", "q", "/p",
         "http://user:pw@host:8080/p?q"},
        {"http://u%40x:@h/", "http", "u@x:", "h", "/", "", "", "/", "http://u%40x:@h/"},
        {"http://host", "http", "", "host", "", "", "", "", "http://host"},
        {"http://host?q", "http", "", "host", "", "", "q", "", "http://host?q"},
        {"HTTP://Host/x", "http", "", "Host", "/x", "", "", "/x", "http://Host/x"},
        {"http://h:/x", "http", "", "h:", "/x", "", "", "/x", "http://h:/x"},
        {"http://[::1]:3142/x", "http", "", "[::1]:3142", "/x", "", "", "/x", "http://[::1]:3142/x"},
        {"http://[fe80::1%25en0]/", "http", "", "[fe80::1%en0]", "/", "", "", "/", "http://[fe80::1%25en0]/"},
        {"http:/x", "http", "", "", "/x", "", "", "/x", "http:///x"},
    };
    for (const auto& c : cases) {
        auto u = ParseRequestURI(c.target);
        ASSERT_TRUE(u) << c.target << ": " << u.error().text;
        EXPECT_EQ(u->scheme, c.scheme) << c.target;
        EXPECT_EQ(userText(*u), c.user) << c.target;
        EXPECT_EQ(u->host, c.host) << c.target;
        EXPECT_EQ(u->path, c.path) << c.target;
        EXPECT_EQ(u->rawPath, c.rawPath) << c.target;
        EXPECT_EQ(u->rawQuery, c.rawQuery) << c.target;
        EXPECT_EQ(u->EscapedPath(), c.escapedPath) << c.target;
        // The text may differ from the target but must mean the same. The scheme is lower-cased
        // and the host keeps its case. The path "//h/p" is printed as "////h/p", with an empty
        // host in front, because Parse would otherwise take h for the host.
        EXPECT_EQ(u->String(), c.text) << c.target;

        // Our own text reads back as the same URL.
        auto again = Parse(u->String());
        ASSERT_TRUE(again) << c.target << ": " << again.error().text;
        EXPECT_EQ(again->scheme, u->scheme) << c.target;
        EXPECT_EQ(userText(*again), userText(*u)) << c.target;
        EXPECT_EQ(again->host, u->host) << c.target;
        // rawPath is left out of the comparison because it may change on the way: "/a#b" is kept
        // raw at first, is printed as "/a%23b", and that is the default escaping, which needs no
        // rawPath.
        EXPECT_EQ(again->path, u->path) << c.target;
        EXPECT_EQ(again->rawQuery, u->rawQuery) << c.target;
        // "/x?" and "/x" both have an empty rawQuery; forceQuery is what keeps the bare "?" in the
        // text.
        EXPECT_EQ(again->forceQuery, u->forceQuery) << c.target;
        EXPECT_EQ(again->String(), u->String()) << c.target;
    }
}

// An input and the text it must give. The escaping and resolution tests use it as well, with an
// ordinary result in want instead of an error.
struct ErrorCase {
    std::string text;
    std::string want;
};

// A target must be "*", start with "/", or have a scheme followed by a slash, so "foo" and
// "http:foo" are refused. The messages are compared whole: they quote the input with control bytes
// escaped, so byte 1 shows as \x01. A port error names all that follows the host, as in ":1:2" for
// "h:1:2".
TEST(ParseRequestURI, RejectsBadTargets) {
    const std::vector<ErrorCase> cases = {
        {"", "parse \"\": empty url"},
        {"/a%zz", "parse \"/a%zz\": invalid URL escape \"%zz\""},
        {"/a%2", "parse \"/a%2\": invalid URL escape \"%2\""},
        {"/a%", "parse \"/a%\": invalid URL escape \"%\""},
        {"foo", "parse \"foo\": invalid URI for request"},
        {"foo/bar", "parse \"foo/bar\": invalid URI for request"},
        {"http:foo", "parse \"http:foo\": invalid URI for request"},
        {"1http://h/", "parse \"1http://h/\": invalid URI for request"},
        {"*x", "parse \"*x\": invalid URI for request"},
        {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
        {"http://a{b/", "parse \"http://a{b/\": invalid character \"{\" in host name"},
        {"http://a\x01/", "parse \"http://a\\x01/\": invalid character \"\\x01\" in host name"},
        {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
        {"http://h:1:2/", "parse \"http://h:1:2/\": invalid port \":1:2\" after host"},
        {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
        {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
        {"http://a%41/", "parse \"http://a%41/\": invalid URL escape \"%41\""},
        {"http://u^@h/", "parse \"http://u^@h/\": invalid userinfo"},
        {"http://a@b@h/", "parse \"http://a@b@h/\": invalid userinfo"},
        {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid URL escape \"%zz\""},
    };
    for (const auto& c : cases) {
        auto u = ParseRequestURI(c.text);
        // The streamed text is evaluated only when the assertion fails, that is when u holds a
        // URL, so reading u->path here is valid.
        ASSERT_FALSE(u) << c.text << " parsed, path " << u->path;
        EXPECT_EQ(u.error().text, c.want) << c.text;
    }
}

// The fragment is expected decoded, "b c" for "#b%20c". A URL such as "mailto:a@b" has no host,
// and what follows the colon is all path.
struct ReferenceCase {
    std::string text;
    std::string scheme, host, path, rawQuery, fragment;
};

// Unlike a request target, a reference may be relative or empty, so "" parses to a URL with every
// compared field empty.
TEST(Parse, ReadsReferences) {
    const std::vector<ReferenceCase> cases = {
        {"//other/x", "", "other", "/x", "", ""},
        {"?q", "", "", "", "q", ""},
        {"../up", "", "", "../up", "", ""},
        {"x?y", "", "", "x", "y", ""},
        {"./a:b", "", "", "./a:b", "", ""},
        {"", "", "", "", "", ""},
        // Unlike in a request target, "#" starts the fragment.
        {"/a#b%20c", "", "", "/a", "", "b c"},
        {"http://h/p?q#f", "http", "h", "/p", "q", "f"},
        {"mailto:a@b", "mailto", "", "a@b", "", ""},
    };
    for (const auto& c : cases) {
        auto u = Parse(c.text);
        ASSERT_TRUE(u) << c.text << ": " << u.error().text;
        EXPECT_EQ(u->scheme, c.scheme) << c.text;
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->path, c.path) << c.text;
        EXPECT_EQ(u->rawQuery, c.rawQuery) << c.text;
        EXPECT_EQ(u->fragment, c.fragment) << c.text;
    }

    // A colon in the first segment reads as the end of a scheme. "1a" and "a b" are not valid
    // schemes, so these are errors rather than paths; "./a:b" above shows the spelling that does
    // parse. The last row has a quote and a backslash, which the message must escape.
    const std::vector<ErrorCase> errors = {
        {"http://a b/x", "parse \"http://a b/x\": invalid character \" \" in host name"},
        {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
        {"a b:c/d", "parse \"a b:c/d\": first path segment in URL cannot contain colon"},
        {"/x#%zz", "parse \"/x#%zz\": invalid URL escape \"%zz\""},
        {"q\"x\\y%", "parse \"q\\\"x\\\\y%\": invalid URL escape \"%\""},
    };
    for (const auto& c : errors) {
        auto u = Parse(c.text);
        ASSERT_FALSE(u) << c.text;
        EXPECT_EQ(u.error().text, c.want) << c.text;
    }
}

TEST(URL, Escaping) {
    // Slashes stay as they are, since the input is a whole path and not one segment. Escaping
    // works byte by byte with upper-case hex, so the two bytes of a UTF-8 letter give two escapes.
    const std::vector<ErrorCase> paths = {
        {"", ""},
        {"-_.~azAZ09", "-_.~azAZ09"},
        {"/$&+,/:;=@", "/$&+,/:;=@"},
        {"!*'()", "%21%2A%27%28%29"},
        {"?#% []\"", "%3F%23%25%20%5B%5D%22"},
        {"\x01\x7f\xC3\xA4", "%01%7F%C3%A4"},
    };
    for (const auto& c : paths) EXPECT_EQ(EscapePath(c.text), c.want) << c.text;

    // A rawPath that is not a valid encoding of path is ignored.
    URL stale;
    // "/old" is well formed but decodes to another path. Code that changes path and leaves rawPath
    // behind therefore still gets the new path out.
    stale.path = "/new";
    stale.rawPath = "/old";
    EXPECT_EQ(stale.EscapedPath(), "/new");
    URL invalid;
    // Here rawPath does decode to path, but a bare space may not stand in an escaped path, so it
    // is escaped afresh.
    invalid.path = "/a b";
    invalid.rawPath = "/a b";
    EXPECT_EQ(invalid.EscapedPath(), "/a%20b");

    // A "#" in a request target's query is data; our text must not turn it
    // into a fragment.
    auto query = ParseRequestURI("/x?a?b#c");
    ASSERT_TRUE(query) << query.error().text;
    EXPECT_EQ(query->rawQuery, "a?b#c");
    // Only the first "?" splits the target, so the second one stays in the query unescaped.
    EXPECT_EQ(query->String(), "/x?a?b%23c");

    URL colon;
    // Printed as it is, "a:b/c" would read back as scheme "a"; the leading "./" keeps the colon
    // out of the first segment.
    colon.path = "a:b/c";
    EXPECT_EQ(colon.String(), "./a:b/c");

    URL withUser;
    withUser.scheme = "http";
    // Name and password contain the very characters that delimit userinfo. Unescaped, the "/"
    // would end the host part and the ":" would split the name too early.
    withUser.user = Userinfo{"a:b@c/", "p:w@", true};
    withUser.host = "h";
    // No leading slash: String() has to put one between host and path, or the result would be the
    // host "hp".
    withUser.path = "p";
    withUser.rawQuery = "q";
    withUser.fragment = "f g";
    EXPECT_EQ(withUser.String(), "http://a%3Ab%40c%2F:p%3Aw%40@h/p?q#f%20g");
    // Redacted() drops the whole userinfo, name as well as password, and changes nothing else.
    EXPECT_EQ(withUser.Redacted(), "http://h/p?q#f%20g");
    auto back = Parse(withUser.String());
    ASSERT_TRUE(back) << back.error().text;
    // Only correct if the parser splits at the bare ":" and "@" first and decodes afterwards.
    EXPECT_EQ(back->user->username, "a:b@c/");
    EXPECT_EQ(back->user->password, "p:w@");
}

// The host field holds the port and the brackets of an IPv6 address. Colons inside brackets belong
// to the address, so "[::1]" has no port, and the brackets are gone from the hostname. "host:"
// gives the same empty port as "host".
TEST(URL, HostnameAndPort) {
    struct Case {
        std::string host, hostname, port;
    };
    const std::vector<Case> cases = {
        {"host", "host", ""},
        {"host:8080", "host", "8080"},
        {"host:", "host", ""},
        {"[::1]", "::1", ""},
        {"[::1]:3142", "::1", "3142"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        URL u;
        u.host = c.host;
        EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
        EXPECT_EQ(u.Port(), c.port) << c.host;
    }
}

TEST(URL, ResolveReference) {
    // Resolution drops the base's last segment, "d;p", and goes on from "/b/c/": "../g" becomes
    // "/b/c/../g" and then "/b/g". An empty reference or a bare fragment keeps the base's query, a
    // "?y" replaces it and keeps the path, and a reference with a path loses it.
    auto base = Parse("http://a/b/c/d;p?q");
    ASSERT_TRUE(base) << base.error().text;
    const std::vector<ErrorCase> cases = {
        // Normal examples of RFC 3986, section 5.4.1.
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // Some abnormal ones: ".." stops at the root, dots inside names stay.
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/../h", "http://a/b/c/h"},
        {"http://x/a/./b/../c", "http://x/a/c"},
    };
    for (const auto& c : cases) {
        auto ref = Parse(c.text);
        ASSERT_TRUE(ref) << c.text << ": " << ref.error().text;
        // One base serves all rows, so resolving must return a new URL and leave the base as it
        // was.
        EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.text;
    }

    // An escaped "/" is part of a segment and survives resolution.
    auto escaped = Parse("http://h/a%2Fb/c");
    auto ref = Parse("d");
    ASSERT_TRUE(escaped && ref);
    URL got = escaped->ResolveReference(*ref);
    // The decoded path looks the same whether or not the escape survived; the text compared next
    // shows that "a%2Fb" stayed one segment.
    EXPECT_EQ(got.path, "/a/b/d");
    EXPECT_EQ(got.String(), "http://h/a%2Fb/d");

    // A base with a host but no path gains the root.
    auto bare = Parse("http://h");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->ResolveReference(*ref).String(), "http://h/d");
}

// The path is taken as it stands, with nothing decoded, so "%2E%2E" is an ordinary name here. A
// final "." or ".." leaves a directory with its slash: "/a/b/.." gives "/a/". Climbing above the
// root gives nullopt, whereas ResolveReference stops there: in "/a/../../x" the first ".." removes
// "a" and the second finds nothing left.
TEST(NormalPath, MergesSlashesAndRemovesDotSegments) {
    struct Case {
        std::string path;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/pool/x.deb", "/pool/x.deb"},
        {"/pool/./x.deb", "/pool/x.deb"},
        {"/pool/a/../x.deb", "/pool/x.deb"},
        {"//pool//x.deb", "/pool/x.deb"},
        {"/flat/./Packages.gz", "/flat/Packages.gz"},
        {"/dists/", "/dists/"},
        {"/dists/.", "/dists/"},
        {"/a/b/..", "/a/"},
        {"/", "/"},
        {"//", "/"},
        {"/a/..", "/"},
        {"/..", std::nullopt},
        {"/a/../../x", std::nullopt},
        {"/a/.../x", "/a/.../x"},
        {"/a/%2E%2E/x", "/a/%2E%2E/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalPath(c.path), c.want) << c.path;
}

// A request target in its normal form: the decoded path the key is made of,
// and the escaped form sent on. The two always name one file.
TEST(NormalizePath, DecodedAndEscapedFormsAgree) {
    struct Case {
        std::string target;
        std::optional<std::string> path, escaped;  // nullopt: refused
    };
    // Both forms are normalized and must agree. For "/a%2Fb/../../x" the decoded path is
    // "/a/b/../../x", which gives "/x", but the escaped form has the single segment "a%2Fb" and
    // would climb above the root; so the decoded result is sent.
    const Case cases[] = {
        {"/pool/./x.deb", "/pool/x.deb", "/pool/x.deb"},
        {"//pool//a/../x.deb?v=1", "/pool/x.deb", "/pool/x.deb"},
        {"http://h//flat/./Packages.gz", "/flat/Packages.gz", "/flat/Packages.gz"},
        // The client's own escaping stays where it names the same file.
        {"/a/./b%3bc/%7e%0d", "/a/b;c/~\r", "/a/b%3bc/%7e%0d"},
        {"/pool/%7e/x%2E.deb", "/pool/~/x..deb", "/pool/%7e/x%2E.deb"},
        {"/a%2Fb/./c", "/a/b/c", "/a%2Fb/c"},
        // Escaped unreserved bytes are those bytes: "%2E%2E" is a "..".
        {"/a/%2E%2E/x", "/x", "/x"},
        {"/a/%2e/x", "/a/x", "/a/x"},
        {"/a/b/.%2e/%2E./x", "/x", "/x"},
        {"/a/%2E%2E%2E/x", "/a/.../x", "/a/%2E%2E%2E/x"},
        {"/%2E%2E/x", std::nullopt, std::nullopt},
        // An escaped "/" is inside its segment for the escaped form, a slash
        // for the decoded one: where they differ, the decoded one is sent.
        {"/a%2F..%2Fb", "/b", "/b"},
        {"/a%2Fb/../c", "/a/c", "/a/c"},
        {"/a%2Fb/../../x", "/x", "/x"},
        {"/a%2F%2Fb", "/a/b", "/a/b"},
        {"/..", std::nullopt, std::nullopt},
        {"/a/../../x", std::nullopt, std::nullopt},
        {"http://h/..", std::nullopt, std::nullopt},
        {"/", "/", "/"},
        {"*", "*", "*"},
        {"http://h", "", ""},
    };
    for (const auto& c : cases) {
        auto u = ParseRequestURI(c.target);
        ASSERT_TRUE(u) << c.target;
        // Changes u in place; false means that the path climbs above the root.
        const bool ok = u->NormalizePath();
        EXPECT_EQ(ok, c.path.has_value()) << c.target;
        // The second condition covers a target that should have been refused but was not: the line
        // above has reported it, and *c.path would read an empty optional.
        if (!ok || !c.path) continue;
        EXPECT_EQ(u->path, *c.path) << c.target;
        EXPECT_EQ(u->EscapedPath(), *c.escaped) << c.target;
        // An empty path cannot be read back, as ParseRequestURI refuses an empty target, and "*"
        // has no segments to normalize.
        if (u->path.empty() || u->path == "*") continue;
        // What is sent on reads back as the path, and is normal already.
        auto sent = ParseRequestURI(u->EscapedPath());
        ASSERT_TRUE(sent) << c.target;
        EXPECT_EQ(sent->path, u->path) << c.target;
        // Normalizing a second time must change nothing, or one file could end up under two keys.
        EXPECT_EQ(NormalPath(u->path), u->path) << c.target;
    }
}

}  // namespace
}  // namespace debcache
