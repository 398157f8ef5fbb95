// SPDX-License-Identifier: MIT
#pragma once

#include "image/volume.h"
#include "text/message_table.h"

#include <QByteArray>
#include <cstdint>

namespace zivu::cli {

// What the mount shows besides the tree.
struct MountedImage {
    LoadedImage image;
    std::uint64_t imageBytes = 0; // what statfs gives
    std::uint64_t entries = 0;    // files and folders, from the scan
    std::int64_t volumeTime = 0;  // seconds since 1970: every entry's times
};

struct MountSettings {
    // Stay in the foreground; else the process goes to the background once the mount is there.
    bool foreground = false;
    // How long the kernel waits for an answer before it ends the mount's connection; 0 waits
    // for ever, and then nothing is read ahead of a reader.
    std::uint16_t requestTimeoutSeconds = 60;
};

// Mounts the image read-only on mountPoint (file-system bytes, absolute) and serves it until
// it is unmounted or a signal ends it. False when the kernel ended the connection instead (an
// answer late past the time limit, or an abort) and the dead mount is still in place. Throws
// EngineError when FUSE is missing or the kernel refuses the mount.
bool serveMount(const MountedImage& mounted, const QByteArray& mountPoint, const MountSettings& settings,
                const MessageTable& messages);

// The volume's timestamp (FILETIME in the descriptor) as seconds since 1970; 0 when unset.
std::int64_t volumeTimestamp(const LoadedImage& image);

} // namespace zivu::cli
