// SPDX-License-Identifier: MIT
#pragma once

#include "image/volume.h"
#include "text/message_table.h"

#include <QByteArray>
#include <functional>

namespace zivu {

// A digest of what an image holds, whatever its layout, container or padding: SHA3-256 over
// every entry in the byte order of its path ("/" then the names joined by "/"), of the path's
// bytes, followed for a file by its data. The value xdvdfs's checksum prints, so two tools
// agree on whether two images hold the same game. Throws EngineError (Damaged for a tree
// that cannot be walked or a file past the image's end); stop, asked between reads, ends it
// with WriteStopped.
QByteArray contentChecksum(const LoadedImage& image, const MessageTable& messages = MessageTable::builtIn(),
                           const std::function<bool()>& stop = {});

} // namespace zivu
