// SPDX-License-Identifier: MIT
#pragma once

#include "cli/option_parser.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace zivu::cli {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAborted = 130;

// Thrown for bad usage; main prints it with the usage hint and exits 2.
struct UsageError {
    QString text;
    QString key = {}; // the message key it was made from; empty for a text of its own
};

void printOut(const QString& text); // a line on stdout
void printErr(const QString& text); // a line on stderr

// The average rate in KB/s as a progress line shows it; "0" until there is one.
QString rateText(std::uint64_t bytes, qint64 ms);
// "  ETA ..." at the average speed so far; empty while it cannot be told.
QString etaText(std::uint64_t done, std::uint64_t total, qint64 ms);

// The one progress line on stderr, drawn over itself; cleared before anything else is written.
class TerminalBar {
public:
    void draw(const QString& text);
    void clear();

private:
    bool shown_ = false;
};

// Parses args (args[0] is the command name); prints help and returns false on --help.
// positionals < 0: at least -positionals of them.
bool parseOrHelp(OptionParser& parser, const QStringList& args, const QString& synopsis, int positionals);
// The option's value as a whole number within [min, max]; a UsageError (Str725) otherwise.
int intValue(const OptionParser& parser, const QCommandLineOption& option, int min, int max);

// The JSON documents' version: what a script checks before it reads the rest.
constexpr int kJsonSchema = 2;
// A document's frame: schema and command.
QJsonObject jsonDocument(const QString& command);
// The image as given: "image", its display text, and beside it "image_bytes", the path's
// bytes in base64, when they are not UTF-8.
void addJsonImage(QJsonObject& object, const QString& imageArgument);
// The JSON form of an error: schema, command, kind (the message key, else "usage" or
// "failed"), error, exit_code, and the image it concerns when it concerns one.
QJsonObject jsonError(const QString& command, const QString& kind, const QString& text, int exitCode,
                      const QString& imageArgument = {});
// One line: the object as compact JSON.
QString jsonLine(const QJsonObject& object);

// Bytes to stdout; a write that fails throws the write error at once, so that a long
// output stops on a full disk instead of running on into nothing.
void writeOut(const QByteArray& bytes);
// stdout flushed; a failure throws the write error.
void flushOut();
// Standard output at the end of the command: flushed, and whether anything written to it
// was lost. Empty when all is well, else the error's text ("write error: ...").
QString outputFailure();

// The program's arguments without a lossy decode: valid UTF-8 as text, every other byte
// kept as U+DC80..U+DCFF, so a path in any encoding reaches the disk as it was typed.
QStringList argumentsFrom(int argc, char** argv);
QString argumentFromBytes(const char* text);
// An argument (or a path made from one) back as the file-system bytes it came from.
QByteArray nativeArgument(const QString& arg);
// The argument for messages: as it is when it was valid UTF-8, else shown byte-safe.
QString shownArgument(const QString& arg);

} // namespace zivu::cli
