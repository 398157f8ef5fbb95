// SPDX-License-Identifier: MIT
#include "extract/run_preflight.h"

#include "image/xbe_title.h"

namespace zivu {

namespace {

// One line of plain text that fits the field; an empty one asks for nothing.
std::optional<EngineError> titleProblem(const QString& title, const MessageTable& messages)
{
    // The checks run in the order empty, control character, length, and the first that fails is
    // the one reported.
    if (title.isEmpty())
        return EngineError(ErrorKind::Usage, messages, QStringLiteral("Str311"));
    // A line feed gives 10, padded to four hex digits as 000a and shown as U+000A. The loop ends
    // at the first control character, so a later one is not named.
    for (const QChar c : title) {
        if (c.category() == QChar::Other_Control)
            return EngineError(ErrorKind::Usage, messages, QStringLiteral("Str312"),
                               {QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper()});
    }
    // QString counts UTF-16 units, so a character outside the basic plane counts as two. A title
    // of exactly kXbeTitleUnits still passes.
    if (static_cast<std::size_t>(title.size()) > kXbeTitleUnits)
        return EngineError(ErrorKind::TooLarge, messages, QStringLiteral("Str310"), {QString::number(kXbeTitleUnits)});
    return std::nullopt;
}

} // namespace

// Problems are gathered rather than ending at the first, so one call can return several refusals.
std::vector<RunRefusal> runRefusals(const RunRequest& r, const MessageTable& messages)
{
    using Field = RunRefusal::Field;
    std::vector<RunRefusal> out;
    const bool upload = r.mode == Mode::Vexlo;
    // A title that is not set is skipped, while one set to an empty string is refused.
    if (r.title) {
        if (auto problem = titleProblem(*r.title, messages))
            out.push_back({Field::Title, std::move(*problem)});
    }
    // Keeps a folder name already refused from being reported a second time through the path check
    // below.
    bool folderRefused = false;
    if (upload && r.gameDir) {
        if (const auto problem = gameFolderProblem(r.gameDir->toStdString(), r.consoleRules, messages)) {
            out.push_back({Field::GameFolder, EngineError(ErrorKind::NameRefused, *problem)});
            folderRefused = true;
        }
    }
    // Everything below may dereference the image. The title and folder findings gathered so far
    // are still returned.
    if (!r.image)
        return out;
    // The console's name rules count for an upload only; a local run passes false here whatever
    // consoleRules holds.
    if (r.names) {
        if (const auto refusal = runRefusal(*r.names, upload && r.consoleRules, messages))
            out.push_back({Field::ImageNames, EngineError(ErrorKind::NameRefused, *refusal)});
    }
    // An empty list of picks has nothing to match, so it is no error.
    if (!r.picks.only.isEmpty()) {
        const QString missing = r.picks.unmatched(*r.image, messages);
        if (!missing.isEmpty())
            out.push_back({Field::Picks, EngineError(ErrorKind::Usage, messages, QStringLiteral("Str586"), {missing})});
    }
    // Known only once the game folder is: the whole path as the console's server sees it.
    if (upload && r.consoleRules && r.gameDir && !folderRefused) {
        if (const auto tooLong = consolePathRefusal(*r.image, r.partition + '/' + *r.gameDir, r.picks.selection(),
                                                    messages))
            out.push_back({Field::ConsolePath, EngineError(ErrorKind::TooLarge, *tooLong)});
    }
    return out;
}

} // namespace zivu
