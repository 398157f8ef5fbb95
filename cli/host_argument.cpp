// SPDX-License-Identifier: MIT
#include "cli/host_argument.h"

#include "cli/cli_common.h"

#include <QUrl>

namespace zivu::cli {

namespace {

const QString kForms = QStringLiteral("HOST, HOST:PORT or ftp://[USER@]HOST[:PORT]");

[[noreturn]] void refuse(const QString& why)
{
    throw UsageError{QStringLiteral("bad --host: %1 (%2)").arg(why, kForms)};
}

quint16 portNumber(const QString& digits)
{
    // Digits only: toUInt would also take "+21" and " 21".
    bool ok = !digits.isEmpty() && digits.size() <= 5;
    for (const QChar c : digits)
        ok = ok && c >= u'0' && c <= u'9';
    const uint port = ok ? digits.toUInt(&ok) : 0;
    if (!ok || port == 0 || port > 65535)
        refuse(QStringLiteral("the port is a number from 1 to 65535"));
    return static_cast<quint16>(port);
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
            const QString user = QUrl::fromPercentEncoding(userInfo.toUtf8());
            if (user.isEmpty())
                refuse(QStringLiteral("empty user in the URL"));
            out.user = user;
            rest = rest.mid(at + 1);
        }
    } else if (rest.contains(QStringLiteral("://"))) {
        refuse(QStringLiteral("only ftp:// URLs"));
    }
    if (rest.contains(u'[') || rest.count(u':') > 1)
        refuse(QStringLiteral("IPv6 addresses are not taken, consoles speak IPv4"));
    const qsizetype colon = rest.indexOf(u':');
    if (colon >= 0) {
        out.port = portNumber(rest.mid(colon + 1));
        rest = rest.left(colon);
    }
    if (rest.isEmpty())
        refuse(QStringLiteral("no host"));
    for (const QChar c : rest) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u'@' || c == u'/' || c == u'\\')
            refuse(QStringLiteral("the host holds a character no host name has"));
    }
    out.host = rest;
    return out;
}

} // namespace zivu::cli
