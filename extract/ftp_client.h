// SPDX-License-Identifier: MIT
#pragma once

#include "extract/ftp_error.h"
#include "extract/ftp_reply.h"
#include "extract/ftp_transfer.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

namespace zivu {

struct FtpLogin {
    QString host;
    quint16 port = 21;
    QByteArray user;
    QByteArray password;
    int connectTimeoutMs = 250; // the control connection and a passive data connection
    int replyTimeoutMs = 30000; // every reply, the console's data connection, a stalled transfer
    bool passive = false;       // consoles often lack PASV, so active is the default
};

// What a session learned of the console's commands: FEAT's answer, asked once a login, and
// the listing that works, so that the size check and resume each go on from what the other
// found.
class ServerFeatures {
public:
    enum class Listing { Mlsd, List, None };

    explicit ServerFeatures(QList<QByteArray> named = {}) : named_(std::move(named)) {}
    // FEAT's words, upper case: "SIZE", "MLST"...
    const QList<QByteArray>& named() const { return named_; }
    bool names(const QByteArray& feature) const { return named_.contains(feature); }
    // The listing to ask for: MLSD while FEAT names MLST and no MLSD failed, then LIST until
    // the console refuses it.
    Listing listing() const { return listing_; }
    // An MLSD refused or unreadable: that is how every folder's would go.
    void mlsdFailed()
    {
        if (listing_ == Listing::Mlsd)
            listing_ = Listing::List;
    }
    void listRefused() { listing_ = Listing::None; }

private:
    QList<QByteArray> named_;
    Listing listing_ = names("MLST") ? Listing::Mlsd : Listing::List;
};

// A blocking FTP client for the console. Each command is sent only once the reply to the one
// before was read: console servers take one command per segment they receive and drop the
// rest. Every wait is bounded, ends within a fraction of a
// second on cancel(), and ends at once when the console closes the control connection.
// Arguments are raw bytes, sent as they are; one containing CR, LF or NUL is refused
// before anything is sent. Create and use on one thread; only cancel() may be called from
// another one. An error that leaves the protocol out of step (time-out, lost connection,
// cancel) closes the connection; a refused command leaves it open. Every failure is an
// FtpError whose failure() says how it failed.
class FtpClient {
public:
    explicit FtpClient(const MessageTable& messages);
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Greeting 220; USER (230, or 331 then PASS 230); TYPE I (200); SYST (200, 215, 500).
    // Returns the greeting. An open connection is closed first.
    FtpReply connectAndLogin(const FtpLogin& login);
    bool isConnected() const;

    void changeDir(const QByteArray& path); // CWD: 200, 250
    void makeDir(const QByteArray& name);   // MKD: 200, 250, 257
    QByteArray printWorkingDir();           // PWD: 257, the text between the first two quotes
    void changeDirUp();                     // CDUP: 200, 250
    // STOR of the open file localFd (its bytes from offset 0 up to its size now) into the
    // current folder, over a PORT (or PASV) data connection; localText names it in messages.
    // A passive port the console cannot open (425 to PASV, or nobody listening there) gets
    // one new login on a new control connection, back in the same folder, before it fails.
    // Once the console began the file (a 1xx), a transfer that fails is followed by DELE of
    // it, so no partial file stays under its name; the error then says whether that failed.
    void store(int localFd, const QString& localText, const QByteArray& remoteName, TransferProgress& progress);
    // Bytes of a file still being written that may be sent (from offset 0). When it throws,
    // the transfer is cut and its file deleted on the console, and the exception goes on to
    // the caller as it was (a DELE that failed is added to an EngineError's text).
    using GrowingFile = zivu::GrowingFile;
    // store() of a file that grows while it goes up: `total` bytes, sent as `available` has
    // them. The end of the data goes only once it says complete, with all `total` there.
    void store(int localFd, std::uint64_t total, const QString& localText, const QByteArray& remoteName,
               TransferProgress& progress, const GrowingFile& available);
    // "verb argument" (or the bare verb when argument is null) with the replies the caller
    // accepts: the console's MKD is answered 200 or 250, never the 257 of RFC servers.
    FtpReply command(const QByteArray& verb, const QByteArray& argument, std::initializer_list<int> accepted);

    // FEAT, sent once a login: the first word of each feature line, upper case. A refused
    // FEAT means no features. A "211 " first line (no hyphen) with the list after it, as
    // consoles send, is read to its end too.
    QList<QByteArray> features();
    // The same with what the session learned of its listings since; a login again beside the
    // old session keeps it.
    ServerFeatures& serverFeatures();
    // SIZE name (213): nullopt when the console refuses it or gives no number.
    std::optional<std::uint64_t> remoteSize(const QByteArray& name);
    // verb (MLSD or LIST) for the current folder over a data connection as store() opens
    // one: the listing's bytes, or nullopt when the console refuses it.
    std::optional<QByteArray> listing(const QByteArray& verb);
    // DELE name: 200, 250.
    void deleteFile(const QByteArray& name);
    // A name or a command as errors and logs show it: control characters escaped, cut when
    // long, nothing replaced inside it.
    QString shownText(const QByteArray& text) const;
    // Text the console sent (PWD's folder) as shownText() shows it, or only the reply's code
    // when it repeats the password anywhere.
    QString shownReplyText(const QByteArray& text, int code) const;

    // Sees the dialogue with the console as it goes, for a user who needs to read it: each
    // command as sent (PASS with its argument as ****), each reply line as read (a reply that
    // repeats the password as its code and a note instead), escaped for a terminal. Called on
    // the client's thread, before the command goes and once the whole reply is in.
    using DialogueWatch = std::function<void(bool sent, const QString& line)>;
    void setDialogueWatch(DialogueWatch watch);

    // Bytes of a RETR in the order they come; may throw, which cuts the transfer.
    using ReceivedBytes = std::function<void(const char* data, std::size_t len)>;
    // RETR of remoteName from the current folder over a data connection as store() opens one,
    // every byte handed to `received` as it comes. The file must be `size` bytes: one byte more,
    // a data connection that ends early (even with a 226), a refusal or a stall throws FtpError,
    // and the control connection is closed, since the console's side of it is out of step then.
    // Work events count the bytes received.
    void retrieve(const QByteArray& remoteName, std::uint64_t size, TransferProgress& progress,
                  const ReceivedBytes& received);

    // Closes the control connection; QUIT is never sent.
    void disconnect();
    // Thread-safe and async-signal-safe. Cuts the wait or transfer in progress within a
    // slice; every later call fails at once. A STOR it cuts still gets its DELE (bounded by
    // the reply time limit), which a further cancel() cuts too.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zivu
