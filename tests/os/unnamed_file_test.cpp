// SPDX-License-Identifier: MIT
#include "os/errno_text.h"
#include "os/unnamed_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zivu {
namespace {

using Naming = UnnamedFile::Naming;

// What a run does with the freshly written file. Only LinkAs needs a separate closeChecked();
// replace() reports a failed close through its own result, and after Release the test itself must
// close the descriptor.
enum class Step {
    LinkAs,  // linkAs("out"), then closeChecked()
    Replace, // replace("out")
    Leave,   // nothing: the file goes with the object
    Release, // hand the descriptor over
};

// One row of the table: the state to set up, the step to take and what must hold afterwards. For
// example, outExists with LinkAs expects EEXIST and "old", since the new bytes must not reach a
// name that is taken.
struct Case {
    const char* what;
    Naming naming;
    Step step;
    bool outExists;  // "out" holds "old" before
    bool breakClose; // the descriptor is closed behind the file's back (once named), so its close fails
    bool folderGone; // the folder is removed before the step
    // For LinkAs this is the result of linkAs(), or of closeChecked() if linking succeeded. It
    // stays 0 for Leave and Release, which return no error code.
    int error;       // of the step
    // Not looked at when folderGone is set, as there is no folder left to hold "out".
    const char* out; // what "out" holds after, null: no such file
};

// Every case for both namings: made unnamed where the file system can, and forced onto
// the hidden-name fallback.
const Case kCases[] = {
    {"a free name is taken", Naming::UnnamedOrHidden, Step::LinkAs, false, false, false, 0, "new"},
    {"linkAs never replaces", Naming::UnnamedOrHidden, Step::LinkAs, true, false, false, EEXIST, "old"},
    {"replace replaces", Naming::UnnamedOrHidden, Step::Replace, true, false, false, 0, "new"},
    {"replace takes a free name", Naming::UnnamedOrHidden, Step::Replace, false, false, false, 0, "new"},
    {"a failed close takes the name back", Naming::UnnamedOrHidden, Step::LinkAs, false, true, false, EBADF, nullptr},
    {"a failed close replaces nothing", Naming::UnnamedOrHidden, Step::Replace, true, true, false, EBADF, "old"},
    {"linkAs into a folder gone", Naming::UnnamedOrHidden, Step::LinkAs, false, false, true, ENOENT, nullptr},
    {"replace into a folder gone", Naming::UnnamedOrHidden, Step::Replace, false, false, true, ENOENT, nullptr},
    {"never named, never seen", Naming::UnnamedOrHidden, Step::Leave, false, false, false, 0, nullptr},
    {"a released file has no name", Naming::UnnamedOrHidden, Step::Release, false, false, false, 0, nullptr},
};

// Hidden is needed to see names that start with a dot. Without it a leftover hidden file would go
// unnoticed and the checks for an empty folder would pass wrongly.
QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A file that can't be opened gives the same empty array as an empty file, so callers that care
// whether the name exists also check entriesOf().
QByteArray contentsOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns void because the ASSERT macros leave the function with a plain return. A failed one ends
// this run only, and the loop in the Cases test goes on to the next.
void runCase(const Case& c, Naming naming)
{
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(naming == Naming::HiddenOnly ? "hidden name" : "unnamed where possible");
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    // A folder inside the temporary one, so that a case can remove it while the outer one stays
    // for the cleanup.
    const QString dir = top.filePath(QStringLiteral("d"));
    ASSERT_TRUE(QDir().mkdir(dir));
    const QString out = dir + QStringLiteral("/out");
    // The QFile goes out of scope with this block, which flushes "old" to disk before the file
    // under test is made.
    if (c.outExists) {
        QFile old(out);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    const UniqueFd dirFd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd);
    // Declared outside the inner block so that a released descriptor can be tested after the
    // UnnamedFile is destroyed.
    int released = -1;
    {
        UnnamedFile f = UnnamedFile::createIn(dirFd.get(), naming);
        ASSERT_TRUE(f.open()) << errnoText(f.error()).toStdString();
        if (naming == Naming::HiddenOnly) {
            EXPECT_TRUE(f.hidden());
        }
        // Only the hidden name, if any, while it is being written.
        EXPECT_EQ(entriesOf(dir).size(), (c.outExists ? 1 : 0) + (f.hidden() ? 1 : 0));
        for (const QString& e : entriesOf(dir))
            EXPECT_TRUE(e == QLatin1String("out") || e.startsWith('.')) << e.toStdString();
        ASSERT_EQ(::write(f.fd(), "new", 3), 3);
        if (c.folderGone) {
            // rmdir() takes only an empty folder, so a hidden name has to go first. dirFd still
            // refers to the removed folder, and a new name in it then fails with ENOENT.
            for (const QString& e : entriesOf(dir))
                ASSERT_TRUE(QFile::remove(dir + '/' + e));
            ASSERT_TRUE(QDir().rmdir(dir));
        }
        int err = 0;
        switch (c.step) {
        case Step::LinkAs:
            err = f.linkAs("out");
            // The contents are read before the descriptor is closed, while linkAs() has already
            // given the name. Nothing may open a file between this close and closeChecked(), or
            // the number could be reused and the expected EBADF would not come.
            if (c.breakClose) {
                EXPECT_EQ(err, 0);
                EXPECT_EQ(contentsOf(out), QByteArray("new"));
                ::close(f.fd());
            }
            if (err == 0)
                err = f.closeChecked();
            break;
        case Step::Replace:
            // replace() closes the file itself, so the descriptor has to be broken beforehand.
            // That "old" survives shows the close is checked before the older file is given up.
            if (c.breakClose)
                ::close(f.fd());
            err = f.replace("out");
            break;
        case Step::Leave:
            break;
        case Step::Release:
            released = f.release();
            EXPECT_GE(released, 0);
            EXPECT_FALSE(f.open());
            break;
        }
        EXPECT_EQ(err, c.error) << errnoText(err).toStdString();
        // A refused linkAs() leaves the file open, and it must still close without error. The
        // switch skipped closeChecked() because err was not 0.
        if (c.step == Step::LinkAs && c.error == EEXIST) {
            EXPECT_EQ(f.closeChecked(), 0);
        }
    }
    // The object is gone by now, so these checks also cover what its destructor does with names.
    if (c.folderGone) {
        EXPECT_FALSE(QFileInfo::exists(dir));
    } else if (c.out) {
        EXPECT_EQ(contentsOf(out), QByteArray(c.out));
        EXPECT_EQ(entriesOf(dir), QStringList{QStringLiteral("out")}); // no leftovers
    } else {
        EXPECT_TRUE(entriesOf(dir).isEmpty()) << entriesOf(dir).join(' ').toStdString();
    }
    if (released >= 0) {
        // Still a usable file, of no name.
        char back[3] = {};
        // pread() at offset 0 is used because the earlier write left the file position at 3, where
        // a plain read would find nothing.
        EXPECT_EQ(::pread(released, back, 3, 0), 3);
        EXPECT_EQ(QByteArray(back, 3), QByteArray("new"));
        ::close(released);
    }
}

// Ten rows, each run twice, make 20 runs.
TEST(UnnamedFile, Cases)
{
    for (const Case& c : kCases) {
        runCase(c, c.naming);
        runCase(c, Naming::HiddenOnly);
    }
}

TEST(UnnamedFile, UnnamedOnlyNeverShowsAName)
{
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    const UniqueFd dirFd(::open(QFile::encodeName(top.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UnnamedFile f = UnnamedFile::createIn(dirFd.get(), Naming::UnnamedOnly);
    // Without a fallback to a hidden name, creation can fail on some file systems, which is no
    // failure of the test.
    if (!f.open())
        GTEST_SKIP() << "no O_TMPFILE here: " << errnoText(f.error()).toStdString();
    EXPECT_FALSE(f.hidden());
    EXPECT_TRUE(entriesOf(top.path()).isEmpty());
}

// Named in another folder of the same file system, as the copy-ahead does, and a hidden
// name dropped at once, as a scratch file is.
TEST(UnnamedFile, OtherFolderAndDroppedName)
{
    for (const Naming naming : {Naming::UnnamedOrHidden, Naming::HiddenOnly}) {
        QTemporaryDir top;
        ASSERT_TRUE(top.isValid());
        ASSERT_TRUE(QDir(top.path()).mkdir(QStringLiteral("a")));
        ASSERT_TRUE(QDir(top.path()).mkdir(QStringLiteral("b")));
        const UniqueFd a(::open(QFile::encodeName(top.filePath("a")).constData(), O_RDONLY | O_DIRECTORY));
        const UniqueFd b(::open(QFile::encodeName(top.filePath("b")).constData(), O_RDONLY | O_DIRECTORY));
        {
            UnnamedFile f = UnnamedFile::createIn(a.get(), naming);
            ASSERT_TRUE(f.open());
            EXPECT_EQ(f.linkAs(b.get(), "x"), 0);
            // The name is now taken by this very file, and a second link is still refused.
            EXPECT_EQ(f.linkAs(b.get(), "x"), EEXIST);
            // Both objects are destroyed at the end of the block. The moved-from one must neither
            // close the descriptor again nor take "x" away.
            UnnamedFile moved = std::move(f);
            EXPECT_EQ(moved.closeChecked(), 0);
        }
        EXPECT_TRUE(entriesOf(top.filePath("a")).isEmpty());
        EXPECT_EQ(entriesOf(top.filePath("b")), QStringList{QStringLiteral("x")});

        UnnamedFile scratch = UnnamedFile::createIn(a.get(), naming);
        ASSERT_TRUE(scratch.open());
        // Also called when the file never had a hidden name, where it must do no harm. The
        // descriptor stays usable, as the pwrite() below shows.
        scratch.dropHiddenName();
        EXPECT_FALSE(scratch.hidden());
        EXPECT_TRUE(entriesOf(top.filePath("a")).isEmpty());
        EXPECT_EQ(::pwrite(scratch.fd(), "s", 1, 0), 1);
    }
}

// A file another part made under a hidden name, taken over: that name goes on every path,
// whether the file is dropped, linked or put over an older one.
TEST(UnnamedFile, AdoptedHiddenFileKeepsNoNameButItsOwn)
{
    for (const Step step : {Step::Leave, Step::LinkAs, Step::Replace}) {
        SCOPED_TRACE(static_cast<int>(step));
        QTemporaryDir top;
        ASSERT_TRUE(top.isValid());
        if (step == Step::Replace) {
            QFile old(top.filePath(QStringLiteral("out")));
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old");
        }
        const UniqueFd dirFd(::open(QFile::encodeName(top.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // The descriptor is handed to adoptHidden() below, so the test doesn't close it. O_EXCL
        // makes sure that ".held" is a new file.
        const int fd = ::openat(dirFd.get(), ".held", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        {
            UnnamedFile f = UnnamedFile::adoptHidden(dirFd.get(), fd, ".held");
            ASSERT_TRUE(f.open());
            EXPECT_TRUE(f.hidden());
            ASSERT_EQ(::write(f.fd(), "new", 3), 3);
            if (step == Step::LinkAs) {
                EXPECT_EQ(f.linkAs("out"), 0);
                EXPECT_EQ(f.closeChecked(), 0);
            } else if (step == Step::Replace) {
                // No closeChecked() follows, since replace() has already closed the file.
                EXPECT_EQ(f.replace("out"), 0);
            }
        }
        if (step == Step::Leave) {
            EXPECT_TRUE(entriesOf(top.path()).isEmpty()) << entriesOf(top.path()).join(' ').toStdString();
        } else {
            EXPECT_EQ(entriesOf(top.path()), QStringList{QStringLiteral("out")});
            EXPECT_EQ(contentsOf(top.filePath(QStringLiteral("out"))), QByteArray("new"));
        }
    }
    // No folder to keep: refused, the descriptor closed.
    const UnnamedFile lost = UnnamedFile::adoptHidden(-1, ::open("/dev/null", O_RDONLY | O_CLOEXEC), ".held");
    EXPECT_FALSE(lost.open());
    EXPECT_EQ(lost.error(), EBADF);
}

// An open descriptor outlives the removal of its folder, so createIn() gets a valid number but can
// make nothing there and reports ENOENT. With -1 there is no folder at all, and only the failure
// to open is checked.
TEST(UnnamedFile, FolderGoneBeforeCreate)
{
    for (const Naming naming : {Naming::UnnamedOrHidden, Naming::HiddenOnly}) {
        QTemporaryDir top;
        ASSERT_TRUE(top.isValid());
        const QString dir = top.filePath(QStringLiteral("d"));
        ASSERT_TRUE(QDir().mkdir(dir));
        const UniqueFd dirFd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(QDir().rmdir(dir));
        const UnnamedFile f = UnnamedFile::createIn(dirFd.get(), naming);
        EXPECT_FALSE(f.open());
        EXPECT_EQ(f.error(), ENOENT);
        EXPECT_FALSE(UnnamedFile::createIn(-1, naming).open());
    }
}

} // namespace
} // namespace zivu
