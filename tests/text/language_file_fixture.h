// SPDX-License-Identifier: MIT
#pragma once
// A language file of the test's own in a folder of its own, for the file's tests and the
// window's texts read through it.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace zivu::test {

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

inline void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

inline std::string show(const QByteArray& bytes)
{
    return bytes.toStdString();
}

class LanguageFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("language.ini"));
    }
    void TearDown() override
    {
        // Undo any chmod so the temporary folder can go.
        QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    void put(const QByteArray& bytes) { writeBytes(path_, bytes); }
    QByteArray file() const { return readBytes(path_); }

    QTemporaryDir dir_;
    QString path_;
};

} // namespace zivu::test
