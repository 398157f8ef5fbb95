// SPDX-License-Identifier: MIT
#include "extract/console_address.h"

#include <QHostAddress>

namespace zivu {

namespace {

AddressParse refused(AddressProblem problem)
{
    return {std::nullopt, problem};
}

// Digits only: toUInt would also take "+21" and " 21".
std::optional<quint16> portNumber(const QString& digits)
{
    if (digits.isEmpty() || digits.size() > 5)
        return std::nullopt;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const uint port = digits.toUInt();
    if (port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<quint16>(port);
}

bool isHostCharacter(QChar c)
{
    return !c.isSpace() && c.category() != QChar::Other_Control && c != u'@' && c != u'/' && c != u'\\' && c != u'%' &&
           c != u'[' && c != u']';
}

} // namespace

AddressParse parseHostPort(const QString& text, quint16 defaultPort)
{
    QString host;
    QString rest; // what follows the host: empty or ":PORT"
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return refused(AddressProblem::BadCharacter);
        host = text.mid(1, close - 1);
        rest = text.mid(close + 1);
        if (!rest.isEmpty() && !rest.startsWith(u':'))
            return refused(AddressProblem::BadCharacter);
        QHostAddress address;
        if (host.isEmpty())
            return refused(AddressProblem::NoHost);
        if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return refused(AddressProblem::BadCharacter);
    } else {
        if (text.count(u':') > 1)
            return refused(AddressProblem::UnbracketedIpv6);
        const qsizetype colon = text.indexOf(u':');
        host = colon < 0 ? text : text.left(colon);
        rest = colon < 0 ? QString() : text.mid(colon);
        if (host.isEmpty())
            return refused(AddressProblem::NoHost);
        for (const QChar c : host) {
            if (!isHostCharacter(c))
                return refused(AddressProblem::BadCharacter);
        }
    }
    quint16 port = defaultPort;
    if (!rest.isEmpty()) {
        const std::optional<quint16> given = portNumber(rest.mid(1));
        if (!given)
            return refused(AddressProblem::BadPort);
        port = *given;
    }
    return {ConsoleAddress{host, port}, AddressProblem::None};
}

} // namespace zivu
