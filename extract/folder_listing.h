// SPDX-License-Identifier: MIT
#pragma once

#include "extract/ftp_client.h"
#include "extract/ftp_listing.h"

#include <vector>

namespace zivu {

// The console's current folder, listed the way the session lists: MLSD while FEAT names
// MLST and no MLSD has failed, else LIST until the console refuses it. What fails is kept
// in the session's features, so the size check, resume and the pull each go on from what
// the others found.
struct FolderListing {
    enum class Outcome { Listed, Unreadable, Refused };
    Outcome outcome = Outcome::Refused; // Unreadable: LIST came, but no line of it could be read
    std::vector<ListingEntry> entries;
    int received = 0; // listings the console sent, read or not
};
FolderListing listCurrentFolder(FtpClient& ftp);

} // namespace zivu
