// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <vector>

namespace zivu {

// One line of a folder listing that names an entry. Links and devices are kept too, marked,
// so that a tree read from listings refuses them as a packed folder does; they are never
// taken for the file of their name.
struct ListingEntry {
    enum class Kind { FileOrFolder, Link, Device };
    QByteArray name;
    bool isDir = false;
    std::optional<std::uint64_t> size; // files only, when the line gives it
    Kind kind = Kind::FileOrFolder;
};

// An MLSD reply: "fact=value;...; name" per line. Lines without a type or a name are skipped.
std::vector<ListingEntry> parseMlsd(const QByteArray& text);

// A LIST reply in the Unix style (`-rw-r--r-- 1 owner group 1234 Jan 01 12:00 name`, the
// date also as `Jan 01 2020` or `2020-01-01 12:00`, the group column may be missing) or the
// MS-DOS one (`01-01-20  12:00PM  1234 name`, `<DIR>`).
// A link's name is what stands before " -> ". Totals and lines of neither style are skipped;
// names keep their inner blanks.
std::vector<ListingEntry> parseList(const QByteArray& text);

// The same, for what the console's listing tells: nullopt when it holds lines but not one of
// them can be read (an MLSD of bare names, say). Such a listing says nothing of the folder;
// it is never taken for an empty one.
std::optional<std::vector<ListingEntry>> readMlsd(const QByteArray& text);
std::optional<std::vector<ListingEntry>> readList(const QByteArray& text);

// A name as the console's file system compares it (consoleFoldedName, the rule the name
// check before a run uses): ASCII letters folded, every other byte as it is.
QByteArray consoleFolded(const QByteArray& name);

// The size of the file called name (case ignored, as the console ignores it); nullopt when the
// listing has no such file, no size for it, or two such files of different sizes.
std::optional<std::uint64_t> fileSizeIn(const std::vector<ListingEntry>& entries, const QByteArray& name);

} // namespace zivu
