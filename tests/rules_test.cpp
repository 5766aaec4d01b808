/*
 * Feeds rule strings to rules::Set and checks either the stored Local and Remote or the exact
 * error text. A value is a comma-separated run of key=value elements, and a table of inputs covers
 * trimming, repeated keys and the order in which faults are reported. Separate tests cover Unicode
 * white space, bytes that look like part of it but must stay, and repeated calls on one list. Only
 * that last test shares a list between calls, so its steps depend on their order.
 */
#include "cli/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace debcache {
namespace {

// Compared with the whole error text, so a change of wording in the parser must be made here as
// well.
constexpr const char* malformed = "rule is malformed";
constexpr const char* lacks = "rule lacks mendatory keys: 'local' and/or 'remote'";

struct setCase {
    std::string name;
    std::string value;
    std::string wantLocal;  // checked when wantError is empty
    std::string wantRemote;
    // Empty means that Set must succeed; otherwise the two want fields above are not looked at.
    std::string wantError;
};

TEST(RulesSet, Cases) {
    // Missing keys are reported only once every element has passed: "local=:1,x=" has no remote,
    // yet the error names 'x'.
    const std::vector<setCase> cases = {
        {"plain", "local=:8080,remote=mirror", ":8080", "mirror", ""},
        {"blanks everywhere", " local = :8080 , remote = mirror ", ":8080", "mirror", ""},
        {"tabs and newlines", "\tlocal\t=\n:8080\r,\vremote=mirror\f", ":8080", "mirror", ""},
        {"keys reversed", "remote=mirror,local=:8080", ":8080", "mirror", ""},
        {"later key wins", "local=:1,remote=mirror,local=:2", ":2", "mirror", ""},
        {"later remote wins", "remote=a,local=:1,remote=b", ":1", "b", ""},
        {"inner blanks kept", "local=a b,remote=c  d", "a b", "c  d", ""},
        {"only local", "local=:8080", "", "", lacks},
        {"empty remote", "local=:8080,remote=", "", "", lacks},
        {"blank remote", "local=:8080,remote=  ", "", "", lacks},
        {"only remote", "remote=mirror", "", "", lacks},
        {"second equals", "local=:8080,remote=a=b", "", "", malformed},
        {"empty element", "local=:8080,,remote=mirror", "", "", malformed},
        {"leading comma", ",local=:8080,remote=mirror", "", "", malformed},
        {"trailing comma", "local=:8080,remote=mirror,", "", "", malformed},
        {"empty value", "", "", "", malformed},
        {"no equals", "local", "", "", malformed},
        {"keys are case-sensitive", "Local=:1,remote=mirror", "", "", "rule has unknown key: 'Local'"},
        {"unknown key trimmed", "local=:1, port =2,remote=mirror", "", "", "rule has unknown key: 'port'"},
        {"empty key", "=x,local=:1,remote=m", "", "", "rule has unknown key: ''"},
        // The first fault in element order decides, and nothing after it counts.
        {"malformed before unknown", "a,b=c", "", "", malformed},
        {"unknown before malformed", "b=c,a", "", "", "rule has unknown key: 'b'"},
        {"unknown before lacks", "local=:1,x=", "", "", "rule has unknown key: 'x'"},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, so the size checks below count this one call alone.
        rules list;
        auto r = list.Set(c.value);
        if (!c.wantError.empty()) {
            // Must be an ASSERT, since error() is read next; it ends the whole test, so later
            // cases do not run after a failure here.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().text, c.wantError) << c.name;
            // A rejected value must leave no partial rule behind.
            EXPECT_TRUE(list.items().empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
        ASSERT_EQ(list.items().size(), 1u) << c.name;
        EXPECT_EQ(list.items()[0].Local, c.wantLocal) << c.name;
        EXPECT_EQ(list.items()[0].Remote, c.wantRemote) << c.name;
    }
}

TEST(RulesSet, UnicodeWhiteSpaceTrimmed) {
    const std::string nbsp = "\u00a0", ideo = "\u3000", nel = "\u0085", lsep = "\u2028";
    rules list;
    // White space of two and three bytes in UTF-8 stands on both sides of keys and values, and the
    // last value ends in five different kinds in a row, so trimming has to repeat and step by
    // whole characters.
    auto r = list.Set(nbsp + "local" + ideo + "=" + ideo + ":8080" + nbsp + "," + nel + "remote=" + lsep +
                      "mirror" + "\u202f\u205f\u1680\u2000\u200a");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    ASSERT_EQ(list.items().size(), 1u);
    EXPECT_EQ(list.items()[0].Local, ":8080");
    EXPECT_EQ(list.items()[0].Remote, "mirror");
}

TEST(RulesSet, NonSpaceKeptAtEnds) {
    struct keptCase {
        std::string name;
        std::string remote;  // value given after "remote="
        std::string want;
    };
    // In "\xc2 mirror" the blank survives because the stray byte before it stops the trimming; in
    // "\xff  " both blanks go and the byte stays.
    const std::vector<keptCase> cases = {
        // 0xa0 alone is the second byte of U+00A0, but as a lone byte it is
        // not UTF-8 and so not white space.
        {"lone continuation byte", "mirror\xa0", "mirror\xa0"},
        {"lone lead byte", "\xc2 mirror", "\xc2 mirror"},
        {"cut-off U+3000", "mirror\xe3\x80", "mirror\xe3\x80"},
        // U+200B (zero width space) is not in the White_Space set.
        {"zero width space", "\u200bmirror\u200b", "\u200bmirror\u200b"},
        {"space after invalid byte", "\xff  ", "\xff"},
    };
    for (const auto& c : cases) {
        rules list;
        auto r = list.Set("local=:1,remote=" + c.remote);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
        EXPECT_EQ(list.items()[0].Remote, c.want) << c.name;
    }
}

TEST(RulesSet, EachCallAddsOneRule) {
    rules list;
    ASSERT_TRUE(list.Set("local=:1,remote=a").has_value());
    // Fails for want of a remote; had "a" been kept from the call before, it would pass.
    ASSERT_FALSE(list.Set("local=:2").has_value());
    // A new call starts from empty keys: nothing leaks from the first one.
    ASSERT_FALSE(list.Set("remote=b").has_value());
    ASSERT_TRUE(list.Set("local=:3,remote=c").has_value());
    // Four calls, two of them rejected: the failures neither add a rule nor disturb the one
    // already stored.
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_EQ(list.items()[0].Local, ":1");
    EXPECT_EQ(list.items()[0].Remote, "a");
    EXPECT_EQ(list.items()[1].Local, ":3");
    EXPECT_EQ(list.items()[1].Remote, "c");
    EXPECT_EQ(list.String(), "");
}

}  // namespace
}  // namespace debcache
