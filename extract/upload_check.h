// SPDX-License-Identifier: MIT
#pragma once

#include "extract/ftp_client.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zivu {

// Asks the console what it holds of every file an upload sent, since a console may answer
// 226 to a STOR it did not read to the end. One MLSD of each folder once its files are sent
// when FEAT names MLST; else SIZE right after each file when the console has it (FEAT names
// it, or a first SIZE works); else one LIST of each folder. A listing the session already
// found refused (ServerFeatures, shared with resume) is not asked again.
class UploadCheck {
public:
    UploadCheck(FtpClient& ftp, const MessageTable& messages);

    // A new run; the current folder on the console is the game folder.
    void start();
    void enterFolder();
    // After the file's final reply. shownPath names it in errors (its path in the image).
    // Its SIZE goes now; the answer counts at settle().
    void stored(const QByteArray& name, const QString& shownPath, std::uint64_t size);
    // Weighs the answer to the last file's SIZE; call before the next STOR, MKD or CDUP, while
    // the console is still in that file's folder. Throws FtpError when the console holds
    // another size, after deleting that file there.
    void settle();
    // Before the CDUP out of the current folder (and at the run's end for the game folder,
    // which has none): the listing, when sizes are checked that way.
    void leaveFolder();

    std::uint64_t confirmed() const { return confirmed_; }
    // Files whose size the console gave no way to learn.
    std::uint64_t unconfirmed() const { return unconfirmed_; }

private:
    enum class Way { Unknown, Size, Listing, None };
    struct Sent {
        QByteArray name;
        QString shownPath;
        std::uint64_t size;
    };
    [[noreturn]] void differs(const Sent& file, std::uint64_t held, const std::vector<Sent>& alsoCut);

    FtpClient& ftp_;
    const MessageTable& messages_;
    Way way_ = Way::Unknown;
    bool mlst_ = false;
    std::vector<std::vector<Sent>> folders_; // files awaiting a listing, per open folder
    std::optional<Sent> asked_;              // the file whose SIZE was asked, not yet settled
    std::optional<std::uint64_t> askedHeld_; // what its SIZE said
    std::uint64_t confirmed_ = 0;
    std::uint64_t unconfirmed_ = 0;
};

} // namespace zivu
