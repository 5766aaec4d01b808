#pragma once
// The -rule option: each occurrence adds one proxy rule, a local address to
// listen on and the remote repository host its requests are forwarded to.

#include <string>
#include <string_view>
#include <vector>

#include "proxy/error.hpp"

namespace debcache {

// Help text of the -rule option, shown in the usage text.
inline constexpr std::string_view RuleHelp =
    "Proxy rule. example: -rule 'local=localhost:8080,remote=mirror.example.org'";

struct rule {
    std::string Local;
    std::string Remote;
};

class rules {
public:
    // Parses "local=ADDR,remote=HOST" (keys in any order, blanks allowed
    // around keys, values and commas) and appends the rule. On error nothing
    // is appended.
    Result<> Set(std::string_view value);
    // Always empty: the option has no default worth showing.
    std::string String() const;
    const std::vector<rule>& items() const;

private:
    std::vector<rule> list;
};

}  // namespace debcache
