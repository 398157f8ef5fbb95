// SPDX-License-Identifier: MIT
#include "image/volume.h"

#include "image/byte_order.h"
#include "image/names.h"
#include "text/engine_error.h"

#include <QFileInfo>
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

namespace {

LoadReport loadOpened(std::shared_ptr<ImageFile> file, const QString& name, const MessageTable& messages)
{
    LoadReport r;
    r.fileSize = file->size();
    auto label = [&](std::uint64_t length) {
        return name + QStringLiteral(", ") + QString::number(length / 1024) + QStringLiteral(" Kb");
    };
    r.fileLabel = label(r.fileSize);

    if (r.fileSize <= kMinImageSize) {
        r.headerLabel = r.tailLabel = messages.MessageText("Str21");
        r.status = messages.MessageText("Str23");
        return r;
    }
    r.sizeOk = true;

    std::uint64_t start = 0;
    VolumeDescriptor v;
    for (const std::uint64_t candidate : kPartitionStarts) {
        if (candidate != 0 && candidate + kMinImageSize >= r.fileSize)
            continue;
        v = readVolumeDescriptor(*file, candidate, messages);
        if (v.headerOk) {
            start = candidate;
            break;
        }
    }
    if (!v.headerOk) {
        r.headerLabel = messages.MessageText("Str14");
        return r;
    }
    if (start != 0)
        r.fileLabel = label(r.fileSize - start);
    r.headerOk = true;
    r.tailOk = v.tailOk;
    r.headerLabel = messages.MessageText("Str15");
    r.tailLabel = messages.MessageText(v.tailOk ? "Str15" : "Str14");
    r.status = messages.MessageText("Str19");

    LoadedImage image;
    image.file = std::move(file);
    image.partitionStart = start;
    image.length = r.fileSize - start;
    image.rootSector = v.rootSector;
    image.rootSize = v.rootSize;
    r.image = std::move(image);
    return r;
}

} // namespace

LoadReport loadSource(std::shared_ptr<ImageFile> file, const QString& name, const MessageTable& messages)
{
    return loadOpened(std::move(file), name, messages);
}

LoadReport loadImage(const QString& path, const MessageTable& messages)
{
    return loadOpened(ImageFile::open(path, messages), QFileInfo(path).fileName(), messages);
}

LoadReport loadImageNative(const QByteArray& nativePath, const QString& shownPath, const MessageTable& messages)
{
    const qsizetype slash = nativePath.lastIndexOf('/');
    const QByteArray name = slash < 0 ? nativePath : nativePath.mid(slash + 1);
    return loadOpened(ImageFile::openNative(nativePath, shownPath, messages), showName(name.toStdString()), messages);
}

} // namespace zivu
