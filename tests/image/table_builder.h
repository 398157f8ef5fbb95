// SPDX-License-Identifier: MIT
#pragma once

// Builds images byte by byte, so tests can make tables the packer would never write:
// arbitrary links, attributes, filler, sizes and sectors.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace zivu::test {

constexpr std::uint8_t kAttrFileArchive = 0x20;
constexpr std::uint8_t kAttrFolder = 0x10;

struct RawEntry {
    std::uint16_t left = 0; // units of 4 bytes
    std::uint16_t right = 0;
    std::uint32_t sector = 0;
    std::uint32_t size = 0;
    std::uint8_t attributes = kAttrFileArchive;
    std::string name;
};

QByteArray encodeRawEntry(const RawEntry& e);
// Bytes the entry takes in a table, rounded up to 4.
std::uint32_t rawEntrySpan(const RawEntry& e);

// Entries with both links 0.
RawEntry file(std::string name, std::uint32_t size = 0, std::uint32_t sector = 0,
              std::uint8_t attributes = kAttrFileArchive);
RawEntry dir(std::string name, std::uint32_t sector, std::uint32_t size = 2048, std::uint8_t attributes = kAttrFolder);

// One directory table: filler everywhere until entries are put.
class RawTable {
public:
    explicit RawTable(std::uint32_t sizeBytes, char filler = '\xFF');
    RawTable& put(std::uint32_t offset, const RawEntry& e);
    RawTable& putBytes(std::uint32_t offset, const QByteArray& bytes);
    const QByteArray& bytes() const { return bytes_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

private:
    QByteArray bytes_;
};

// A list table: entries one after another, each linked to the next by its right offset,
// left offsets all 0.
RawTable chainTable(std::vector<RawEntry> entries, std::uint32_t sizeBytes = 2048);

// A sparse image: chunks written over zeros, the file cut to `size` bytes.
class ImageBuilder {
public:
    explicit ImageBuilder(std::uint64_t size, std::uint64_t partitionStart = 0)
        : size_(size), partition_(partitionStart)
    {}

    // Descriptor with the identifier at both ends (relative to the partition).
    ImageBuilder& descriptor(std::uint32_t rootSector, std::uint32_t rootSize,
                             const QByteArray& headerId = "MICROSOFT*XBOX*MEDIA",
                             const QByteArray& tailId = "MICROSOFT*XBOX*MEDIA");
    // Positions are relative to the partition start.
    ImageBuilder& put(std::uint64_t pos, const QByteArray& bytes);
    ImageBuilder& putAbsolute(std::uint64_t pos, const QByteArray& bytes);
    ImageBuilder& table(std::uint64_t sector, const RawTable& t);
    ImageBuilder& setSize(std::uint64_t size);
    std::uint64_t size() const { return size_; }

    // Writes the file sparsely: only the chunks are written.
    void writeTo(const QString& path) const;
    // The whole image in memory (small images only).
    QByteArray bytes() const;

private:
    std::uint64_t size_;
    std::uint64_t partition_;
    std::vector<std::pair<std::uint64_t, QByteArray>> chunks_; // absolute positions
};

// Writes built images into a temporary folder of the test's own.
class ImageFileTest : public ::testing::Test {
protected:
    QString write(const ImageBuilder& b, const QString& name = QStringLiteral("image.iso")) const;
    QTemporaryDir dir_;
};

// An XBE of fileSize bytes with the given base and certificate addresses and the title's
// UTF-16LE units in the field they point at (when it fits).
QByteArray makeXbe(std::uint32_t base, std::uint32_t cert, const QString& title, std::size_t fileSize = 4096);
// The usual layout: certificate at offset 0x178 of a file loaded at 0x10000.
QByteArray makeXbe(const QString& title, std::size_t fileSize = 4096);

} // namespace zivu::test
