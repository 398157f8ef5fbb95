#include "cli/cli_common.h"
#include "cli/image_open.h"
#include "image/directory_walk.h"
#include "image/names.h"

#include <cstdio>

namespace zivu::cli {

namespace {

class ListVisitor : public WalkVisitor {
public:
    explicit ListVisitor(bool longForm) : long_(longForm) {}
    void onFile(const WalkEntry& e) override { line(e, false); }
    void onDirectory(const WalkEntry& e) override { line(e, true); }

private:
    void line(const WalkEntry& e, bool dir)
    {
        QString text = showName(e.path);
        if (dir)
            text += u'/';
        if (long_)
            text = QStringLiteral("%1 0x%2  ")
                       .arg(dir ? QStringLiteral("-") : QString::number(e.entry.fileSize), 10)
                       .arg(e.entry.attributes, 2, 16, QLatin1Char('0')) + text;
        printOut(text);
    }
    bool long_;
};

} // namespace

int lsCommand(const QStringList& args)
{
    QCommandLineParser parser;
    const QCommandLineOption longForm({"l", "long"}, "Add each entry's size and attributes.");
    parser.addOption(longForm);
    parser.addPositionalArgument("IMAGE", "The image to list.");
    if (!parseOrHelp(parser, args, "ls IMAGE [--long]", 1))
        return kExitDone;
    const LoadedImage image = openCheckedImage(parser.positionalArguments()[0]);
    ListVisitor visitor(parser.isSet(longForm));
    walkTree(image, visitor, MessageTable::builtIn());
    std::fflush(stdout);
    return kExitDone;
}

} // namespace zivu::cli
