#include "extract/local_tree.h"

#include <QFile>

namespace zivu {

QByteArray joinPath(const QByteArray& folder, const std::string& name)
{
    QByteArray out = folder;
    if (!out.endsWith('/'))
        out += '/';
    out.append(name.data(), static_cast<qsizetype>(name.size()));
    return out;
}

QByteArray parentPath(const QByteArray& path)
{
    QByteArray p = path;
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf('/');
    if (slash <= 0)
        return slash == 0 ? QByteArray("/") : QByteArray(".");
    return p.left(slash);
}

QString pathText(const QByteArray& path) { return QFile::decodeName(path); }

} // namespace zivu
