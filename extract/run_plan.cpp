#include "extract/run_plan.h"

#include <limits>
#include <stdexcept>

namespace zivu {

namespace {

// Hands on only what the selection takes; a refused folder's entries and its leave are
// swallowed.
class SelectedWalk : public WalkVisitor {
public:
    SelectedWalk(WalkVisitor& inner, const RunSelection& selection) : inner_(inner), selection_(selection) {}
    bool stopRequested() override { return inner_.stopRequested(); }
    void onFile(const WalkEntry& e) override
    {
        if (skipped_ == 0 && takes(e, false))
            inner_.onFile(e);
    }
    void onDirectory(const WalkEntry& e) override
    {
        if (skipped_ > 0 || !takes(e, true))
            ++skipped_;
        else
            inner_.onDirectory(e);
    }
    void onLeave(const WalkEntry& dir) override
    {
        if (skipped_ > 0)
            --skipped_;
        else
            inner_.onLeave(dir);
    }
    void onEnd() override { inner_.onEnd(); }

private:
    bool takes(const WalkEntry& e, bool folder) const
    {
        return !selection_.accepts || selection_.accepts(e.path, folder);
    }
    WalkVisitor& inner_;
    const RunSelection& selection_;
    int skipped_ = 0; // depth inside a refused folder
};

} // namespace

// Turns the selected walk into steps.
class PlanBuilder : public WalkVisitor {
public:
    PlanBuilder(RunPlan& plan, const std::function<bool()>& stop) : plan_(plan), stop_(stop) {}

    bool stopRequested() override { return stop_ && stop_(); }
    void onFile(const WalkEntry& e) override
    {
        plan_.fileSteps_.append(static_cast<std::uint32_t>(plan_.steps_.count()));
        plan_.bytes_ += e.entry.fileSize;
        add(StepKind::File, e, addName(e.entry.name));
    }
    void onDirectory(const WalkEntry& e) override
    {
        const std::uint32_t at = addName(e.entry.name);
        folderNames_.push_back(at);
        ++plan_.folders_;
        add(StepKind::EnterFolder, e, at);
    }
    void onLeave(const WalkEntry& dir) override
    {
        const std::uint32_t at = folderNames_.back();
        folderNames_.pop_back();
        add(StepKind::LeaveFolder, dir, at);
    }

private:
    std::uint32_t addName(const std::string& name)
    {
        const std::size_t at = plan_.names_.appendRun(name.data(), name.size());
        if (at > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("too many names for one plan");
        return static_cast<std::uint32_t>(at);
    }
    void add(StepKind kind, const WalkEntry& e, std::uint32_t nameAt)
    {
        PlanStep s;
        s.kind = kind;
        s.attributes = e.entry.attributes;
        s.nameLength = static_cast<std::uint8_t>(e.entry.name.size());
        s.nameOffset = nameAt;
        s.startSector = e.entry.startSector;
        s.size = e.entry.fileSize;
        plan_.steps_.append(s);
    }

    RunPlan& plan_;
    const std::function<bool()>& stop_;
    std::vector<std::uint32_t> folderNames_; // of the folders the walk is in
};

WalkOutcome walkSelected(const LoadedImage& image, WalkVisitor& visitor, const RunSelection& selection,
                         const MessageTable& messages)
{
    SelectedWalk filtered(visitor, selection);
    return walkTree(image, filtered, messages);
}

RunPlan::Made RunPlan::make(const LoadedImage& image, const RunSelection& selection,
                            const MessageTable& messages, const std::function<bool()>& stop)
{
    *this = RunPlan();
    partitionStart_ = image.partitionStart;
    PlanBuilder builder(*this, stop);
    return walkSelected(image, builder, selection, messages) == WalkOutcome::Stopped ? Made::Stopped : Made::Complete;
}

FileSpan RunPlan::fileAt(std::size_t index) const
{
    const PlanStep& s = steps_[fileSteps_[index]];
    return {partitionStart_ + static_cast<std::uint64_t>(s.startSector) * kSectorSize, s.size};
}

std::size_t RunPlan::footprint() const
{
    return steps_.capacityBytes() + names_.capacityBytes() + fileSteps_.capacityBytes();
}

const WalkEntry& PlanCursor::entryOf(std::size_t i)
{
    const PlanStep& s = plan_.step(i);
    if (s.kind == StepKind::LeaveFolder) {
        // The folder's own entry again, with the path it had.
        prefix_.resize(prefixLengths_.back());
        prefixLengths_.pop_back();
    }
    const std::string_view name = plan_.nameOf(s);
    entry_.entry.name.assign(name.data(), name.size());
    entry_.entry.startSector = s.startSector;
    entry_.entry.fileSize = s.size;
    entry_.entry.attributes = s.attributes;
    entry_.depth = static_cast<int>(prefixLengths_.size());
    entry_.path = prefix_;
    entry_.path += name;
    if (s.kind == StepKind::EnterFolder) {
        prefixLengths_.push_back(prefix_.size());
        prefix_ = entry_.path + '/';
    }
    return entry_;
}

} // namespace zivu
