// SPDX-License-Identifier: MIT
// Where the window keeps settings.txt, language.ini and Local mode's output, and the notice
// of where that is on an installed window's first start.
#include "app/data_folder.h"
#include "app/main_window.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zivu::test {
namespace {

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

TEST(DataPlaces, SystemFolders)
{
    struct Case {
        const char* folder;
        bool system;
    };
    const Case cases[] = {
        {"/usr/bin", true},
        {"/usr/local/bin", true},
        {"/opt/zivu", true},
        {"/bin", true},
        {"/usr", true},
        {"/usr/", true},
        {"/usrx/bin", false},
        {"/optional", false},
        {"/home/ann/bin", false},
        {"/", false},
        {"/usr/../home/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(isSystemFolder(QString::fromLatin1(c.folder)), c.system);
    }
}

TEST(DataPlaces, ChoiceByProgramFolder)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QDir s(scratch.path());
    const QString config = s.filePath(QStringLiteral("config/zivu-vexlo"));
    const QString games = s.filePath(QStringLiteral("home/Games/zIVU"));
    // Stands in for /usr: a folder the test can write but the rules count as the system's.
    const QString system = s.filePath(QStringLiteral("sys"));
    ASSERT_TRUE(s.mkpath(QStringLiteral("sys/bin")));
    ASSERT_TRUE(s.mkpath(QStringLiteral("sys/portable")));
    ASSERT_TRUE(s.mkpath(QStringLiteral("mine/zivu")));
    // An install into a prefix of the user's own, and a bin folder that is no such install.
    ASSERT_TRUE(s.mkpath(QStringLiteral("local/bin")));
    ASSERT_TRUE(s.mkpath(QStringLiteral("local/share/applications")));
    writeAll(s.filePath(QStringLiteral("local/share/applications/zivu-vexlo.desktop")), "[Desktop Entry]\n");
    ASSERT_TRUE(s.mkpath(QStringLiteral("tools/bin")));
    writeAll(s.filePath(QStringLiteral("sys/portable/settings.txt")), "10.0.0.2\r\n");
    // A settings.txt that is a folder is no portable install.
    ASSERT_TRUE(s.mkpath(QStringLiteral("sys/odd/settings.txt")));
    // A link from a home folder into the system folder: judged by where it leads.
    ASSERT_TRUE(QFile::link(s.filePath(QStringLiteral("sys/bin")), s.filePath(QStringLiteral("mine/link"))));

    struct Case {
        const char* name;
        QString program;
        bool portable;
    };
    const Case cases[] = {
        {"writable folder of the user's", s.filePath(QStringLiteral("mine/zivu")), true},
        {"bin folder of the user's", s.filePath(QStringLiteral("tools/bin")), true},
        {"install into the user's prefix", s.filePath(QStringLiteral("local/bin")), false},
        {"system folder", s.filePath(QStringLiteral("sys/bin")), false},
        {"link into a system folder", s.filePath(QStringLiteral("mine/link")), false},
        // /proc takes no new files, not even from root.
        {"read-only folder", QStringLiteral("/proc"), false},
        {"existing settings.txt in a system folder", s.filePath(QStringLiteral("sys/portable")), true},
        {"settings.txt that is a folder", s.filePath(QStringLiteral("sys/odd")), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(config).removeRecursively();
        QDir(games).removeRecursively();
        const QStringList before = entriesOf(c.program);
        const DataPlaces got = chooseDataPlaces(c.program, {config, games, {system}});
        EXPECT_EQ(got.portable, c.portable);
        if (c.portable) {
            EXPECT_EQ(got.settingsFolder, QDir::cleanPath(c.program));
            EXPECT_EQ(got.localFolder, QDir(c.program).filePath(QStringLiteral("temp")));
            EXPECT_FALSE(QFileInfo::exists(config)) << "nothing made in the user's folders";
            EXPECT_FALSE(QFileInfo::exists(games));
        } else {
            EXPECT_EQ(got.settingsFolder, config);
            EXPECT_EQ(got.localFolder, games);
            EXPECT_TRUE(QFileInfo(config).isDir());
            EXPECT_TRUE(QFileInfo(games).isDir());
        }
        // /proc's own entries come and go with the processes.
        if (!c.program.startsWith(QStringLiteral("/proc"))) {
            EXPECT_EQ(entriesOf(c.program), before) << "the write probe leaves nothing behind";
        }
    }
}

TEST(DataPlaces, InstalledDefaultsAreTheConfigFolderAndAVisibleGamesFolder)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath(QStringLiteral(".config")).toLocal8Bit());
    const DataPlaces got = chooseDataPlaces(QStringLiteral("/proc"));
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
    EXPECT_FALSE(got.portable);
    // The window names itself zivu-vexlo; the test program has a name of its own.
    EXPECT_EQ(
        got.settingsFolder.toStdString(),
        QDir(home.path()).filePath(QStringLiteral(".config/") + QCoreApplication::applicationName()).toStdString());
    EXPECT_EQ(got.localFolder.toStdString(), QDir(home.path()).filePath(QStringLiteral("Games/zIVU")).toStdString());
    EXPECT_TRUE(QFileInfo(got.localFolder).isDir());
}

// An installed window: its program folder counts as the system's, its files go elsewhere.
struct InstalledWindow {
    WindowHarness h;
    QTemporaryDir user;
    QString config() const { return QDir(user.path()).filePath(QStringLiteral("config")); }
    QString games() const { return QDir(user.path()).filePath(QStringLiteral("Games/zIVU")); }
    WindowOptions options()
    {
        WindowOptions o = h.options();
        o.places = {config(), games(), {h.folder()}};
        return o;
    }
    int notices() const
    {
        int n = 0;
        for (const SeenBox& b : h.boxes)
            n += b.text.startsWith(QStringLiteral("zIVU Vexlo keeps settings.txt"));
        return n;
    }
};

TEST(PlacesWindow, FirstStartTellsWhereTheFilesAreOnce)
{
    InstalledWindow iw;
    {
        auto w = iw.h.open(iw.options());
        EXPECT_FALSE(w->portable());
        EXPECT_EQ(w->settingsPath(), QDir(iw.config()).filePath(QStringLiteral("settings.txt")));
        EXPECT_EQ(w->languagePath(), QDir(iw.config()).filePath(QStringLiteral("language.ini")));
        EXPECT_EQ(w->localPath(), iw.games() + u'/');
        ASSERT_EQ(iw.notices(), 1);
        const SeenBox& b = iw.h.boxes.back();
        EXPECT_EQ(b.icon, QMessageBox::Information);
        EXPECT_EQ(b.text, QStringLiteral("zIVU Vexlo keeps settings.txt and language.ini in:\n") + iw.config() +
                              QStringLiteral("\nLocal mode extracts into:\n") + iw.games());
        // The window's own files were made in the config folder, none beside the program.
        EXPECT_TRUE(QFileInfo::exists(w->languagePath()));
        EXPECT_FALSE(QFileInfo::exists(iw.h.file(QStringLiteral("language.ini"))));
    }
    iw.h.boxes.clear();
    {
        auto w = iw.h.open(iw.options());
        EXPECT_EQ(iw.notices(), 0) << "shown once only";
    }
    // A fresh config folder is a first start again.
    QDir(iw.config()).removeRecursively();
    iw.h.boxes.clear();
    {
        auto w = iw.h.open(iw.options());
        EXPECT_EQ(iw.notices(), 1);
    }
}

TEST(PlacesWindow, PortableInstallKeepsItsFilesAndShowsNoNotice)
{
    InstalledWindow iw;
    // settings.txt beside the program wins, even in a folder counted as the system's.
    writeAll(iw.h.file(QStringLiteral("settings.txt")), "10.1.2.3\r\nxbox\r\n\r\n/E/Games\r\n");
    auto w = iw.h.open(iw.options());
    EXPECT_TRUE(w->portable());
    EXPECT_EQ(w->settingsPath(), iw.h.file(QStringLiteral("settings.txt")));
    EXPECT_EQ(w->localPath(), iw.h.tempFolder() + u'/');
    EXPECT_EQ(ui(*w).XboxIPEdit->text(), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(ui(*w).PartEdit->text(), QStringLiteral("/E/Games"));
    EXPECT_EQ(iw.notices(), 0);
    EXPECT_FALSE(QFileInfo::exists(iw.config())) << "nothing made in the user's folders";
    EXPECT_FALSE(QFileInfo::exists(iw.games()));
}

} // namespace
} // namespace zivu::test
