// SPDX-License-Identifier: MIT
#include "app/settings_file.h"

#include "text/engine_error.h"
#include "text/message_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zivu {

ConsoleFields parseSettings(const QByteArray& bytes)
{
    QByteArray lines[4];
    int line = 0;
    for (qsizetype i = 0; i < bytes.size() && line < 4; ++i) {
        const char c = bytes[i];
        if (c == 26)
            break;
        if (c == '\n') {
            ++line;
            continue;
        }
        if (c == '\r')
            continue; // before LF it ends nothing by itself; alone it is dropped
        lines[line] += c;
    }
    return {QString::fromLocal8Bit(lines[0]), QString::fromLocal8Bit(lines[1]), QString::fromLocal8Bit(lines[2]),
            QString::fromLocal8Bit(lines[3])};
}

QByteArray serializeSettings(const ConsoleFields& fields)
{
    QByteArray out;
    out += fields.ip.toLocal8Bit() + "\r\n";
    out += fields.login.toLocal8Bit() + "\r\n";
    out += "\r\n";
    out += fields.partition.toLocal8Bit() + "\r\n";
    return out;
}

bool readSettingsFile(const QString& path, ConsoleFields& out)
{
    const QFileInfo info(path);
    if (!info.exists() || info.isDir())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str645"),
                          {QDir::toNativeSeparators(path), file.errorString()});
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str645"),
                          {QDir::toNativeSeparators(path), file.errorString()});
    out = parseSettings(bytes);
    return true;
}

void writeSettingsFile(const QString& path, const ConsoleFields& fields)
{
    const QByteArray bytes = serializeSettings(fields);
    QSaveFile file(path);
    auto fail = [&] {
        const QString why = file.errorString();
        file.cancelWriting();
        throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str645"),
                          {QDir::toNativeSeparators(path), why});
    };
    if (!file.open(QIODevice::WriteOnly))
        fail();
    if (file.write(bytes) != bytes.size())
        fail();
    if (!file.commit())
        throw EngineError(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str645"),
                          {QDir::toNativeSeparators(path), file.errorString()});
}

} // namespace zivu
