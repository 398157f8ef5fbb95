// SPDX-License-Identifier: MIT
#include "extract/run_plan.h"

#include "image/names.h"
#include "text/engine_error.h"

#include <QStringList>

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
        add(StepKind::File, e);
    }
    void onDirectory(const WalkEntry& e) override
    {
        ++plan_.folders_;
        add(StepKind::EnterFolder, e);
    }
    void onLeave(const WalkEntry& dir) override { add(StepKind::LeaveFolder, dir); }

private:
    void add(StepKind kind, const WalkEntry& e)
    {
        if (plan_.steps_.count() >= std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("too many entries for one plan");
        PlanStep s;
        s.kind = kind;
        s.nameLength = static_cast<std::uint8_t>(e.entry.name.size());
        s.recordSector = static_cast<std::uint32_t>(e.recordPos / kSectorSize);
        s.recordInSector = static_cast<std::uint16_t>(e.recordPos % kSectorSize);
        s.startSector = e.entry.startSector;
        s.size = e.entry.fileSize;
        plan_.steps_.append(s);
    }

    RunPlan& plan_;
    const std::function<bool()>& stop_;
};

WalkOutcome walkSelected(const LoadedImage& image, WalkVisitor& visitor, const RunSelection& selection,
                         const MessageTable& messages)
{
    SelectedWalk filtered(visitor, selection);
    return walkTree(image, filtered, messages);
}

RunPlan::Made RunPlan::make(const LoadedImage& image, const RunSelection& selection, const MessageTable& messages,
                            const std::function<bool()>& stop)
{
    *this = RunPlan();
    file_ = image.file;
    messages_ = &messages;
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
    return sizeof(*this) + steps_.capacityBytes() + fileSteps_.capacityBytes();
}

std::string RunPlan::nameOf(const PlanStep& s) const
{
    char stored[256];
    const std::uint64_t at = static_cast<std::uint64_t>(s.recordSector) * kSectorSize + s.recordInSector;
    if (s.nameLength > 0 &&
        file_->readAt(partitionStart_ + at + kEntryHeaderSize, stored, s.nameLength) != s.nameLength)
        throw EngineError(ErrorKind::Damaged, *messages_, QStringLiteral("Str59"),
                          {QStringLiteral("/"), messages_->MessageText("Str64")});
    // The name as the walk decoded it: its length never passed a zero byte.
    return std::string(stored, s.nameLength);
}

const WalkEntry& PlanCursor::entryOf(std::size_t i)
{
    const PlanStep& s = plan_.step(i);
    if (s.kind == StepKind::LeaveFolder) {
        // The folder's own entry again, with the path it had.
        prefix_.resize(prefixLengths_.back());
        prefixLengths_.pop_back();
    }
    entry_.entry.name = plan_.nameOf(s);
    const std::string& name = entry_.entry.name;
    entry_.entry.startSector = s.startSector;
    entry_.entry.fileSize = s.size;
    entry_.entry.attributes = s.kind == StepKind::File ? 0 : kAttrDirectory;
    entry_.depth = static_cast<int>(prefixLengths_.size());
    entry_.path = prefix_;
    entry_.path += name;
    if (s.kind == StepKind::EnterFolder) {
        prefixLengths_.push_back(prefix_.size());
        prefix_ = entry_.path + '/';
    }
    return entry_;
}

std::optional<QString> consolePathRefusal(const LoadedImage& image, const QByteArray& consoleFolder,
                                          const RunSelection& selection, const MessageTable& messages)
{
    QByteArray folder = consoleFolder;
    while (folder.endsWith('/'))
        folder.chop(1);
    struct Long : WalkVisitor {
        QByteArray folder;
        std::int64_t count = 0;
        QStringList first;
        void check(const WalkEntry& e)
        {
            if (std::size_t(folder.size()) + 1 + e.path.size() <= kConsolePathMax)
                return;
            if (++count <= 3)
                first << showName(folder.toStdString() + '/' + e.path);
        }
        void onFile(const WalkEntry& e) override { check(e); }
        void onDirectory(const WalkEntry& e) override { check(e); }
    } walk;
    walk.folder = folder;
    walkSelected(image, walk, selection, messages);
    if (walk.count == 0)
        return std::nullopt;
    QString list = walk.first.join(QStringLiteral(", "));
    if (walk.count > walk.first.size())
        list += QStringLiteral(", ...");
    return messages.format(QStringLiteral("Str230"),
                           {QString::number(kConsolePathMax), QString::number(walk.count), list});
}

} // namespace zivu
