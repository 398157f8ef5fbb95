// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_writer.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

// The packer's own parts, shared by its files: the tree (pack_layout.cpp lays it out,
// folder_scan.cpp reads it from disk) and the failures all of them raise. Only image/
// includes this.
namespace zivu::pack {

// The error carries the reason's key, and its arguments after the path shown.
[[noreturn]] void failWith(ErrorKind kind, const MessageTable& m, const char* outer, const QString& shown,
                           const char* reason, const QStringList& args);
// Packing what lies at path cannot go on.
[[noreturn]] void fail(ErrorKind kind, const MessageTable& m, const std::string& path, const char* reason,
                       const QStringList& args = {});
[[noreturn]] void failErrno(const MessageTable& m, const std::string& path, int err);

inline void checkStop(const StopAsked& stop)
{
    if (stop && stop())
        throw WriteStopped{};
}

inline std::string joinPath(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == '/')
        return dir + name;
    return dir + '/' + name;
}

// Reader's order: a-z folded to A-Z, then bytes; raw bytes break ties so the order is total.
inline bool nameLess(const std::string& a, const std::string& b)
{
    auto up = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = up(static_cast<unsigned char>(a[i]));
        const int y = up(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

inline std::int64_t mtimeNsOf(const struct stat& st)
{
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A modification time in the 4 bytes a node of the tree has room for.
inline std::uint32_t stampOf(std::int64_t ns)
{
    const auto u = static_cast<std::uint64_t>(ns);
    return static_cast<std::uint32_t>(u ^ (u >> 32));
}

// The tree to pack, 24 bytes an entry besides its name: a million entries must fit in well
// under 64 MiB, so there are no strings, maps or paths per entry. Each folder's children follow
// one another in the reader's order; folders are numbered breadth-first, which is also
// the order their tables are laid out in.
struct PackTree {
    struct Node {
        std::uint32_t nameAt = 0; // into names
        std::uint32_t parent = 0; // folder holding it
        std::uint32_t value = 0;  // a file's size, a folder's number
        std::uint32_t sector = 0; // a file's first sector
        std::uint32_t stamp = 0;  // a file's modification time at the scan (stampOf)
        std::uint8_t nameLen = 0;
        bool isDir = false;
    };
    struct Folder {
        std::uint32_t node = 0;
        std::uint32_t first = 0, count = 0;    // its children in nodes
        std::uint32_t sector = 0, sectors = 1; // its table
        int level = 0;
    };

    std::string rootPath;
    std::string names;
    std::vector<Node> nodes;             // the root first
    std::vector<Folder> folders;         // the root first
    std::vector<const PackItem*> origin; // per node, when built from items

    std::string name(const Node& n) const { return names.substr(n.nameAt, n.nameLen); }
    // Where a folder's contents are read from, and its name in messages.
    std::string folderPath(std::uint32_t folder) const;
    std::string pathOf(std::uint32_t node) const;

    void addRoot(std::string path);
    // Appends one child of `parent`; children come in the reader's order. What cannot be
    // held at all is refused here, the rest when the tables are laid out.
    void add(std::uint32_t parent, const std::string& n, bool isDir, std::uint64_t size, const PackItem* from,
             const MessageTable& m, std::uint32_t stamp = 0);
};

// The tree of items as given, each folder's children sorted.
PackTree treeOfItems(const PackItem& root, const MessageTable& m);
// The tree of a folder on disk, read breadth-first.
PackTree treeOfFolder(const std::string& rootPath, const MessageTable& m, const StopAsked& stop);
// The folder to pack, refused unless it is one.
std::string checkedSourceRoot(const QString& sourceDir, const MessageTable& m);

// Refuses what the image cannot hold and gives every table and file its sectors.
PackStats layoutImage(PackTree& tree, const MessageTable& m);
// The bytes of a folder's table, and of the volume descriptor, once laid out.
std::vector<unsigned char> encodeTable(const PackTree& tree, const PackTree::Folder& f);
std::vector<unsigned char> encodeDescriptor(const PackTree::Folder& root);

// The walk's order (in-order, a folder's contents right after it), so an extraction reads
// the image front to back.
template <class Visit>
void eachFileInWalkOrder(const PackTree& tree, std::uint32_t folder, const Visit& visit)
{
    const PackTree::Folder& f = tree.folders[folder];
    for (std::uint32_t i = f.first; i < f.first + f.count; ++i) {
        if (tree.nodes[i].isDir)
            eachFileInWalkOrder(tree, tree.nodes[i].value, visit);
        else
            visit(i);
    }
}

} // namespace zivu::pack
