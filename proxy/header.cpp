/*
 * Keeps header fields under one spelling per name, so that lookups work whatever case the caller
 * uses. find, Add and Del ask isCanonical first: a name already in stored form goes to the map as
 * it is, and the others pass through CanonicalHeaderKey. The two must agree on what is canonical,
 * or one field would end up under two keys. Values are compared and split by the free functions,
 * with ASCII rules that no locale changes.
 */
#include "proxy/header.hpp"

#include <array>

namespace debcache {
namespace {

constexpr std::array<bool, 256> tokenTable = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    // The cast keeps the index within 0 to 255 where char is signed.
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
    return t;
}();

// True means that CanonicalHeaderKey would return name unchanged, so a byte outside the token set
// also ends in true. "Content-Type" passes; "content-type" fails at its first letter.
bool isCanonical(std::string_view name) {
    bool upper = true;
    for (unsigned char c : name) {
        if (!tokenTable[c]) return true;  // kept as it came
        if (upper && c >= 'a' && c <= 'z') return false;
        if (!upper && c >= 'A' && c <= 'Z') return false;
        upper = c == '-';
    }
    return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool IsToken(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!tokenTable[c]) return false;
    return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
    std::string out(name);
    // The whole name is checked before a letter changes, so a bad byte near the end can't leave it
    // half converted.
    for (unsigned char c : name)
        if (!tokenTable[c]) return out;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // A hyphen makes the next letter upper case: "x-FORWARDED-for" becomes "X-Forwarded-For".
        upper = c == '-';
    }
    return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view TrimBlanks(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool HasToken(std::string_view value, std::string_view token) {
    return AnyListItem(value, [&](std::string_view item) { return EqualFold(item, token); });
}

bool HasDirective(std::string_view value, std::string_view name) {
    // Without '=' find gives npos and substr keeps the whole item. The second trim is for blanks
    // before the '=', as in "max-age = 60".
    return AnyListItem(value,
                       [&](std::string_view item) { return EqualFold(TrimBlanks(item.substr(0, item.find('='))), name); });
}

const Header::Values* Header::find(std::string_view name) const {
    auto it = isCanonical(name) ? map_.find(name) : map_.find(CanonicalHeaderKey(name));
    return it == map_.end() ? nullptr : &it->second;
}

void Header::Add(std::string_view name, std::string value) {
    if (isCanonical(name)) {
        auto it = map_.find(name);
        if (it != map_.end()) {
            it->second.push_back(std::move(value));
            return;
        }
        map_.emplace(std::string(name), Values{std::move(value)});
        return;
    }
    map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
    Values& v = map_[CanonicalHeaderKey(name)];
    v.clear();
    v.push_back(std::move(value));
}

void Header::Del(std::string_view name) {
    auto it = isCanonical(name) ? map_.find(name) : map_.find(CanonicalHeaderKey(name));
    if (it != map_.end()) map_.erase(it);
}

std::string_view Header::Get(std::string_view name) const {
    const Values* v = find(name);
    // The view points into the stored string, so it must not be used after that field is set or
    // deleted.
    return (v && !v->empty()) ? std::string_view((*v)[0]) : std::string_view();
}

bool Header::Has(std::string_view name) const { return find(name) != nullptr; }

const Header::Values* Header::values(std::string_view name) const { return find(name); }

bool HasContentCoding(const Header& header) {
    // Each field line is compared whole, so "gzip, identity" counts as a coding.
    if (const auto* codings = header.values("Content-Encoding"))
        for (const auto& v : *codings)
            if (!v.empty() && !EqualFold(v, "identity")) return true;
    return false;
}

}  // namespace debcache
