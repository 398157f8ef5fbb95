// SPDX-License-Identifier: MIT
// The run's work folder: its own, emptied and removed on every ending, and a link inside
// it removed as a link, never followed.
#include "cli/work_folder.h"
#include "tests/support/test_support.h"
#include "text/engine_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu::cli {
namespace {

TEST(WorkFolder, IsMadeBelowTheParentAndGoesWithAllItHolds)
{
    QTemporaryDir parent, outside;
    ASSERT_TRUE(parent.isValid() && outside.isValid());
    // What the links point at: none of it may go.
    test::writeAll(outside.filePath("keep/file"), "kept");
    test::writeAll(outside.filePath("lone"), "kept");
    QByteArray path;
    {
        const WorkFolder work(QFile::encodeName(parent.path()), "zivu-work-");
        path = work.path();
        const QString dir = QFile::decodeName(path);
        EXPECT_EQ(QFileInfo(dir).dir().absolutePath(), QDir(parent.path()).absolutePath());
        EXPECT_TRUE(QFileInfo(dir).fileName().startsWith(QStringLiteral("zivu-work-")));
        struct stat st {};
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "no one else's";
        // A tree as a run leaves it when cut: nested folders, files, links to the outside.
        test::writeAll(dir + "/a/b/c/file", "x");
        test::writeAll(dir + "/a/.hidden", "x");
        QDir(dir).mkpath(QStringLiteral("empty/deeper"));
        ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("keep")).constData(),
                            QFile::encodeName(dir + "/a/to-folder").constData()),
                  0);
        ASSERT_EQ(::symlink(QFile::encodeName(outside.filePath("lone")).constData(),
                            QFile::encodeName(dir + "/to-file").constData()),
                  0);
        ASSERT_EQ(::symlink("/nonexistent/zivu", QFile::encodeName(dir + "/dangling").constData()), 0);
    }
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(path)));
    EXPECT_EQ(QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(test::readAll(outside.filePath("keep/file")), QByteArray("kept"));
    EXPECT_EQ(test::readAll(outside.filePath("lone")), QByteArray("kept"));
}

TEST(WorkFolder, TwoAreTwoFolders)
{
    QTemporaryDir parent;
    const QByteArray p = QFile::encodeName(parent.path());
    const WorkFolder first(p, "w-");
    const WorkFolder second(p + '/', "w-"); // a parent given with its slash
    EXPECT_NE(first.path(), second.path());
    EXPECT_FALSE(second.path().contains("//"));
    EXPECT_TRUE(QFileInfo(QFile::decodeName(first.path())).isDir());
    EXPECT_TRUE(QFileInfo(QFile::decodeName(second.path())).isDir());
}

// A folder that cannot be made is a local failure naming it; nothing is made.
TEST(WorkFolder, AParentThatTakesNoFolderFailsNamingIt)
{
    QTemporaryDir parent;
    test::writeAll(parent.filePath("file"), "x");
    const QStringList parents = {parent.filePath("missing"), parent.filePath("file")};
    for (const QString& bad : parents) {
        SCOPED_TRACE(bad.toStdString());
        try {
            const WorkFolder work(QFile::encodeName(bad), "w-");
            ADD_FAILURE() << "made " << work.path().toStdString();
        } catch (const EngineError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
            EXPECT_EQ(e.key(), QStringLiteral("Str101"));
            ASSERT_EQ(e.args().size(), 2);
            // The name tried: the parent, the prefix and six letters.
            EXPECT_TRUE(e.args()[0].startsWith(bad + QStringLiteral("/w-"))) << e.args()[0].toStdString();
            EXPECT_EQ(e.args()[0].size(), bad.size() + 9);
        }
    }
    EXPECT_EQ(QDir(parent.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"file"});
}

} // namespace
} // namespace zivu::cli
