// SPDX-License-Identifier: MIT
#pragma once

#include "extract/extraction_run.h"
#include "image/volume.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

namespace zivu::cli {

// The results of a call on several images: each one's line in the summary, and the exit
// code they add up to.
class ImageBatch {
public:
    // One line for each image, in the order given, whatever order they end in.
    ImageBatch(QString command, const QStringList& shownImages);
    void done(qsizetype index, int code);                // a command's exit code for it
    void failed(qsizetype index, const QString& reason); // says so on stderr at once
    void notRun(qsizetype index);
    // signalCode: the watch's code once a signal came, else 0.
    int exitCode(int signalCode) const;
    void printSummary(bool toStderr) const;

private:
    QString command_;
    struct Line {
        QString image;
        QString text;
    };
    std::vector<Line> lines_;
    bool anyFailed_ = false;
    bool anyUnconfirmed_ = false;
};

// --only PATH... and --skip-system-update as one selection. Paths are written as ls prints
// them, matched with ASCII case folded, as the console's lookup does.
struct EntryPicks {
    QStringList only; // as given
    bool skipSystemUpdate = false;
    bool any() const { return !only.isEmpty() || skipSystemUpdate; }
    RunSelection selection() const;
    // The first --only path that names no entry of the image, else empty.
    QString unmatched(const LoadedImage& image) const;
};

// A game folder name from the title, else the image's file name, kept to what the console
// stores: each refused character becomes "_", and the name is cut to its longest.
QByteArray derivedGameFolder(const QString& title, const QString& image);

} // namespace zivu::cli
