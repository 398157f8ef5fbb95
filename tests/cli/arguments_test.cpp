// SPDX-License-Identifier: MIT
// The program's arguments as bytes: any path reaches the disk as it was typed and is
// shown byte-safe; and which commands' arguments ask for JSON.
#include "cli/cli_common.h"
#include "cli/cli_main.h"

#include <QString>
#include <gtest/gtest.h>

namespace zivu::cli {
namespace {

TEST(Arguments, BytesComeBackAsTheyCameAndAreShownSafe)
{
    struct Case {
        const char* bytes;
        qsizetype chars;   // UTF-16 units of the decoded argument
        const char* shown; // UTF-8
    };
    const Case cases[] = {
        {"plain.iso", 9, "plain.iso"},
        {"", 0, ""},
        {"caf\xC3\xA9", 4, "caf\xC3\xA9"},
        {"\xF0\x9F\x8E\xAE.iso", 6, "\xF0\x9F\x8E\xAE.iso"}, // beyond the BMP: a surrogate pair
        // Not UTF-8: shown as the image's names are, every byte as Latin-1 with the control
        // bytes escaped and backslashes doubled.
        {"d\xE9j\xE0", 4, "d\xC3\xA9j\xC3\xA0"},
        {"a\\\xFF"
         "b",
         4,
         "a\\\\\xC3\xBF"
         "b"},
        {"\xC0\xAF", 2, "\xC3\x80\xC2\xAF"},                // overlong
        {"\xED\xA0\x80", 3, "\xC3\xAD\xC2\xA0\\x80"},       // a surrogate's code point
        {"\xF4\x90\x80\x80", 4, "\xC3\xB4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xE2\x82", 2, "\xC3\xA2\\x82"},                   // cut short
        // One stray byte makes the whole argument Latin-1, the valid sequence before it too.
        {"\xE2\x82\xAC\x80", 2, "\xC3\xA2\\x82\xC2\xAC\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const QString arg = argumentFromBytes(c.bytes);
        EXPECT_EQ(arg.size(), c.chars);
        EXPECT_EQ(nativeArgument(arg), QByteArray(c.bytes));
        EXPECT_EQ(shownArgument(arg), QString::fromUtf8(c.shown));
        // A path made from the argument keeps its bytes too.
        EXPECT_EQ(nativeArgument(QStringLiteral("dir/") + arg + QStringLiteral("/x")),
                  QByteArray("dir/") + c.bytes + "/x");
    }
    char a0[] = "zivu", a1[] = "-C", a2[] = "\xFFout";
    char* argv[] = {a0, a1, a2};
    const QStringList args = argumentsFrom(3, argv);
    ASSERT_EQ(args.size(), 3);
    EXPECT_EQ(args[0], QStringLiteral("zivu"));
    EXPECT_EQ(nativeArgument(args[2]), QByteArray("\xFFout"));
}

TEST(Arguments, OnlyInfoAndLsAnswerJson)
{
    struct Case {
        QStringList args;
        bool json;
    };
    const Case cases[] = {
        {{"info", "--json", "img"}, true},
        {{"info", "img", "--js"}, true}, // a prefix, as getopt takes one
        {{"ls", "img", "--j"}, true},
        {{"ls", "img", "--json=1"}, false},
        {{"ls", "img", "--jsonl"}, false},
        {{"ls", "img", "--"}, false},
        {{"ls", "img", "-j"}, false},
        {{"info", "--", "--json"}, false}, // an image named --json
        {{"info"}, false},
        {{"extract", "img", "--json"}, false},
        {{"upload", "--json"}, false},
        {{"sum", "--json"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        EXPECT_EQ(wantsJson(c.args), c.json);
    }
}

} // namespace
} // namespace zivu::cli
