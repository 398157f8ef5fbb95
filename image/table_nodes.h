// SPDX-License-Identifier: MIT
#pragma once

#include "image/dir_entry.h"
#include "image/image_file.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace zivu {

// Offsets are 16-bit units of 4 bytes: nothing past this can be linked to.
constexpr std::uint64_t kReachableTableBytes = 0x10000ull * 4;
// Filler is told by its first two bytes alone.
constexpr std::uint64_t kFillerMarkSize = 2;

struct TableNode {
    DirEntry entry;
    std::uint32_t pos = 0; // in its table
};

// How the walk and a folder lookup read one table's nodes, whatever holds its bytes.
// read(pos, buf, len) copies the table's bytes at pos (zeros past what the image holds);
// inImage(end) tells whether the table's first end bytes lie inside the image; fail(reasonKey)
// throws the table's damage. seen holds the nodes met so far: a second visit is a loop.
template <class Read, class InImage, class Fail>
class TableNodes {
public:
    TableNodes(std::uint64_t size, Read read, InImage inImage, Fail fail)
        : size_(size), read_(read), inImage_(inImage), fail_(fail)
    {}

    // The entry at pos, or the next one after 0xFF filler; nullopt when the table ends there.
    std::optional<TableNode> node(std::uint64_t pos, bool atStart, std::unordered_set<std::uint32_t>& seen)
    {
        const std::uint64_t limit = std::min(size_, kReachableTableBytes);
        for (;;) {
            // A link into the last few bytes of filler before the table's end is not damage.
            need(pos + kFillerMarkSize);
            unsigned char h[kEntryHeaderSize] = {};
            read_(pos, h, sizeof h);
            TableNode n{decodeEntryHeader(h), static_cast<std::uint32_t>(pos)};
            if (n.entry.isPadding()) {
                if (atStart)
                    return std::nullopt;
                pos = (pos / kSectorSize + 1) * kSectorSize;
                if (pos >= limit)
                    return std::nullopt;
                continue;
            }
            need(pos + kEntryHeaderSize);
            const std::size_t nameLen = h[13];
            need(pos + kEntryHeaderSize + nameLen);
            if (!seen.insert(n.pos).second)
                fail_("Str62");
            char stored[256];
            read_(pos + kEntryHeaderSize, stored, nameLen);
            n.entry.name = decodeEntryName(stored, nameLen);
            return n;
        }
    }

    // The node at pos and its left spine, pushed onto stack: the next in order is on top.
    template <class Stack, class Make>
    void pushLeft(Stack& stack, std::uint64_t pos, bool atStart, std::unordered_set<std::uint32_t>& seen, Make make)
    {
        for (;;) {
            std::optional<TableNode> n = node(pos, atStart, seen);
            if (!n)
                return;
            const std::uint16_t left = n->entry.leftOffset;
            stack.push_back(make(std::move(*n)));
            if (left == 0)
                return;
            pos = static_cast<std::uint64_t>(left) * 4u;
            atStart = false;
        }
    }

private:
    // The table's first end bytes: past its size, or outside the image, is damage.
    void need(std::uint64_t end)
    {
        if (end > size_)
            fail_("Str63");
        if (!inImage_(end))
            fail_("Str64");
    }

    std::uint64_t size_;
    Read read_;
    InImage inImage_;
    Fail fail_;
};

} // namespace zivu
