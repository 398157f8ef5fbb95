// SPDX-License-Identifier: MIT
#pragma once

#include "extract/file_prefetch.h"
#include "image/directory_walk.h"
#include "image/volume.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zivu {

// Which entries a run takes. A folder refused is left out with everything below it; a file
// is taken only when its folders were. No predicate: everything.
struct RunSelection {
    // path: the stored bytes, "/"-joined from the root, as the walk gives them.
    std::function<bool(const std::string& path, bool folder)> accepts;
};

// The walk as a run with this selection makes it.
WalkOutcome walkSelected(const LoadedImage& image, WalkVisitor& visitor, const RunSelection& selection,
                         const MessageTable& messages);

enum class StepKind : std::uint8_t { EnterFolder, File, LeaveFolder };

// One step of a run: what the entry's record says, and where that record lies, so its name
// is read again when the step comes instead of being kept. A folder's leave step is the
// folder's own record again.
struct PlanStep {
    StepKind kind = StepKind::File;
    std::uint8_t nameLength = 0;
    std::uint16_t recordInSector = 0; // the record's byte within recordSector
    std::uint32_t recordSector = 0;   // of the partition
    std::uint32_t startSector = 0;
    std::uint32_t size = 0;
};

// Grows in blocks that never move: no copy of the whole on growth, so the peak stays the
// size itself.
template <typename T, unsigned BlockBits>
class BlockVector {
public:
    static constexpr std::size_t kBlock = std::size_t{1} << BlockBits;
    std::size_t count() const { return size_; }
    const T& operator[](std::size_t i) const { return blocks_[i >> BlockBits][i & (kBlock - 1)]; }
    T& operator[](std::size_t i) { return blocks_[i >> BlockBits][i & (kBlock - 1)]; }
    void append(const T& v)
    {
        if ((size_ & (kBlock - 1)) == 0 && (size_ >> BlockBits) == blocks_.size())
            blocks_.emplace_back(new T[kBlock]);
        (*this)[size_++] = v;
    }
    std::size_t capacityBytes() const
    {
        return blocks_.size() * kBlock * sizeof(T) + blocks_.capacity() * sizeof(void*);
    }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

// The selected tree walked once, as the run will meet it: 16 bytes a step and 4 more a
// file, so a million entries take some 20 MiB.
class RunPlan : public FileList {
public:
    enum class Made { Complete, Stopped };

    RunPlan() = default;
    RunPlan(const RunPlan&) = delete;
    RunPlan& operator=(const RunPlan&) = delete;
    RunPlan(RunPlan&&) = default;
    RunPlan& operator=(RunPlan&&) = default;

    // Walks the image's tree with the selection applied. Throws what the walk throws for a
    // damaged tree, so nothing has been done yet when it fails. stop (may be empty) is asked
    // before every entry, as the walk asks. The plan keeps the image's file open for the
    // names; the messages must outlive it.
    Made make(const LoadedImage& image, const RunSelection& selection, const MessageTable& messages,
              const std::function<bool()>& stop = {});

    std::size_t stepCount() const { return steps_.count(); }
    const PlanStep& step(std::size_t i) const { return steps_[i]; }
    // The step's name, read from its record; throws EngineError when it cannot be read.
    std::string nameOf(const PlanStep& s) const;
    std::uint64_t fileTotal() const { return fileSteps_.count(); }
    std::uint64_t folderTotal() const { return folders_; }
    std::uint64_t byteTotal() const { return bytes_; }
    // Bytes the plan takes, for a check on how compact it stays.
    std::size_t footprint() const;

    // FileList: the files in step order.
    std::size_t fileCount() const override { return fileSteps_.count(); }
    FileSpan fileAt(std::size_t index) const override;

private:
    friend class PlanBuilder;
    BlockVector<PlanStep, 14> steps_;
    BlockVector<std::uint32_t, 14> fileSteps_; // step index of each file
    std::shared_ptr<const ImageFile> file_;
    const MessageTable* messages_ = nullptr;
    std::uint64_t partitionStart_ = 0;
    std::uint64_t folders_ = 0;
    std::uint64_t bytes_ = 0;
};

// Runs through a plan keeping the entry's path: the entry of step i as the walk gave it.
class PlanCursor {
public:
    explicit PlanCursor(const RunPlan& plan) : plan_(plan) {}
    // The entry of the step; call once per step, in order.
    const WalkEntry& entryOf(std::size_t i);

private:
    const RunPlan& plan_;
    WalkEntry entry_;
    std::string prefix_; // path of the folder the steps are in, "/"-ended below the root
    std::vector<std::size_t> prefixLengths_;
};

// The longest path the console's file system (FATX) stores; its FTP server drops the
// connection on a longer argument.
constexpr std::size_t kConsolePathMax = 240;

// Why an upload into consoleFolder (the partition and the game folder, "/"-joined as the
// console's server sees them) may not start: the selected entries whose path there would
// pass kConsolePathMax, the first few and how many; nullopt when none.
std::optional<QString> consolePathRefusal(const LoadedImage& image, const QByteArray& consoleFolder,
                                          const RunSelection& selection, const MessageTable& messages);

} // namespace zivu
