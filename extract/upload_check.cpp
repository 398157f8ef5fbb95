// SPDX-License-Identifier: MIT
#include "extract/upload_check.h"

#include "extract/folder_listing.h"

#include "extract/ftp_listing.h"

#include <optional>
#include <utility>

namespace zivu {

UploadCheck::UploadCheck(FtpClient& ftp, const MessageTable& messages) : ftp_(ftp), messages_(messages) {}

void UploadCheck::start()
{
    way_ = Way::Unknown;
    mlst_ = false;
    folders_.assign(1, {});
    asked_.reset();
    confirmed_ = 0;
    unconfirmed_ = 0;
}

void UploadCheck::enterFolder()
{
    folders_.emplace_back();
}

void UploadCheck::stored(const QByteArray& name, const QString& shownPath, std::uint64_t size)
{
    settle();
    if (folders_.empty())
        folders_.emplace_back();
    if (way_ == Way::Unknown) {
        mlst_ = ftp_.serverFeatures().names("MLST");
        // One listing a folder costs a console far less than one SIZE a file (a tenth of
        // the upload's time against pyftpdlib), and MLSD's sizes are as exact. Else SIZE,
        // tried even when FEAT does not name it.
        way_ = mlst_ ? Way::Listing : Way::Size;
    }
    const Sent file{name, shownPath, size};
    if (way_ == Way::Size) {
        // Asked now, while the console is in the file's folder; what it says counts at settle().
        asked_ = file;
        askedHeld_ = ftp_.remoteSize(name);
        return;
    }
    folders_.back().push_back(file);
}

void UploadCheck::settle()
{
    if (!asked_)
        return;
    const Sent file = std::move(*asked_);
    asked_.reset();
    if (const std::optional<std::uint64_t> held = std::exchange(askedHeld_, std::nullopt)) {
        if (*held != file.size)
            differs(file, *held, {});
        ++confirmed_;
        return;
    }
    // No SIZE after all: the folder's listing confirms this file and the ones after it.
    way_ = Way::Listing;
    if (folders_.empty())
        folders_.emplace_back();
    folders_.back().push_back(file);
}

void UploadCheck::leaveFolder()
{
    settle();
    if (folders_.empty())
        return;
    const std::vector<Sent> files = std::move(folders_.back());
    folders_.pop_back();
    if (files.empty())
        return;

    // What one listing of the session found holds for every folder, whoever asked for it.
    std::optional<std::vector<ListingEntry>> entries;
    if (way_ == Way::Listing) {
        FolderListing listed = listCurrentFolder(ftp_);
        if (listed.outcome == FolderListing::Outcome::Listed)
            entries = std::move(listed.entries);
        else if (listed.outcome == FolderListing::Outcome::Refused)
            way_ = Way::None;
    }

    std::vector<Sent> cut;
    std::optional<std::uint64_t> firstHeld;
    for (const Sent& file : files) {
        std::optional<std::uint64_t> held = entries ? fileSizeIn(*entries, file.name) : std::nullopt;
        // A listing that cannot be read, or that leaves the name out (console servers hide
        // names that begin with a dot): SIZE may still know.
        if (!held && way_ != Way::None)
            held = ftp_.remoteSize(file.name);
        if (!held) {
            ++unconfirmed_;
        } else if (*held != file.size) {
            if (!firstHeld)
                firstHeld = held;
            cut.push_back(file);
        } else {
            ++confirmed_;
        }
    }
    if (!cut.empty())
        differs(cut.front(), *firstHeld, std::vector<Sent>(cut.begin() + 1, cut.end()));
}

void UploadCheck::differs(const Sent& file, std::uint64_t held, const std::vector<Sent>& alsoCut)
{
    const QStringList args{file.shownPath, QString::number(held), QString::number(file.size)};
    QString text = messages_.format("Str110", args);
    // What the console holds under those names is partial: it goes, and what stands in the
    // way of that is said beside the first error.
    std::vector<Sent> all{file};
    all.insert(all.end(), alsoCut.begin(), alsoCut.end());
    for (const Sent& f : all) {
        if (!ftp_.isConnected()) {
            text += u' ' + messages_.format("Str113", {ftp_.shownText(f.name)});
            continue;
        }
        try {
            ftp_.deleteFile(f.name);
        } catch (const FtpError& e) {
            text += u' ' + messages_.format("Str112", {ftp_.shownText(f.name), e.text()});
        }
    }
    throw FtpError(FtpFailure::Lost, text, QStringLiteral("Str110"), args);
}

} // namespace zivu
