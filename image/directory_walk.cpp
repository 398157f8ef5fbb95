// SPDX-License-Identifier: MIT
#include "image/directory_walk.h"

#include "image/names.h"
#include "image/sector_cache.h"
#include "image/table_nodes.h"

#include <optional>
#include <unordered_set>
#include <vector>

namespace zivu {

namespace {

struct Table {
    std::uint64_t start = 0; // byte position of the table in the partition
    std::uint64_t size = 0;
    int depth = 0;
    std::string prefix;           // path of the directory, with a trailing "/" below the root
    WalkEntry dir;                // the directory's own entry (unused for the root)
    std::vector<TableNode> stack; // left spine still to visit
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
        TableNode node = std::move(t.stack.back());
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

    // The node at pos and its left spine onto t's stack.
    void pushLeft(Table& t, std::uint64_t pos, bool atStart)
    {
        const auto read = [&](std::uint64_t at, void* buf, std::size_t len) { cache_.read(t.start + at, buf, len); };
        const auto inImage = [&](std::uint64_t end) { return t.start + end <= cache_.length(); };
        const auto fail = [&](const char* reasonKey) { damaged(reasonKey, tablePath(t)); };
        TableNodes nodes(t.size, read, inImage, fail);
        nodes.pushLeft(t.stack, pos, atStart, t.seen, [](TableNode n) { return n; });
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
