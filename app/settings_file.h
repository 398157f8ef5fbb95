// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace zivu {

// settings.txt: four lines, CRLF after each, in the system's 8-bit code page.
struct ConsoleFields {
    QString ip;
    QString login;
    QString password; // only from files written before the secret store held it
    QString partition;
};

// Reading rules: LF or CRLF ends a line, a lone CR is dropped, byte 26 ends the file,
// missing lines are empty and lines after the fourth are ignored.
ConsoleFields parseSettings(const QByteArray& bytes);

// The third line is always written empty: the password lives in the secret store.
QByteArray serializeSettings(const ConsoleFields& fields);

// Throws EngineError with the file system's text when the file exists but cannot be read.
// Returns false when there is no file (a folder of that name counts as none).
bool readSettingsFile(const QString& path, ConsoleFields& out);

// Writes a new file and renames it over the old one, so a failed save keeps the old file.
// Throws EngineError with the file system's text.
void writeSettingsFile(const QString& path, const ConsoleFields& fields);

} // namespace zivu
