// SPDX-License-Identifier: MIT
#pragma once

#include "image/dir_entry.h"
#include "image/name_check.h"
#include "image/volume.h"
#include "text/engine_error.h"

#include <cstdint>
#include <string>

namespace zivu {

constexpr int kMaxWalkLevels = 256;

struct WalkEntry {
    DirEntry entry;
    int depth = 0;               // level of the table holding the entry; 0 = root
    std::string path;            // stored bytes, "/"-joined, relative to the root
    std::string caseTwinOf;      // path of an earlier entry of the folder equal when case is ignored
    std::uint64_t recordPos = 0; // where the entry's record lies, from the partition start
};

// The walk's five user parts. The stop check is asked before every entry and before the end.
class WalkVisitor {
public:
    virtual ~WalkVisitor() = default;
    virtual bool stopRequested() { return false; }
    virtual void onFile(const WalkEntry&) {}
    virtual void onDirectory(const WalkEntry&) {}     // before the walk enters it
    virtual void onLeave(const WalkEntry& /*dir*/) {} // a directory below the root is finished
    virtual void onEnd() {}
};

enum class WalkOutcome { Finished, Stopped };

// Thrown when the tree cannot be walked safely; says where.
class DamagedImageError : public EngineError {
public:
    DamagedImageError(const QString& text, std::string path) : EngineError(ErrorKind::Damaged, text), path_(std::move(path)) {}
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Visits every entry of every table in order (left subtree, entry, right subtree), a
// directory's contents right after its entry. Keeps its own stack; never recurses.
WalkOutcome walkTree(const LoadedImage& image, WalkVisitor& visitor, const MessageTable& messages);

} // namespace zivu
