// SPDX-License-Identifier: MIT
#include "image/name_check.h"

#include "image/names.h"

#include <algorithm>
#include <random>

namespace zivu {

namespace {

// How many paths a refusal lists before it says how many there are.
constexpr std::size_t kListed = 5;

QString reasonText(const NameFinding& f, const MessageTable& m)
{
    switch (f.problem) {
    case NameProblem::Unsafe:
        return m.MessageText(QStringLiteral("Str129"));
    case NameProblem::TooLong:
        return m.MessageText(QStringLiteral("Str126"));
    case NameProblem::BadCharacter:
        return m.MessageText(QStringLiteral("Str127"));
    case NameProblem::CaseEqual:
        return m.format(QStringLiteral("Str128"), {showName(f.other)});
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

struct FoldTable {
    unsigned char of[256];
    constexpr FoldTable() : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = static_cast<unsigned char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
    }
};
constexpr FoldTable kFold;

// Seeded once a process, so an image cannot be made of names that all land in one slot.
const std::uint64_t kHashSeed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}();

std::uint32_t foldedHash(const char* p, std::size_t n)
{
    std::uint64_t h = 14695981039346656037ull ^ kHashSeed; // FNV-1a, then a final mix
    for (std::size_t i = 0; i < n; ++i) {
        h ^= kFold.of[static_cast<unsigned char>(p[i])];
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<std::uint32_t>(h);
}

bool foldedEqual(const char* a, const char* b, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (kFold.of[static_cast<unsigned char>(a[i])] != kFold.of[static_cast<unsigned char>(b[i])])
            return false;
    }
    return true;
}

} // namespace

namespace {

// a < b with case folded; equal folded names are neither.
bool foldedLess(const char* a, std::size_t an, const char* b, std::size_t bn)
{
    const std::size_t n = std::min(an, bn);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = kFold.of[static_cast<unsigned char>(a[i])];
        const unsigned char y = kFold.of[static_cast<unsigned char>(b[i])];
        if (x != y)
            return x < y;
    }
    return an < bn;
}

} // namespace

FolderNames::Seen FolderNames::add(const std::string& name, std::string* first)
{
    if (slots_.empty()) {
        const char* last = lastAt_ ? bytes_.data() + lastAt_ - 1 : nullptr;
        if (!last || foldedLess(last + 1, static_cast<unsigned char>(last[0]), name.data(), name.size())) {
            lastAt_ = static_cast<std::uint32_t>(bytes_.size()) + 1;
            bytes_ += static_cast<char>(name.size()); // stored names have at most 255 bytes
            bytes_ += name;
            ++count_;
            return Seen::New;
        }
        grow(); // out of order: from now on every name is looked up
    }
    if ((count_ + 1) * 2 > slots_.size())
        grow();
    const std::uint32_t hash = foldedHash(name.data(), name.size());
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (slot.at == 0) {
            slot.hash = hash;
            slot.at = static_cast<std::uint32_t>(bytes_.size()) + 1;
            bytes_ += static_cast<char>(name.size());
            bytes_ += name;
            ++count_;
            return Seen::New;
        }
        if (slot.hash != hash)
            continue;
        const char* stored = bytes_.data() + slot.at - 1;
        if (static_cast<unsigned char>(stored[0]) != name.size() || !foldedEqual(stored + 1, name.data(), name.size()))
            continue;
        if (name.compare(0, name.size(), stored + 1, name.size()) == 0)
            return Seen::Twin;
        if (first)
            first->assign(stored + 1, name.size());
        return Seen::CaseTwin;
    }
}

void FolderNames::insert(std::uint32_t hash, std::uint32_t at)
{
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].at != 0)
        i = (i + 1) & mask;
    slots_[i] = Slot{hash, at};
}

void FolderNames::grow()
{
    std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    while ((count_ + 1) * 2 > size)
        size *= 2;
    slots_.assign(size, Slot{});
    // Every stored name again, from the buffer: the index may not have held them yet.
    for (std::size_t at = 0; at < bytes_.size();) {
        const std::size_t n = static_cast<unsigned char>(bytes_[at]);
        insert(foldedHash(bytes_.data() + at + 1, n), static_cast<std::uint32_t>(at) + 1);
        at += 1 + n;
    }
}

void NameFindings::add(NameFinding f)
{
    const bool isUnsafe = f.problem == NameProblem::Unsafe;
    std::vector<NameFinding>& kept = isUnsafe ? unsafe : console;
    ++(isUnsafe ? unsafeCount : consoleCount);
    if (kept.size() < kKept)
        kept.push_back(std::move(f));
}

namespace {

enum : unsigned char { kFine = 0, kUnsafe = 1, kConsoleBad = 2 };

// What each byte means for a name, looked up once per byte on the scan's hot path.
struct ByteClasses {
    unsigned char of[256];
    constexpr ByteClasses() : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = (c < 0x20 || c == 0x7F || c == '/' || c == '\\') ? kUnsafe : (c > 0x7E ? kConsoleBad : kFine);
        for (const char* p = kConsoleForbidden; *p; ++p) {
            if (of[static_cast<unsigned char>(*p)] == kFine)
                of[static_cast<unsigned char>(*p)] = kConsoleBad;
        }
    }
};
constexpr ByteClasses kByteClasses;

// The worst class of any byte of the name.
unsigned char worstByte(const std::string& name)
{
    unsigned char worst = kFine;
    for (const char ch : name)
        worst |= kByteClasses.of[static_cast<unsigned char>(ch)];
    return worst;
}

} // namespace

bool isSafeEntryName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return (worstByte(name) & kUnsafe) == 0;
}

std::optional<NameProblem> consoleNameProblem(const std::string& name)
{
    if (name.size() > kConsoleNameMax)
        return NameProblem::TooLong;
    if (worstByte(name) != kFine)
        return NameProblem::BadCharacter;
    return std::nullopt;
}

std::optional<NameProblem> nameProblem(const std::string& name)
{
    const unsigned char worst = worstByte(name);
    if ((worst & kUnsafe) != 0 || name.empty() || name == "." || name == "..")
        return NameProblem::Unsafe;
    if (name.size() > kConsoleNameMax)
        return NameProblem::TooLong;
    if (worst != kFine)
        return NameProblem::BadCharacter;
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
                          {QString::number(findings.unsafeCount), listText(findings.unsafe, findings.unsafeCount, m)});
    if (consoleRules && findings.consoleCount > 0)
        parts << m.format(QStringLiteral("Str122"), {QString::number(findings.consoleCount),
                                                     listText(findings.console, findings.consoleCount, m)});
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(u'\n');
}

std::optional<QString> gameFolderProblem(const std::string& name, bool consoleRules, const MessageTable& m)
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
