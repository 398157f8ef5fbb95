// SPDX-License-Identifier: MIT
#include "tests/image/table_builder.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace zivu::test {

namespace {

void put16(char* p, std::uint16_t v)
{
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}

void put32(char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

} // namespace

QByteArray encodeRawEntry(const RawEntry& e)
{
    if (e.name.size() > 255)
        throw std::invalid_argument("name over 255 bytes");
    QByteArray b(14, '\0');
    put16(b.data(), e.left);
    put16(b.data() + 2, e.right);
    put32(b.data() + 4, e.sector);
    put32(b.data() + 8, e.size);
    b[12] = static_cast<char>(e.attributes);
    b[13] = static_cast<char>(e.name.size());
    b.append(e.name.data(), static_cast<qsizetype>(e.name.size()));
    return b;
}

RawEntry file(std::string name, std::uint32_t size, std::uint32_t sector, std::uint8_t attributes)
{
    RawEntry e;
    e.name = std::move(name);
    e.size = size;
    e.sector = sector;
    e.attributes = attributes;
    return e;
}

RawEntry dir(std::string name, std::uint32_t sector, std::uint32_t size, std::uint8_t attributes)
{
    RawEntry e;
    e.name = std::move(name);
    e.sector = sector;
    e.size = size;
    e.attributes = attributes;
    return e;
}

std::uint32_t rawEntrySpan(const RawEntry& e)
{
    return static_cast<std::uint32_t>((14 + e.name.size() + 3) & ~std::size_t{3});
}

RawTable::RawTable(std::uint32_t sizeBytes, char filler) : bytes_(static_cast<qsizetype>(sizeBytes), filler) {}

RawTable& RawTable::put(std::uint32_t offset, const RawEntry& e)
{
    return putBytes(offset, encodeRawEntry(e));
}

RawTable& RawTable::putBytes(std::uint32_t offset, const QByteArray& bytes)
{
    // Entries may be cut by the table's end on purpose: only what fits is kept.
    const qsizetype n = std::min<qsizetype>(bytes.size(), bytes_.size() - offset);
    if (n > 0)
        std::memcpy(bytes_.data() + offset, bytes.constData(), static_cast<std::size_t>(n));
    return *this;
}

RawTable chainTable(std::vector<RawEntry> entries, std::uint32_t sizeBytes)
{
    RawTable t(sizeBytes);
    std::uint32_t pos = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        RawEntry& e = entries[i];
        const std::uint32_t next = pos + rawEntrySpan(e);
        e.left = 0;
        e.right = i + 1 < entries.size() ? static_cast<std::uint16_t>(next / 4) : 0;
        t.put(pos, e);
        pos = next;
    }
    return t;
}

ImageBuilder& ImageBuilder::descriptor(std::uint32_t rootSector, std::uint32_t rootSize, const QByteArray& headerId,
                                       const QByteArray& tailId)
{
    QByteArray d(2048, '\0');
    std::memcpy(d.data(), headerId.constData(), std::min<std::size_t>(20, headerId.size()));
    put32(d.data() + 20, rootSector);
    put32(d.data() + 24, rootSize);
    std::memcpy(d.data() + 2048 - 20, tailId.constData(), std::min<std::size_t>(20, tailId.size()));
    return put(65536, d);
}

ImageBuilder& ImageBuilder::put(std::uint64_t pos, const QByteArray& bytes)
{
    chunks_.emplace_back(partition_ + pos, bytes);
    return *this;
}

ImageBuilder& ImageBuilder::putAbsolute(std::uint64_t pos, const QByteArray& bytes)
{
    chunks_.emplace_back(pos, bytes);
    return *this;
}

ImageBuilder& ImageBuilder::table(std::uint64_t sector, const RawTable& t)
{
    return put(sector * 2048, t.bytes());
}

ImageBuilder& ImageBuilder::setSize(std::uint64_t size)
{
    size_ = size;
    return *this;
}

void ImageBuilder::writeTo(const QString& path) const
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path.toStdString());
    bool ok = ::ftruncate(fd, static_cast<off_t>(size_)) == 0;
    for (const auto& [pos, bytes] : chunks_) {
        if (!ok || pos >= size_)
            continue;
        // The file's size is what the test chose: chunks are cut at it.
        const std::size_t len = static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes.size()), size_ - pos));
        ok = ::pwrite(fd, bytes.constData(), len, static_cast<off_t>(pos)) == static_cast<ssize_t>(len);
    }
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray ImageBuilder::bytes() const
{
    if (size_ > (64u << 20))
        throw std::invalid_argument("image too big to hold in memory");
    QByteArray out(static_cast<qsizetype>(size_), '\0');
    for (const auto& [pos, bytes] : chunks_) {
        if (pos >= size_)
            continue;
        const std::size_t len = static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes.size()), size_ - pos));
        std::memcpy(out.data() + pos, bytes.constData(), len);
    }
    return out;
}

QString ImageFileTest::write(const ImageBuilder& b, const QString& name) const
{
    const QString path = dir_.filePath(name);
    b.writeTo(path);
    return path;
}

QByteArray makeXbe(std::uint32_t base, std::uint32_t cert, const QString& title, std::size_t fileSize)
{
    QByteArray x(static_cast<qsizetype>(fileSize), '\0');
    if (fileSize >= 4)
        std::memcpy(x.data(), "XBEH", 4);
    if (fileSize >= 0x11C) {
        put32(x.data() + 0x104, base);
        put32(x.data() + 0x118, cert);
    }
    const std::uint64_t field = static_cast<std::uint64_t>(cert) - base + 12;
    if (cert >= base && field + 80 <= fileSize) {
        for (qsizetype i = 0; i < title.size() && i < 40; ++i) {
            const char16_t u = title[i].unicode();
            x[static_cast<qsizetype>(field) + 2 * i] = static_cast<char>(u & 0xFF);
            x[static_cast<qsizetype>(field) + 2 * i + 1] = static_cast<char>(u >> 8);
        }
    }
    return x;
}

QByteArray makeXbe(const QString& title, std::size_t fileSize)
{
    return makeXbe(0x10000, 0x10178, title, fileSize);
}

} // namespace zivu::test
