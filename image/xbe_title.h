// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_file.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

namespace zivu {

constexpr std::size_t kXbeTitleUnits = 40;
constexpr std::size_t kXbeTitleBytes = 80;
constexpr std::size_t kXbeHeaderNeeded = 0x11C;

// The title field's offset in an XBE from its base (0x104) and certificate (0x118)
// addresses; nullopt when the field does not lie wholly inside a file of fileSize bytes.
std::optional<std::uint64_t> xbeTitleFieldOffset(const unsigned char* header, std::size_t headerLen,
                                                 std::uint64_t fileSize);

// Title of the XBE of fileSize bytes at pos (relative to the partition); empty when its
// field lies outside the file.
QString ReadXbeTitle(const ImageFile& file, std::uint64_t partitionStart, std::uint64_t pos, std::uint64_t fileSize);

QString decodeTitleField(const unsigned char* field);
// 80 bytes: the text's UTF-16LE units, zero-filled. Throws when over 40 units (TooLarge).
QByteArray encodeTitleField(const QString& text, const MessageTable& messages = MessageTable::builtIn());

// Replaces the title field of the local file. Throws EngineError (Str66, Str67) and then
// leaves the file unchanged. The descriptor form needs it open for reading and writing;
// shownPath names it in messages. The byte path reaches the disk as it is.
void WriteXbeTitle(int fd, const QString& shownPath, const QString& text, const MessageTable& messages);
void WriteXbeTitle(const QByteArray& localPath, const QString& text, const MessageTable& messages);
void WriteXbeTitle(const QString& localPath, const QString& text, const MessageTable& messages);

} // namespace zivu
