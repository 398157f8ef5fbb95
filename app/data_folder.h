// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

namespace zivu {

// Where the window keeps its files.
struct DataPlaces {
    QString settingsFolder; // settings.txt and language.ini
    QString localFolder;    // what Local mode extracts into
    bool portable = false;  // both beside the program
};

// The folders an installed window falls back to; empty ones take the user's defaults.
struct PlaceRoots {
    QString configFolder;      // default: the user's config folder for this program
    QString gamesFolder;       // default: ~/Games/zIVU
    QStringList systemFolders; // default: kSystemFolders
};

// Folders that belong to the system or a package manager: a program there is installed,
// whoever may write it.
extern const QStringList kSystemFolders;

// The program's folder is used when it already holds a settings.txt that can be rewritten
// (an existing portable install), or when it can be written, is no system folder and is no
// PREFIX/bin of an install (PREFIX/share/applications holds our desktop entry).
// Otherwise the settings go to the config folder and Local mode to the games folder, both
// made when missing.
DataPlaces chooseDataPlaces(const QString& programFolder, const PlaceRoots& roots = {});

// True when folder is one of systemFolders or lies beneath one.
bool isSystemFolder(const QString& folder, const QStringList& systemFolders = kSystemFolders);

// True when a file can be created in folder (and was removed again).
bool folderIsWritable(const QString& folder);

} // namespace zivu
