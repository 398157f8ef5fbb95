// SPDX-License-Identifier: MIT
#include "image/volume.h"

#include "image/byte_order.h"
#include "text/engine_error.h"

#include <cstring>

namespace zivu {

namespace {

constexpr std::size_t kDescriptorLen = 2048;
constexpr std::size_t kTailOffset = 67564 - kDescriptorPos;

bool isVolumeId(const unsigned char* p)
{
    return std::memcmp(p, kVolumeId, kVolumeIdLen) == 0;
}

} // namespace

VolumeDescriptor readVolumeDescriptor(const ImageFile& file, std::uint64_t partitionStart, const MessageTable& messages)
{
    unsigned char d[kDescriptorLen];
    // Spaces, so a short tail read can never pass for the identifier.
    std::memset(d, ' ', sizeof d);
    std::size_t got = 0;
    try {
        got = file.readAt(partitionStart + kDescriptorPos, d, sizeof d);
    } catch (const EngineError&) {
        if (file.kind() == ImageKind::Cci || file.kind() == ImageKind::Cso)
            throw; // names the damaged sector
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str58"), {file.path()});
    }
    if (got < 28)
        throw EngineError(ErrorKind::NotAnImage, messages, QStringLiteral("Str58"), {file.path()});
    if (got < kDescriptorLen)
        std::memset(d + got, ' ', kDescriptorLen - got);
    VolumeDescriptor v;
    v.headerOk = isVolumeId(d);
    v.rootSector = le32(d + 20);
    v.rootSize = le32(d + 24);
    v.tailOk = isVolumeId(d + kTailOffset);
    return v;
}

} // namespace zivu
