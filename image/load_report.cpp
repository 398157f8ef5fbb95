// SPDX-License-Identifier: MIT
#include "image/load_report.h"

#include "image/names.h"

#include <QFileInfo>

namespace zivu {

namespace {

LoadReport loadOpened(std::shared_ptr<ImageFile> file, const QString& name, const MessageTable& messages)
{
    LoadReport r;
    r.name = name;
    r.fileSize = file->size();
    r.imageSize = r.fileSize;
    if (r.fileSize <= kMinImageSize)
        return r;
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
    if (!v.headerOk)
        return r;
    r.imageSize = r.fileSize - start;
    r.headerOk = true;
    r.tailOk = v.tailOk;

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
