// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_writer.h"
#include "image/volume.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

namespace zivu {

enum class ImageFormat { Plain, Cci, Cso };

// The largest piece written without --split: where the formats' own tools split, just
// under 4 GiB.
constexpr std::uint64_t kCciSplitBytes = 0xFF000000ull;
constexpr std::uint64_t kCsoSplitBytes = 0xFFBF6000ull;

struct ConvertOptions {
    ImageFormat format = ImageFormat::Plain;
    std::uint64_t splitBytes = 0; // 0: none for plain, the format's own for CCI and CSO
    bool noSplit = false;         // one piece whatever its size
    bool trim = true;             // drop the sectors after the last one the tree uses
    bool rewrite = false;         // lay the tree out anew, as the packer does: no holes, no padding
    bool fast = false;            // LZ4 at the library's default level, not HC at its highest
    StopAsked stop;               // asked between runs of sectors: WriteStopped, nothing left
};

struct ConvertResult {
    QStringList written;       // the final names, first piece first
    std::uint64_t sectors = 0; // of the game partition written
    std::uint64_t storedBytes = 0;
};

// The most bytes a piece may hold, all it holds counted (header, index, padding); a plain
// piece is exactly this long, in whole sectors. 0: one piece (CCI and CSO still below 4
// GiB). Without --split: the format's own size for CCI and CSO, one piece for plain.
std::uint64_t splitPoint(const ConvertOptions& options);

// The format a name asks for: .cci and .cso by their extension, anything else plain.
ImageFormat formatForName(const QString& name);

// Writes the game partition of source (a full-disc dump loses its video partition) as an
// image of the chosen format, in whole sectors. Several pieces are name.1.ext, name.2.ext
// ...; one keeps the name asked for, but CSO is always name.1.cso, name.2.cso ... Every
// table and file must lie inside the source, and the pieces must hold every sector. Nothing is visible under a final name before all pieces are complete,
// nothing existing is replaced, and no file of the source is ever written. The pieces have
// no name while they are written, where the file system allows, so a kill leaves nothing.
// Throws WriteStopped when options.stop asks, also while the pieces are named, EngineError
// (the walk's damage, Str170, Str178, Str179, Str180, Str244 to Str249).
ConvertResult convertImage(const LoadedImage& source, const QByteArray& dstNative, const QString& dstShown,
                           const ConvertOptions& options, const MessageTable& messages = MessageTable::builtIn());

} // namespace zivu
