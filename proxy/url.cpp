#include "proxy/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace debcache {

namespace {

using ByteSet = std::array<bool, 256>;

constexpr bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Letters, digits and extra, plus every byte >= 0x80 when high is set.
constexpr ByteSet makeSet(std::string_view extra, bool high = false) {
    ByteSet s{};
    for (int c = 0; c < 256; ++c) s[c] = isAlpha(c) || isDigit(c) || (high && c >= 0x80);
    for (unsigned char c : extra) s[c] = true;
    return s;
}

// Bytes written as they are by EscapePath.
constexpr ByteSet pathKeep = makeSet("-._~$&+,/:;=@");
// Bytes written as they are in a username or password; ":" and "@" would
// end the field early, so they are escaped.
constexpr ByteSet userKeep = makeSet("-._~$&+,;=");
constexpr ByteSet fragmentKeep = makeSet("-._~!$&'()*+,;=:@/?");
// Bytes a client's own path encoding may use for us to forward it unchanged.
constexpr ByteSet rawPathValid = makeSet("-._~!$&'()*+,;=:@[]/%");
constexpr ByteSet userinfoValid = makeSet("-._~!$&'()*+,;=:%");
// '%' is left out on purpose: it is only meaningful inside an IPv6 literal
// and is handled there.
constexpr ByteSet hostValid = makeSet("-_.~!$&'()*+,;=:[]<>\"", true);

constexpr char upperHex[] = "0123456789ABCDEF";

// The text between double quotes, with quotes, backslashes and control bytes
// escaped so an error text stays on one line.
std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += upperHex[c >> 4];
                out += upperHex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

bool validEscapeAt(std::string_view s, std::size_t i) {
    return i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
}

std::unexpected<Error> badEscape(std::string_view s, std::size_t i) {
    return Fail("invalid URL escape " + quote(s.substr(i, 3)));
}

// Decodes %XX escapes; a '+' is an ordinary byte.
Result<std::string> unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (!validEscapeAt(s, i)) return badEscape(s, i);
        out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
        i += 2;
    }
    return out;
}

std::string escapeWith(std::string_view s, const ByteSet& keep) {
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (keep[c]) {
            out += ch;
        } else {
            out += '%';
            out += upperHex[c >> 4];
            out += upperHex[c & 0xF];
        }
    }
    return out;
}

// Whether escapeWith(s, keep) would give escaped, without building it: a
// request's path is checked this way on every request.
bool escapesTo(std::string_view s, const ByteSet& keep, std::string_view escaped) {
    size_t at = 0;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (keep[c]) {
            if (at >= escaped.size() || escaped[at] != ch) return false;
            ++at;
        } else {
            if (at + 3 > escaped.size() || escaped[at] != '%' || escaped[at + 1] != upperHex[c >> 4] ||
                escaped[at + 2] != upperHex[c & 0xF])
                return false;
            at += 3;
        }
    }
    return at == escaped.size();
}

// The host keeps its bytes as parsed; only the '%' of an IPv6 zone needs
// escaping again.
std::string escapeHost(std::string_view host) {
    std::string out;
    out.reserve(host.size());
    for (char ch : host) {
        if (ch == '%')
            out += "%25";
        else
            out += ch;
    }
    return out;
}

bool hasAuthority(const URL& u) { return u.user.has_value() || !u.host.empty(); }
bool hasQuery(const URL& u) { return u.forceQuery || !u.rawQuery.empty(); }

// Position of the ':' ending a leading scheme, or npos when the text does
// not start with one.
std::size_t schemeEnd(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return std::string_view::npos;
    for (std::size_t i = 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.') continue;
        return c == ':' ? i : std::string_view::npos;
    }
    return std::string_view::npos;
}

Result<std::string> parseHost(std::string_view h) {
    std::string_view name = h;
    std::string_view port;
    bool literal = !h.empty() && h[0] == '[';
    if (literal) {
        auto close = h.find(']');
        if (close == std::string_view::npos) return Fail("missing ']' in host");
        name = h.substr(0, close + 1);
        port = h.substr(close + 1);
        if (!port.empty() && port[0] != ':') return Fail("invalid port " + quote(port) + " after host");
    } else if (auto colon = h.find(':'); colon != std::string_view::npos) {
        name = h.substr(0, colon);
        port = h.substr(colon);
    }
    for (std::size_t i = 1; i < port.size(); ++i)
        if (!isDigit(port[i])) return Fail("invalid port " + quote(port) + " after host");

    std::string out;
    out.reserve(h.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '%') {
            // Only the zone of an IPv6 literal ("[fe80::1%25eth0]") may be escaped.
            if (!literal || !validEscapeAt(name, i)) return badEscape(name, i);
            out += static_cast<char>(hexValue(name[i + 1]) << 4 | hexValue(name[i + 2]));
            i += 2;
            continue;
        }
        if (!hostValid[c]) return Fail("invalid character " + quote(name.substr(i, 1)) + " in host name");
        out += name[i];
    }
    out.append(port);
    return out;
}

Result<> parseAuthority(std::string_view authority, URL& u) {
    std::string_view hostText = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view info = authority.substr(0, at);
        for (char ch : info)
            if (!userinfoValid[static_cast<unsigned char>(ch)]) return Fail("invalid userinfo");
        Userinfo user;
        auto colon = info.find(':');
        auto name = unescape(info.substr(0, colon));
        if (!name) return std::unexpected(name.error());
        user.username = std::move(*name);
        if (colon != std::string_view::npos) {
            auto password = unescape(info.substr(colon + 1));
            if (!password) return std::unexpected(password.error());
            user.password = std::move(*password);
            user.hasPassword = true;
        }
        u.user = std::move(user);
        hostText = authority.substr(at + 1);
    }
    auto host = parseHost(hostText);
    if (!host) return std::unexpected(host.error());
    u.host = std::move(*host);
    return {};
}

// Sets path from its escaped form, keeping that form as rawPath only when
// our own encoding would write it differently.
Result<> setPath(URL& u, std::string_view escaped) {
    auto path = unescape(escaped);
    if (!path) return std::unexpected(path.error());
    u.path = std::move(*path);
    if (escapesTo(u.path, pathKeep, escaped))
        u.rawPath.clear();
    else
        u.rawPath = escaped;
    return {};
}

Result<URL> parseURL(std::string_view text, bool viaRequest) {
    URL u;
    if (viaRequest) {
        if (text.empty()) return Fail("empty url");
        if (text == "*") {
            u.path = "*";
            return u;
        }
    }
    std::string_view rest = text;
    if (!viaRequest) {
        if (auto hash = rest.find('#'); hash != std::string_view::npos) {
            auto fragment = unescape(rest.substr(hash + 1));
            if (!fragment) return std::unexpected(fragment.error());
            u.fragment = std::move(*fragment);
            rest = rest.substr(0, hash);
        }
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = rest.substr(q + 1);
        u.forceQuery = u.rawQuery.empty();
        rest = rest.substr(0, q);
    }
    if (auto end = schemeEnd(rest); end != std::string_view::npos) {
        u.scheme = rest.substr(0, end);
        for (char& c : u.scheme)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        rest = rest.substr(end + 1);
    }

    // A request target without a scheme is an absolute path, so "//x/y" is
    // a path there and an authority only in a reference.
    if (rest.starts_with("//") && (!viaRequest || !u.scheme.empty())) {
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        if (auto ok = parseAuthority(rest.substr(0, slash), u); !ok) return std::unexpected(ok.error());
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (viaRequest) {
        if (!rest.starts_with('/')) return Fail("invalid URI for request");
    } else if (u.scheme.empty() && !rest.starts_with('/')) {
        // "a:b/c" would read back as scheme "a"; such a reference must be
        // written "./a:b/c".
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
            return Fail("first path segment in URL cannot contain colon");
    }
    if (auto ok = setPath(u, rest); !ok) return std::unexpected(ok.error());
    return u;
}

Result<URL> parseWrapped(std::string_view text, bool viaRequest) {
    auto u = parseURL(text, viaRequest);
    if (!u) return Wrap("parse " + quote(text), u.error());
    return u;
}

// Removes "." and ".." segments from an escaped path, as references are
// resolved: ".." never climbs above the root.
std::string removeDotSegments(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    auto popSegment = [&out] {
        auto slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            popSegment();
        } else if (in == "/..") {
            in = "/";
            popSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            auto next = in.find('/', in[0] == '/' ? 1 : 0);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

// Paths are resolved in escaped form so that an escaped "/" inside a
// segment stays one segment.
void setResolvedPath(URL& u, const std::string& escaped) {
    if (!setPath(u, escaped)) {
        // Unreachable for paths built from EscapedPath(); keep the bytes.
        u.path = escaped;
        u.rawPath.clear();
    }
}

// Whether NormalPath gives the absolute path p back: no empty segment but
// the one after a final "/", no "." or "..". Most paths are so, and take no
// copy. A decoded path that is normal has a normal escaped form too: every
// "/" of that form is one of the path's, and a "%2E" is a dot of the path.
bool isNormal(std::string_view p) {
    if (!p.starts_with('/')) return false;
    for (size_t i = 1; i <= p.size();) {
        size_t end = std::min(p.find('/', i), p.size());
        std::string_view seg = p.substr(i, end - i);
        if ((seg.empty() && end != p.size()) || seg == "." || seg == "..") return false;
        i = end + 1;
    }
    return true;
}

// How many dots a segment of an escaped path is made of, written as "."
// or "%2E"; 0 when it holds anything else.
size_t dotsIn(std::string_view seg) {
    size_t n = 0;
    for (size_t j = 0; j < seg.size(); ++n) {
        if (seg[j] == '.')
            j += 1;
        else if (seg.substr(j, 3) == "%2E" || seg.substr(j, 3) == "%2e")
            j += 3;
        else
            return 0;
    }
    return n;
}

// An escaped path whose segments spelled with escaped dots ("%2E", ".%2e",
// ...) are written as the dot segments they are (RFC 3986, 6.2.2.2, as a
// mirror reads them); every other escape stays as the client wrote it.
std::string dotsUnescaped(std::string_view escaped) {
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i <= escaped.size();) {
        size_t end = std::min(escaped.find('/', i), escaped.size());
        std::string_view seg = escaped.substr(i, end - i);
        const size_t dots = dotsIn(seg);
        if (dots == 1 || dots == 2)
            out.append(dots, '.');
        else
            out.append(seg);
        if (end < escaped.size()) out += '/';
        i = end + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string> NormalPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // The segments between slashes, each pushed or popped in turn; a final
    // "." or ".." leaves the path ending in "/", as a directory.
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        const bool last = end == path.size();
        if (seg == ".") {
            if (last) out += '/';
        } else if (seg == "..") {
            if (out.empty()) return std::nullopt;
            out.erase(out.rfind('/'));
            if (last) out += '/';
        } else {
            out += '/';
            out.append(seg);
        }
        i = end;
    }
    // A path that ends in "/" keeps it: "/dists/" names a directory.
    if (out.empty() || (path.ends_with('/') && !out.ends_with('/'))) out += '/';
    if (!path.starts_with('/')) out.erase(0, 1);
    return out;
}

std::string EscapePath(std::string_view path) { return escapeWith(path, pathKeep); }

bool URL::NormalizePath() {
    if (path.empty() || path == "*" || isNormal(path)) return true;
    auto normal = NormalPath(path);
    if (!normal) return false;
    auto normalRaw = NormalPath(dotsUnescaped(EscapedPath()));
    path = std::move(*normal);
    auto decoded = normalRaw ? unescape(*normalRaw) : Result<std::string>(std::unexpected(Error{}));
    if (decoded && *decoded == path && *normalRaw != EscapePath(path))
        rawPath = std::move(*normalRaw);
    else
        rawPath.clear();
    return true;
}

std::string URL::EscapedPath() const {
    if (!rawPath.empty()) {
        bool valid = true;
        for (char ch : rawPath)
            if (!rawPathValid[static_cast<unsigned char>(ch)]) {
                valid = false;
                break;
            }
        if (valid) {
            auto decoded = unescape(rawPath);
            if (decoded && *decoded == path) return rawPath;
        }
    }
    if (path == "*") return "*";
    return EscapePath(path);
}

std::string URL::String() const {
    std::string out;
    std::string escaped = EscapedPath();
    if (!scheme.empty()) out.append(scheme).append(":");
    // "scheme:rootless" (as "g:h") has no authority to write; a path that
    // starts with "//" needs an empty one so it is not read as a host.
    bool authority = hasAuthority(*this) || (!scheme.empty() && (escaped.empty() || escaped[0] == '/')) ||
                     escaped.starts_with("//");
    if (authority) {
        out.append("//");
        if (user) {
            out.append(escapeWith(user->username, userKeep));
            if (user->hasPassword) out.append(":").append(escapeWith(user->password, userKeep));
            out.append("@");
        }
        out.append(escapeHost(host));
        if (!escaped.empty() && escaped[0] != '/') out.append("/");
    } else if (scheme.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) {
        out.append("./");
    }
    out.append(escaped);
    if (hasQuery(*this)) {
        // A raw "#" would end the query when the text is read again (by us
        // or by libcurl), so it alone is escaped.
        out.append("?");
        for (char ch : rawQuery) {
            if (ch == '#')
                out.append("%23");
            else
                out += ch;
        }
    }
    if (!fragment.empty()) out.append("#").append(escapeWith(fragment, fragmentKeep));
    return out;
}

std::string URL::Redacted() const {
    URL u = *this;
    u.user.reset();
    return u.String();
}

URL URL::ResolveReference(const URL& ref) const {
    URL t;
    if (!ref.scheme.empty() || hasAuthority(ref)) {
        t = ref;
        if (ref.scheme.empty()) t.scheme = scheme;
        setResolvedPath(t, removeDotSegments(ref.EscapedPath()));
        return t;
    }
    t = *this;
    t.fragment = ref.fragment;
    if (ref.path.empty() && ref.rawPath.empty()) {
        if (hasQuery(ref)) {
            t.rawQuery = ref.rawQuery;
            t.forceQuery = ref.forceQuery;
        }
        return t;
    }
    t.rawQuery = ref.rawQuery;
    t.forceQuery = ref.forceQuery;
    std::string refPath = ref.EscapedPath();
    if (refPath.starts_with('/')) {
        setResolvedPath(t, removeDotSegments(refPath));
        return t;
    }
    std::string basePath = EscapedPath();
    std::string merged;
    if (hasAuthority(*this) && basePath.empty()) {
        merged = "/" + refPath;
    } else {
        auto slash = basePath.rfind('/');
        merged = slash == std::string::npos ? refPath : basePath.substr(0, slash + 1) + refPath;
    }
    setResolvedPath(t, removeDotSegments(merged));
    return t;
}

std::string URL::Hostname() const {
    std::string_view h = host;
    if (h.starts_with('[')) {
        auto close = h.find(']');
        if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
        return std::string(h);
    }
    return std::string(h.substr(0, h.find(':')));
}

std::string URL::Port() const {
    std::string_view h = host;
    std::size_t from = 0;
    if (h.starts_with('[')) {
        from = h.find(']');
        if (from == std::string_view::npos) return {};
    }
    auto colon = h.find(':', from);
    if (colon == std::string_view::npos) return {};
    return std::string(h.substr(colon + 1));
}

Result<URL> ParseRequestURI(std::string_view target) { return parseWrapped(target, true); }

Result<URL> Parse(std::string_view text) { return parseWrapped(text, false); }

}  // namespace debcache
