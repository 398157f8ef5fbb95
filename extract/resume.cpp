// SPDX-License-Identifier: MIT
#include "extract/resume.h"

#include "extract/folder_listing.h"

namespace zivu {

void RemoteFolderState::start()
{
    way_ = Way::Listing;
    folders_.clear();
    listings_ = 0;
}

std::optional<std::vector<ListingEntry>> RemoteFolderState::list()
{
    // A listing that cannot be read tells nothing here either: SIZE serves the rest of the run.
    if (way_ == Way::Size)
        return std::nullopt;
    FolderListing listed = listCurrentFolder(ftp_);
    listings_ += static_cast<std::uint64_t>(listed.received);
    if (listed.outcome == FolderListing::Outcome::Listed)
        return std::move(listed.entries);
    way_ = Way::Size;
    return std::nullopt;
}

void RemoteFolderState::enterFolder(bool existed)
{
    Folder folder;
    if (!existed) {
        folder.known = true;
    } else if (const std::optional<std::vector<ListingEntry>> entries = list()) {
        folder.known = true;
        folder.listed = true;
        for (const ListingEntry& e : *entries) {
            if (e.name == "." || e.name == ".." || e.kind != ListingEntry::Kind::FileOrFolder)
                continue;
            const auto [it, added] = folder.entries.emplace(consoleFolded(e.name), e);
            if (!added)
                it->second.reset();
        }
    }
    folders_.push_back(std::move(folder));
}

void RemoteFolderState::leaveFolder()
{
    if (!folders_.empty())
        folders_.pop_back();
}

RemoteFolderState::Kind RemoteFolderState::folderKind(const QByteArray& name) const
{
    if (folders_.empty() || !folders_.back().known)
        return Kind::Unknown;
    const auto it = folders_.back().entries.find(consoleFolded(name));
    if (it == folders_.back().entries.end())
        return Kind::Missing;
    if (!it->second)
        return Kind::Unknown;
    return it->second->isDir ? Kind::Folder : Kind::File;
}

RemoteFolderState::Held RemoteFolderState::file(const QByteArray& name)
{
    if (folders_.empty())
        return {};
    const Folder& folder = folders_.back();
    if (!folder.known) {
        // No listing to be had: SIZE tells a file that is there from one that is not.
        if (const std::optional<std::uint64_t> size = ftp_.remoteSize(name))
            return {Kind::File, size};
        return {};
    }
    const auto it = folder.entries.find(consoleFolded(name));
    if (it == folder.entries.end()) {
        // Console servers leave names out of their listings (those that begin with a dot):
        // what a listing lacks is asked before it goes again.
        if (folder.listed) {
            if (const std::optional<std::uint64_t> size = ftp_.remoteSize(name))
                return {Kind::File, size};
        }
        return {Kind::Missing, std::nullopt};
    }
    if (!it->second)
        return {}; // sent again: its STOR replaces whichever it is
    if (it->second->isDir)
        return {Kind::Folder, std::nullopt};
    return {Kind::File, it->second->size};
}

bool ResumeSteps::enterExistingGameFolder(const QByteArray& gameDir)
{
    try {
        ftp_.changeDir(gameDir);
        return true;
    } catch (const FtpError& e) {
        if (e.failure() != FtpFailure::Refused || !ftp_.isConnected())
            throw;
        return false;
    }
}

void ResumeSteps::begin(bool gameFolderExisted)
{
    active_ = true;
    state_.start();
    state_.enterFolder(gameFolderExisted);
}

bool ResumeSteps::existingFolder(const QByteArray& name)
{
    // Without a listing that shows it, the MKD's refusal and a CWD then tell; never a CWD
    // first: some consoles move their working folder even on a CWD into a missing folder.
    if (state_.folderKind(name) != RemoteFolderState::Kind::Folder)
        return false;
    ftp_.changeDir(name);
    return true;
}

bool ResumeSteps::makeOrFind(const QByteArray& name)
{
    try {
        ftp_.makeDir(name);
        return true;
    } catch (const FtpError& refused) {
        // FTP has no reply that means "exists" (consoles say 550, 521 or 553): a CWD into it
        // that works does. Listings may leave the folder out (names that begin with a dot).
        if (refused.failure() != FtpFailure::Refused || refused.code() < 500 || !ftp_.isConnected())
            throw;
        try {
            ftp_.changeDir(name);
        } catch (const FtpError& e) {
            if (e.failure() != FtpFailure::Refused || !ftp_.isConnected())
                throw;
            throw refused;
        }
        return false;
    }
}

ResumeSteps::FileChoice ResumeSteps::fileChoice(const QByteArray& name, std::uint64_t size)
{
    const RemoteFolderState::Held held = state_.file(name);
    if (held.kind != RemoteFolderState::Kind::File)
        return {FileAction::Send, std::nullopt}; // a folder in the way: the STOR says so
    if (held.size && *held.size == size)
        return {FileAction::Skip, held.size};
    // A size that differs is a file cut short (or another one): it goes, and then the whole
    // file, since console servers cannot take a STOR at an offset. No size at all: the STOR
    // replaces whatever it is.
    if (held.size)
        return {FileAction::Replace, held.size};
    return {FileAction::Send, std::nullopt};
}

} // namespace zivu
