/*
 * Reads leading options into values bound by the caller, and turns a rejected argument into report
 * text and an exit status. Parse looks each name up in the options map and passes the text to the
 * bound setter at once, so values set before a bad argument stay set. The unread arguments are
 * copied to rest when parsing stops normally; help or a failure leaves rest as it was.
 */
#include "cli/flags.hpp"

#include <cstddef>

#include "cli/quote.hpp"

namespace debcache {

Flags::Flags(std::string programName) : programName(std::move(programName)) {}

const std::vector<std::string>& Flags::Args() const { return rest; }

std::string Flags::Usage() const {
    std::string text = "Usage of " + programName + ":\n";
    for (const auto& [name, opt] : options) {
        text.append("  -").append(name).append(" value\n    \t");
        // Keep every line of a long help text under the indentation.
        for (char c : opt.help) {
            text.push_back(c);
            if (c == '\n') text.append("    \t");
        }
        // Asks the bound value at this moment, so usage printed after some options were parsed
        // shows their new values as defaults.
        std::string def = opt.string();
        if (!def.empty()) text.append(" (default ").append(Quote(def)).append(")");
        text.push_back('\n');
    }
    return text;
}

ParseOutcome Flags::fail(std::string line) const {
    line.push_back('\n');
    line.append(Usage());
    return {true, 2, std::move(line)};
}

ParseOutcome Flags::Parse(std::span<const std::string> args) {
    std::size_t i = 0;
    auto stop = [&](std::size_t from) {
        rest.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
        return ParseOutcome{};
    };
    while (i < args.size()) {
        const std::string& arg = args[i];
        // An empty argument or a lone "-" counts as a plain argument and is left unread.
        if (arg.size() < 2 || arg[0] != '-') return stop(i);
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) return stop(i + 1);  // "--" ends the options and is consumed
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
        ++i;

        std::string_view value;
        bool hasValue = false;
        // Splits at the first '=': "-a=b=c" gives "b=c", and "-a=" gives an empty value without
        // taking the next argument.
        if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        auto it = options.find(name);
        if (it == options.end()) {
            // Checked after the lookup, so a registered option called help or h takes precedence.
            if (name == "help" || name == "h") return {true, 0, Usage()};
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
            // Taken whatever it looks like, even with a leading dash.
            value = args[i++];
        }
        if (auto r = it->second.set(value); !r) {
            return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " + r.error().text);
        }
    }
    return stop(i);
}

}  // namespace debcache
