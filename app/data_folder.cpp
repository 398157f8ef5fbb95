#include "app/data_folder.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace zivu {

bool folderIsWritable(const QString& folder)
{
    // A real write: permission bits alone say nothing on read-only mounts or for root.
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".zivu-write-test-XXXXXX")));
    return probe.open();
}

QString chooseDataFolder(const QString& programFolder)
{
    const QString own = QDir::cleanPath(QDir(programFolder).absolutePath());
    if (folderIsWritable(own))
        return own;
    const QString user = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (user.isEmpty() || !QDir().mkpath(QDir(user).filePath(QStringLiteral("temp"))))
        return own; // nowhere better: the writes will say what failed
    return QDir::cleanPath(user);
}

} // namespace zivu
