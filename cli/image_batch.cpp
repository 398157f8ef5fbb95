// SPDX-License-Identifier: MIT
#include "cli/image_batch.h"

#include "cli/cli_common.h"

namespace zivu::cli {

ImageBatch::ImageBatch(QString command, const QStringList& shownImages) : command_(std::move(command))
{
    for (const QString& image : shownImages)
        lines_.push_back({image, QStringLiteral("not started")});
}

void ImageBatch::done(qsizetype index, int code)
{
    QString& text = lines_[static_cast<std::size_t>(index)].text;
    if (code == kExitDone) {
        text = QStringLiteral("ok");
    } else if (code == 3) {
        anyUnconfirmed_ = true;
        text = QStringLiteral("ok, sizes not confirmed by the console");
    } else if (code == kExitAborted) {
        text = QStringLiteral("interrupted");
    } else {
        anyFailed_ = true;
        text = QStringLiteral("failed");
    }
}

void ImageBatch::failed(qsizetype index, const QString& reason)
{
    anyFailed_ = true;
    Line& line = lines_[static_cast<std::size_t>(index)];
    printErr(QStringLiteral("zivu %1: %2: %3").arg(command_, line.image, reason));
    line.text = QStringLiteral("failed: ") + reason;
}

void ImageBatch::notRun(qsizetype index)
{
    lines_[static_cast<std::size_t>(index)].text = QStringLiteral("not started (interrupted)");
}

int ImageBatch::exitCode(int signalCode) const
{
    if (signalCode != 0)
        return signalCode;
    if (anyFailed_)
        return kExitFailed;
    return anyUnconfirmed_ ? 3 : kExitDone;
}

void ImageBatch::printSummary(bool toStderr) const
{
    const auto print = toStderr ? printErr : printOut;
    print(QStringLiteral("zivu %1: summary").arg(command_));
    for (const Line& l : lines_)
        print(QStringLiteral("  %1: %2").arg(l.image, l.text));
}

} // namespace zivu::cli
