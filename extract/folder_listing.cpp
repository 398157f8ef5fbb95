// SPDX-License-Identifier: MIT
#include "extract/folder_listing.h"

namespace zivu {

// Falls from MLSD to LIST within one call and marks a failed MLSD or refused LIST in the client's
// cached features; a lost connection or a cancel throws past those marks.
FolderListing listCurrentFolder(FtpClient& ftp)
{
    ServerFeatures& features = ftp.serverFeatures();
    FolderListing out;
    if (features.listing() == ServerFeatures::Listing::Mlsd) {
        if (const std::optional<QByteArray> text = ftp.listing("MLSD")) {
            ++out.received;
            if (std::optional<std::vector<ListingEntry>> entries = readMlsd(*text)) {
                out.outcome = FolderListing::Outcome::Listed;
                out.entries = std::move(*entries);
                return out;
            }
        }
        // Refused or unreadable: that is how every folder's would go.
        features.mlsdFailed();
    }
    // Asked afresh, as mlsdFailed() may have changed the answer. An unreadable MLSD before this
    // return gives Refused with received at 1.
    if (features.listing() == ServerFeatures::Listing::None)
        return out;
    const std::optional<QByteArray> text = ftp.listing("LIST");
    if (!text) {
        features.listRefused();
        return out;
    }
    ++out.received;
    std::optional<std::vector<ListingEntry>> entries = readList(*text);
    // Unreadable text marks nothing in the features, unlike a refusal.
    out.outcome = entries ? FolderListing::Outcome::Listed : FolderListing::Outcome::Unreadable;
    if (entries)
        out.entries = std::move(*entries);
    return out;
}

} // namespace zivu
