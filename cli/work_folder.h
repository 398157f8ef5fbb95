// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

namespace zivu::cli {

// A folder the run makes for its files on their way (mkdtemp, so no one else's), removed
// with everything in it when this object goes, on every ending. The removal never follows
// a link and touches nothing outside the folder.
class WorkFolder {
public:
    // parent/prefixXXXXXX; throws EngineError (Str101) with the reason when it cannot be made.
    WorkFolder(const QByteArray& parent, const QByteArray& prefix);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const QByteArray& path() const { return path_; }

private:
    QByteArray path_;
};

} // namespace zivu::cli
