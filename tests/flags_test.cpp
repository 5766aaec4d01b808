/*
 * Checks the command-line parser and the string quoter from the outside. The parser tests register
 * values with a Flags object, hand Parse a list of arguments without the program name, and then
 * look in three places: the returned outcome (exit, status, stderrText), the registered values,
 * and Args() for what was left unread. Parsing changes the registered values, so table-driven
 * tests build a new option set for each case. The quoter is tested last, by a plain table of
 * inputs and wanted texts.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/quote.hpp"
#include "cli/rules.hpp"

namespace debcache {
namespace {

// Compared as a whole string in the fault and help tests, so a change to RuleHelp, to the program
// name given to Flags or to the indentation has to be repeated here.
const std::string usage =
    "Usage of ./debcache:\n"
    "  -rule value\n"
    "    \tProxy rule. example: -rule 'local=localhost:8080,remote=mirror.example.org'\n";

// The option set of the program itself.
struct program {
    // Var works on this very object: the tests read the parsed rules from here, not from flags. It
    // is declared before flags so that it is destroyed after it.
    rules list;
    Flags flags{"./debcache"};
    program() { flags.Var(list, "rule", std::string(RuleHelp)); }
    ParseOutcome parse(const std::vector<std::string>& args) { return flags.Parse(args); }
};

// A value that keeps whatever it is given, to see exactly what Parse passes.
struct textValue {
    std::string text;
    // A refused value returns before the assignment, so text keeps what it had. The words given to
    // Fail come back at the end of the "invalid value" line.
    Result<> Set(std::string_view v) {
        if (v == "bad") return Fail("no good");
        text = v;
        return {};
    }
    // Usage shows this text as the default. An empty one adds no default note, as option h in
    // OtherOptions shows.
    std::string String() const { return text; }
};

TEST(FlagsParse, OptionForms) {
    struct formCase {
        std::string name;
        std::vector<std::string> args;
    };
    // Only the first '=' parts name from value: "-rule=local=:1,remote=m" gives the name "rule"
    // and the value "local=:1,remote=m", whose own equals signs stay.
    const std::vector<formCase> cases = {
        {"one dash, next argument", {"-rule", "local=:1,remote=m"}},
        {"two dashes, next argument", {"--rule", "local=:1,remote=m"}},
        {"one dash, equals", {"-rule=local=:1,remote=m"}},
        {"two dashes, equals", {"--rule=local=:1,remote=m"}},
    };
    for (const auto& c : cases) {
        program p;
        ParseOutcome got = p.parse(c.args);
        EXPECT_FALSE(got.exit) << c.name << ": " << got.stderrText;
        EXPECT_EQ(got.stderrText, "") << c.name;
        // Has to be an ASSERT, because the next lines index element 0. A failure leaves the whole
        // test, so later cases do not run.
        ASSERT_EQ(p.list.items().size(), 1u) << c.name;
        EXPECT_EQ(p.list.items()[0].Local, ":1") << c.name;
        EXPECT_EQ(p.list.items()[0].Remote, "m") << c.name;
    }
}

TEST(FlagsParse, ValueBeginningWithDashIsTaken) {
    // In option position "--" and "-" would stop the parse and "-h" would ask for help. Straight
    // after an option that needs a value they are taken as they stand.
    const std::vector<std::string> values = {"-local=:1,remote=m", "--", "-", "-h"};
    for (const auto& v : values) {
        textValue got;
        Flags flags("prog");
        flags.Var(got, "name", "Name.");
        ParseOutcome outcome = flags.Parse(std::vector<std::string>{"-name", v, "rest"});
        EXPECT_FALSE(outcome.exit) << v;
        EXPECT_EQ(got.text, v);
        // "rest" left over shows that the option took exactly one following argument.
        EXPECT_EQ(flags.Args(), std::vector<std::string>{"rest"}) << v;
    }
}

// A repeated option adds a rule instead of replacing the last one, and both spellings feed the
// same list. The third rule names its keys in reverse order, which must not matter.
TEST(FlagsParse, RulesInOrder) {
    program p;
    ParseOutcome got = p.parse({"-rule", "local=:1,remote=a", "--rule=local=:2,remote=b", "-rule", "remote=c,local=:3"});
    EXPECT_FALSE(got.exit);
    ASSERT_EQ(p.list.items().size(), 3u);
    EXPECT_EQ(p.list.items()[0].Local, ":1");
    EXPECT_EQ(p.list.items()[1].Local, ":2");
    EXPECT_EQ(p.list.items()[2].Remote, "c");
    EXPECT_TRUE(p.flags.Args().empty());
}

TEST(FlagsParse, Stopping) {
    struct stopCase {
        std::string name;
        std::vector<std::string> args;
        // wantRules counts the rules stored before the stop; wantRest is what Args() must return
        // afterwards. The argument that stops the parse stays in the rest, except "--", which is
        // dropped.
        std::size_t wantRules;
        std::vector<std::string> wantRest;
    };
    const std::string r1 = "local=:1,remote=a", r2 = "local=:2,remote=b";
    const std::vector<stopCase> cases = {
        {"no arguments", {}, 0, {}},
        {"non-dash argument first", {"foo", "-rule", r1}, 0, {"foo", "-rule", r1}},
        {"non-dash argument between", {"-rule", r1, "foo", "-rule", r2}, 1, {"foo", "-rule", r2}},
        {"empty argument", {"", "-rule", r1}, 0, {"", "-rule", r1}},
        {"single dash", {"-rule", r1, "-", "-rule", r2}, 1, {"-", "-rule", r2}},
        {"double dash consumed", {"-rule", r1, "--", "-rule", r2}, 1, {"-rule", r2}},
        {"double dash first", {"--", "-rule", r1}, 0, {"-rule", r1}},
        // Nothing after the stop is read, not even a fault.
        {"fault after stop", {"foo", "-nosuch", "---x"}, 0, {"foo", "-nosuch", "---x"}},
    };
    for (const auto& c : cases) {
        program p;
        ParseOutcome got = p.parse(c.args);
        EXPECT_FALSE(got.exit) << c.name;
        EXPECT_EQ(got.status, 0) << c.name;
        EXPECT_EQ(got.stderrText, "") << c.name;
        EXPECT_EQ(p.list.items().size(), c.wantRules) << c.name;
        EXPECT_EQ(p.flags.Args(), c.wantRest) << c.name;
    }
}

// A fault yields exit with status 2, and its line comes before the usage text. Parsing ends at the
// first one, so "-rule x -nosuch" reports only the malformed rule.
TEST(FlagsParse, Faults) {
    struct faultCase {
        std::string name;
        std::vector<std::string> args;
        std::string wantLine;
    };
    const std::string lacks = "rule lacks mendatory keys: 'local' and/or 'remote'";
    // The message names the option with a single dash however it was typed and leaves out an
    // attached value: "--port=80" is reported as "-port". Rejected values are shown quoted, so a
    // newline inside one appears as \n and the fault stays on one line.
    const std::vector<faultCase> cases = {
        {"three dashes", {"---x"}, "bad flag syntax: ---x"},
        {"equals right after dash", {"-=x"}, "bad flag syntax: -=x"},
        {"equals after two dashes", {"--=rule"}, "bad flag syntax: --=rule"},
        {"unknown option", {"-port", "80"}, "flag provided but not defined: -port"},
        {"unknown option, two dashes", {"--port=80"}, "flag provided but not defined: -port"},
        {"names are case-sensitive", {"-Rule", "x"}, "flag provided but not defined: -Rule"},
        {"unknown after a good rule", {"-rule", "local=:1,remote=a", "-x"}, "flag provided but not defined: -x"},
        {"missing value", {"-rule"}, "flag needs an argument: -rule"},
        {"missing value, two dashes", {"--rule"}, "flag needs an argument: -rule"},
        {"rejected value", {"-rule", "local=:8080"}, "invalid value \"local=:8080\" for flag -rule: " + lacks},
        {"rejected empty value after equals", {"-rule="}, "invalid value \"\" for flag -rule: rule is malformed"},
        {"rejected value is quoted",
         {"--rule", "Local=\"a\"\\\n"},
         "invalid value \"Local=\\\"a\\\"\\\\\\n\" for flag -rule: rule has unknown key: 'Local'"},
        {"dash-led value goes to the rule",
         {"-rule", "-local=:1,remote=m"},
         "invalid value \"-local=:1,remote=m\" for flag -rule: rule has unknown key: '-local'"},
        {"first fault decides", {"-rule", "x", "-nosuch"}, "invalid value \"x\" for flag -rule: rule is malformed"},
    };
    for (const auto& c : cases) {
        program p;
        ParseOutcome got = p.parse(c.args);
        EXPECT_TRUE(got.exit) << c.name;
        EXPECT_EQ(got.status, 2) << c.name;
        EXPECT_EQ(got.stderrText, c.wantLine + "\n" + usage) << c.name;
    }
}

// Help also sets exit and prints the usage, but with status 0 and no fault line. A value attached
// to it, as in "-help=x", is ignored. The rule before it has already been stored and the one after
// it is not read, hence one rule.
TEST(FlagsParse, Help) {
    for (std::string arg : {"-h", "-help", "--h", "--help", "-help=x"}) {
        program p;
        ParseOutcome got = p.parse({"-rule", "local=:1,remote=a", arg, "-rule", "local=:2,remote=b"});
        EXPECT_TRUE(got.exit) << arg;
        EXPECT_EQ(got.status, 0) << arg;
        EXPECT_EQ(got.stderrText, usage) << arg;
        EXPECT_EQ(p.list.items().size(), 1u) << arg;
    }
}

// A value with a non-empty String shows it as the default, and an option
// registered as "h" takes the place of help.
TEST(FlagsParse, OtherOptions) {
    textValue name{"a\tb"}, h;
    rules list;
    Flags flags("prog");
    flags.Var(list, "rule", "Rules.");
    flags.Var(name, "name", "Line one.\nLine two.");
    flags.Var(h, "h", "Height.");
    // Options are listed by name, not in the order they were registered (rule, name, h). A second
    // help line gets the same indentation as the first, and the default is quoted, so the tab in
    // it prints as \t.
    EXPECT_EQ(flags.Usage(),
              "Usage of prog:\n"
              "  -h value\n    \tHeight.\n"
              "  -name value\n    \tLine one.\n    \tLine two. (default \"a\\tb\")\n"
              "  -rule value\n    \tRules.\n");

    ParseOutcome got = flags.Parse(std::vector<std::string>{"-h", "7", "-name=x"});
    EXPECT_FALSE(got.exit) << got.stderrText;
    EXPECT_EQ(h.text, "7");
    EXPECT_EQ(name.text, "x");

    // The same Flags object is parsed a second time. Only the start of the output is compared, up
    // to the usage heading.
    got = flags.Parse(std::vector<std::string>{"-name", "bad"});
    EXPECT_EQ(got.status, 2);
    EXPECT_TRUE(got.stderrText.starts_with("invalid value \"bad\" for flag -name: no good\nUsage of prog:\n"))
        << got.stderrText;
}

TEST(Quote, Cases) {
    struct quoteCase {
        std::string name;
        std::string in;
        std::string want;
    };
    const std::vector<quoteCase> cases = {
        {"empty", "", R"("")"},
        {"plain ASCII with space", "local=:8080, remote", R"("local=:8080, remote")"},
        {"double quote", "a\"b", R"("a\"b")"},
        {"backslash", "a\\b", R"("a\\b")"},
        {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other control", "\x01", R"("\x01")"},
        {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
        {"escape", "\x1b[0m", R"("\x1b[0m")"},
        {"DEL", "\x7f", R"("\x7f")"},
        {"C1 control", "\u0085", R"("\u0085")"},
        {"invalid byte", "a\xffz", R"("a\xffz")"},
        {"lone continuation byte", "\x80", R"("\x80")"},
        {"truncated sequence", "\xe3\x80", R"("\xe3\x80")"},
        {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
        {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
        {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"no-break space", "\u00a0", R"("\u00a0")"},
        {"ideographic space", "\u3000", R"("\u3000")"},
        {"zero width space", "\u200b", R"("\u200b")"},
        {"line separator", "\u2028", R"("\u2028")"},
        {"unassigned", "\u0378", R"("\u0378")"},
        {"private use", "\ue000", R"("\ue000")"},
        {"letters kept", "\u00e9\u4e2d", "\"\u00e9\u4e2d\""},
        {"combining mark kept", "e\u0301", "\"e\u0301\""},
        {"replacement character kept", "\ufffd", "\"\ufffd\""},
        {"emoji kept", "\U0001f600", "\"\U0001f600\""},
        {"astral letter kept", "\U00010400", "\"\U00010400\""},
        {"astral tag", "\U000e0001", R"("\U000e0001")"},
        {"astral private use", "\U0010fffd", R"("\U0010fffd")"},
    };
    for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace debcache
