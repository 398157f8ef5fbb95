// SPDX-License-Identifier: MIT
#include "image/dir_entry.h"

#include "image/byte_order.h"

#include <cstring>

namespace zivu {

DirEntry decodeEntryHeader(const unsigned char* p)
{
    DirEntry e;
    e.leftOffset = le16(p);
    e.rightOffset = le16(p + 2);
    e.startSector = le32(p + 4);
    e.fileSize = le32(p + 8);
    e.attributes = p[12];
    return e;
}

std::string decodeEntryName(const char* stored, std::size_t len)
{
    const void* zero = std::memchr(stored, 0, len);
    return std::string(stored, zero ? static_cast<const char*>(zero) - stored : len);
}

bool isDefaultXbeName(const std::string& name)
{
    static constexpr char kName[] = "DEFAULT.XBE";
    if (name.size() != sizeof(kName) - 1)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != kName[i])
            return false;
    }
    return true;
}

} // namespace zivu
