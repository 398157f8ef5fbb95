#include "image/image_scan.h"

#include "image/directory_walk.h"
#include "image/xbe_title.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace zivu {

namespace {

class ScanVisitor : public WalkVisitor {
public:
    ScanVisitor(const LoadedImage& image, const std::function<void(const ScanFigures&)>& progress)
        : image_(image), progress_(progress) {}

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
        ++figures.files;
        checkName(e);
        report();
    }

    void onDirectory(const WalkEntry& e) override
    {
        ++figures.folders;
        checkName(e);
        folded_.emplace_back(); // the folder's own names follow until its onLeave
        report();
    }

    void onLeave(const WalkEntry&) override { folded_.pop_back(); }

    ScanFigures figures;
    NameFindings names;

private:
    // Only the open folders keep their names, so memory follows the depth and the widest
    // table, never the whole tree.
    void checkName(const WalkEntry& e)
    {
        const std::string& name = e.entry.name;
        if (!isSafeEntryName(name)) {
            names.add({e.path, NameProblem::Unsafe, {}});
            return;
        }
        if (const auto p = consoleNameProblem(name))
            names.add({e.path, *p, {}});
        // Exact twins are damage and never get here: the walk refuses them.
        std::string key = consoleFoldedName(name);
        auto& level = folded_.back();
        const auto it = level.find(key);
        if (it != level.end()) {
            const std::string& first = it->second.empty() ? it->first : it->second;
            const std::size_t cut = e.path.size() - name.size();
            names.add({e.path, NameProblem::CaseEqual, e.path.substr(0, cut) + first});
            return;
        }
        // The stored name is kept only when folding changed it.
        std::string original = key == name ? std::string() : name;
        level.emplace(std::move(key), std::move(original));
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
    std::vector<std::unordered_map<std::string, std::string>> folded_ =
        std::vector<std::unordered_map<std::string, std::string>>(1);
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
