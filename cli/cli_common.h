// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

namespace zivu::cli {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAborted = 130;

// Thrown for bad usage; main prints it with the usage hint and exits 2.
struct UsageError {
    QString text;
};

void printOut(const QString& text); // a line on stdout
void printErr(const QString& text); // a line on stderr

// Parses args (args[0] is the command name); prints help and returns false on --help.
// positionals < 0: at least -positionals of them.
bool parseOrHelp(QCommandLineParser& parser, const QStringList& args, const QString& synopsis, int positionals);

QString jsonString(const QString& text);
// The JSON form of an error: one object with schema, command, error and exit_code, and the
// image it concerns when one of several failed.
QString jsonError(const QString& command, const QString& text, int exitCode, const QString& image = {});

// The program's arguments without a lossy decode: valid UTF-8 as text, every other byte
// kept as U+DC80..U+DCFF, so a path in any encoding reaches the disk as it was typed.
QStringList argumentsFrom(int argc, char** argv);
// An argument (or a path made from one) back as the file-system bytes it came from.
QByteArray nativeArgument(const QString& arg);
// The argument for messages: as it is when it was valid UTF-8, else shown byte-safe.
QString shownArgument(const QString& arg);

} // namespace zivu::cli
