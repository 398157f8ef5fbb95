// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace zivu {

// What a run does with the files it writes.
enum class Mode {
    Local, // extract into the output folder
    Vexlo, // extract, send to the console, delete the local copy
    None,  // neither is chosen: the run writes locally and reports nothing at its end
};

enum class RunOutcome {
    Extracted,           // Local run finished: "zIVU image extracted!"
    Uploaded,            // Vexlo run, every byte went up
    UploadedUnconfirmed, // every byte went up, but the console gave no way to confirm sizes
    Incomplete,          // mode changed during the run: bytes not sent (status line says how many)
    NoMode,              // neither mode at the end: local work only, no report
    Aborted,             // abort ending; abortConfirmed says whether its box got OK
};

// One thing a run did, as a value: front ends turn these into their own display, tests
// record them.
struct RunEvent {
    enum class Kind {
        Started,         // the run began: its clock runs, it may be aborted
        Connecting,      // to the console
        Connected,       // logged in
        Planned,         // the selection is walked: count files of runTotal bytes are to go;
                         // before the first step (an upload's login comes first)
        InGameFolder,    // text: the console's working folder, as it may be shown
        FolderEntered,   // name, path; made: the run made it (else it existed)
        FileStarted,     // name, path, size; index of count (from 0)
        TitleNotWritten, // text: the local file, a DEFAULT.XBE that cannot take a title: empty
                         // (size 0), or of size bytes and no XBE; titleNotWrittenKey() says which
        Copying,         // done of size: bytes of the file written locally so far, after every
                         // slice of its copy (a few MiB), so that a big file moves
        FileDone,        // size: the local file is complete under its name
        UploadStarted,   // size: the file's STOR began
        Progress,        // done of size for the file, runDone of runTotal, elapsedMs of the file
        UploadEnded,     // the file's data connection is done with
        BytesConfirmed,  // size: the console received the whole file
        FileSkipped,     // name, path, size: the console holds it already (resume)
        FileResent,      // name, path, size: the console holds `done` bytes of it; it goes again
        Finishing,       // every step is done: the clock stops, the last checks follow
        Ended,           // outcome; missing bytes (Incomplete), unconfirmed files, confirmed sizes
        Closed,          // the connection is closed, the run is over
    };

    Kind kind = Kind::Started;
    std::string name; // the entry's stored bytes
    std::string path; // "/"-joined from the image's root
    QString text;
    bool made = false;
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    std::uint64_t runDone = 0;
    std::uint64_t runTotal = 0;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    std::int64_t elapsedMs = 0;
    RunOutcome outcome = RunOutcome::NoMode;
    std::uint64_t missing = 0;
    std::uint64_t unconfirmed = 0;
    std::uint64_t confirmed = 0;
    // Ended: what the run sent and, when it resumed, found on the console already.
    bool resumed = false;
    std::uint64_t filesSent = 0, bytesSent = 0;
    std::uint64_t filesSkipped = 0, bytesSkipped = 0;

    static RunEvent of(Kind k)
    {
        RunEvent e;
        e.kind = k;
        return e;
    }
};

// The message of a TitleNotWritten, filled with its text.
inline const char* titleNotWrittenKey(const RunEvent& e)
{
    return e.size == 0 ? "Str132" : "Str134";
}

} // namespace zivu
