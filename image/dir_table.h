// SPDX-License-Identifier: MIT
#pragma once

#include "image/dir_entry.h"
#include "image/volume.h"
#include "text/message_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zivu {

// One folder's table read on its own, for callers that look entries up instead of walking
// the whole tree (a mount, one entry's info).
struct TableEntry {
    DirEntry entry;
    std::uint64_t recordPos = 0; // where the record lies, from the partition start
};

struct DirTable {
    std::vector<TableEntry> entries; // in the walk's order
    // Indexes of entries, by name with letters a-z folded: the lookup's order.
    std::vector<std::uint32_t> byFoldedName;

    // The entry named name: the exact bytes first, else the first equal when case is ignored.
    const TableEntry* find(const std::string& name) const;
    // Bytes the table takes in memory, for a cache's bound.
    std::size_t footprint() const;
};

// Reads the table of start/size bytes (from the partition start); path names the folder in
// errors. Throws DamagedImageError (kind Damaged) for what the walk would call damage in it.
DirTable readDirTable(const LoadedImage& image, std::uint64_t start, std::uint32_t size, const std::string& path,
                      const MessageTable& messages);

// The entry whose record lies at recordPos; nullopt when it does not lie inside the image.
std::optional<DirEntry> readEntryAt(const LoadedImage& image, std::uint64_t recordPos);

// The entry at a "/"-joined path (stored bytes; each step ignores case as find does), from
// the root's table down; nullopt when a step is missing or goes through a file. The root
// itself (an empty path) is no entry: nullopt too.
struct FoundEntry {
    TableEntry at;
    std::string path; // as stored
};
std::optional<FoundEntry> findEntry(const LoadedImage& image, const std::string& path, const MessageTable& messages);

} // namespace zivu
