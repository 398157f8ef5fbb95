// SPDX-License-Identifier: MIT
#pragma once

#include "extract/ftp_client.h"
#include "extract/ftp_listing.h"

#include <QByteArray>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zivu {

// What a resumed upload finds in the console folders it is in: one listing of each folder
// that existed before the run, made as the run enters it (MLSD when FEAT names MLST, else
// LIST, else a SIZE of each file when it is reached). A folder the run made holds nothing
// and costs no listing.
class RemoteFolderState {
public:
    enum class Kind { Missing, File, Folder, Unknown };
    struct Held {
        Kind kind = Kind::Unknown;
        std::optional<std::uint64_t> size; // files only, when the console gave it
    };

    explicit RemoteFolderState(FtpClient& ftp) : ftp_(ftp) {}

    // A new run: forgets the listing way found for the last one.
    void start();
    // The console is now in the folder: existed says whether it was there before the run.
    void enterFolder(bool existed);
    // Before entering `name` from the current folder: Folder when the listing holds it,
    // Missing when the listing lacks it, Unknown when there is no listing.
    Kind folderKind(const QByteArray& name) const;
    // A file of the current folder; asks SIZE when the folder has no listing, or its
    // listing does not show the file.
    Held file(const QByteArray& name);
    void leaveFolder();
    // Listings made so far (one per existing folder at most).
    std::uint64_t listings() const { return listings_; }

private:
    enum class Way { Listing, Size };
    struct Folder {
        bool known = false;  // a listing (or a new folder): absence means missing
        bool listed = false; // by a listing, which may leave names out
        // By consoleFolded() name, as the console looks names up; nullopt where the listing
        // names two that fold alike, which the console cannot hold: nothing is known of them.
        std::map<QByteArray, std::optional<ListingEntry>> entries;
    };
    std::optional<std::vector<ListingEntry>> list();

    FtpClient& ftp_;
    Way way_ = Way::Listing;
    std::vector<Folder> folders_;
    std::uint64_t listings_ = 0;
};

// A resumed run's choices, made on what RemoteFolderState found.
class ResumeSteps {
public:
    enum class FileAction { Skip, Replace, Send };
    struct FileChoice {
        FileAction action = FileAction::Send;
        std::optional<std::uint64_t> held; // the size the console holds, for Replace
    };

    explicit ResumeSteps(FtpClient& ftp) : ftp_(ftp), state_(ftp) {}

    // Decides after a refused MKD of the game folder (the current folder is its parent):
    // true when a CWD into it succeeds, the console then being in it. A CWD refused gives
    // false; a lost connection throws.
    bool enterExistingGameFolder(const QByteArray& gameDir);
    // The run goes on in a folder it made itself, or in one found existing.
    void begin(bool gameFolderExisted);
    void reset() { active_ = false; }
    bool active() const { return active_; }

    // Into the subfolder `name`: CWD alone when the console has it; else MKD, then
    // pauseAfterMake, then CWD; a refused MKD followed by a CWD that works is a folder that
    // exists. True when it was made.
    template <class Pause>
    bool enterFolder(const QByteArray& name, Pause pauseAfterMake)
    {
        const bool made = !existingFolder(name) && makeOrFind(name);
        if (made) {
            pauseAfterMake();
            ftp_.changeDir(name);
        }
        state_.enterFolder(!made);
        return made;
    }
    // A folder the console was not taken into (the mode changed): keeps the folders in step.
    void enterFolderLocalOnly() { state_.enterFolder(false); }
    void leaveFolder() { state_.leaveFolder(); }

    FileChoice fileChoice(const QByteArray& name, std::uint64_t size);

    const RemoteFolderState& state() const { return state_; }

private:
    // True when the listing shows the folder; the console is then in it.
    bool existingFolder(const QByteArray& name);
    // MKD of name: true when made; false when it existed, the console then being in it.
    bool makeOrFind(const QByteArray& name);

    FtpClient& ftp_;
    RemoteFolderState state_;
    bool active_ = false;
};

} // namespace zivu
