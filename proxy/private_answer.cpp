/*
 * Decides whether an answer must stay with its client by testing the answer's headers, then the
 * request's credentials and cookie, then Vary; the first match settles it.
 */
#include "proxy/private_answer.hpp"

namespace debcache {
namespace {

bool anyValue(const Header& header, std::string_view name, auto&& test) {
    if (const Header::Values* values = header.values(name))
        for (const auto& v : *values)
            if (test(std::string_view(v))) return true;
    return false;
}

bool saysDirective(const Header& answer, std::string_view directive) {
    return anyValue(answer, "Cache-Control", [&](std::string_view v) { return HasDirective(v, directive); });
}

}  // namespace

bool ForItsClientOnly(const Header& request, bool targetHasUser, const Header& answer) {
    if (answer.Has("Set-Cookie") || saysDirective(answer, "private") || saysDirective(answer, "no-store")) return true;
    // These directives lift only this test: a public answer to a request with Authorization can
    // still be held back by a Cookie or by Vary.
    if ((request.Has("Authorization") || targetHasUser) && !saysDirective(answer, "public") &&
        !saysDirective(answer, "s-maxage") && !saysDirective(answer, "must-revalidate"))
        return true;
    if (request.Has("Cookie")) return true;
    return anyValue(answer, "Vary", [](std::string_view v) {
        return AnyListItem(v, [](std::string_view item) { return !item.empty() && !EqualFold(item, "Accept-Encoding"); });
    });
}

}  // namespace debcache
