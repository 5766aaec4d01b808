// The -rule option and the option parser. The input is a command line: its
// arguments separated by NUL bytes, as in /proc/PID/cmdline.
//
// Each argument on its own is given to rules::Set: a rule it accepts has a
// non-empty local and remote with no white space around them and no "," or
// "=" inside; one it refuses is not added and says why in one of its texts.
// The whole line is given to Flags::Parse with -rule bound as at start-up:
// it never throws, and its outcome is one of carry on (the unread arguments
// are a tail of the line), help (the usage text, status 0) or a rejection
// (a report line then the usage text, status 2).

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "cli/rules.hpp"
#include "fuzz/fuzz_report.hpp"

namespace {

using debcache::fuzzing::Broken;

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void checkRule(const debcache::rule& r, std::string_view from) {
    for (std::string_view part : {std::string_view(r.Local), std::string_view(r.Remote)}) {
        if (part.empty()) Broken("accepted rule has an empty local or remote", {{"value", from}});
        if (asciiSpace(part.front()) || asciiSpace(part.back()))
            Broken("accepted rule keeps white space around a value", {{"value", from}, {"part", part}});
        if (part.find_first_of(",=") != std::string_view::npos)
            Broken("accepted rule value holds ',' or '='", {{"value", from}, {"part", part}});
    }
}

void checkSet(std::string_view value) {
    debcache::rules list;
    auto r = list.Set(value);
    if (!list.String().empty()) Broken("rules::String is not empty", {{"value", value}});
    if (r) {
        if (list.items().size() != 1) Broken("accepted rule was not added exactly once", {{"value", value}});
        checkRule(list.items().front(), value);
        return;
    }
    if (!list.items().empty()) Broken("refused rule was added", {{"value", value}});
    const std::string& why = r.error().text;
    const bool known = why == "rule is malformed" || why == "rule lacks mendatory keys: 'local' and/or 'remote'" ||
                       (why.starts_with("rule has unknown key: '") && why.ends_with("'"));
    if (!known) Broken("refusal has an unknown text", {{"value", value}, {"text", why}});
}

void checkParse(const std::vector<std::string>& args, std::string_view line) {
    debcache::rules list;
    debcache::Flags flags("debcache");
    flags.Var(list, "rule", std::string(debcache::RuleHelp));
    debcache::ParseOutcome outcome;
    try {
        outcome = flags.Parse(std::span<const std::string>(args));
    } catch (const std::exception& e) {
        Broken("Flags::Parse threw", {{"line", line}, {"what", e.what()}});
    } catch (...) {
        Broken("Flags::Parse threw a non-exception", {{"line", line}});
    }

    const std::string usage = flags.Usage();
    if (!usage.starts_with("Usage of debcache:\n")) Broken("usage text has a wrong first line", {{"usage", usage}});
    if (!outcome.exit) {
        if (outcome.status != 0 || !outcome.stderrText.empty())
            Broken("carrying on with a status or a text", {{"line", line}, {"text", outcome.stderrText}});
        const auto& rest = flags.Args();
        if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())))
            Broken("unread arguments are not a tail of the line", {{"line", line}});
    } else if (outcome.status == 0) {
        if (outcome.stderrText != usage) Broken("help is not the usage text", {{"line", line}, {"text", outcome.stderrText}});
    } else if (outcome.status == 2) {
        const std::string& text = outcome.stderrText;
        if (text.size() <= usage.size() || !text.ends_with(usage) || text[text.size() - usage.size() - 1] != '\n')
            Broken("rejection is not a report line and the usage text", {{"line", line}, {"text", text}});
    } else {
        Broken("exit with a status other than 0 or 2", {{"line", line}});
    }

    if (list.items().size() > args.size()) Broken("more rules than arguments", {{"line", line}});
    for (const auto& r : list.items()) checkRule(r, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    if (!line.empty()) {
        for (size_t start = 0;;) {
            size_t nul = line.find('\0', start);
            args.emplace_back(line.substr(start, nul - start));
            if (nul == std::string_view::npos) break;
            start = nul + 1;
        }
    }
    for (const auto& a : args) checkSet(a);
    checkParse(args, line);
    return 0;
}
