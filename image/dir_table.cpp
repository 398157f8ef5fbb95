// SPDX-License-Identifier: MIT
#include "image/dir_table.h"

#include "image/directory_walk.h"
#include "image/names.h"
#include "image/table_nodes.h"

#include <algorithm>
#include <unordered_set>

namespace zivu {

namespace {

char foldedChar(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The order of the names with a-z folded, without building folded copies.
int compareFolded(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(foldedChar(a[i]));
        const auto y = static_cast<unsigned char>(foldedChar(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

class TableReader {
public:
    TableReader(const LoadedImage& image, std::uint64_t start, std::uint32_t size, const std::string& path,
                const MessageTable& messages)
        : start_(start), size_(size), path_(path), messages_(messages)
    {
        if (size_ == 0)
            return;
        if (start_ >= image.length)
            damaged("Str65");
        // Only what links can reach is read; what lies past the image's end stays unread and
        // is damage only where an entry reaches into it.
        const std::uint64_t want = std::min<std::uint64_t>(size_, kReachableTableBytes + 256 + kEntryHeaderSize);
        const std::uint64_t inImage = std::min(want, image.length - start_);
        bytes_.resize(inImage);
        std::size_t got = 0;
        while (got < bytes_.size()) {
            const std::size_t n = image.file->readAt(image.partitionStart + start_ + got, bytes_.data() + got,
                                                     bytes_.size() - got);
            if (n == 0)
                break;
            got += n;
        }
        bytes_.resize(got);
    }

    DirTable read()
    {
        DirTable table;
        if (size_ == 0)
            return table;
        // The walk's order, with its own stack: left subtree, entry, right subtree.
        std::vector<TableEntry> stack;
        pushLeft(stack, 0, true);
        while (!stack.empty()) {
            TableEntry e = std::move(stack.back());
            stack.pop_back();
            const std::uint16_t right = e.entry.rightOffset;
            table.entries.push_back(std::move(e));
            if (right != 0)
                pushLeft(stack, static_cast<std::uint64_t>(right) * 4u, false);
        }
        table.byFoldedName.resize(table.entries.size());
        for (std::uint32_t i = 0; i < table.byFoldedName.size(); ++i)
            table.byFoldedName[i] = i;
        // Stable: of names equal but for case, the first in the table is found first.
        std::stable_sort(table.byFoldedName.begin(), table.byFoldedName.end(), [&](std::uint32_t a, std::uint32_t b) {
            return compareFolded(table.entries[a].entry.name, table.entries[b].entry.name) < 0;
        });
        return table;
    }

private:
    [[noreturn]] void damaged(const char* reasonKey) const
    {
        const QString where = path_.empty() ? QStringLiteral("/") : showName(path_);
        throw DamagedImageError(messages_.format("Str59", {where, messages_.MessageText(reasonKey)}), path_);
    }

    // The node at pos and its left spine onto stack.
    void pushLeft(std::vector<TableEntry>& stack, std::uint64_t pos, bool atStart)
    {
        const auto read = [&](std::uint64_t at, void* buf, std::size_t len) {
            if (at < bytes_.size())
                std::copy_n(bytes_.data() + at, std::min<std::uint64_t>(len, bytes_.size() - at),
                            static_cast<unsigned char*>(buf));
        };
        // What was read is what lies inside the image.
        const auto inImage = [&](std::uint64_t end) { return end <= bytes_.size(); };
        const auto fail = [&](const char* reasonKey) { damaged(reasonKey); };
        TableNodes nodes(size_, read, inImage, fail);
        nodes.pushLeft(stack, pos, atStart, seen_, [&](TableNode n) {
            return TableEntry{std::move(n.entry), start_ + n.pos};
        });
    }

    std::uint64_t start_;
    std::uint64_t size_;
    const std::string& path_;
    const MessageTable& messages_;
    std::vector<unsigned char> bytes_;
    std::unordered_set<std::uint32_t> seen_;
};

} // namespace

const TableEntry* DirTable::find(const std::string& name) const
{
    const auto first = std::lower_bound(
        byFoldedName.begin(), byFoldedName.end(), name,
        [&](std::uint32_t i, const std::string& key) { return compareFolded(entries[i].entry.name, key) < 0; });
    const TableEntry* caseless = nullptr;
    for (auto it = first; it != byFoldedName.end(); ++it) {
        const TableEntry& e = entries[*it];
        if (compareFolded(e.entry.name, name) != 0)
            break;
        if (e.entry.name == name)
            return &e;
        if (!caseless)
            caseless = &e;
    }
    return caseless;
}

std::size_t DirTable::footprint() const
{
    std::size_t bytes = sizeof(DirTable) + entries.capacity() * sizeof(TableEntry) +
                        byFoldedName.capacity() * sizeof(std::uint32_t);
    for (const TableEntry& e : entries)
        if (e.entry.name.capacity() > 15)
            bytes += e.entry.name.capacity() + 1;
    return bytes;
}

DirTable readDirTable(const LoadedImage& image, std::uint64_t start, std::uint32_t size, const std::string& path,
                      const MessageTable& messages)
{
    return TableReader(image, start, size, path, messages).read();
}

std::optional<DirEntry> readEntryAt(const LoadedImage& image, std::uint64_t recordPos)
{
    unsigned char h[kEntryHeaderSize + 256];
    if (recordPos + kEntryHeaderSize > image.length)
        return std::nullopt;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof h, image.length - recordPos));
    std::size_t got = 0;
    while (got < want) {
        const std::size_t n = image.file->readAt(image.partitionStart + recordPos + got, h + got, want - got);
        if (n == 0)
            break;
        got += n;
    }
    if (got < kEntryHeaderSize || got < kEntryHeaderSize + h[13])
        return std::nullopt;
    DirEntry e = decodeEntryHeader(h);
    e.name = decodeEntryName(reinterpret_cast<const char*>(h + kEntryHeaderSize), h[13]);
    return e;
}

std::optional<FoundEntry> findEntry(const LoadedImage& image, const std::string& path, const MessageTable& messages)
{
    std::uint64_t start = static_cast<std::uint64_t>(image.rootSector) * kSectorSize;
    std::uint32_t size = image.rootSize;
    std::optional<FoundEntry> found;
    std::string stored;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (found && !found->at.entry.isDirectory())
            return std::nullopt;
        const DirTable table = readDirTable(image, start, size, stored, messages);
        const TableEntry* e = table.find(part);
        if (!e)
            return std::nullopt;
        stored = stored.empty() ? e->entry.name : stored + '/' + e->entry.name;
        found = FoundEntry{*e, stored};
        start = static_cast<std::uint64_t>(e->entry.startSector) * kSectorSize;
        size = e->entry.fileSize;
    }
    return found;
}

} // namespace zivu
