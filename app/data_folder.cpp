// SPDX-License-Identifier: MIT
#include "app/data_folder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace zivu {

const QStringList kSystemFolders = {
    QStringLiteral("/usr"), QStringLiteral("/opt"),   QStringLiteral("/bin"),   QStringLiteral("/sbin"),
    QStringLiteral("/lib"), QStringLiteral("/lib32"), QStringLiteral("/lib64"), QStringLiteral("/libx32"),
    QStringLiteral("/etc"), QStringLiteral("/var"),   QStringLiteral("/snap"),  QStringLiteral("/app"),
    QStringLiteral("/nix"), QStringLiteral("/gnu"),   QStringLiteral("/boot"),
};

namespace {

// The folder as the file system has it: a link from /usr/bin into a home folder (or the
// other way round) is judged by where the files really go.
QString realFolder(const QString& folder)
{
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    const QString canonical = QFileInfo(absolute).canonicalFilePath();
    return canonical.isEmpty() ? absolute : canonical;
}

// PREFIX/bin beside the desktop entry an install puts in PREFIX/share: installed, also
// into a prefix of the user's own such as ~/.local, where settings.txt would be out of place.
bool isInstalledLayout(const QString& folder)
{
    const QDir dir(folder);
    return dir.dirName() == QLatin1String("bin") &&
           QFileInfo::exists(dir.filePath(QStringLiteral("../share/applications/zivu-vexlo.desktop")));
}

} // namespace

bool folderIsWritable(const QString& folder)
{
    // A real write: permission bits alone say nothing on read-only mounts or for root.
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".zivu-write-test-XXXXXX")));
    return probe.open();
}

bool isSystemFolder(const QString& folder, const QStringList& systemFolders)
{
    const QString f = realFolder(folder);
    for (const QString& s : systemFolders) {
        const QString root = realFolder(s);
        if (f == root || f.startsWith(root.endsWith(u'/') ? root : root + u'/'))
            return true;
    }
    return false;
}

DataPlaces chooseDataPlaces(const QString& programFolder, const PlaceRoots& roots)
{
    const QString own = QDir::cleanPath(QDir(programFolder).absolutePath());
    const QStringList& system = roots.systemFolders.isEmpty() ? kSystemFolders : roots.systemFolders;

    // settings.txt is saved through a new file beside it, so the folder must take writes too.
    const QFileInfo ownSettings(QDir(own).filePath(QStringLiteral("settings.txt")));
    const bool portableSettings = ownSettings.isFile() && ownSettings.isWritable() && folderIsWritable(own);
    if (portableSettings || (!isSystemFolder(own, system) && !isInstalledLayout(own) && folderIsWritable(own)))
        return {own, QDir(own).filePath(QStringLiteral("temp")), true};

    QString config = roots.configFolder;
    if (config.isEmpty())
        config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // Extracted games are large and meant to be found, copied and deleted by hand: a
    // visible folder beside the other launchers' ~/Games, not a hidden data folder.
    QString games = roots.gamesFolder;
    if (games.isEmpty())
        games = QDir(QDir::homePath()).filePath(QStringLiteral("Games/zIVU"));
    // A folder that cannot be made is left to the first read or write to report.
    QDir().mkpath(config);
    QDir().mkpath(games);
    return {QDir::cleanPath(config), QDir::cleanPath(games), false};
}

} // namespace zivu
