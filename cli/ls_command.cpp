// SPDX-License-Identifier: MIT
#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "image/directory_walk.h"
#include "image/names.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zivu::cli {

namespace {

// Letters a-z folded, the way the console's lookup compares names.
QString folded(QString text)
{
    for (QChar& c : text)
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 32);
    return text;
}

// PATH as typed, without the slashes a shell or habit adds: "/media/" is "media".
QString normalizedPath(const QString& arg)
{
    QStringList parts = arg.split(u'/', Qt::SkipEmptyParts);
    parts.removeAll(QStringLiteral("."));
    return parts.join(u'/');
}

// Finds the entry PATH names: an exact match first, else the first equal without case.
class FindVisitor : public WalkVisitor {
public:
    explicit FindVisitor(QString path) : path_(std::move(path)), folded_(folded(path_)) {}
    bool stopRequested() override { return exact_; }
    void onFile(const WalkEntry& e) override { see(e); }
    void onDirectory(const WalkEntry& e) override { see(e); }
    std::optional<WalkEntry> found;

private:
    void see(const WalkEntry& e)
    {
        const QString shown = showName(e.path);
        if (shown == path_) {
            found = e;
            exact_ = true;
        } else if (!found && folded(shown) == folded_) {
            found = e;
        }
    }
    QString path_, folded_;
    bool exact_ = false;
};

// Passes on the entries below one stored path (all of them when it is empty), and the
// entry at it when withRoot is set (a file named by PATH).
class SubtreeVisitor : public WalkVisitor {
public:
    SubtreeVisitor(std::string root, bool withRoot) : root_(std::move(root)), withRoot_(withRoot) {}
    void onFile(const WalkEntry& e) override
    {
        if (inside(e))
            entry(e, false);
    }
    void onDirectory(const WalkEntry& e) override
    {
        if (inside(e))
            entry(e, true);
    }

protected:
    virtual void entry(const WalkEntry& e, bool dir) = 0;

private:
    bool inside(const WalkEntry& e) const
    {
        if (root_.empty())
            return true;
        if (e.path == root_)
            return withRoot_;
        return e.path.size() > root_.size() && e.path.compare(0, root_.size(), root_) == 0 &&
               e.path[root_.size()] == '/';
    }
    std::string root_;
    bool withRoot_;
};

class ListVisitor : public SubtreeVisitor {
public:
    ListVisitor(std::string root, bool withRoot, bool longForm)
        : SubtreeVisitor(std::move(root), withRoot), long_(longForm)
    {}

private:
    void entry(const WalkEntry& e, bool dir) override
    {
        QString text = showName(e.path);
        if (dir)
            text += u'/';
        if (long_)
            text = QStringLiteral("%1 0x%2  ")
                       .arg(dir ? QStringLiteral("-") : QString::number(e.entry.fileSize), 10)
                       .arg(e.entry.attributes, 2, 16, QLatin1Char('0')) +
                   text;
        writeOut((text + u'\n').toUtf8());
    }
    bool long_;
};

class JsonVisitor : public SubtreeVisitor {
public:
    using SubtreeVisitor::SubtreeVisitor;
    bool any = false;

private:
    void entry(const WalkEntry& e, bool dir) override
    {
        // Streamed one entry a line: a million entries never sit in memory as a document.
        const QJsonObject o{{QStringLiteral("path"), decodedName(e.path)},
                            {QStringLiteral("size"), static_cast<qint64>(e.entry.fileSize)},
                            {QStringLiteral("attributes"), static_cast<int>(e.entry.attributes)},
                            {QStringLiteral("sector"), static_cast<qint64>(e.entry.startSector)},
                            {QStringLiteral("folder"), dir}};
        writeOut((any ? ",\n" : "\n") + QJsonDocument(o).toJson(QJsonDocument::Compact));
        any = true;
    }
};

struct TreeItem {
    int depth;
    QString name;
    bool dir;
};

class TreeVisitor : public SubtreeVisitor {
public:
    using SubtreeVisitor::SubtreeVisitor;
    std::vector<TreeItem> items;

private:
    void entry(const WalkEntry& e, bool dir) override { items.push_back({e.depth, showName(e.entry.name), dir}); }
};

// UTF-8 branches when the locale's character set is UTF-8, plain ASCII otherwise.
bool utf8Locale()
{
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(var);
        if (value && *value) {
            const QByteArray v = QByteArray(value).toLower();
            return v.contains("utf-8") || v.contains("utf8");
        }
    }
    return false;
}

void printTree(const QString& top, const std::vector<TreeItem>& items, int baseDepth)
{
    const bool utf8 = utf8Locale();
    const QString tee = utf8 ? QStringLiteral("\u251c\u2500\u2500 ") : QStringLiteral("|-- ");
    const QString corner = utf8 ? QStringLiteral("\u2514\u2500\u2500 ") : QStringLiteral("`-- ");
    const QString bar = utf8 ? QStringLiteral("\u2502   ") : QStringLiteral("|   ");
    const QString blank = QStringLiteral("    ");

    // An entry is the last of its folder when no later entry of its depth comes before one
    // of a smaller depth; found from the end, the walk lists a folder's contents after it.
    std::vector<bool> last(items.size());
    std::vector<bool> laterSibling(kMaxWalkLevels + 2, false);
    for (std::size_t i = items.size(); i-- > 0;) {
        const auto d = static_cast<std::size_t>(items[i].depth - baseDepth);
        last[i] = !laterSibling[d];
        laterSibling[d] = true;
        for (std::size_t k = d + 1; k < laterSibling.size() && laterSibling[k]; ++k)
            laterSibling[k] = false;
    }
    printOut(top);
    std::size_t folders = 0, files = 0;
    QString prefix;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto d = static_cast<std::size_t>(items[i].depth - baseDepth);
        prefix.truncate(static_cast<qsizetype>(d) * 4);
        printOut(prefix + (last[i] ? corner : tee) + items[i].name + (items[i].dir ? QStringLiteral("/") : QString()));
        if (items[i].dir) {
            ++folders;
            prefix += last[i] ? blank : bar;
        } else {
            ++files;
        }
    }
    printOut(QStringLiteral("\n%1 %2, %3 %4")
                 .arg(folders)
                 .arg(folders == 1 ? QStringLiteral("folder") : QStringLiteral("folders"))
                 .arg(files)
                 .arg(files == 1 ? QStringLiteral("file") : QStringLiteral("files")));
}

// The entry PATH names, or none for the whole image.
std::optional<WalkEntry> namedEntry(const LoadedImage& image, const QString& arg, const MessageTable& messages)
{
    const QString wanted = normalizedPath(arg);
    if (wanted.isEmpty())
        return std::nullopt;
    FindVisitor find(wanted);
    walkTree(image, find, messages);
    if (!find.found)
        throw EngineError(ErrorKind::Usage, messages, QStringLiteral("Str200"), {shownArgument(arg)});
    return find.found;
}

// What to list: the image, and the entry PATH names when one is given.
struct Listing {
    const LoadedImage& image;
    const QString& imageArg;
    const std::optional<WalkEntry>& root;
    const MessageTable& messages;

    std::string rootPath() const { return root ? root->path : std::string(); }
    // The folder named is not one of its own entries; a file named is the one entry listed.
    bool listRoot() const { return root && !root->entry.isDirectory(); }
};

void listJson(const Listing& l)
{
    // A damaged tree fails before the document starts: stdout is whole or empty.
    WalkVisitor dryRun;
    walkTree(l.image, dryRun, l.messages);
    JsonVisitor visitor(l.rootPath(), l.listRoot());
    // The frame as QJsonDocument writes it, the entries streamed into its empty array:
    // the marker cannot occur inside a string, where every quote is escaped.
    QJsonObject one;
    addJsonImage(one, l.imageArg);
    one.insert(QStringLiteral("path"), l.root ? decodedName(l.root->path) : QString());
    one.insert(QStringLiteral("entries"), QJsonArray());
    QJsonObject document = jsonDocument(QStringLiteral("ls"));
    document.insert(QStringLiteral("images"), QJsonArray{one});
    document.insert(QStringLiteral("exit_code"), kExitDone);
    const QByteArray frame = QJsonDocument(document).toJson(QJsonDocument::Compact);
    const QByteArray marker = "\"entries\":[]";
    const qsizetype at = frame.indexOf(marker) + marker.size() - 1;
    writeOut(frame.left(at));
    walkTree(l.image, visitor, l.messages);
    writeOut((visitor.any ? "\n" : "") + frame.mid(at) + '\n');
}

void listTree(const Listing& l)
{
    TreeVisitor visitor(l.rootPath(), l.listRoot());
    walkTree(l.image, visitor, l.messages);
    int baseDepth = 0;
    QString top = QStringLiteral("/");
    if (l.root && l.root->entry.isDirectory()) {
        baseDepth = l.root->depth + 1;
        top = showName(l.root->path) + u'/';
    } else if (l.root) {
        baseDepth = l.root->depth;
    }
    printTree(top, visitor.items, baseDepth);
}

enum class ListForm { Plain, Long, Tree, Json };

// Everything about the image: with --json its error names the image it concerns.
void listImage(const QStringList& pos, ListForm form)
{
    const LoadedImage image = openCheckedImage(pos[0]);
    const MessageTable& messages = MessageTable::builtIn();
    const std::optional<WalkEntry> root = pos.size() > 1 ? namedEntry(image, pos[1], messages) : std::nullopt;
    const Listing listing{image, pos[0], root, messages};
    switch (form) {
    case ListForm::Json:
        listJson(listing);
        break;
    case ListForm::Tree:
        listTree(listing);
        break;
    case ListForm::Plain:
    case ListForm::Long: {
        ListVisitor visitor(listing.rootPath(), listing.listRoot(), form == ListForm::Long);
        walkTree(image, visitor, messages);
        break;
    }
    }
}

} // namespace

int lsCommand(const QStringList& args)
{
    OptionParser parser;
    const QCommandLineOption longForm({"l", "long"}, "Add each entry's size and attributes.");
    const QCommandLineOption tree({"t", "tree"}, "Draw the tree below PATH.");
    const QCommandLineOption json("json", "Print one JSON object: the entries, one object each.");
    parser.addOptions({longForm, tree, json});
    parser.addPositionalArgument("IMAGE", "The image to list.");
    parser.addPositionalArgument("PATH", "A folder (or file) of the image, as ls prints it; case is ignored.",
                                 "[PATH]");
    const QString synopsis = QStringLiteral("ls IMAGE [PATH] [--long | --tree | --json]");
    if (!parseOrHelp(parser, args, synopsis, -1))
        return kExitDone;
    const QStringList pos = parser.positionalArguments();
    if (pos.isEmpty() || pos.size() > 2)
        throw UsageError{QStringLiteral("expected: zivu %1").arg(synopsis)};
    if (int(parser.isSet(longForm)) + int(parser.isSet(tree)) + int(parser.isSet(json)) > 1)
        throw UsageError{QStringLiteral("--long, --tree and --json go one at a time")};
    const ListForm form = parser.isSet(json)       ? ListForm::Json
                          : parser.isSet(tree)     ? ListForm::Tree
                          : parser.isSet(longForm) ? ListForm::Long
                                                   : ListForm::Plain;
    if (form != ListForm::Json) {
        listImage(pos, form);
    } else {
        try {
            listImage(pos, form);
        } catch (const EngineError& e) {
            if (e.key() == u"Str306" || e.key() == u"Str307")
                throw;
            printErr(jsonLine(jsonError(QStringLiteral("ls"), e.key().isEmpty() ? QStringLiteral("failed") : e.key(),
                                        e.text().simplified(), kExitFailed, pos[0])));
            return kExitFailed;
        }
    }
    flushOut();
    return kExitDone;
}

} // namespace zivu::cli
