// SPDX-License-Identifier: MIT
#include "image/pack_tree.h"

#include "image/byte_order.h"
#include "image/dir_entry.h"
#include "image/directory_walk.h"
#include "image/name_check.h"
#include "image/names.h"
#include "image/volume.h"

#include <QDateTime>

#include <cstring>
#include <optional>

namespace zivu::pack {

namespace {

constexpr std::uint8_t kAttrFile = 0x20;
constexpr std::uint32_t kFirstTableSector = 33;
constexpr std::uint64_t kMinPackedSize = kDescriptorPos + kSectorSize;
constexpr std::uint64_t kMaxSectors = 0x100000000ull; // start sectors are 32 bits

// One directory table's shape, worked out when it is needed and then dropped.
struct TableShape {
    std::vector<std::uint32_t> preorder; // children (0-based within the folder), as written
    std::vector<int> left, right;        // -1 = none
    std::vector<std::uint32_t> offset;   // byte offset of each child
    std::uint32_t sectors = 1;
};

std::uint32_t entrySize(std::size_t nameLen)
{
    return static_cast<std::uint32_t>((kEntryHeaderSize + nameLen + 3) & ~std::size_t{3});
}

int buildBalanced(TableShape& t, int lo, int hi)
{
    if (lo >= hi)
        return -1;
    const int mid = lo + (hi - lo) / 2;
    t.preorder.push_back(static_cast<std::uint32_t>(mid));
    t.left[mid] = buildBalanced(t, lo, mid);
    t.right[mid] = buildBalanced(t, mid + 1, hi);
    return mid;
}

// Null when the table would not fit.
std::optional<TableShape> shapeTable(const PackTree& tree, const PackTree::Folder& f)
{
    TableShape t;
    const int n = static_cast<int>(f.count);
    t.left.assign(n, -1);
    t.right.assign(n, -1);
    t.offset.assign(n, 0);
    t.preorder.reserve(n);
    buildBalanced(t, 0, n);
    std::uint64_t pos = 0;
    for (std::uint32_t idx : t.preorder) {
        const std::uint32_t size = entrySize(tree.nodes[f.first + idx].nameLen);
        if (pos % kSectorSize + size > kSectorSize)
            pos = (pos / kSectorSize + 1) * kSectorSize;
        t.offset[idx] = static_cast<std::uint32_t>(pos);
        pos += size;
        if (pos > kMaxTableBytes)
            return std::nullopt;
    }
    t.sectors = std::max<std::uint32_t>(1, static_cast<std::uint32_t>((pos + kSectorSize - 1) / kSectorSize));
    return t;
}

// Refuses what a table may not hold and sizes it.
void checkTable(PackTree& tree, std::uint32_t folder, const MessageTable& m)
{
    PackTree::Folder& f = tree.folders[folder];
    const std::string dirPath = tree.folderPath(folder);
    for (std::uint32_t i = 0; i < f.count; ++i) {
        // The extractor's own rule: what it would refuse (a backslash, a control
        // character) is never written.
        const std::string name = tree.name(tree.nodes[f.first + i]);
        if (!isSafeEntryName(name))
            fail(ErrorKind::NameRefused, m, joinPath(dirPath, name), "Str504");
    }
    for (std::uint32_t i = 1; i < f.count; ++i) {
        const std::string before = tree.name(tree.nodes[f.first + i - 1]);
        const std::string name = tree.name(tree.nodes[f.first + i]);
        if (before == name)
            fail(ErrorKind::NameRefused, m, joinPath(dirPath, name), "Str505");
        // The sort folds case first, so such pairs sit side by side. A console could keep
        // only one of them.
        if (consoleFoldedName(before) == consoleFoldedName(name))
            fail(ErrorKind::NameRefused, m, joinPath(dirPath, name), "Str128", {showName(joinPath(dirPath, before))});
    }
    const std::optional<TableShape> shape = shapeTable(tree, f);
    if (!shape)
        fail(ErrorKind::TooLarge, m, dirPath, "Str89");
    f.sectors = shape->sectors;
    if (f.level + 1 >= kMaxWalkLevels) {
        for (std::uint32_t i = 0; i < f.count; ++i)
            if (tree.nodes[f.first + i].isDir)
                fail(ErrorKind::TooLarge, m, tree.pathOf(f.first + i), "Str501", {QString::number(kMaxWalkLevels)});
    }
}

} // namespace

std::string PackTree::folderPath(std::uint32_t folder) const
{
    if (!origin.empty())
        return origin[folders[folder].node]->sourcePath;
    if (folder == 0)
        return rootPath;
    const Node& n = nodes[folders[folder].node];
    return joinPath(folderPath(n.parent), name(n));
}

std::string PackTree::pathOf(std::uint32_t node) const
{
    if (!origin.empty())
        return origin[node]->sourcePath;
    const Node& n = nodes[node];
    return joinPath(folderPath(n.parent), name(n));
}

void PackTree::addRoot(std::string path)
{
    rootPath = std::move(path);
    nodes.push_back(Node{});
    nodes[0].isDir = true;
    folders.push_back(Folder{});
}

void PackTree::add(std::uint32_t parent, const std::string& n, bool isDir, std::uint64_t size, const PackItem* from,
                   const MessageTable& m, std::uint32_t stamp)
{
    const auto where = [&] { return from ? from->sourcePath : joinPath(folderPath(parent), n); };
    if (n.size() > kMaxNameBytes)
        fail(ErrorKind::NameRefused, m, joinPath(folderPath(parent), n), "Str87");
    if (!isDir && size > kMaxFileSize)
        fail(ErrorKind::TooLarge, m, where(), "Str88");
    if (names.size() + n.size() > UINT32_MAX || nodes.size() >= UINT32_MAX - 1)
        fail(ErrorKind::TooLarge, m, rootPath, "Str503");
    Node node;
    node.nameAt = static_cast<std::uint32_t>(names.size());
    node.nameLen = static_cast<std::uint8_t>(n.size());
    node.parent = parent;
    node.isDir = isDir;
    node.stamp = stamp;
    names += n;
    if (isDir) {
        Folder f;
        f.node = static_cast<std::uint32_t>(nodes.size());
        f.level = folders[parent].level + 1;
        node.value = static_cast<std::uint32_t>(folders.size());
        folders.push_back(f);
    } else {
        node.value = static_cast<std::uint32_t>(size);
    }
    nodes.push_back(node);
    if (from)
        origin.push_back(from);
}

PackTree treeOfItems(const PackItem& root, const MessageTable& m)
{
    PackTree t;
    t.addRoot(root.sourcePath);
    t.origin.push_back(&root);
    for (std::uint32_t f = 0; f < t.folders.size(); ++f) {
        const PackItem& dir = *t.origin[t.folders[f].node];
        std::vector<const PackItem*> sorted;
        sorted.reserve(dir.children.size());
        for (const PackItem& c : dir.children)
            sorted.push_back(&c);
        std::sort(sorted.begin(), sorted.end(),
                  [](const PackItem* a, const PackItem* b) { return nameLess(a->name, b->name); });
        t.folders[f].first = static_cast<std::uint32_t>(t.nodes.size());
        t.folders[f].count = static_cast<std::uint32_t>(sorted.size());
        for (const PackItem* c : sorted)
            t.add(f, c->name, c->isDir, c->size, c, m);
    }
    return t;
}

PackStats layoutImage(PackTree& tree, const MessageTable& m)
{
    PackStats stats;
    for (std::uint32_t f = 0; f < tree.folders.size(); ++f)
        checkTable(tree, f, m);
    stats.folders = tree.folders.size() - 1;

    std::uint64_t next = kFirstTableSector;
    for (PackTree::Folder& f : tree.folders) {
        f.sector = static_cast<std::uint32_t>(next);
        next += f.sectors;
        if (next > kMaxSectors)
            fail(ErrorKind::TooLarge, m, tree.rootPath, "Str506");
    }
    eachFileInWalkOrder(tree, 0, [&](std::uint32_t i) {
        PackTree::Node& n = tree.nodes[i];
        ++stats.files;
        stats.bytes += n.value;
        if (n.value == 0) {
            n.sector = 0;
            return;
        }
        n.sector = static_cast<std::uint32_t>(next);
        next += (std::uint64_t{n.value} + kSectorSize - 1) / kSectorSize;
        if (next > kMaxSectors)
            fail(ErrorKind::TooLarge, m, tree.rootPath, "Str506");
    });
    stats.imageSize = std::max(next * kSectorSize, kMinPackedSize);
    return stats;
}

std::vector<unsigned char> encodeTable(const PackTree& tree, const PackTree::Folder& f)
{
    const std::optional<TableShape> t = shapeTable(tree, f); // checked before
    std::vector<unsigned char> buf(std::size_t{f.sectors} * kSectorSize, 0xFF);
    for (std::uint32_t idx : t->preorder) {
        const PackTree::Node& c = tree.nodes[f.first + idx];
        unsigned char* p = buf.data() + t->offset[idx];
        put16(p, t->left[idx] < 0 ? 0 : static_cast<std::uint16_t>(t->offset[t->left[idx]] / 4));
        put16(p + 2, t->right[idx] < 0 ? 0 : static_cast<std::uint16_t>(t->offset[t->right[idx]] / 4));
        if (c.isDir) {
            const PackTree::Folder& sub = tree.folders[c.value];
            put32(p + 4, sub.sector);
            put32(p + 8, sub.sectors * static_cast<std::uint32_t>(kSectorSize));
            p[12] = kAttrDirectory;
        } else {
            put32(p + 4, c.sector);
            put32(p + 8, c.value);
            p[12] = kAttrFile;
        }
        p[13] = c.nameLen;
        std::memcpy(p + kEntryHeaderSize, tree.names.data() + c.nameAt, c.nameLen);
    }
    return buf;
}

std::vector<unsigned char> encodeDescriptor(const PackTree::Folder& root)
{
    std::vector<unsigned char> buf(kSectorSize, 0);
    std::memcpy(buf.data(), kVolumeId, kVolumeIdLen);
    put32(buf.data() + 20, root.sector);
    put32(buf.data() + 24, root.sectors * static_cast<std::uint32_t>(kSectorSize));
    // FILETIME: 100 ns ticks since 1601.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch()) + 11644473600ull) *
                                10000000ull;
    put32(buf.data() + 28, static_cast<std::uint32_t>(ticks));
    put32(buf.data() + 32, static_cast<std::uint32_t>(ticks >> 32));
    std::memcpy(buf.data() + kSectorSize - kVolumeIdLen, kVolumeId, kVolumeIdLen);
    return buf;
}

} // namespace zivu::pack
