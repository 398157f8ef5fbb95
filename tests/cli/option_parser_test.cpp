// SPDX-License-Identifier: MIT
// The command parser in the test's process: each line of arguments as getopt_long reads
// it, the values it keeps and the refusals it makes, with no program run.
#include "cli/cli_common.h"
#include "cli/option_parser.h"

#include <QCommandLineOption>
#include <gtest/gtest.h>
#include <map>
#include <optional>

namespace zivu::cli {
namespace {

// Options as a command declares them: with and without a short name, with and without a
// value, two long names sharing a prefix.
struct Declared {
    QCommandLineOption output{{"C", "output"}, "Output folder.", "DIR"};
    QCommandLineOption quiet{{"q", "quiet"}, "No progress."};
    QCommandLineOption title{"title", "A title.", "TEXT"};
    QCommandLineOption only{"only", "A path.", "PATH"};
    QCommandLineOption partition{"partition", "A partition.", "DIR"};
    QCommandLineOption passwordStdin{"password-stdin", "The password from stdin."};

    void declareIn(OptionParser& p) const { p.addOptions({output, quiet, title, only, partition, passwordStdin}); }
};

// What a parse kept: each option by its long name, its values in the order given.
struct Parsed {
    std::map<QString, QStringList> values;
    QStringList operands;
};

Parsed parsed(const OptionParser& p, const Declared& d)
{
    Parsed out;
    const std::pair<const char*, const QCommandLineOption*> named[] = {
        {"output", &d.output}, {"quiet", &d.quiet},         {"title", &d.title},
        {"only", &d.only},     {"partition", &d.partition}, {"password-stdin", &d.passwordStdin},
    };
    for (const auto& [name, option] : named) {
        if (p.isSet(*option))
            out.values[QString::fromLatin1(name)] = p.values(*option);
    }
    out.operands = p.positionalArguments();
    return out;
}

TEST(OptionParser, TheFormsGetoptLongReads)
{
    // A byte that is not UTF-8 as argumentsFrom() keeps it.
    const QString latin1 = argumentFromBytes("d\xE9j\xE0");
    struct Case {
        QStringList args; // args[0] is the command
        std::map<QString, QStringList> values;
        QStringList operands;
    };
    const Case cases[] = {
        {{"x", "img", "-C", "out"}, {{"output", {"out"}}}, {"img"}},
        {{"x", "img", "-Cout"}, {{"output", {"out"}}}, {"img"}},
        {{"x", "img", "--output", "out"}, {{"output", {"out"}}}, {"img"}},
        {{"x", "img", "--output=out"}, {{"output", {"out"}}}, {"img"}},
        {{"x", "img", "--out=out"}, {{"output", {"out"}}}, {"img"}},                   // a unique prefix
        {{"x", "-C", "out", "img"}, {{"output", {"out"}}}, {"img"}},                   // before the operands
        {{"x", "-qC", "out", "img"}, {{"quiet", {""}}, {"output", {"out"}}}, {"img"}}, // clustered
        {{"x", "-qCout", "img"}, {{"quiet", {""}}, {"output", {"out"}}}, {"img"}},
        {{"x", "-C=cc", "img"}, {{"output", {"=cc"}}}, {"img"}}, // all after the letter
        {{"x", "--output", "-out", "img"}, {{"output", {"-out"}}}, {"img"}},
        {{"x", "--output=", "img"}, {{"output", {""}}}, {"img"}}, // an empty value is a value
        {{"x", "--only", "a", "--only=b", "img"}, {{"only", {"a", "b"}}}, {"img"}},
        {{"x", "a", "-q", "b"}, {{"quiet", {""}}}, {"a", "b"}}, // operands on both sides
        {{"x", "--", "-q", "--output=o"}, {}, {"-q", "--output=o"}},
        {{"x", "-q", "--", "--"}, {{"quiet", {""}}}, {"--"}},
        {{"x", "-", "img"}, {}, {"-", "img"}},                    // a lone dash is an operand
        {{"x", "--pas", "p"}, {{"password-stdin", {""}}}, {"p"}}, // --pas is no longer ambiguous
        {{"x", "-C", latin1, latin1}, {{"output", {latin1}}}, {latin1}},
        {{"x"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Declared d;
        OptionParser p;
        d.declareIn(p);
        ASSERT_NO_THROW(p.parse(c.args));
        const Parsed got = parsed(p, d);
        EXPECT_EQ(got.values, c.values);
        EXPECT_EQ(got.operands, c.operands);
    }
}

TEST(OptionParser, TheLastValueGivenIsTheValue)
{
    const Declared d;
    OptionParser p;
    d.declareIn(p);
    p.parse({"x", "-C", "first", "--output=second", "-Cthird"});
    EXPECT_EQ(p.value(d.output), QStringLiteral("third"));
    EXPECT_EQ(p.values(d.output), (QStringList{"first", "second", "third"}));
    EXPECT_FALSE(p.isSet(d.title));
    EXPECT_EQ(p.value(d.title), QString());
    EXPECT_EQ(p.values(d.title), QStringList());
}

// Each refusal with its key and the argument it names; a good parse after each one shows
// that getopt's state starts afresh.
TEST(OptionParser, RefusalsNameTheKeyAndTheArgument)
{
    struct Case {
        QStringList args;
        const char* key;
        QStringList named; // what the text names, in order
    };
    const Case cases[] = {
        {{"x", "--bogus", "img"}, "Str300", {"--bogus"}},
        {{"x", "img", "--bogus=1"}, "Str300", {"--bogus=1"}},
        {{"x", "-json", "img"}, "Str301", {"j"}},
        {{"x", "-x"}, "Str301", {"x"}},
        {{"x", "--title"}, "Str302", {"--title"}},
        {{"x", "img", "-C"}, "Str303", {"C"}},
        {{"x", "-qC"}, "Str303", {"C"}},
        {{"x", "--quiet=yes", "img"}, "Str304", {"--quiet"}},
        {{"x", "--pa", "img"}, "Str305", {"--pa", "'--partition' '--password-stdin'"}},
        {{"x", "--p=1"}, "Str305", {"--p", "'--partition' '--password-stdin'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Declared d;
        OptionParser p;
        d.declareIn(p);
        try {
            p.parse(c.args);
            ADD_FAILURE() << "parsed";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.key, QString::fromLatin1(c.key));
            qsizetype from = 0;
            for (const QString& n : c.named) {
                const qsizetype at = e.text.indexOf(n, from);
                EXPECT_GE(at, 0) << n.toStdString() << " in " << e.text.toStdString();
                from = at < 0 ? from : at + n.size();
            }
        }
        OptionParser next;
        d.declareIn(next);
        ASSERT_NO_THROW(next.parse({"x", "-q", "img"}));
        EXPECT_TRUE(next.isSet(d.quiet));
        EXPECT_EQ(next.positionalArguments(), QStringList{"img"});
    }
}

// The program's own options end at the command: the rest is the command's, unread.
TEST(OptionParser, StoppingAtTheFirstOperandLeavesTheCommandsOptions)
{
    const QCommandLineOption help({"h", "help"}, "Help.");
    const QCommandLineOption version({"V", "version"}, "Version.");
    struct Case {
        QStringList args;
        bool help, version;
        QStringList rest;
        std::optional<const char*> key; // a refusal
    };
    const Case cases[] = {
        {{"zivu", "info", "-x", "--json", "img"}, false, false, {"info", "-x", "--json", "img"}, {}},
        {{"zivu", "-V"}, false, true, {}, {}},
        {{"zivu", "--vers"}, false, true, {}, {}},
        {{"zivu", "-h", "ls", "-h"}, true, false, {"ls", "-h"}, {}},
        {{"zivu", "ls", "--", "img"}, false, false, {"ls", "--", "img"}, {}},
        {{"zivu", "-x", "info"}, false, false, {}, "Str301"},
        {{"zivu", "--bogus"}, false, false, {}, "Str300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        OptionParser top;
        top.setStopAtFirstOperand(true);
        top.addOptions({help, version});
        if (c.key) {
            try {
                top.parse(c.args);
                ADD_FAILURE() << "parsed";
            } catch (const UsageError& e) {
                EXPECT_EQ(e.key, QString::fromLatin1(*c.key));
            }
            continue;
        }
        ASSERT_NO_THROW(top.parse(c.args));
        EXPECT_EQ(top.isSet(help), c.help);
        EXPECT_EQ(top.isSet(version), c.version);
        EXPECT_EQ(top.positionalArguments(), c.rest);
    }
}

} // namespace
} // namespace zivu::cli
