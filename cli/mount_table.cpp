// SPDX-License-Identifier: MIT
#include "cli/mount_table.h"

#include <QFile>
#include <QList>

namespace zivu::cli {

namespace {

// A field of /proc/self/mountinfo with its octal escapes (\040 for a blank) undone.
QByteArray unescapedField(const QByteArray& field)
{
    QByteArray out;
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field.mid(i + 1, 3).toInt(nullptr, 8) > 0) {
            out += static_cast<char>(field.mid(i + 1, 3).toInt(nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

QByteArray zivuMountDevice(const QByteArray& folder)
{
    QFile info(QStringLiteral("/proc/self/mountinfo"));
    if (!info.open(QIODevice::ReadOnly))
        return {};
    QByteArray device;
    // Later lines are mounted later: the last match is the one on top.
    for (const QByteArray& line : info.readAll().split('\n')) {
        // ID parent major:minor root mountpoint options [optional...] - fstype source super
        const QList<QByteArray> f = line.split(' ');
        const qsizetype dash = f.indexOf("-");
        if (f.size() < 5 || dash < 0 || dash + 1 >= f.size())
            continue;
        if (unescapedField(f[4]) == folder && f[dash + 1] == "fuse.zivu")
            device = f[2];
    }
    return device;
}

} // namespace zivu::cli
