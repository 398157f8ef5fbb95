// SPDX-License-Identifier: MIT
#include "cli/host_argument.h"

#include "cli/cli_common.h"
#include "extract/console_address.h"
#include "text/message_table.h"

#include <QUrl>

namespace zivu::cli {

namespace {

const QString kForms = QStringLiteral("HOST, HOST:PORT or ftp://[USER@]HOST[:PORT]");

[[noreturn]] void refuse(const QString& why)
{
    throw UsageError{QStringLiteral("bad --host: %1 (%2)").arg(why, kForms)};
}

QString problemText(AddressProblem problem)
{
    switch (problem) {
    case AddressProblem::NoHost:
        return QStringLiteral("no host");
    case AddressProblem::BadPort:
        return QStringLiteral("the port is a number from 1 to 65535");
    case AddressProblem::BadCharacter:
        return QStringLiteral("the host holds a character no host name has");
    case AddressProblem::UnbracketedIpv6:
        return QStringLiteral("an IPv6 address goes in brackets, [::1]:21");
    case AddressProblem::None:
        break;
    }
    return {};
}

// The user part of an ftp:// URL, decoded as QUrl decodes it; a malformed percent escape
// or a character a URL does not take is refused rather than sent garbled.
QString urlUser(const QString& userInfo)
{
    QUrl url;
    url.setScheme(QStringLiteral("ftp"));
    url.setHost(QStringLiteral("localhost"));
    url.setUserName(userInfo, QUrl::StrictMode);
    // The text stays out of the message: a user may have typed the password into it.
    if (!url.isValid())
        throw UsageError{MessageTable::builtIn().MessageText(QStringLiteral("Str314")), QStringLiteral("Str314")};
    return url.userName(QUrl::FullyDecoded);
}

} // namespace

HostArgument parseHostArgument(const QString& text)
{
    HostArgument out;
    QString rest = text;
    const QString scheme = QStringLiteral("ftp://");
    if (rest.startsWith(scheme, Qt::CaseInsensitive)) {
        rest = rest.mid(scheme.size());
        // A lone "/" is how URLs are often copied; anything beyond it would have to say
        // where the partition ends and the game folder begins, which it cannot.
        if (rest.endsWith(u'/') && rest.indexOf(u'/') == rest.size() - 1)
            rest.chop(1);
        if (rest.contains(u'/'))
            refuse(QStringLiteral("no path in the URL; use --partition and --game-dir"));
        if (rest.contains(u'?') || rest.contains(u'#'))
            refuse(QStringLiteral("no query or fragment in the URL"));
        const qsizetype at = rest.lastIndexOf(u'@');
        if (at >= 0) {
            const QString userInfo = rest.left(at);
            // The text stays out of the message: it may hold the password.
            if (userInfo.contains(u':'))
                throw UsageError{QStringLiteral("bad --host: no password in the URL; give it with --password-stdin")};
            const QString user = urlUser(userInfo);
            if (user.isEmpty())
                refuse(QStringLiteral("empty user in the URL"));
            out.user = user;
            rest = rest.mid(at + 1);
        }
    } else if (rest.contains(QStringLiteral("://"))) {
        refuse(QStringLiteral("only ftp:// URLs"));
    }
    const AddressParse parsed = parseHostPort(rest, 21);
    if (!parsed.address)
        refuse(problemText(parsed.problem));
    out.host = parsed.address->host;
    // Given or not: a port of its own only when the text names one.
    if (rest.startsWith(u'[') ? rest.contains(QStringLiteral("]:")) : rest.contains(u':'))
        out.port = parsed.address->port;
    return out;
}

} // namespace zivu::cli
