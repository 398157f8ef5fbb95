// SPDX-License-Identifier: MIT
#pragma once

#include "extract/run_event.h"
#include "text/message_table.h"

#include <QString>
#include <cstdint>

namespace zivu {

// The texts a run's events and endings are shown by, the same in the window and in zivu.
// Here rather than in text/ since they read RunEvent.

// The status line of the event; empty for one that has none. InGameFolder's text is the
// console's folder line (the window shows it in its connection panel).
QString runStatusText(const RunEvent& e, const MessageTable& messages);
// The line zivu prints once logged in; the window says "Idle..." then.
QString loggedInText(const MessageTable& messages);

// How the run ended, in one line; empty for an ending that says nothing (no mode, abort).
QString outcomeText(const RunEvent& ending, const MessageTable& messages);
// The window's status line after the ending; empty: none.
QString endingStatusText(const RunEvent& ending, const MessageTable& messages);
// The window's box at the ending; empty: no box.
QString endingBoxText(const RunEvent& ending, const MessageTable& messages);
// What a resumed upload found on the console and sent.
QString resumeFiguresText(std::uint64_t filesSkipped, std::uint64_t bytesSkipped, std::uint64_t filesSent,
                          std::uint64_t bytesSent, const MessageTable& messages);

// zivu's closing lines.
QString runSummaryText(Mode mode, std::uint64_t files, std::uint64_t folders, std::uint64_t bytes,
                       const QString& elapsed, const QString& rate, const MessageTable& messages);
QString sizesConfirmedText(std::uint64_t confirmed, std::uint64_t files, const MessageTable& messages);
// An upload stopped by a signal: the game folder it leaves is not whole.
QString uploadInterruptedText(const MessageTable& messages);
// An upload that failed on a game folder the console has already.
QString folderExistsText(const MessageTable& messages);

} // namespace zivu
