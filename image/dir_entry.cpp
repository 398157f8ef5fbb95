#include "image/dir_entry.h"

namespace zivu {

namespace {
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
} // namespace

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
