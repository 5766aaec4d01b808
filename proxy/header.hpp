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

// ASCII case-insensitive equality, as header names and tokens compare.
bool EqualFold(std::string_view a, std::string_view b);

// Whether a comma-separated header value list holds token (case-insensitive).
bool HasToken(std::string_view value, std::string_view token);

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

}  // namespace debcache
