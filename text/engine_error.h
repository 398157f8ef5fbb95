// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

namespace zivu {

class MessageTable;

// What went wrong, for callers that act on it (retry, refuse, exit code) and tests; the text
// is for the user and is never parsed.
enum class ErrorKind {
    NotAnImage,    // no volume descriptor, an unknown container header
    Damaged,       // the image's own data contradicts itself or points outside it
    SetIncomplete, // a piece of a split or compressed set is missing or of the wrong size
    Unsupported,   // valid, but a form this program does not handle
    LocalIo,       // opening, reading or writing a file or folder of this machine
    NameRefused,   // a name the target (image, file system, console) cannot hold
    TooLarge,      // beyond a format's or the console's limits
    Usage,         // arguments or settings that cannot work as given
    Ftp,           // the console's side; FtpError says how
    Cancelled,     // the user stopped it
};

// A failure whose text is what the user reads; front ends show it as it stands. It carries
// its kind, and the message key its text was made from with its arguments, for whoever needs
// to tell failures apart without reading prose.
class EngineError : public std::runtime_error {
public:
    EngineError(ErrorKind kind, const QString& text);
    // The table's text of key with args filled in.
    EngineError(ErrorKind kind, const MessageTable& messages, const QString& key, QStringList args = {});
    // A text of its own, made from key (a key's text with more said after it).
    EngineError(ErrorKind kind, const QString& text, QString key, QStringList args);
    QString text() const;
    ErrorKind kind() const { return kind_; }
    const QString& key() const { return key_; } // empty: a text of no key
    const QStringList& args() const { return args_; }

private:
    ErrorKind kind_;
    QString key_;
    QStringList args_;
};

} // namespace zivu
