// SPDX-License-Identifier: MIT
#pragma once

#include "extract/run_plan.h"
#include "image/volume.h"
#include "text/message_table.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace zivu {

// Some entries of an image by path, and the $SystemUpdate folder left out or not, as one
// selection. Paths are written as a listing shows them, matched with ASCII case folded, as
// the console's lookup does.
struct EntryPicks {
    QStringList only; // as given; none: the whole tree
    bool skipSystemUpdate = false;
    bool any() const { return !only.isEmpty() || skipSystemUpdate; }
    RunSelection selection() const;
    // The first of only that names no entry of the image, else empty.
    QString unmatched(const LoadedImage& image, const MessageTable& messages) const;
};

// A game folder name from the title, else from the image's file name as shown, kept to what
// the console stores: each refused character becomes "_", and the name is cut to its longest.
QByteArray derivedGameFolder(const QString& title, const QString& shownImage);

} // namespace zivu
