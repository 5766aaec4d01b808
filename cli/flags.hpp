#pragma once
// A small parser of "-name value" options. Parse never ends the process
// itself: it says what the caller should do, so every outcome can be checked
// in a test and start-up alone decides about writes and exit.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/error.hpp"

namespace debcache {

struct ParseOutcome {
    // True when the process should end now: help was asked for, or an
    // argument was rejected.
    bool exit = false;
    int status = 0;
    // What to write to standard error before ending, as one piece: the
    // report line (if any) followed by the usage text.
    std::string stderrText;
};

class Flags {
public:
    // programName is shown in the usage text as invoked (argv[0]).
    explicit Flags(std::string programName);

    // Binds option name to value, which must provide
    // Result<> Set(std::string_view) and std::string String() const, and
    // must outlive this object. Registering a name again replaces it.
    template <typename V>
    void Var(V& value, std::string name, std::string help) {
        option opt{help, [&value](std::string_view text) { return value.Set(text); },
                   [&value] { return value.String(); }};
        options.insert_or_assign(std::move(name), std::move(opt));
    }

    // Reads args (the arguments after the program's name) in order until
    // the first one that is not an option.
    ParseOutcome Parse(std::span<const std::string> args);

    // The arguments left unread when Parse stopped.
    const std::vector<std::string>& Args() const;

    std::string Usage() const;

private:
    struct option {
        std::string help;
        std::function<Result<>(std::string_view)> set;
        std::function<std::string()> string;
    };

    ParseOutcome fail(std::string line) const;

    std::string programName;
    std::map<std::string, option, std::less<>> options;  // sorted, as the usage lists them
    std::vector<std::string> rest;
};

}  // namespace debcache
