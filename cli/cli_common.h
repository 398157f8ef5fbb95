#pragma once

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

void printOut(const QString& text);   // a line on stdout
void printErr(const QString& text);   // a line on stderr

// Parses args (args[0] is the command name); prints help and returns false on --help.
bool parseOrHelp(QCommandLineParser& parser, const QStringList& args, const QString& synopsis,
                 int positionals);

QString jsonString(const QString& text);

} // namespace zivu::cli
