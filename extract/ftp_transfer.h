// SPDX-License-Identifier: MIT
#pragma once

#include "extract/ftp_error.h"
#include "extract/ftp_reply.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zivu {

class MessageTable;

// Work events of one transfer. A count is the running total of the file's bytes the console
// has acknowledged (what was handed to the data socket less what the socket still holds
// unsent or unacknowledged), not of bytes handed to the network. Acknowledged bytes may still
// wait in the console's receive buffer, so counts stay below the file's size until its final
// reply (226) says it has them all; only then does a count equal the size. Counts rise, and
// come about ten times a second (or every MiB) while they do. An empty file gets none.
class TransferProgress {
public:
    virtual ~TransferProgress() = default;
    virtual void workBegin(std::uint64_t totalBytes) = 0;
    virtual void work(std::uint64_t countSoFar) = 0;
    virtual void workEnd() = 0; // also after a failed transfer
};

// Bytes of a file still being written that may be sent (from offset 0); complete is set once
// no more will come. May throw.
using GrowingFile = std::function<std::uint64_t(bool& complete)>;

// "1.5" for 1500 ms, as error texts give time limits.
QString shownSeconds(int ms);

// The count of a file's work events: bytes the console acknowledged. Those may still sit in
// its receive buffer, so the count stays short of the file's end until its final reply.
class AcknowledgedCount {
public:
    AcknowledgedCount(std::uint64_t total, TransferProgress& progress);
    void setSocket(int fd) { fd_ = fd; }
    void handed(std::uint64_t bytes) { sent_ += bytes; }
    // Reports the count when it rose by a work event's worth or for a while (force: when it
    // rose at all). True when the console took bytes since the last call.
    bool update(bool force);
    // Whether the console acknowledged all bytes handed over, as of the last update().
    bool allTaken() const { return acked_ >= sent_; }
    // The console's final reply says it has the file.
    void complete();

    // A count that rose is reported about this often, so a slow console's bar still moves.
    static constexpr qint64 kEventMs = 100;

private:
    const std::uint64_t total_;
    TransferProgress& progress_;
    int fd_ = -1;
    std::uint64_t sent_ = 0;
    std::uint64_t acked_ = 0;
    std::uint64_t reported_ = 0;
    QElapsedTimer since_;
};

// What the pump needs of the session while data flows: the control connection is watched
// beside the data connection, and a failure ends the transfer as the session's state needs
// (during a STOR, only marked, so that its DELE can still go).
class TransferSession {
public:
    virtual ~TransferSession() = default;
    virtual const QString& what() const = 0; // the transfer's command, as errors show it
    virtual int controlFd() const = 0;
    virtual int replyTimeoutMs() const = 0;
    virtual void checkCancel() = 0;
    // The console closed the control connection or answered early: throws.
    virtual void watchControl() = 0;
    virtual bool controlGone() = 0;
    virtual bool replyWaiting() const = 0;
    [[noreturn]] virtual void fail(FtpFailure failure, const QString& key, QStringList args) = 0;
    // A reply that came on the control connection while data still flows, read within a
    // short wait: nullopt when none came whole or it was a 1xx.
    virtual std::optional<FtpReply> earlyReply() = 0;
    // The console's reply says the transfer failed.
    [[noreturn]] virtual void refused(const FtpReply& reply) = 0;
    // The data connection broke: the console may say why, else the link is gone.
    [[noreturn]] virtual void dataLost() = 0;
};

// Moves a transfer's bytes over its data connection, one direction at a time. Plain reads and
// sends, not sendfile: with sendfile the receiver copies each file out of our page cache, long
// gone from the CPU caches since the copy runs far ahead, and against a server on the same
// host that measured slower. No stop-and-wait per chunk either: the socket takes what fits
// and the rest follows as soon as it drains.
class DataPump {
public:
    DataPump(const MessageTable& messages, TransferSession& session);

    // The local file's first `total` bytes (localText names it) to dataFd, then the end of the
    // data. A growing file goes as far as `growing` has it, asked again before every read; when
    // all of it is sent before it says complete, the end of the data waits for that.
    void send(int localFd, const QString& localText, std::uint64_t total, int dataFd, AcknowledgedCount& count,
              std::vector<char>& buffer, const GrowingFile* growing);

    // What a receive knows before its data comes. A file's listed size bounds it: one byte
    // more fails, and the whole transfer's deadline is set by it rather than by what came.
    struct Expect {
        std::optional<std::uint64_t> size;
        TransferProgress* progress = nullptr; // work events: the bytes received so far
    };
    // How the data ended: the bytes that came, and the final reply when it came first.
    struct Received {
        std::uint64_t bytes = 0;
        std::optional<FtpReply> final;
    };

    // What the console sends, handed to sink as it comes, until it closes the data
    // connection. Bytes that keep trickling in do not hold it open without end: the whole of
    // it has one deadline, the reply time limit plus what its bytes need at
    // kFloorBytesPerSecond. A final reply may come before the data's end; after a refusal
    // only what is already on its way is waited for.
    using Sink = std::function<void(const char* bytes, qsizetype size)>;
    Received receive(int dataFd, const Sink& sink, const Expect& expect);

    // Whether the final reply lets the received data stand: a 226 or 250, or for a file of
    // known size exactly its bytes over a data connection the console ended, even with a
    // failure reply. A console dashboard's server reads its
    // files unbuffered and the kernel refuses the read past a last sector that is not whole:
    // every byte went, then came "550 File read failure".
    static bool accepted(const FtpReply& done, const Received& got, const Expect& expect);

    // Data from the console comes at least this fast, or it is taken as never ending.
    static constexpr qint64 kFloorBytesPerSecond = 64 * 1024;

private:
    const MessageTable& messages_;
    TransferSession& session_;
};

} // namespace zivu
