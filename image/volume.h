// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_file.h"
#include "text/message_table.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

namespace zivu {

constexpr std::uint64_t kDescriptorPos = 65536;
constexpr std::uint64_t kMinImageSize = 67528; // a load needs strictly more
constexpr char kVolumeId[] = "MICROSOFT*XBOX*MEDIA";
constexpr std::size_t kVolumeIdLen = 20;
// Where the game partition may start: a plain image, then full-disc dumps (video partition first).
constexpr std::uint64_t kPartitionStarts[] = {0, 405798912, 265879552, 34078720};

// An image whose header identifier was found: what the walk, scan and run read.
struct LoadedImage {
    std::shared_ptr<const ImageFile> file;
    std::uint64_t partitionStart = 0;
    std::uint64_t length = 0; // bytes from the partition start to the end of the file
    std::uint32_t rootSector = 0;
    std::uint32_t rootSize = 0;

    // Where the data of a sector of the partition lies in the file.
    std::uint64_t offsetOf(std::uint32_t sector) const
    {
        return partitionStart + static_cast<std::uint64_t>(sector) * kSectorSize;
    }
};

// The volume descriptor as the run reads it again (no identifier checks).
struct VolumeDescriptor {
    bool headerOk = false;
    bool tailOk = false;
    std::uint32_t rootSector = 0;
    std::uint32_t rootSize = 0;
};
// Throws EngineError (Str58) when the descriptor cannot be read.
VolumeDescriptor readVolumeDescriptor(const ImageFile& file, std::uint64_t partitionStart,
                                      const MessageTable& messages);

} // namespace zivu
