// SPDX-License-Identifier: MIT
#pragma once

#include "extract/ftp_client.h"
#include "image/image_convert.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>

namespace zivu {

struct PullRequest {
    FtpLogin login;
    QByteArray partition; // the folder changed into first, as an upload does
    QByteArray gameDir;   // the game folder inside it
    QString imagePath;    // written there once complete; an existing file is refused
    QString shownImage;   // names it in messages
    ImageFormat format = ImageFormat::Plain;
    bool fast = false; // CCI and CSO: LZ4's default level
    // Reads the FTP dialogue along (FtpClient::setDialogueWatch); none: nobody does.
    FtpClient::DialogueWatch dialogue;
};

// What a pull tells while it runs; called on the run's thread.
class PullObserver {
public:
    virtual ~PullObserver() = default;
    virtual void connecting() {}
    // The tree is listed and laid out: what is to come.
    virtual void listed(std::uint64_t /*files*/, std::uint64_t /*folders*/, std::uint64_t /*bytes*/) {}
    // path: the file's path inside the game folder.
    virtual void fileStarted(const QString& /*path*/, std::uint64_t /*size*/) {}
    // Bytes of the current file received so far.
    virtual void fileProgress(std::uint64_t /*bytes*/) {}
    virtual void fileDone() {}
    virtual void compressing() {}
};

struct PullResult {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t bytes = 0;
    std::uint64_t imageSize = 0;
    QStringList written; // the image's files, first piece first
    QString title;       // of the pulled DEFAULT.XBE; empty when it has none
    bool hasXbe = false;
};

// Brings a game folder of the console back into an image: the folder's tree is listed once,
// laid out as `pack` lays out a folder (with its refusals, before any file is fetched), and
// every file is fetched with RETR straight into its place in an image that has no name until
// it is complete. Each file must come whole, of the size the listing gave (and SIZE, where
// the console has it); anything else ends the run with the error and no image. Throws
// EngineError (FtpError for the console's side); WriteStopped once cancelled during a write.
class PullRun {
public:
    PullRun(PullRequest request, PullObserver& observer, const MessageTable& messages = MessageTable::builtIn());
    PullResult run();
    // Thread-safe and async-signal-safe: every wait ends within a slice, the run unwinds.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    PullRequest request_;
    PullObserver& observer_;
    const MessageTable& messages_;
    FtpClient ftp_;
    std::atomic<bool> cancelled_{false};
};

} // namespace zivu
