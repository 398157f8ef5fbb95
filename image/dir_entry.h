// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zivu {

constexpr std::size_t kEntryHeaderSize = 14;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint16_t kPaddingOffset = 0xFFFF;

// One directory entry, decoded once. The name is the stored bytes up to the first zero
// byte, unconverted.
struct DirEntry {
    std::uint16_t leftOffset = 0; // units of 4 bytes from the start of the table
    std::uint16_t rightOffset = 0;
    std::uint32_t startSector = 0;
    std::uint32_t fileSize = 0;
    std::uint8_t attributes = 0;
    std::string name;

    bool isDirectory() const { return (attributes & kAttrDirectory) != 0; }
    bool isPadding() const { return leftOffset == kPaddingOffset; }
};

// Decodes the 14-byte header at p; the name is read separately (its length is p[13]).
DirEntry decodeEntryHeader(const unsigned char* p);

// The entry's name from its len stored bytes: it ends at the first zero byte. Every use of
// the name sees this one; only the table's layout goes by the stored length.
std::string decodeEntryName(const char* stored, std::size_t len);

// The name, letters a-z upper-cased: equals "DEFAULT.XBE"?
bool isDefaultXbeName(const std::string& name);

} // namespace zivu
