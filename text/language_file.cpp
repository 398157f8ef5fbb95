// SPDX-License-Identifier: MIT
#include "text/language_file.h"

#include "text/engine_error.h"
#include "text/message_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <climits>
#include <optional>

namespace zivu {

namespace {

// A hand-edited text file is never this big; refusing it keeps a stray path from eating
// memory. Such a file is left alone, like one we cannot read.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

const QByteArray kUtf8Bom("\xEF\xBB\xBF");

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QStringView trimBlanks(QStringView s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

struct Line {
    enum Kind { Other, Section, Entry } kind = Other;
    QStringView name;  // section name or key
    qsizetype eq = -1; // index of the first "=" of an entry
};

Line classify(const QString& text)
{
    Line line;
    const QStringView t = trimBlanks(text);
    if (t.isEmpty() || t[0] == u';')
        return line;
    if (t[0] == u'[') {
        const qsizetype close = t.indexOf(u']');
        line.kind = Line::Section;
        line.name = trimBlanks(close < 0 ? t.mid(1) : t.mid(1, close - 1));
        return line;
    }
    const qsizetype eq = text.indexOf(u'=');
    if (eq < 0)
        return line;
    line.name = trimBlanks(QStringView(text).left(eq));
    if (line.name.isEmpty())
        return line;
    line.kind = Line::Entry;
    line.eq = eq;
    return line;
}

bool sameName(QStringView a, QStringView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString valueOf(const QString& text, qsizetype eq)
{
    QStringView v = trimBlanks(QStringView(text).mid(eq + 1));
    if (v.size() >= 2 && (v[0] == u'"' || v[0] == u'\'') && v.back() == v[0])
        v = v.mid(1, v.size() - 2);
    if (v.size() > LanguageFile::kMaxValueLength) {
        qsizetype n = LanguageFile::kMaxValueLength;
        // Never keep half of a surrogate pair.
        if (v[n - 1].isHighSurrogate())
            --n;
        v = v.left(n);
    }
    return v.toString();
}

// Index of the header of the first section called name, or -1.
qsizetype findSection(const QStringList& lines, const QString& name)
{
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Line l = classify(lines[i]);
        if (l.kind == Line::Section && sameName(l.name, name))
            return i;
    }
    return -1;
}

// Whole numbers as profile files write them: decimal with an optional sign, or hex after
// "$", "0x" or "0X". Anything else, or a value outside int, is no number.
std::optional<int> wholeNumber(QStringView s)
{
    int base = 10;
    bool negative = false;
    if (s.startsWith(u'$')) {
        base = 16;
        s = s.mid(1);
    } else if (s.startsWith(u"0x") || s.startsWith(u"0X")) {
        base = 16;
        s = s.mid(2);
    } else if (s.startsWith(u'-') || s.startsWith(u'+')) {
        negative = s[0] == u'-';
        s = s.mid(1);
    }
    if (s.isEmpty())
        return std::nullopt;
    qint64 v = 0;
    for (QChar c : s) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c.unicode() - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c.unicode() - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c.unicode() - u'A' + 10;
        else
            return std::nullopt;
        v = v * base + d;
        if (v > qint64(INT_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return std::nullopt;
    return int(v);
}

} // namespace

class LanguageFile::Batch {
public:
    explicit Batch(LanguageFile& file) : file_(file)
    {
        file_.batching_ = true;
        file_.savedInBatch_ = false;
    }
    ~Batch() { file_.batching_ = false; }
    void finish()
    {
        file_.batching_ = false;
        if (file_.dirty_)
            file_.save();
    }

private:
    LanguageFile& file_;
};

LanguageFile::LanguageFile(QString path) : path_(std::move(path))
{
    load();
}

void LanguageFile::load()
{
    QFileInfo info(path_);
    if (!info.exists())
        return;
    QFile file(path_);
    if (!info.isFile() || info.size() > kMaxFileSize || !file.open(QIODevice::ReadOnly)) {
        unreadable_ = true;
        return;
    }
    QByteArray bytes = file.read(kMaxFileSize + 1);
    if (file.error() != QFileDevice::NoError || bytes.size() > kMaxFileSize) {
        unreadable_ = true;
        return;
    }

    QString text;
    QByteArray body = bytes;
    const bool bom = body.startsWith(kUtf8Bom);
    if (bom)
        body.remove(0, kUtf8Bom.size());
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    text = utf8(body);
    if (utf8.hasError()) {
        text = QString::fromLatin1(bytes);
        latin1_ = true;
    } else {
        bom_ = bom;
    }

    lines_ = text.split(u'\n');
    if (!lines_.isEmpty() && lines_.back().isEmpty())
        lines_.removeLast(); // the line end of the last line
    for (QString& line : lines_) {
        if (line.endsWith(u'\r'))
            line.chop(1);
    }
}

QString LanguageFile::read(const QString& section, const QString& key) const
{
    const qsizetype start = findSection(lines_, section);
    if (start < 0)
        return {};
    for (qsizetype i = start + 1; i < lines_.size(); ++i) {
        const Line l = classify(lines_[i]);
        if (l.kind == Line::Section)
            break;
        if (l.kind == Line::Entry && sameName(l.name, key))
            return valueOf(lines_[i], l.eq);
    }
    return {};
}

void LanguageFile::setValue(const QString& section, const QString& key, const QString& value)
{
    QString clean = value;
    clean.replace(QLatin1String("\r\n"), QLatin1String(" "));
    clean.replace(u'\r', u' ');
    clean.replace(u'\n', u' ');

    const qsizetype start = findSection(lines_, section);
    if (start < 0) {
        lines_ << QLatin1Char('[') + section + QLatin1Char(']');
        lines_ << key + QLatin1Char('=') + clean;
        return;
    }
    qsizetype lastEntry = start;
    for (qsizetype i = start + 1; i < lines_.size(); ++i) {
        const Line l = classify(lines_[i]);
        if (l.kind == Line::Section)
            break;
        if (l.kind != Line::Entry)
            continue;
        if (sameName(l.name, key)) {
            // Keep the key as the translator spelled it.
            lines_[i] = lines_[i].left(l.eq + 1) + clean;
            return;
        }
        lastEntry = i;
    }
    // After the last entry, so comments and blank lines ahead of the next section stay there.
    lines_.insert(lastEntry + 1, key + QLatin1Char('=') + clean);
}

void LanguageFile::save()
{
    const QString shownPath = QDir::toNativeSeparators(QFileInfo(path_).absoluteFilePath());
    const EngineError failed(ErrorKind::LocalIo, MessageTable::builtIn(), QStringLiteral("Str644"), {shownPath});
    if (unreadable_)
        throw failed;

    QString text;
    for (const QString& line : lines_)
        text += line + QLatin1String("\r\n");

    bool fitsLatin1 = latin1_;
    for (qsizetype i = 0; fitsLatin1 && i < text.size(); ++i)
        fitsLatin1 = text[i].unicode() <= 0xFF;
    QByteArray bytes;
    if (fitsLatin1) {
        bytes = text.toLatin1();
    } else {
        bytes = (bom_ ? kUtf8Bom : QByteArray()) + text.toUtf8();
        latin1_ = false;
    }

    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        throw failed;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        throw failed;
    }
    if (!file.commit())
        throw failed;
    dirty_ = false;
}

void LanguageFile::changed(const QStringList& before)
{
    if (lines_ == before)
        return;
    if (batching_ && savedInBatch_) {
        dirty_ = true;
        return;
    }
    try {
        save();
    } catch (...) {
        // Memory keeps matching the file, so a later write does not carry this change along.
        lines_ = before;
        throw;
    }
    savedInBatch_ = batching_;
}

void LanguageFile::write(const QString& section, const QString& key, const QString& value)
{
    const QStringList before = lines_;
    setValue(section, key, value);
    changed(before);
}

QString LanguageFile::ReadOrAddEntry(const QString& key, const QString& currentText)
{
    const QString value = read(kFormSection, key);
    if (!value.isEmpty())
        return value;
    write(kFormSection, key, currentText);
    return currentText;
}

void LanguageFile::ApplyMessageTexts(MessageTable& table)
{
    onePass([&] {
        for (std::size_t i = 0; i < table.entries().size(); ++i) {
            const MessageTable::Entry& e = table.entries()[i];
            const QString text = ReadOrAddEntry(e.key, e.text);
            if (text != e.text)
                table.setText(i, text);
        }
    });
}

int LanguageFile::ReadOrAddWholeNumber(const QString& key, int currentValue)
{
    const std::optional<int> value = wholeNumber(read(kFormSection, key));
    if (value && *value != 0)
        return *value;
    write(kFormSection, key, QString::number(currentValue));
    return currentValue;
}

void LanguageFile::onePass(const std::function<void()>& body)
{
    Batch batch(*this);
    body();
    batch.finish();
}

} // namespace zivu
