// SPDX-License-Identifier: MIT
#pragma once

#include "text/engine_error.h"

#include <QString>
#include <QStringList>

namespace zivu {

class MessageTable;

// How an FTP step failed, for callers that act on it.
enum class FtpFailure {
    Refused,    // the console answered, and not as asked: FtpError::code() is its reply
    NoReply,    // nothing came within the time limit (a reply, a connect, data)
    Lost,       // the connection could not be made or broke, or the console lost data
    Cancelled,  // cancel() cut it
    Local,      // this side: not connected, an argument that cannot be sent, a local file
    Unreadable, // the console's reply cannot be read (no code, too long, too many lines)
};

// A failed FTP step. Its kind is ErrorKind::Ftp (ErrorKind::Cancelled for a cancel); code()
// is the reply of a Refused one and 0 for every other failure.
class FtpError : public EngineError {
public:
    // The table's text of key with args filled in.
    FtpError(FtpFailure failure, const MessageTable& messages, const QString& key, QStringList args, int code = 0);
    // A text of its own, of the kind key (a kind's text with more said after it).
    FtpError(FtpFailure failure, const QString& text, QString key, QStringList args, int code = 0);
    FtpFailure failure() const { return failure_; }
    int code() const { return code_; }

private:
    FtpFailure failure_;
    int code_;
};

} // namespace zivu
