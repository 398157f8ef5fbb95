// SPDX-License-Identifier: MIT
// How `zivu upload --host` names the console, through the real program and a real FTP
// server on 127.0.0.1; and `zivu --version`.
#include "extract/console_address.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zivu {
namespace {

struct Result {
    int code = -1;
    QByteArray out, err;
};

Result zivu(const QStringList& args, const QByteArray& input = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("ZIVU_PASSWORD"));
    const test::ProcessResult r = test::runProgram(test::binaryPath(QStringLiteral("zivu")), args, input, env, {},
                                                   60000);
    return {r.exitCode, r.out, r.err};
}

TEST(CliVersion, PrintsTheVersionAndNothingElse)
{
    const Result r = zivu({QStringLiteral("--version")});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, QByteArray("zivu " ZIVU_VERSION "\n"));
    EXPECT_TRUE(r.err.isEmpty());
    EXPECT_EQ(QByteArray(ZIVU_VERSION), QByteArray("0.5b"));
}

// The one reading of HOST[:PORT], the window's field and --host alike.
TEST(ConsoleAddressParse, HostPortForms)
{
    struct Case {
        const char* text;
        AddressProblem problem;
        const char* host;
        quint16 port;
    };
    const Case cases[] = {
        {"192.168.0.2", AddressProblem::None, "192.168.0.2", 21},
        {"192.168.0.2:2121", AddressProblem::None, "192.168.0.2", 2121},
        {"xbox.local:65535", AddressProblem::None, "xbox.local", 65535},
        {"[::1]", AddressProblem::None, "::1", 21},
        {"[fe80::1:2]:1", AddressProblem::None, "fe80::1:2", 1},
        {"", AddressProblem::NoHost, "", 0},
        {":21", AddressProblem::NoHost, "", 0},
        {"[]:21", AddressProblem::NoHost, "", 0},
        {"10.0.0.1:", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:0", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:65536", AddressProblem::BadPort, "", 0},
        {"10.0.0.1:+21", AddressProblem::BadPort, "", 0},
        {"10.0.0.1: 21", AddressProblem::BadPort, "", 0},
        {"[::1]:", AddressProblem::BadPort, "", 0},
        {"[::1]:x", AddressProblem::BadPort, "", 0},
        {"a b:21", AddressProblem::BadCharacter, "", 0},
        {"a\tb", AddressProblem::BadCharacter, "", 0},
        {"u@host", AddressProblem::BadCharacter, "", 0},
        {"host/path", AddressProblem::BadCharacter, "", 0},
        {"h%41", AddressProblem::BadCharacter, "", 0},
        {"[::1", AddressProblem::BadCharacter, "", 0},
        {"[::1]21", AddressProblem::BadCharacter, "", 0},
        {"[10.0.0.1]:21", AddressProblem::BadCharacter, "", 0},
        {"[xbox]:21", AddressProblem::BadCharacter, "", 0},
        {"::1", AddressProblem::UnbracketedIpv6, "", 0},
        {"10.0.0.1:21:21", AddressProblem::UnbracketedIpv6, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const AddressParse got = parseHostPort(QString::fromLatin1(c.text), 21);
        EXPECT_EQ(got.problem, c.problem);
        ASSERT_EQ(got.address.has_value(), c.problem == AddressProblem::None);
        if (got.address) {
            EXPECT_EQ(got.address->host, QString::fromLatin1(c.host));
            EXPECT_EQ(got.address->port, c.port);
        }
    }
}

class CliHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir(root_.path()).mkpath(QStringLiteral("E/Games")));
        port_ = server_.start(QStringLiteral("tests/support/pyftpd.py"),
                              {"--root", root_.path(), "--user", "xbox", "--password", "pa ss"});
        ASSERT_NE(port_, 0);
    }
    // An upload of the small fixture into game folder NAME; %1 in the texts is the port.
    Result upload(const QString& host, const QStringList& more, const QString& game)
    {
        QStringList args = {"upload",         test::fixturePath("basic.iso"),
                            "--host",         host.arg(port_),
                            "--partition",    "/E/Games",
                            "--game-dir",     game,
                            "--quiet",        "--password-stdin",
                            "--folder-pause", "0"};
        for (const QString& m : more)
            args << m.arg(port_);
        return zivu(args, "pa ss\n");
    }
    bool uploaded(const QString& game) const
    {
        return test::diffTrees(test::readManifest(test::fixturePath("basic.manifest")),
                               test::readTree(root_.filePath("E/Games/" + game))) == "";
    }
    QTemporaryDir root_;
    test::ScriptServer server_;
    quint16 port_ = 0;
};

TEST_F(CliHost, TheFormsThatNameAConsoleReachIt)
{
    struct Case {
        const char* host;
        QStringList more;
    };
    const Case cases[] = {
        {"127.0.0.1:%1", {"--user", "xbox"}},
        {"ftp://xbox@127.0.0.1:%1", {}},
        {"FTP://xbox@127.0.0.1:%1/", {}},
        {"ftp://127.0.0.1:%1", {"--user", "xbox"}},
        {"ftp://xbox@127.0.0.1:%1", {"--user", "xbox"}},
        {"ftp://xb%6Fx@127.0.0.1:%1", {}},
        {"localhost:%1", {"--user", "xbox"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const QString game = QStringLiteral("G%1").arg(n++);
        const Result r = upload(QString::fromLatin1(c.host), c.more, game);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_TRUE(uploaded(game));
    }
}

// An IPv6 address in brackets is an address, not a usage error: the connection says what
// it makes of it.
TEST_F(CliHost, AnIpv6AddressInBracketsIsTakenAsTheHost)
{
    for (const char* host : {"[::1]:%1", "ftp://xbox@[::1]:%1"}) {
        SCOPED_TRACE(host);
        const Result r = upload(QString::fromLatin1(host), {"--user", "xbox"}, QStringLiteral("V6"));
        EXPECT_NE(r.code, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains("::1")) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("--host")) << r.err.toStdString();
    }
}

TEST_F(CliHost, TheUserOfTheUrlIsTheOneThatLogsIn)
{
    const Result r = upload(QStringLiteral("ftp://nobody@127.0.0.1:%1"), {}, QStringLiteral("N"));
    EXPECT_EQ(r.code, 1) << r.err.toStdString();
    EXPECT_FALSE(QDir(root_.filePath("E/Games/N")).exists());
}

// Refused before anything is sent: usage errors, one line each, and no folder on the server.
TEST_F(CliHost, TheOtherFormsAreRefusedBeforeAConnection)
{
    struct Case {
        const char* host;
        QStringList more;
        const char* says;
    };
    const Case cases[] = {
        {"ftp://xbox:secretword@127.0.0.1:%1", {}, "--password-stdin"},
        {"ftp://xbox:@127.0.0.1:%1", {}, "--password-stdin"},
        {"ftp://xbox@127.0.0.1:%1", {"--user", "other"}, "differ"},
        {"ftp://127.0.0.1:%1", {}, "--user is required"},
        {"127.0.0.1:%1", {}, "--user is required"},
        {"ftp://xbox@127.0.0.1:%1/E/Games", {}, "no path"},
        {"ftp://xbox@127.0.0.1:%1//", {}, "no path"},
        {"ftp://xbox@127.0.0.1:%1?type=i", {}, "query"},
        {"http://127.0.0.1:%1", {"--user", "xbox"}, "only ftp://"},
        {"sftp://127.0.0.1:%1", {"--user", "xbox"}, "only ftp://"},
        {"ftp://@127.0.0.1:%1", {}, "empty user"},
        {"ftp://xbox@:%1", {}, "no host"},
        {":%1", {"--user", "xbox"}, "no host"},
        {"", {"--user", "xbox"}, "no host"},
        {"ftp://", {"--user", "xbox"}, "no host"},
        {"127.0.0.1:", {"--user", "xbox"}, "port"},
        {"127.0.0.1:0", {"--user", "xbox"}, "port"},
        {"127.0.0.1:65536", {"--user", "xbox"}, "port"},
        {"127.0.0.1:+21", {"--user", "xbox"}, "port"},
        {"127.0.0.1: 21", {"--user", "xbox"}, "port"},
        {"127.0.0.1:21x", {"--user", "xbox"}, "port"},
        {"127.0.0.1:%1:%1", {"--user", "xbox"}, "IPv6"},
        {"[::1", {"--user", "xbox"}, "character"},
        {"[::1]x:%1", {"--user", "xbox"}, "character"},
        {"[not-an-address]:%1", {"--user", "xbox"}, "character"},
        {"a b:%1", {"--user", "xbox"}, "character"},
        {"127.0.0.1%41:%1", {"--user", "xbox"}, "character"},
        // A garbled escape would send a garbled user.
        {"ftp://xbox%zz@127.0.0.1:%1", {}, "percent escape"},
        {"ftp://xbox%4@127.0.0.1:%1", {}, "percent escape"},
        {"ftp://x b@127.0.0.1:%1", {}, "percent escape"},
        {"ftp://xbox@127.0.0.1:", {}, "port"},
        {"::1", {"--user", "xbox"}, "IPv6"},
        {"xbox@127.0.0.1:%1", {"--user", "xbox"}, "character"},
        {"127.0.0.1 :%1", {"--user", "xbox"}, "character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const Result r = upload(QString::fromLatin1(c.host), c.more, QStringLiteral("R"));
        EXPECT_EQ(r.code, 2) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("secretword")) << "a password is never repeated";
        EXPECT_FALSE(QDir(root_.filePath("E/Games/R")).exists());
    }
}

} // namespace
} // namespace zivu
