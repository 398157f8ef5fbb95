// SPDX-License-Identifier: MIT
#pragma once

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

} // namespace zivu::cli
