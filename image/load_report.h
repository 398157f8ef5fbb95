// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_file.h"
#include "image/volume.h"
#include "text/load_texts.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace zivu {

// What a load found; its texts come from loadTexts().
struct LoadReport {
    QString name;                // the file's name without its folder, as shown
    std::uint64_t fileSize = 0;  // of the whole file
    std::uint64_t imageSize = 0; // from the game partition's start to the end of the file
    bool sizeOk = false;
    bool headerOk = false;
    bool tailOk = false;
    std::optional<LoadedImage> image; // set when the scan may follow
};

// The load's checks. Throws EngineError when the file cannot be opened or read.
LoadReport loadImage(const QString& path, const MessageTable& messages);
// The same for a source opened already; name is what the file label shows.
LoadReport loadSource(std::shared_ptr<ImageFile> file, const QString& name, const MessageTable& messages);
// The same for a path as file-system bytes; shownPath names it in messages.
LoadReport loadImageNative(const QByteArray& nativePath, const QString& shownPath, const MessageTable& messages);

inline LoadTexts loadTexts(const LoadReport& r, const MessageTable& messages)
{
    return loadTexts(LoadFacts{r.name, r.imageSize, r.sizeOk, r.headerOk, r.tailOk}, messages);
}

} // namespace zivu
