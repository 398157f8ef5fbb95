// SPDX-License-Identifier: MIT
#pragma once

#include "extract/entry_picks.h"
#include "extract/run_event.h"
#include "image/name_check.h"
#include "image/volume.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace zivu {

// What a front end is about to run, as far as it is known yet.
struct RunRequest {
    const LoadedImage* image = nullptr;  // none: not opened yet
    const NameFindings* names = nullptr; // the scan's, with the image
    Mode mode = Mode::Local;
    QByteArray partition;              // as the console's server sees it
    std::optional<QByteArray> gameDir; // none: not known yet (to be made from the title)
    bool consoleRules = true;          // the console's name rules, for an upload
    std::optional<QString> title;      // the title to write, when one is asked for
    EntryPicks picks;
};

struct RunRefusal {
    enum class Field {
        Title,
        GameFolder,
        ImageNames,
        Picks,
        ConsolePath,
    };
    Field field;
    EngineError error;
};

// Why the run may not start, in one order: the title, the game folder, the image's names,
// picks that name nothing, paths too long for the console. Only what the request knows is
// checked, so a front end may ask once before it opens the image and again after the scan.
// Empty: the run may start.
std::vector<RunRefusal> runRefusals(const RunRequest& request, const MessageTable& messages);

} // namespace zivu
