#pragma once
// Header map: canonical names, each with its values in arrival order.
// Iteration is in name order, which is also the order headers are written.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace debcache {

// "content-type" -> "Content-Type". A name holding a byte that is not an
// HTTP token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether name is an HTTP token (RFC 9110, 5.6.2), as a header name must be.
bool IsToken(std::string_view name);

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

// v without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view v);

// Calls f with each item of a comma-separated header value list, the blanks
// around it trimmed, until f returns true; returns whether it did.
template <typename F>
bool AnyListItem(std::string_view value, F&& f) {
    for (;;) {
        size_t comma = value.find(',');
        if (f(TrimBlanks(value.substr(0, comma)))) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

// Whether a comma-separated header value list holds token (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

// Whether a list of directives (Cache-Control's) holds name, alone or with
// a value ("private" or private="Set-Cookie").
bool HasDirective(std::string_view value, std::string_view name);

class Header {
public:
    using Values = std::vector<std::string>;
    using Map = std::map<std::string, Values, std::less<>>;

    void Add(std::string_view name, std::string value);
    void Set(std::string_view name, std::string value);
    void Del(std::string_view name);
    // First value, or "" when absent.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const;
    // All values of a name, or nullptr.
    const Values* values(std::string_view name) const;

    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    bool empty() const { return map_.empty(); }

private:
    // Names already canonical skip the conversion (the common case).
    const Values* find(std::string_view name) const;
    Map map_;
};

// Whether a body with these headers still carries a content coding (any
// Content-Encoding but "identity"): the encoded form that one client asked
// for, not the resource's own bytes.
bool HasContentCoding(const Header& header);

}  // namespace debcache
