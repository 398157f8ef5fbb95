// SPDX-License-Identifier: MIT
#include "extract/ftp_listing.h"

#include "image/name_check.h"

#include <QList>
#include <array>
#include <cstring>

namespace zivu {

namespace {

QList<QByteArray> linesOf(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool allDigits(const QByteArray& s)
{
    if (s.isEmpty())
        return false;
    for (char c : s) {
        if (!isDigit(c))
            return false;
    }
    return true;
}

// A size as the listing writes it; nullopt for anything else, an overflow included.
std::optional<std::uint64_t> sizeValue(const QByteArray& s)
{
    if (!allDigits(s) || s.size() > 19)
        return std::nullopt;
    bool ok = false;
    const qulonglong v = s.toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return std::uint64_t(v);
}

// A line cut at blank runs, each field with where it starts.
struct Field {
    QByteArray text;
    qsizetype at;
    qsizetype end;
};

std::vector<Field> fieldsOf(const QByteArray& line)
{
    std::vector<Field> fields;
    qsizetype i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size())
            break;
        const qsizetype start = i;
        while (i < line.size() && !isBlank(line[i]))
            ++i;
        fields.push_back({line.mid(start, i - start), start, i});
    }
    return fields;
}

bool isMonth(const QByteArray& s)
{
    static const std::array<const char*, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
    const QByteArray lower = s.toLower();
    for (const char* m : months) {
        if (lower == m)
            return true;
    }
    return false;
}

// "12:00" or a year.
bool isTimeOrYear(const QByteArray& s)
{
    if (allDigits(s))
        return s.size() == 4;
    const qsizetype colon = s.indexOf(':');
    return colon > 0 && allDigits(s.left(colon)) && allDigits(s.mid(colon + 1));
}

bool isDay(const QByteArray& s)
{
    return allDigits(s) && s.size() <= 2 && s.toInt() >= 1 && s.toInt() <= 31;
}

// The name after the field at index last: one blank goes, any further ones belong to it.
QByteArray nameAfter(const QByteArray& line, const Field& last)
{
    qsizetype at = last.end;
    if (at < line.size() && isBlank(line[at]))
        ++at;
    return line.mid(at);
}

// "2020-01-01", as some console servers write the date.
bool isIsoDate(const QByteArray& s)
{
    return s.size() == 10 && s[4] == '-' && s[7] == '-' && allDigits(s.left(4)) && allDigits(s.mid(5, 2)) &&
           allDigits(s.mid(8, 2));
}

// A Unix mode field of any type: files, folders, links and devices.
bool isModeField(const QByteArray& s)
{
    static const QByteArray types = "-dlcbps";
    return s.size() >= 10 && types.contains(s[0]);
}

std::optional<ListingEntry> unixLine(const QByteArray& line, const std::vector<Field>& f)
{
    const QByteArray& mode = f[0].text;
    if (!isModeField(mode))
        return std::nullopt;
    const char type = mode[0];
    // The size stands before the date; owner and group come in between in any number.
    for (std::size_t m = 2; m + 1 < f.size(); ++m) {
        std::size_t last = 0; // the date's last field
        if (m + 2 < f.size() && isMonth(f[m].text) && isDay(f[m + 1].text) && isTimeOrYear(f[m + 2].text))
            last = m + 2;
        else if (isIsoDate(f[m].text) && f[m + 1].text.contains(':') && isTimeOrYear(f[m + 1].text))
            last = m + 1;
        if (last == 0 || last + 1 >= f.size())
            continue;
        const std::optional<std::uint64_t> size = sizeValue(f[m - 1].text);
        if (!size)
            continue;
        ListingEntry e;
        e.name = nameAfter(line, f[last]);
        if (type == 'l' && e.name.contains(" -> "))
            e.name.truncate(e.name.indexOf(" -> "));
        if (e.name.isEmpty())
            return std::nullopt;
        if (type != '-' && type != 'd') {
            e.kind = type == 'l' ? ListingEntry::Kind::Link : ListingEntry::Kind::Device;
            return e;
        }
        e.isDir = type == 'd';
        if (!e.isDir)
            e.size = size;
        return e;
    }
    return std::nullopt;
}

// "01-01-20" or "01-01-2020" (or with slashes), then "12:00PM" or "12:00".
bool isDosDate(const QByteArray& s)
{
    const QList<QByteArray> parts = s.contains('/') ? s.split('/') : s.split('-');
    return parts.size() == 3 && allDigits(parts[0]) && allDigits(parts[1]) && allDigits(parts[2]);
}

bool isDosTime(const QByteArray& s)
{
    QByteArray t = s.toUpper();
    if (t.endsWith("AM") || t.endsWith("PM"))
        t.chop(2);
    return isTimeOrYear(t) && t.contains(':');
}

std::optional<ListingEntry> dosLine(const QByteArray& line, const std::vector<Field>& f)
{
    if (f.size() < 4 || !isDosDate(f[0].text) || !isDosTime(f[1].text))
        return std::nullopt;
    ListingEntry e;
    if (f[2].text.toUpper() == "<DIR>") {
        e.isDir = true;
    } else {
        e.size = sizeValue(f[2].text);
        if (!e.size)
            return std::nullopt;
    }
    // The column is padded, so every blank after the size column is padding.
    qsizetype at = f[2].end;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    e.name = line.mid(at);
    if (e.name.isEmpty())
        return std::nullopt;
    return e;
}

} // namespace

namespace {

std::vector<ListingEntry> mlsdEntries(const QByteArray& text, bool* anyRead)
{
    std::vector<ListingEntry> entries;
    for (const QByteArray& line : linesOf(text)) {
        // The facts end at the first blank; the name is all that follows it.
        const qsizetype blank = line.indexOf(' ');
        if (blank <= 0 || blank + 1 >= line.size())
            continue;
        if (line.left(blank).contains('='))
            *anyRead = true;
        ListingEntry e;
        e.name = line.mid(blank + 1);
        QByteArray type;
        for (const QByteArray& fact : line.left(blank).split(';')) {
            const qsizetype eq = fact.indexOf('=');
            if (eq <= 0)
                continue;
            const QByteArray key = fact.left(eq).toLower();
            const QByteArray value = fact.mid(eq + 1);
            if (key == "type")
                type = value.toLower();
            else if (key == "size")
                e.size = sizeValue(value);
        }
        if (type == "file") {
            entries.push_back(std::move(e));
        } else if (type == "dir") {
            e.isDir = true;
            e.size.reset();
            entries.push_back(std::move(e));
        } else if (!type.isEmpty() && type != "cdir" && type != "pdir") {
            // OS.unix=slink:..., OS.unix=symlink, devices and the like.
            e.kind = type.contains("link") ? ListingEntry::Kind::Link : ListingEntry::Kind::Device;
            e.size.reset();
            entries.push_back(std::move(e));
        }
    }
    return entries;
}

std::vector<ListingEntry> listEntries(const QByteArray& text, bool* anyRead)
{
    std::vector<ListingEntry> entries;
    for (const QByteArray& line : linesOf(text)) {
        const std::vector<Field> f = fieldsOf(line);
        if (f.size() == 2 && f[0].text == "total" && allDigits(f[1].text))
            *anyRead = true;
        if (f.size() < 4)
            continue;
        std::optional<ListingEntry> e = dosLine(line, f);
        if (!e)
            e = unixLine(line, f);
        if (e || isModeField(f[0].text))
            *anyRead = true;
        if (e)
            entries.push_back(std::move(*e));
    }
    return entries;
}

bool hasLines(const QByteArray& text)
{
    for (const QByteArray& line : linesOf(text)) {
        if (!line.trimmed().isEmpty())
            return true;
    }
    return false;
}

} // namespace

std::vector<ListingEntry> parseMlsd(const QByteArray& text)
{
    bool anyRead = false;
    return mlsdEntries(text, &anyRead);
}

std::vector<ListingEntry> parseList(const QByteArray& text)
{
    bool anyRead = false;
    return listEntries(text, &anyRead);
}

namespace {

std::optional<std::vector<ListingEntry>> told(const QByteArray& text,
                                              std::vector<ListingEntry> (*entriesOf)(const QByteArray&, bool*))
{
    bool anyRead = false;
    std::vector<ListingEntry> entries = entriesOf(text, &anyRead);
    if (!anyRead && hasLines(text))
        return std::nullopt;
    return entries;
}

} // namespace

std::optional<std::vector<ListingEntry>> readMlsd(const QByteArray& text)
{
    return told(text, mlsdEntries);
}

std::optional<std::vector<ListingEntry>> readList(const QByteArray& text)
{
    return told(text, listEntries);
}

QByteArray consoleFolded(const QByteArray& name)
{
    return QByteArray::fromStdString(consoleFoldedName(name.toStdString()));
}

std::optional<std::uint64_t> fileSizeIn(const std::vector<ListingEntry>& entries, const QByteArray& name)
{
    const QByteArray wanted = consoleFolded(name);
    std::optional<std::uint64_t> found;
    bool any = false;
    for (const ListingEntry& e : entries) {
        if (e.isDir || e.kind != ListingEntry::Kind::FileOrFolder || consoleFolded(e.name) != wanted)
            continue;
        // The console cannot hold two; a listing that names two is no answer.
        if (any && e.size != found)
            return std::nullopt;
        any = true;
        found = e.size;
    }
    return found;
}

} // namespace zivu
