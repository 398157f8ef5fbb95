// SPDX-License-Identifier: MIT
#include "extract/entry_picks.h"

#include "image/directory_walk.h"
#include "image/image_file.h"
#include "image/name_check.h"
#include "image/names.h"

#include <memory>
#include <string>

namespace zivu {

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

QString EntryPicks::unmatched(const LoadedImage& image, const MessageTable& messages) const
{
    std::vector<std::string> wanted;
    for (const QString& p : only)
        wanted.push_back(foldedArgument(p));
    MatchVisitor match(wanted);
    walkTree(image, match, messages);
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (!match.found[i] || wanted[i].empty())
            return only[static_cast<qsizetype>(i)];
    return {};
}

QByteArray derivedGameFolder(const QString& title, const QString& shownImage)
{
    QString source = title.trimmed();
    if (source.isEmpty())
        source = imageBaseName(shownImage).trimmed();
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

} // namespace zivu
