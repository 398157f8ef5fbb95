#include "image/name_check.h"

#include "image/names.h"

#include <cstring>

namespace zivu {

namespace {

// How many paths a refusal lists before it says how many there are.
constexpr std::size_t kListed = 5;

QString reasonText(const NameFinding& f, const MessageTable& m)
{
    switch (f.problem) {
    case NameProblem::Unsafe: return m.MessageText(QStringLiteral("Str129"));
    case NameProblem::TooLong: return m.MessageText(QStringLiteral("Str126"));
    case NameProblem::BadCharacter: return m.MessageText(QStringLiteral("Str127"));
    case NameProblem::CaseEqual: return m.format(QStringLiteral("Str128"), {showName(f.other)});
    }
    return {};
}

QString listText(const std::vector<NameFinding>& kept, std::int64_t count, const MessageTable& m)
{
    QStringList items;
    for (std::size_t i = 0; i < kept.size() && i < kListed; ++i)
        items << findingText(kept[i], m);
    QString text = items.join(QStringLiteral(", "));
    if (count > static_cast<std::int64_t>(items.size()))
        text += QStringLiteral(", ...");
    return text;
}

} // namespace

void NameFindings::add(NameFinding f)
{
    const bool isUnsafe = f.problem == NameProblem::Unsafe;
    std::vector<NameFinding>& kept = isUnsafe ? unsafe : console;
    ++(isUnsafe ? unsafeCount : consoleCount);
    if (kept.size() < kKept)
        kept.push_back(std::move(f));
}

bool isSafeEntryName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}

std::optional<NameProblem> consoleNameProblem(const std::string& name)
{
    if (name.size() > kConsoleNameMax)
        return NameProblem::TooLong;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E || std::strchr(kConsoleForbidden, ch) != nullptr)
            return NameProblem::BadCharacter;
    }
    return std::nullopt;
}

std::string consoleFoldedName(const std::string& name)
{
    std::string key = name;
    for (char& c : key) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

QString findingText(const NameFinding& f, const MessageTable& m)
{
    const QString where = f.path.empty() ? QStringLiteral("/") : showName(f.path);
    return where + QStringLiteral(" (") + reasonText(f, m) + u')';
}

std::optional<QString> runRefusal(const NameFindings& findings, bool consoleRules, const MessageTable& m)
{
    QStringList parts;
    if (findings.unsafeCount > 0)
        parts << m.format(QStringLiteral("Str121"),
                          {QString::number(findings.unsafeCount),
                           listText(findings.unsafe, findings.unsafeCount, m)});
    if (consoleRules && findings.consoleCount > 0)
        parts << m.format(QStringLiteral("Str122"),
                          {QString::number(findings.consoleCount),
                           listText(findings.console, findings.consoleCount, m)});
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(u'\n');
}

std::optional<QString> gameFolderProblem(const std::string& name, bool consoleRules,
                                         const MessageTable& m)
{
    if (name.empty())
        return m.MessageText(QStringLiteral("Str124"));
    NameFinding f;
    f.path = name;
    if (!isSafeEntryName(name))
        f.problem = NameProblem::Unsafe;
    else if (const auto p = consoleRules ? consoleNameProblem(name) : std::nullopt)
        f.problem = *p;
    else
        return std::nullopt;
    return m.format(QStringLiteral("Str123"), {showName(name), reasonText(f, m)});
}

} // namespace zivu
