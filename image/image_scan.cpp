// SPDX-License-Identifier: MIT
#include "image/image_scan.h"

#include "image/directory_walk.h"
#include "image/xbe_title.h"

namespace zivu {

namespace {

class ScanVisitor : public WalkVisitor {
public:
    ScanVisitor(const LoadedImage& image, const std::function<void(const ScanFigures&)>& progress)
        : image_(image), progress_(progress)
    {}

    void onFile(const WalkEntry& e) override
    {
        if (isDefaultXbeName(e.entry.name) && !haveRootTitle_ && (e.depth == 0 || !haveTitle_)) {
            const QString title = ReadXbeTitle(*image_.file, image_.partitionStart,
                                               static_cast<std::uint64_t>(e.entry.startSector) * kSectorSize,
                                               e.entry.fileSize);
            figures.title = title;
            haveTitle_ = true;
            haveRootTitle_ = e.depth == 0;
        }
        figures.totalBytes += e.entry.fileSize;
        if (e.entry.attributes != 128)
            figures.shownBytes = figures.totalBytes;
        ++figures.files;
        checkName(e);
        report();
    }

    void onDirectory(const WalkEntry& e) override
    {
        ++figures.folders;
        checkName(e);
        report();
    }

    ScanFigures figures;
    NameFindings names;

private:
    void checkName(const WalkEntry& e)
    {
        if (const auto p = nameProblem(e.entry.name)) {
            names.add({e.path, *p, {}});
            if (*p == NameProblem::Unsafe)
                return;
        }
        // Exact twins are damage and never get here: the walk refuses them.
        if (!e.caseTwinOf.empty())
            names.add({e.path, NameProblem::CaseEqual, e.caseTwinOf});
    }

    void report()
    {
        if (progress_)
            progress_(figures);
    }

    const LoadedImage& image_;
    const std::function<void(const ScanFigures&)>& progress_;
    bool haveTitle_ = false;
    bool haveRootTitle_ = false;
};

} // namespace

ScanResult ScanImage(const LoadedImage& image, const MessageTable& messages,
                     const std::function<void(const ScanFigures&)>& progress)
{
    ScanVisitor visitor(image, progress);
    ScanResult result;
    try {
        walkTree(image, visitor, messages);
    } catch (const EngineError& e) {
        result.damage = e.text();
    }
    result.figures = visitor.figures;
    result.names = std::move(visitor.names);
    return result;
}

} // namespace zivu
