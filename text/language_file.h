// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

namespace zivu {

class MessageTable;

// language.ini: a Windows profile file that translators edit by hand. QSettings would
// quote, escape and reorder it, so we keep the lines as read and change only the lines
// we must.
//
// Rules: "[Name]" opens a section, "key=value" is an entry, ";" starts a comment line.
// Section names and keys compare without regard to case; when one appears twice the first
// counts (writes go to the first as well). A value is the text after the first "=", blanks
// (spaces, tabs) trimmed, then one pair of enclosing matching quotes (" or ') removed, then
// cut to kMaxValueLength characters.
//
// The file is read as UTF-8 when it is valid UTF-8, else as Latin-1. It is written back in
// Latin-1 when it was read so and every character fits, else in UTF-8 (plain ASCII is the
// same either way); lines end in CRLF. Every write replaces the whole file through a
// temporary file, so a failed write leaves the old file whole.
class LanguageFile {
public:
    static constexpr qsizetype kMaxValueLength = 2047;
    static inline const QString kFormSection = QStringLiteral("Form1");

    // Reads the file once; a missing file reads as empty.
    explicit LanguageFile(QString path);

    QString path() const { return path_; }

    // Empty when the file, section or key is missing.
    QString read(const QString& section, const QString& key) const;

    // Sets the value of an existing entry in place, or appends the entry after the last entry
    // of its section (creating the section at the end of the file), then writes the file.
    // Line breaks in value become spaces, since the format has no way to keep them.
    // Throws EngineError "Unable to write to <path>" when the file cannot be written.
    void write(const QString& section, const QString& key, const QString& value);

    // The value of key in Form1; when that is empty, writes currentText there and returns it.
    QString ReadOrAddEntry(const QString& key, const QString& currentText);

    // Each entry of the table, in table order, through ReadOrAddEntry. Keys of the file the
    // table does not hold stay in the file and are ignored.
    void ApplyMessageTexts(MessageTable& table);

    // A whole number (decimal, or hex after "$", "0x", "0X") in Form1. One that is missing,
    // zero or not a whole number is replaced in the file by currentValue, which is returned.
    int ReadOrAddWholeNumber(const QString& key, int currentValue);

    // Runs body as one pass over the file: it is written at the pass's first change, so a
    // write error surfaces there, and once more at the end rather than after every entry.
    void onePass(const std::function<void()>& body);

private:
    void load();
    void setValue(const QString& section, const QString& key, const QString& value);
    void save();
    void changed(const QStringList& before);
    class Batch;

    QString path_;
    QStringList lines_;
    bool latin1_ = false;
    bool bom_ = false;
    bool unreadable_ = false; // exists but could not be read: never overwrite it
    bool batching_ = false;
    bool savedInBatch_ = false;
    bool dirty_ = false;
};

} // namespace zivu
