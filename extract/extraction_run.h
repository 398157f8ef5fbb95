// SPDX-License-Identifier: MIT
#pragma once

#include "extract/run_observer.h"
#include "extract/run_plan.h"
#include "image/directory_walk.h"
#include "image/volume.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zivu {

struct ConsoleSettings {
    QString host;
    quint16 port = 21;
    QByteArray user; // sent as typed (UTF-8)
    QByteArray password;
    QByteArray partition; // the folder the run changes into first
    QByteArray gameDir;   // the game folder made inside it
    int connectTimeoutMs = 250;
    int replyTimeoutMs = 30000; // every reply, the data connection, a stalled transfer
    bool passive = false;
    int folderPauseMs = 250; // after each folder's MKD
    bool resume = false;     // the game folder may exist: send only what it lacks
    // Reads the FTP dialogue along (FtpClient::setDialogueWatch); none: nobody does.
    std::function<void(bool sent, const QString& line)> dialogue;
};

struct RunResult {
    RunOutcome outcome = RunOutcome::NoMode;
    bool abortConfirmed = false;
    std::uint64_t bytesSent = 0;
    std::uint64_t sizesConfirmed = 0; // uploaded files whose size the console confirmed
    std::uint64_t filesSent = 0;
    std::uint64_t filesSkipped = 0; // a resume found them on the console already
    std::uint64_t bytesSkipped = 0;
};

class ExtractionRun {
public:
    // totalBytes is the scan's ImageTotalBytes; outputDir must exist.
    ExtractionRun(LoadedImage image, std::uint64_t totalBytes, QString outputDir, ConsoleSettings console,
                  RunObserver& observer, const MessageTable& messages);
    // The output folder as the file system's bytes, for a path that is not valid UTF-8.
    ExtractionRun(LoadedImage image, std::uint64_t totalBytes, QByteArray nativeOutputDir, ConsoleSettings console,
                  RunObserver& observer, const MessageTable& messages);
    ~ExtractionRun();

    // Before run(): only these entries are written and sent, and the end check counts only
    // their bytes.
    void setSelection(RunSelection selection);

    // Before run(), for tests: called after every chunk written of a file the file step
    // copies itself (bytes of it written, its size), on the thread that copies, so that a
    // test can hold the copy there or change the image behind its back.
    void setCopyWatch(std::function<void(std::uint64_t written, std::uint64_t size)> watch);

    // Synchronous; throws EngineError when the run fails (after closing the connection).
    RunResult run();

    // Thread-safe and async-signal-safe: cuts a transfer or wait in progress (the window is
    // closing, a signal came); the run then ends with an error at once. A file it cuts on the
    // console still gets its DELE, bounded by the reply time limit; a further call cuts that.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace zivu
