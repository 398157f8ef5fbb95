// SPDX-License-Identifier: MIT
#include "image/directory_walk.h"

#include "image/names.h"
#include "image/sector_cache.h"

#include <optional>
#include <unordered_set>
#include <vector>

namespace zivu {

namespace {

// Offsets are 16-bit units of 4 bytes: nothing past this can be linked to.
constexpr std::uint64_t kReachableTableBytes = 0x10000ull * 4;
constexpr std::uint64_t kFillerMarkSize = 2;

struct Node {
    DirEntry entry;
    std::uint32_t pos = 0;
};

struct Table {
    std::uint64_t start = 0; // byte position of the table in the partition
    std::uint64_t size = 0;
    int depth = 0;
    std::string prefix;      // path of the directory, with a trailing "/" below the root
    WalkEntry dir;           // the directory's own entry (unused for the root)
    std::vector<Node> stack; // left spine still to visit
    std::unordered_set<std::uint32_t> seen;
    FolderNames names;              // of the entries visited so far
    std::uint32_t pendingRight = 0; // right subtree of the node just visited
};

class Walker {
public:
    Walker(const LoadedImage& image, WalkVisitor& visitor, const MessageTable& messages)
        : cache_(*image.file, image.partitionStart, image.length), visitor_(visitor), messages_(messages)
    {}

    WalkOutcome run(const LoadedImage& image)
    {
        enterRoot(image);
        for (;;) {
            Table& t = levels_.back();
            if (t.pendingRight != 0) {
                const std::uint32_t right = t.pendingRight;
                t.pendingRight = 0;
                pushLeft(t, right * 4u, false);
            }
            if (t.stack.empty()) {
                if (levels_.size() == 1) {
                    if (visitor_.stopRequested())
                        return WalkOutcome::Stopped;
                    visitor_.onEnd();
                    return WalkOutcome::Finished;
                }
                const WalkEntry dir = std::move(t.dir);
                levels_.pop_back();
                visitor_.onLeave(dir);
                continue;
            }
            if (visitor_.stopRequested())
                return WalkOutcome::Stopped;
            visitNext(t); // may reallocate levels_: t is dead after it
        }
    }

private:
    void enterRoot(const LoadedImage& image)
    {
        Table root;
        root.start = static_cast<std::uint64_t>(image.rootSector) * kSectorSize;
        root.size = image.rootSize;
        if (root.size > 0) {
            if (root.start >= cache_.length())
                damaged("Str65", {});
            pushLeft(root, 0, true);
        }
        if (!root.stack.empty())
            entered_.insert(root.start);
        levels_.push_back(std::move(root));
    }

    // The next entry of t, in order, goes to the visitor; a folder is entered.
    void visitNext(Table& t)
    {
        Node node = std::move(t.stack.back());
        t.stack.pop_back();
        t.pendingRight = node.entry.rightOffset;

        WalkEntry we;
        we.depth = t.depth;
        we.path = t.prefix + node.entry.name;
        we.recordPos = t.start + node.pos;
        // A second entry of one name would overwrite the first wherever it lands.
        std::string first;
        switch (t.names.add(node.entry.name, &first)) {
        case FolderNames::Seen::New:
            break;
        case FolderNames::Seen::Twin:
            damaged("Str120", we.path);
        case FolderNames::Seen::CaseTwin:
            we.caseTwinOf = t.prefix + first;
            break;
        }
        we.entry = std::move(node.entry);
        if (we.entry.isDirectory())
            enterDirectory(std::move(we)); // may reallocate levels_: t is dead now
        else
            visitor_.onFile(we);
    }

    [[noreturn]] void damaged(const char* reasonKey, const std::string& path)
    {
        const QString where = path.empty() ? QStringLiteral("/") : showName(path);
        throw DamagedImageError(messages_.format("Str59", {where, messages_.MessageText(reasonKey)}), path);
    }

    std::string tablePath(const Table& t) const
    {
        return t.prefix.empty() ? std::string() : t.prefix.substr(0, t.prefix.size() - 1);
    }

    // The entry at pos, or the next one after 0xFF filler; nullopt when the table ends there.
    std::optional<Node> readNode(Table& t, std::uint64_t pos, bool atStart)
    {
        const std::uint64_t limit = std::min(t.size, kReachableTableBytes);
        for (;;) {
            // Filler is told by its first two bytes alone: a link into the last few bytes
            // of filler before the table's end is not damage.
            if (pos + kFillerMarkSize > t.size)
                damaged("Str63", tablePath(t));
            if (t.start + pos + kFillerMarkSize > cache_.length())
                damaged("Str64", tablePath(t));
            unsigned char h[kEntryHeaderSize] = {};
            cache_.read(t.start + pos, h, sizeof h);
            Node n{decodeEntryHeader(h), static_cast<std::uint32_t>(pos)};
            if (n.entry.isPadding()) {
                if (atStart)
                    return std::nullopt;
                pos = (pos / kSectorSize + 1) * kSectorSize;
                if (pos >= limit)
                    return std::nullopt;
                continue;
            }
            if (pos + kEntryHeaderSize > t.size)
                damaged("Str63", tablePath(t));
            if (t.start + pos + kEntryHeaderSize > cache_.length())
                damaged("Str64", tablePath(t));
            const std::size_t nameLen = h[13];
            if (pos + kEntryHeaderSize + nameLen > t.size)
                damaged("Str63", tablePath(t));
            if (t.start + pos + kEntryHeaderSize + nameLen > cache_.length())
                damaged("Str64", tablePath(t));
            if (!t.seen.insert(n.pos).second)
                damaged("Str62", tablePath(t));
            char stored[256];
            cache_.read(t.start + pos + kEntryHeaderSize, stored, nameLen);
            n.entry.name = decodeEntryName(stored, nameLen);
            return n;
        }
    }

    void pushLeft(Table& t, std::uint64_t pos, bool atStart)
    {
        for (;;) {
            std::optional<Node> n = readNode(t, pos, atStart);
            if (!n)
                return;
            const std::uint16_t left = n->entry.leftOffset;
            t.stack.push_back(std::move(*n));
            if (left == 0)
                return;
            pos = static_cast<std::uint64_t>(left) * 4u;
            atStart = false;
        }
    }

    void enterDirectory(WalkEntry we)
    {
        const int depth = levels_.back().depth + 1;
        if (depth >= kMaxWalkLevels)
            damaged("Str60", we.path);
        Table sub;
        sub.start = static_cast<std::uint64_t>(we.entry.startSector) * kSectorSize;
        sub.size = we.entry.fileSize;
        sub.depth = depth;
        sub.prefix = we.path + '/';
        if (sub.size > 0) {
            if (sub.start >= cache_.length())
                damaged("Str65", we.path);
            pushLeft(sub, 0, true);
            // Empty tables (filler only) may be shared harmlessly; real ones never.
            if (!sub.stack.empty() && !entered_.insert(sub.start).second)
                damaged("Str61", we.path);
        }
        visitor_.onDirectory(we);
        sub.dir = std::move(we);
        levels_.push_back(std::move(sub));
    }

    SectorCache cache_;
    WalkVisitor& visitor_;
    const MessageTable& messages_;
    std::vector<Table> levels_;
    std::unordered_set<std::uint64_t> entered_;
};

} // namespace

WalkOutcome walkTree(const LoadedImage& image, WalkVisitor& visitor, const MessageTable& messages)
{
    Walker walker(image, visitor, messages);
    return walker.run(image);
}

} // namespace zivu
