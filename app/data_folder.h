#pragma once

#include <QString>

namespace zivu {

// Where settings.txt, language.ini and temp live: the program's folder, or the user's data
// folder when the program's folder cannot be written (an installed program). The temp
// folder is made in the user's data folder, since no one else would make it there.
QString chooseDataFolder(const QString& programFolder);

// True when a file can be created in folder (and was removed again).
bool folderIsWritable(const QString& folder);

} // namespace zivu
