// SPDX-License-Identifier: MIT
// --host read in the test's process: the forms that name a console and what each one
// leaves to the defaults, and the forms refused before any connection.
#include "cli/cli_common.h"
#include "cli/host_argument.h"

#include <gtest/gtest.h>
#include <optional>

namespace zivu::cli {
namespace {

TEST(HostArgument, TheFormsThatNameAConsole)
{
    struct Case {
        const char* text;
        const char* host;
        std::optional<quint16> port; // none: the text names no port
        std::optional<const char*> user;
    };
    const Case cases[] = {
        {"192.168.0.2", "192.168.0.2", {}, {}},
        {"192.168.0.2:21", "192.168.0.2", 21, {}}, // the default, but given
        {"xbox.local:2121", "xbox.local", 2121, {}},
        {"[::1]", "::1", {}, {}},
        {"[fe80::1:2]:65535", "fe80::1:2", 65535, {}},
        {"ftp://10.0.0.1", "10.0.0.1", {}, {}},
        {"ftp://10.0.0.1/", "10.0.0.1", {}, {}}, // a copied URL's lone slash
        {"FTP://xbox@10.0.0.1:2121", "10.0.0.1", 2121, "xbox"},
        {"ftp://xbox@[::1]:21/", "::1", 21, "xbox"},
        {"ftp://xb%6Fx@10.0.0.1", "10.0.0.1", {}, "xbox"}, // decoded as a URL's user
        {"ftp://%C3%A9l%C3%A8ve@10.0.0.1", "10.0.0.1", {}, "\xC3\xA9l\xC3\xA8ve"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HostArgument got;
        ASSERT_NO_THROW(got = parseHostArgument(QString::fromLatin1(c.text)));
        EXPECT_EQ(got.host, QString::fromLatin1(c.host));
        EXPECT_EQ(got.port, c.port);
        ASSERT_EQ(got.user.has_value(), c.user.has_value());
        if (c.user) {
            EXPECT_EQ(*got.user, QString::fromUtf8(*c.user));
        }
    }
}

// Refused as usage errors; a password in the URL, or a user part that may hold one, is
// never repeated in the text.
TEST(HostArgument, TheOtherFormsAreUsageErrors)
{
    struct Case {
        const char* text;
        const char* key; // empty: a text of the command line's own
    };
    const Case cases[] = {
        {"ftp://xbox:secretword@10.0.0.1", ""},
        {"ftp://xbox:@10.0.0.1", ""},
        {"ftp://xbox@10.0.0.1/E/Games", ""},
        {"ftp://xbox@10.0.0.1//", ""},
        {"ftp://xbox@10.0.0.1?type=i", ""},
        {"ftp://xbox@10.0.0.1#top", ""},
        {"http://10.0.0.1", ""},
        {"sftp://10.0.0.1", ""},
        {"ftp://@10.0.0.1", ""},
        {"ftp://xbox@", ""},
        {"ftp://", ""},
        {"", ""},
        {":21", ""},
        {"10.0.0.1:", ""},
        {"10.0.0.1:0", ""},
        {"10.0.0.1:65536", ""},
        {"10.0.0.1:21x", ""},
        {"10.0.0.1:21:21", ""},
        {"::1", ""},
        {"[::1", ""},
        {"[not-an-address]:21", ""},
        {"a b:21", ""},
        {"xbox@10.0.0.1", ""},
        {"ftp://secretword%zz@10.0.0.1", "Str314"},
        {"ftp://secretword%4@10.0.0.1", "Str314"},
        {"ftp://secret word@10.0.0.1", "Str314"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseHostArgument(QString::fromLatin1(c.text));
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.key, QString::fromLatin1(c.key));
            EXPECT_FALSE(e.text.isEmpty());
            EXPECT_FALSE(e.text.contains(QStringLiteral("secret"))) << e.text.toStdString();
        }
    }
}

} // namespace
} // namespace zivu::cli
