// SPDX-License-Identifier: MIT
#include "cli/image_batch.h"

#include "cli/cli_common.h"
#include "image/directory_walk.h"
#include "image/image_file.h"
#include "image/name_check.h"
#include "image/names.h"
#include "text/message_table.h"

#include <QFileInfo>
#include <memory>
#include <string>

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

namespace {

std::string folded(const QString& shown)
{
    return consoleFoldedName(shown.toUtf8().toStdString());
}

std::string foldedArgument(const QString& path)
{
    QString p = path;
    while (p.startsWith(u'/'))
        p.remove(0, 1);
    while (p.endsWith(u'/'))
        p.chop(1);
    return folded(p);
}

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0 && s[prefix.size()] == '/';
}

class MatchVisitor : public WalkVisitor {
public:
    explicit MatchVisitor(std::vector<std::string> wanted) : wanted_(std::move(wanted)), found(wanted_.size(), false) {}
    void onFile(const WalkEntry& e) override { see(e); }
    void onDirectory(const WalkEntry& e) override { see(e); }

private:
    void see(const WalkEntry& e)
    {
        const std::string name = folded(showName(e.path));
        for (std::size_t i = 0; i < wanted_.size(); ++i)
            if (wanted_[i] == name)
                found[i] = true;
    }
    std::vector<std::string> wanted_;

public:
    std::vector<bool> found;
};

} // namespace

RunSelection EntryPicks::selection() const
{
    if (!any())
        return {};
    auto wanted = std::make_shared<std::vector<std::string>>();
    for (const QString& p : only)
        wanted->push_back(foldedArgument(p));
    const bool skip = skipSystemUpdate;
    RunSelection s;
    s.accepts = [wanted, skip](const std::string& path, bool folder) {
        if (skip && folder && path.find('/') == std::string::npos &&
            consoleFoldedName(path) == consoleFoldedName("$SystemUpdate"))
            return false;
        if (wanted->empty())
            return true;
        const std::string name = folded(showName(path));
        for (const std::string& w : *wanted) {
            // The entry itself, something inside it, or a folder on the way to it.
            if (name == w || startsWith(name, w) || (folder && startsWith(w, name)))
                return true;
        }
        return false;
    };
    return s;
}

QString EntryPicks::unmatched(const LoadedImage& image) const
{
    std::vector<std::string> wanted;
    for (const QString& p : only)
        wanted.push_back(foldedArgument(p));
    MatchVisitor match(wanted);
    walkTree(image, match, MessageTable::builtIn());
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!match.found[i] || wanted[i].empty())
            return only[static_cast<qsizetype>(i)];
    return {};
}

QByteArray derivedGameFolder(const QString& title, const QString& image)
{
    QString source = title.trimmed();
    if (source.isEmpty())
        source = imageBaseName(shownArgument(image)).trimmed();
    QByteArray out;
    for (const char32_t c : source.toUcs4()) {
        const char ascii = c < 0x80 ? static_cast<char>(c) : '\0';
        const std::string one(1, ascii);
        out += (ascii != '\0' && !consoleNameProblem(one)) ? ascii : '_';
    }
    out.truncate(static_cast<qsizetype>(kConsoleNameMax));
    if (out == "." || out == "..")
        out.fill('_');
    return out;
}

} // namespace zivu::cli
