// SPDX-License-Identifier: MIT
#include "app/run_view.h"
#include "extract/entry_picks.h"
#include "extract/extraction_run.h"
#include "extract/file_copy.h"
#include "image/image_scan.h"
#include "image/image_writer.h"
#include "image/load_report.h"
#include "image/xbe_title.h"
#include "text/engine_error.h"
#include "tests/image/table_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <QThread>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {
namespace {

using test::diffTrees;
using test::readManifest;
using test::readTree;

// Records what a run shows, answers its questions like a window would.
class Recorder : public WindowRunEffects {
public:
    // The Local tests leave this at 0 and the upload tests set 1. A test may change it while a run
    // goes on, as ModeIsReadAtEachUse does from a status hook, so extractionMode() reads it afresh
    // at each call.
    int mode = 0;
    // Nothing in this class lowers the flag again. A test that makes several runs with one fixture
    // assigns a new Recorder between them where an earlier case could leave state behind.
    bool abort = false;
    // No value means no rename was asked for. A value that is an empty string means the rename was
    // asked for with nothing typed, which is a different case:
    // EmptyRenameTextLeavesTheCopyAsInTheImage depends on telling the two apart.
    std::optional<QString> title;
    // The answer given to each message box. At the abort ending it comes back as
    // RunResult::abortConfirmed, while the outcome stays Aborted either way.
    bool boxAnswer = true;
    // Sets the abort flag once the status line starts with this text.
    QString abortAtStatus;
    // The three hooks let a test act in the middle of a run. Each is called from inside the
    // matching callback, so the callback does not return to the run until the hook has finished,
    // and a hook that sleeps slows the run down.
    std::function<void()> onWork;
    std::function<void(const QString&)> onStatus;
    std::function<void()> onAbortCheck;

    // One list for the different channels, each text carrying a prefix such as "status:" or
    // "panel1:". That keeps the order across channels and tells "status:Aborted." from
    // "panel1:Aborted.", which the abort tests look for separately.
    std::vector<QString> events;
    std::vector<QString> boxes;
    // The sum of the increments the run reports, not the last value, so a piece reported twice or
    // left out shows in the total.
    std::uint64_t extractedKb = 0;
    // Compared with each other after a run: unequal counts mean that an upload was begun on the
    // display and not ended, for instance on an error path.
    int workBegins = 0, workEnds = 0;

    int extractionMode() override { return mode; }
    bool abortRequested() override
    {
        // The hook runs before the flag is read, so a hook that raises the abort is seen by this
        // very check and not by the next one.
        if (onAbortCheck)
            onAbortCheck();
        return abort;
    }
    bool renameRequested() override { return title.has_value(); }
    QString renameText() override { return title.value_or(QString()); }

    void statusText(const QString& t) override
    {
        // The text is recorded first, so a status that triggers the abort is still in the list.
        // The flag goes up before the hook is called, so a hook sees the new state.
        events.push_back("status:" + t);
        if (!abortAtStatus.isEmpty() && t.startsWith(abortAtStatus))
            abort = true;
        if (onStatus)
            onStatus(t);
    }
    void panel1Text(const QString& t) override { events.push_back("panel1:" + t); }
    void clockStarted() override { events.push_back("clock:start"); }
    void clockStopped() override { events.push_back("clock:stop"); }
    void abortEnabled() override {}
    void extractionProgress(std::uint64_t kb) override { extractedKb += kb; }
    std::vector<std::uint64_t> totalsKb; // bars 1 and 3 set to these, in order
    void runTotal(std::uint64_t kb) override { totalsKb.push_back(kb); }
    // Each file's local progress, in the order it came: (bytes written, file size). The
    // window shows none of it; runLocal() taps the events for it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> local;
    void workBegin(std::uint64_t) override { ++workBegins; }
    void work(std::uint64_t, const QString&, const QString&) override
    {
        if (onWork)
            onWork();
    }
    void workEnd() override { ++workEnds; }
    void speedCleared() override { events.push_back("speed:clear"); }
    void barsReset(bool a, bool b, bool c) override
    {
        // The three flags become digits, so "bars:101" means the first and third bars are reset
        // and the second is not. That is what the normal Local ending gives, and the abort ending
        // gives "bars:111".
        events.push_back(QStringLiteral("bars:%1%2%3").arg(a).arg(b).arg(c));
    }
    bool informationBox(const QString& t) override
    {
        // Kept twice: boxes lets a test count the reports and compare their texts, events shows
        // where the box came among the other output.
        boxes.push_back(t);
        events.push_back("box:" + t);
        return boxAnswer;
    }

    // Compares whole strings including the prefix, so a text with anything added to it does not
    // count as seen.
    bool saw(const QString& event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
};

// What a run needs from an image: the image itself and the scan's figures, of which the tests use
// the byte total and the file count.
struct Loaded {
    LoadedImage image;
    ScanFigures figures;
};

// An image that is refused, or one in which the scan finds damage, ends in std::runtime_error and
// not in EngineError. A test that expects an EngineError from the run is therefore not satisfied
// by an image that was turned down here.
Loaded load(const QString& path)
{
    const LoadReport r = loadImage(path, MessageTable::builtIn());
    if (!r.image)
        throw std::runtime_error("not an image: " + path.toStdString());
    const ScanResult s = ScanImage(*r.image, MessageTable::builtIn());
    if (s.damage)
        throw std::runtime_error(s.damage->toStdString());
    return {*r.image, s.figures};
}

// The window's view of the run, with the copy progress it does not show taken aside.
class CopyTap : public RunObserver {
public:
    // The Recorder is held by reference, both here and through the view, so it must outlive this
    // object. The other methods pass straight on to the view, which keeps the run's behaviour the
    // one the window would give it.
    CopyTap(Recorder& rec) : rec_(rec), view_(rec, MessageTable::builtIn()) {}
    Mode mode() override { return view_.mode(); }
    bool abortRequested() override { return view_.abortRequested(); }
    bool renameRequested() override { return view_.renameRequested(); }
    QString renameText() override { return view_.renameText(); }
    void event(const RunEvent& e) override
    {
        // The count is taken aside before the event goes on to the view unchanged, so tapping it
        // hides nothing from the Recorder.
        if (e.kind == RunEvent::Kind::Copying)
            rec_.local.emplace_back(e.done, e.size);
        view_.event(e);
    }
    bool acknowledge(const RunEvent& ending) override { return view_.acknowledge(ending); }

private:
    Recorder& rec_;
    WindowRunView view_;
};

// Runs the image into out with default console settings, which serve because the callers leave
// rec.mode at 0. The view is declared before the run that refers to it, so it is destroyed after
// it. Errors of the run come out as exceptions.
RunResult runLocal(const Loaded& l, const QString& out, Recorder& rec)
{
    CopyTap view(rec);
    ExtractionRun run(l.image, l.figures.totalBytes, out, ConsoleSettings{}, view, MessageTable::builtIn());
    return run.run();
}

// A packed image of a small tree made by the test.
class BuiltImage {
public:
    // Makes the tree, then packs it, so the image is ready once the constructor returns. The fill
    // runs before the folder is made here: one that opens files itself has to create root first,
    // as the huge file test does. The mkpath after it covers a fill that left no folder and
    // changes nothing when there is one.
    explicit BuiltImage(const std::function<void(const QString& root)>& fill)
    {
        fill(dir_.filePath("tree"));
        QDir().mkpath(dir_.filePath("tree"));
        packImage(dir_.filePath("tree"), path());
    }
    QString path() const { return dir_.filePath("image.iso"); }
    QString tree() const { return dir_.filePath("tree"); }

private:
    // Holds both the tree and the image and removes them with the object, so a BuiltImage must
    // stay alive as long as a run still reads its image.
    QTemporaryDir dir_;
};

QString titleOf(const QString& file)
{
    const QByteArray b = test::readAll(file);
    const auto at = xbeTitleFieldOffset(reinterpret_cast<const unsigned char*>(b.constData()),
                                        static_cast<std::size_t>(b.size()), static_cast<std::uint64_t>(b.size()));
    if (!at)
        return "<none>";
    return decodeTitleField(reinterpret_cast<const unsigned char*>(b.constData()) + *at);
}

// ---------------------------------------------------------------- Local mode

class LocalFixture : public ::testing::TestWithParam<const char*> {};

// The parameter is a base name shared by two fixtures: the .iso to extract and the .manifest that
// says what must come out. diffTrees gives an empty text when the trees agree, so an extra file
// fails the test as well as a missing or changed one.
TEST_P(LocalFixture, TreeEqualsTheManifestAndNothingElse)
{
    QTemporaryDir out;
    Recorder rec;
    const Loaded l = load(test::fixturePath(QString(GetParam()) + ".iso"));
    const RunResult r = runLocal(l, out.path(), rec);
    EXPECT_EQ(r.outcome, RunOutcome::Extracted);
    EXPECT_EQ(diffTrees(readManifest(test::fixturePath(QString(GetParam()) + ".manifest")), readTree(out.path())), "");
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes[0], "zIVU image extracted!");
    EXPECT_EQ(rec.events.back(), "bars:101");
    EXPECT_TRUE(rec.saw("status:Done!"));
    EXPECT_EQ(rec.workBegins, 0) << "Local mode uploads nothing";
}
INSTANTIATE_TEST_SUITE_P(Fixtures, LocalFixture, ::testing::Values("basic", "deep"));

TEST(LocalRun, TwoRunsIntoTheSameFolderGiveTheSameTree)
{
    // Nothing carries over: a second run starts at the output folder again and replaces files.
    QTemporaryDir out;
    const Loaded l = load(test::fixturePath("basic.iso"));
    Recorder first, second;
    runLocal(l, out.path(), first);
    // Replaces one extracted file by short wrong content between the runs. The second run passes
    // only if it writes the file again instead of keeping what it finds.
    test::writeAll(out.filePath("media/Alpha.dat"), "stale");
    runLocal(l, out.path(), second);
    EXPECT_EQ(diffTrees(readManifest(test::fixturePath("basic.manifest")), readTree(out.path())), "");
    EXPECT_FALSE(second.saw("status:Created folder media...")) << "existing folders are reused";
}

TEST(LocalRun, RenameWritesTheNewTitleIntoEveryExtractedDefaultXbeOnly)
{
    // One name in lower case, one in upper case in a subfolder, and one that is a different name.
    // The first two must take the title and the third must not, so the match ignores case and
    // looks at the name alone, not at the folder.
    BuiltImage img([](const QString& root) {
        test::writeAll(root + "/default.xbe", test::makeXbe("Old Title That Is Long"));
        test::writeAll(root + "/sub/DEFAULT.XBE", test::makeXbe("Sub"));
        test::writeAll(root + "/other.xbe", test::makeXbe("Other"));
    });
    const Loaded l = load(img.path());
    // The pass without a rename is the control: it shows that the copy is byte for byte the
    // source, so a change in the second pass comes from the rename.
    for (const bool rename : {false, true}) {
        QTemporaryDir out;
        Recorder rec;
        // The four UTF-8 bytes are one character outside the basic plane, which is two UTF-16
        // units. The new title is therefore 12 units long against the 22 of the old one, so a
        // writer that split the pair or left the old tail in the field would give a different text
        // back.
        if (rename)
            rec.title = QString::fromUtf8("New \xF0\x9F\x8E\xAE title");
        runLocal(l, out.path(), rec);
        if (rename) {
            EXPECT_EQ(titleOf(out.filePath("default.xbe")), *rec.title);
            EXPECT_EQ(titleOf(out.filePath("sub/DEFAULT.XBE")), *rec.title);
        } else {
            EXPECT_EQ(test::readAll(out.filePath("default.xbe")), test::readAll(img.tree() + "/default.xbe"));
        }
        EXPECT_EQ(titleOf(out.filePath("other.xbe")), "Other");
    }
}

TEST(LocalRun, EmptyRenameTextLeavesTheCopyAsInTheImage)
{
    BuiltImage img([](const QString& root) { test::writeAll(root + "/default.xbe", test::makeXbe("Kept")); });
    QTemporaryDir out;
    Recorder rec;
    // A null QString still fills the optional, so renameRequested() answers true while
    // renameText() is empty.
    rec.title = QString();
    runLocal(load(img.path()), out.path(), rec);
    EXPECT_EQ(test::readAll(out.filePath("default.xbe")), test::readAll(img.tree() + "/default.xbe"));
}

TEST(LocalRun, RenameOfAnXbeWithoutTitleFieldFailsTheRun)
{
    // A file of 100 bytes that begins with XBEH: it counts as an XBE but has no title field to
    // write to. That is an error, unlike a file without the XBEH mark, which is skipped with a
    // note.
    BuiltImage img([](const QString& root) { test::writeAll(root + "/default.xbe", "XBEH" + QByteArray(96, 'x')); });
    QTemporaryDir out;
    Recorder rec;
    rec.title = "New";
    EXPECT_THROW(runLocal(load(img.path()), out.path(), rec), EngineError);
    EXPECT_TRUE(rec.boxes.empty()) << "no success report after a failed rename";
}

TEST(LocalRun, FileOver2GiBExtractsWholeWithTheRightBytes)
{
    // The size is 2,684,366,905 bytes, above 2,147,483,647, the largest signed 32-bit value. A
    // signed 32-bit offset or length anywhere on the way would turn negative.
    constexpr qint64 kSize = (5ll << 29) + 12345; // 2.5 GiB and a bit: past every 32-bit count
    const QByteArray head(1 << 20, 'h'), mid("middle across the 2 GiB mark"), tail("the last bytes");
    // Ten bytes before 2^31. The text is 28 bytes long, so 10 of them lie below the mark and 18
    // above it, and a fault in crossing the mark damages the text.
    const qint64 midAt = (1ll << 31) - 10;
    BuiltImage img([&](const QString& root) {
        QDir().mkpath(root);
        QFile f(root + "/huge.bin");
        // A failed ASSERT here leaves the lambda and not the test. The test is then stopped by the
        // comparison of the scanned total with kSize further down.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kSize)); // holes between the marks keep the test cheap
        f.write(head);
        f.seek(midAt);
        f.write(mid);
        f.seek(kSize - tail.size());
        f.write(tail);
    });
    QTemporaryDir out;
    Recorder rec;
    const Loaded l = load(img.path());
    ASSERT_EQ(l.figures.totalBytes, static_cast<std::uint64_t>(kSize));
    EXPECT_EQ(runLocal(l, out.path(), rec).outcome, RunOutcome::Extracted);
    QFile got(out.filePath("huge.bin"));
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.size(), kSize);
    EXPECT_EQ(got.read(head.size()), head);
    // Reads one byte more on each side of the middle text. Both must be the zeros of the hole, so
    // a text moved by one byte or written twice is caught.
    got.seek(midAt - 1);
    EXPECT_EQ(got.read(mid.size() + 2), QByteArray(1, '\0') + mid + QByteArray(1, '\0'));
    got.seek(kSize - tail.size());
    EXPECT_EQ(got.read(tail.size()), tail);
    // The division rounds down: 2,684,366,905 bytes are 2,621,452 KB and 57 bytes. The reported
    // increments must add up to exactly that, so the remainders of single pieces may not get lost
    // along the way.
    EXPECT_EQ(rec.extractedKb, static_cast<std::uint64_t>(kSize) / 1024);
    ASSERT_GT(rec.local.size(), 100u) << "the copy of a big file shows no movement";
    EXPECT_EQ(rec.local.back(), std::make_pair(std::uint64_t(kSize), std::uint64_t(kSize)));
}

TEST(LocalRun, CopyOfABigFileReportsItsBytesAsTheyAreWritten)
{
    // Sizes given in copy chunks plus a rest, so the last piece is a short one. The two also
    // differ from each other, which the split by size below needs.
    const std::uint64_t big = 3 * kCopyChunk + 1000;
    const std::uint64_t second = kCopyChunk + 2500; // starts mid-page: copied through the buffer
    BuiltImage img([&](const QString& root) {
        test::writeAll(root + "/a.bin", QByteArray(qsizetype(big), 'a'));
        test::writeAll(root + "/b.bin", QByteArray(qsizetype(second), 'b'));
    });
    QTemporaryDir out;
    Recorder rec;
    EXPECT_EQ(runLocal(load(img.path()), out.path(), rec).outcome, RunOutcome::Extracted);
    // Split into the files by their size; each file's counts rise to its size.
    std::map<std::uint64_t, std::vector<std::uint64_t>> byFile;
    // The recorded pairs hold no file name, so the size serves as the key. Two files of equal size
    // would fall into one list here and their counts would no longer rise.
    for (const auto& [done, size] : rec.local)
        byFile[size].push_back(done);
    ASSERT_EQ(byFile.size(), 2u);
    for (const std::uint64_t size : {big, second}) {
        SCOPED_TRACE(size);
        const std::vector<std::uint64_t>& counts = byFile[size];
        // With chunks larger than 2500 bytes, 3 chunks and 1000 bytes need at least 4 reports, and
        // 1 chunk and 2500 bytes at least 2. More reports are allowed, fewer would mean that
        // progress is given too coarsely.
        ASSERT_GE(counts.size(), std::size_t(size / kCopyChunk + 1));
        // Strictly rising: a count that comes twice fails as well as one that falls back.
        for (std::size_t i = 1; i < counts.size(); ++i)
            EXPECT_LT(counts[i - 1], counts[i]);
        EXPECT_EQ(counts.back(), size);
    }
}

// The run's totals come from its own plan, before its first step: with a selection they are
// the selected files', which is what the front ends' total bars count up to.
TEST(LocalRun, PlanTellsWhatTheSelectionTakesBeforeTheFirstStep)
{
    // The four sizes are chosen so that the selections below add up to different totals. A wrong
    // total then also tells which file was taken or left out by mistake: 12000 is the Media
    // folder, 15000 is the whole without $SystemUpdate.
    BuiltImage img([](const QString& root) {
        test::writeAll(root + "/top.bin", QByteArray(3000, 't'));
        test::writeAll(root + "/Media/a.bin", QByteArray(5000, 'a'));
        test::writeAll(root + "/Media/sub/b.bin", QByteArray(7000, 'b'));
        test::writeAll(root + "/$SystemUpdate/u.bin", QByteArray(11000, 'u'));
    });
    const Loaded l = load(img.path());
    ASSERT_EQ(l.figures.totalBytes, 26000u);

    // Keeps a copy of each event and passes it on, so the test can look at order and numbers after
    // the run while the Recorder is fed as usual.
    struct EventLog : RunObserver {
        explicit EventLog(Recorder& rec) : view(rec, MessageTable::builtIn()) {}
        Mode mode() override { return view.mode(); }
        bool abortRequested() override { return view.abortRequested(); }
        bool renameRequested() override { return view.renameRequested(); }
        QString renameText() override { return view.renameText(); }
        void event(const RunEvent& e) override
        {
            seen.push_back(e);
            view.event(e);
        }
        bool acknowledge(const RunEvent& ending) override { return view.acknowledge(ending); }
        WindowRunView view;
        std::vector<RunEvent> seen;
    };
    // The picks are written in another case than the names in the image, so the folding is tested
    // through a whole run too. The last case sets both a pick and the skip, which must work
    // together.
    const struct {
        const char* name;
        QStringList only;
        bool skipSystemUpdate;
        std::uint64_t files, bytes;
    } cases[] = {
        {"whole image", {}, false, 4, 26000},
        {"one folder", {"media"}, false, 2, 12000},
        {"no system update", {}, true, 3, 15000},
        {"one file", {"MEDIA/sub/B.BIN"}, true, 1, 7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir out;
        Recorder rec;
        EventLog log(rec);
        ExtractionRun run(l.image, l.figures.totalBytes, out.path(), ConsoleSettings{}, log, MessageTable::builtIn());
        const EntryPicks picks{c.only, c.skipSystemUpdate};
        // The selection is handed over before run(). Without picks it is not set at all, so the
        // first case takes the path of a run that knows of no selection.
        if (picks.any())
            run.setSelection(picks.selection());
        ASSERT_EQ(run.run().outcome, RunOutcome::Extracted);

        using K = RunEvent::Kind;
        // Gives the first event of any of the named kinds, or end() when none came. As end() lies
        // behind the other positions, a missing step still counts as later than the plan in the
        // order check below.
        const auto firstOf = [&](std::initializer_list<K> kinds) {
            return std::find_if(log.seen.begin(), log.seen.end(), [&](const RunEvent& e) {
                return std::find(kinds.begin(), kinds.end(), e.kind) != kinds.end();
            });
        };
        const auto planned = firstOf({K::Planned});
        ASSERT_NE(planned, log.seen.end());
        EXPECT_EQ(
            std::count_if(log.seen.begin(), log.seen.end(), [](const RunEvent& e) { return e.kind == K::Planned; }), 1);
        // The plan must come before the first folder or file, as a total that arrived later would
        // let the bars move before they have a length.
        EXPECT_LT(planned - log.seen.begin(), firstOf({K::FolderEntered, K::FileStarted}) - log.seen.begin());
        EXPECT_EQ(planned->count, c.files);
        EXPECT_EQ(planned->runTotal, c.bytes);
        // What the run went on to write is what it said it would.
        std::uint64_t files = 0, bytes = 0;
        for (const RunEvent& e : log.seen) {
            if (e.kind == K::FileDone) {
                ++files;
                bytes += e.size;
            }
        }
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(bytes, c.bytes);
        // Exactly one total is sent to the bars, in whole KB rounded down: 26000 bytes give 25,
        // 12000 give 11, 15000 give 14 and 7000 give 6.
        EXPECT_EQ(rec.totalsKb, std::vector<std::uint64_t>{c.bytes / 1024});
    }
}

// ---------------------------------------------------------------- faults and abort

TEST(LocalRun, TruncatedImageFailsNamingTheFileAndRemovesThePartialCopy)
{
    BuiltImage img([](const QString& root) {
        test::writeAll(root + "/a.bin", QByteArray(3000, 'a'));
        test::writeAll(root + "/big.bin", QByteArray(300000, 'b'));
    });
    QTemporaryDir work;
    const QString cut = work.filePath("cut.iso");
    ASSERT_TRUE(QFile::copy(img.path(), cut));
    const Loaded l = load(cut);
    // The cut comes after load(), so the table and the sizes were read from the whole image and
    // the run is what meets the missing 100000 bytes. Cutting before it would test the loader
    // instead.
    ASSERT_EQ(::truncate(QFile::encodeName(cut).constData(), QFileInfo(cut).size() - 100000), 0);
    QTemporaryDir out;
    Recorder rec;
    try {
        runLocal(l, out.path(), rec);
        FAIL() << "a truncated image must fail";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.key(), "Str103") << e.text().toStdString(); // the image ends inside the file
        EXPECT_EQ(e.kind(), ErrorKind::Damaged);
        // Named by its path in the image, and the image by its own name.
        EXPECT_EQ(e.args(), (QStringList{"big.bin", cut}));
        EXPECT_EQ(e.text(), "The image " + cut + " ends inside big.bin: it is truncated");
    }
    EXPECT_FALSE(QFile::exists(out.filePath("big.bin")));
    EXPECT_TRUE(rec.boxes.empty());
}

TEST(LocalRun, UncreatableFileFailsNamingIt)
{
    BuiltImage img([](const QString& root) { test::writeAll(root + "/x.bin", "data"); });
    QTemporaryDir out;
    // Opening a folder for writing fails with EISDIR, whoever runs the test. Taking away
    // permissions would not stop a run made by root.
    QDir(out.path()).mkdir("x.bin"); // a folder where the file must go
    Recorder rec;
    try {
        runLocal(load(img.path()), out.path(), rec);
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.key(), "Str101") << e.text().toStdString();
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
        EXPECT_EQ(e.args(), QStringList({out.filePath("x.bin"), QString::fromLocal8Bit(std::strerror(EISDIR))}));
    }
    EXPECT_TRUE(rec.boxes.empty());
}

TEST(LocalRun, FolderThatCannotBeCreatedGivesTheFolderError)
{
    BuiltImage img([](const QString& root) { test::writeAll(root + "/d/f.bin", "data"); });
    QTemporaryDir out;
    // A plain file already has the name of the folder, so it can neither be created nor be reused
    // as an existing folder.
    test::writeAll(out.filePath("d"), "a file in the way");
    Recorder rec;
    try {
        runLocal(load(img.path()), out.path(), rec);
        FAIL();
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), "Unable to create folder [" + out.filePath("d") + "]");
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
        EXPECT_EQ(e.key(), "Str1");
    }
}

// Describes one moment for the abort and the answer to the box that follows it.
struct AbortCase {
    const char* name;
    const char* abortAtStatus; // the abort flag goes up when this status shows
    bool boxOk;
};

class AbortPoints : public ::testing::TestWithParam<AbortCase> {};

// Wherever the abort comes, the ending must be the same: one box, the Aborted texts and the three
// bars reset. That holds for an abort during the last file too, where a run that checked only
// before the next entry would end as a success.
TEST_P(AbortPoints, EndInTheAbortEndingWithoutSuccessReport)
{
    const Loaded l = load(test::fixturePath("basic.iso"));
    QTemporaryDir out;
    Recorder rec;
    rec.abortAtStatus = GetParam().abortAtStatus;
    rec.boxAnswer = GetParam().boxOk;
    const RunResult r = runLocal(l, out.path(), rec);
    EXPECT_EQ(r.outcome, RunOutcome::Aborted);
    // The answer to the box is reported in the result but does not change the outcome: in the last
    // case it is false and the run still counts as aborted.
    EXPECT_EQ(r.abortConfirmed, GetParam().boxOk);
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes[0],
              "Extraction aborted by the user.\nPress OK to start the next run from the temp folder again.");
    EXPECT_TRUE(rec.saw("status:Aborted."));
    EXPECT_TRUE(rec.saw("panel1:Aborted."));
    EXPECT_TRUE(rec.saw("bars:111"));
    EXPECT_FALSE(rec.saw("status:Done!"));
}

INSTANTIATE_TEST_SUITE_P(Runs, AbortPoints,
                         ::testing::Values(AbortCase{"DuringFolder", "Created folder media", true},
                                           AbortCase{"DuringFile", "Extracting Alpha.dat", true},
                                           AbortCase{"DuringLastFile", "Extracting one_sector.bin", true},
                                           AbortCase{"BoxClosedOtherwise", "Extracting odd.bin", false}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(LocalRun, AbortDuringACopyLeavesNoFileOfItAndStopsBeforeTheNext)
{
    const Loaded l = load(test::fixturePath("basic.iso"));
    QTemporaryDir out;
    Recorder rec;
    rec.abortAtStatus = "Extracting Alpha.dat";
    EXPECT_EQ(runLocal(l, out.path(), rec).outcome, RunOutcome::Aborted);
    EXPECT_FALSE(QFile::exists(out.filePath("media/Alpha.dat"))) << "a partial file would look complete";
    EXPECT_FALSE(QFile::exists(out.filePath("media/beta.dat"))) << "no entry after the abort";
    // Hidden entries are asked for on purpose, since the temporary names of a copy begin with a
    // dot and a plain listing would pass them over.
    EXPECT_EQ(
        QDir(out.filePath("media")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList())
        << "no temporary file either";
}

// ---------------------------------------------------------------- names from the image

class UnsafeName : public ::testing::TestWithParam<const char*> {};

TEST_P(UnsafeName, EndsTheRunBeforeAnythingIsWrittenForIt)
{
    // Built table by table: the packer refuses these names itself.
    QTemporaryDir work;
    // A small image laid out by hand in sectors of 2048 bytes: the root table in sector 33, the
    // contents of the two files in sectors 60 and 61. The good entry is the first in the table, so
    // it must be extracted before the bad name ends the run.
    test::ImageBuilder b(100 * 2048);
    b.put(60 * 2048ull, "first").put(61 * 2048ull, "payload");
    b.descriptor(33, 2048).table(33,
                                 test::chainTable({test::file("a_first.txt", 5, 60), test::file(GetParam(), 7, 61)}));
    b.writeTo(work.filePath("image.iso"));
    QTemporaryDir out;
    Recorder rec;
    EXPECT_THROW(runLocal(load(work.filePath("image.iso")), out.path(), rec), EngineError);
    const test::Tree got = readTree(out.path());
    EXPECT_EQ(got.size(), 1u) << "only the entry before it was extracted";
    EXPECT_TRUE(got.count("a_first.txt"));
    EXPECT_TRUE(rec.boxes.empty());
}
// On an FTP control connection CR LF ends a command, so the first name would become two lines
// there, the second of them "DELE x". The other names hold a tab, the DEL character and a
// backslash.
INSTANTIATE_TEST_SUITE_P(ControlCharacters, UnsafeName,
                         ::testing::Values("b\r\nDELE x", "b\tc", "b\x7f", "back\\slash"));

// ".", ".." and the empty name reach the run only from a built image (no file system holds
// them). Even when nothing refused the image before, the run must not use them: ".." would
// lead out of the output folder, "." and "" back into it.
TEST(LocalRun, DotDotDotAndEmptyNamesEndTheRunAndNothingLandsOutside)
{
    // The same three names are tried as a file and as a folder, since the two are created in
    // different ways and each way has to refuse them.
    struct Case {
        const char* what;
        std::string name;
        bool folder;
    };
    const std::vector<Case> cases = {
        {"file .", ".", false},    {"folder .", ".", true},   {"file ..", "..", false},
        {"folder ..", "..", true}, {"empty file", "", false}, {"empty folder", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir work;
        test::ImageBuilder b(100 * 2048);
        b.put(60 * 2048ull, "first").put(61 * 2048ull, "payload");
        // A folder entry points to the table in sector 40, which holds escape.txt. That table is
        // written for the file cases too, where no entry leads to it, so the images differ in one
        // entry only.
        test::RawEntry entry = c.folder ? test::dir(c.name, 40) : test::file(c.name, 7, 61);
        b.descriptor(33, 2048)
            .table(33, test::chainTable({test::file("a_first.txt", 5, 60), entry}))
            .table(40, test::chainTable({test::file("escape.txt", 7, 61)}));
        b.writeTo(work.filePath("image.iso"));
        // The output folder is placed one level below the temporary folder. Following ".." would
        // land in work, and the listing at the end of the loop would then show escape.txt beside
        // image.iso and out.
        const QString out = work.filePath("out");
        ASSERT_TRUE(QDir().mkpath(out));
        Recorder rec;
        std::string error;
        try {
            runLocal(load(work.filePath("image.iso")), out, rec);
        } catch (const EngineError& e) {
            error = e.text().toStdString();
            EXPECT_EQ(e.kind(), ErrorKind::NameRefused);
        }
        // error stays empty when the run throws nothing, so this comparison also fails for a run
        // that accepted the name.
        EXPECT_EQ(error, MessageTable::builtIn().format("Str100", {QString::fromStdString(c.name)}).toStdString());
        const test::Tree got = readTree(out);
        EXPECT_EQ(got.size(), 1u) << "only the entry before it was extracted";
        EXPECT_EQ(test::readAll(out + "/a_first.txt"), "first");
        EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList({"image.iso", "out"}))
            << "written beside the output folder";
        EXPECT_TRUE(rec.boxes.empty());
    }
}

// ---------------------------------------------------------------- what sits in the output folder

// An image built byte by byte, so names can hold any bytes: files of the root, then
// folders of files; each file's data in sectors of its own after the tables.
using RawFiles = std::vector<std::pair<std::string, QByteArray>>;
// A folder of the root with its files. There are no folders inside it, so the images made from it
// are at most two levels deep.
struct RawFolder {
    std::string name;
    RawFiles files;
};

// Sets the entries and their sectors first and builds the image afterwards, because the builder
// wants its full size at the start. With x.bin of 14 bytes and d/f.bin of 7, the tables go to
// sectors 33 and 34, the data to 64 and 65, and the image has 67 sectors, 137216 bytes.
void writeRawImage(const QString& path, const RawFiles& rootFiles, const std::vector<RawFolder>& folders = {})
{
    // The folder tables follow the root's, one sector each from 34 on, and the data starts at 64.
    // So there is room for 30 folders, and with folders present each table has to fit into 2048
    // bytes, or it would run into what comes next.
    constexpr std::uint32_t kRoot = 33, kDataStart = 64;
    std::uint32_t next = kDataStart;
    std::vector<std::pair<std::uint32_t, QByteArray>> data;
    const auto entriesOf = [&](const RawFiles& files) {
        std::vector<test::RawEntry> out;
        for (const auto& [name, bytes] : files) {
            // An empty file gets sector 0 and no data of its own, so it does not move the next
            // free sector.
            const std::uint32_t sector = bytes.isEmpty() ? 0 : next;
            if (!bytes.isEmpty()) {
                data.emplace_back(next, bytes);
                // Rounds up to whole sectors: 2048 bytes take one sector and 2049 take two. As
                // next is shared by all calls of this lambda, the files of different folders do
                // not overlap.
                next += static_cast<std::uint32_t>((bytes.size() + 2047) / 2048);
            }
            out.push_back(test::file(name, static_cast<std::uint32_t>(bytes.size()), sector));
        }
        return out;
    };
    std::vector<test::RawEntry> root = entriesOf(rootFiles);
    std::vector<test::RawTable> tables;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // The table sector is worked out from the folder's position in the list. The loop that
        // writes the tables uses the same sum, so the two must change together.
        root.push_back(test::dir(folders[i].name, kRoot + 1 + static_cast<std::uint32_t>(i)));
        tables.push_back(test::chainTable(entriesOf(folders[i].files)));
    }
    const test::RawTable rootTable = test::chainTable(root);
    test::ImageBuilder b(static_cast<std::uint64_t>(next + 1) * 2048);
    b.descriptor(kRoot, rootTable.size()).table(kRoot, rootTable);
    for (std::size_t i = 0; i < tables.size(); ++i)
        b.table(kRoot + 1 + i, tables[i]);
    for (const auto& [sector, bytes] : data)
        b.put(static_cast<std::uint64_t>(sector) * 2048, bytes);
    b.writeTo(path);
}

// Only the folder goes through Qt's encoding; the rest is added as raw bytes. A name such as
// "\xE9t\xE9.txt" is not valid UTF-8 and would not survive being turned into a QString and back.
QByteArray bytePath(const QString& dir, const QByteArray& rest)
{
    return QFile::encodeName(dir) + '/' + rest;
}

QByteArray readBytes(const QByteArray& path)
{
    QByteArray out;
    // O_NOFOLLOW makes a link in the last place fail instead of reading its target, and O_NONBLOCK
    // lets the open of a FIFO return at once where it would otherwise wait for a writer.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A text instead of an empty result, so that a missing file is not taken for an empty one in a
    // comparison.
    if (fd < 0)
        return "<cannot open>";
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ::close(fd);
    return out;
}

// Every name below dir (bytes, "/"-joined, hidden ones too), links not followed.
QList<QByteArray> namesBelow(const QByteArray& dir, const QByteArray& prefix = {}, int depth = 0)
{
    QList<QByteArray> out;
    DIR* d = ::opendir(dir.constData());
    if (!d || depth > 8)
        return out;
    while (const dirent* e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        // A folder is listed itself and then its contents, so an empty folder left behind shows up
        // too.
        out << prefix + name;
        struct stat st {};
        // lstat reports a link as a link, so one that points to a folder is listed but not
        // entered. The walk therefore stays below dir.
        if (::lstat((dir + '/' + name).constData(), &st) == 0 && S_ISDIR(st.st_mode))
            out << namesBelow(dir + '/' + name, prefix + name + '/', depth + 1);
    }
    ::closedir(d);
    // In sorted order a folder stands before its contents, since its name is the beginning of
    // theirs: "d" comes before "d/f.bin". RemoveBelow relies on this when it goes through the list
    // backwards.
    std::sort(out.begin(), out.end());
    return out;
}

// Removes what a test left below dir, names of any bytes included (a QTemporaryDir decodes
// names and cannot remove those that are not UTF-8).
struct RemoveBelow {
    // An object of this type is declared after the QTemporaryDir it cleans, so that it is
    // destroyed first and finds the folder still there.
    QByteArray dir;
    ~RemoveBelow()
    {
        QList<QByteArray> names = namesBelow(dir);
        for (auto it = names.rbegin(); it != names.rend(); ++it) // children before their folder
            if (::unlink((dir + '/' + *it).constData()) != 0)
                ::rmdir((dir + '/' + *it).constData());
    }
};

// Looks at the last part of the path only, so "media/.x.zivu-part" counts as temporary whatever
// its folder is called.
bool isTemporaryName(const QByteArray& path)
{
    const QByteArray base = path.mid(path.lastIndexOf('/') + 1);
    return base.startsWith('.') && base.endsWith(".zivu-part");
}

// One obstacle laid at the place of an image entry before the run starts. The target "." stands
// for the outside folder itself.
struct LinkCase {
    const char* name;
    const char* at;     // in the output folder, where the image puts a file or a folder
    const char* target; // in the outside folder; null: a FIFO instead of a link
};

class LinkInTheOutputFolder : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkInTheOutputFolder, EndsTheRunNamingItAndNothingIsWrittenThroughIt)
{
    const LinkCase& c = GetParam();
    QTemporaryDir work, out, outside;
    const QString image = work.filePath("image.iso");
    // One file in the root and one in a folder, so the obstacle can sit where the run would open a
    // file (x.bin) or where it would make or enter a folder (d).
    writeRawImage(image, {{"x.bin", "from the image"}}, {{"d", {{"f.bin", "below d"}}}});
    test::writeAll(outside.filePath("target.txt"), "outside, untouched");
    const QByteArray at = bytePath(out.path(), c.at);
    // symlink() does not ask whether the target exists, which is what the dangling cases need:
    // opening such a link with plain creation flags would make the missing file in the outside
    // folder.
    if (c.target)
        ASSERT_EQ(::symlink(bytePath(outside.path(), c.target).constData(), at.constData()), 0);
    else
        ASSERT_EQ(::mkfifo(at.constData(), 0600), 0);
    Recorder rec;
    try {
        runLocal(load(image), out.path(), rec);
        FAIL() << "the run must not write through " << c.at;
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(),
                  QFile::decodeName(at) + " is a link, FIFO, device or socket: the run writes nothing through it");
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
    }
    // Compares the full list of names and not only the one file, so a missing.txt or newdir
    // created through a dangling link is noticed.
    EXPECT_EQ(namesBelow(QFile::encodeName(outside.path())), QList<QByteArray>{"target.txt"});
    EXPECT_EQ(readBytes(bytePath(outside.path(), "target.txt")), "outside, untouched");
    struct stat st {};
    ASSERT_EQ(::lstat(at.constData(), &st), 0);
    EXPECT_TRUE(c.target ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode)) << "what was there stays";
    for (const QByteArray& name : namesBelow(QFile::encodeName(out.path())))
        EXPECT_FALSE(isTemporaryName(name)) << name.constData();
    EXPECT_TRUE(rec.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, LinkInTheOutputFolder,
                         ::testing::Values(LinkCase{"LinkAtAFilesNameToAFile", "x.bin", "target.txt"},
                                           LinkCase{"LinkAtAFilesNameToAFolder", "x.bin", "."},
                                           LinkCase{"DanglingLinkAtAFilesName", "x.bin", "missing.txt"},
                                           LinkCase{"LinkAtAFoldersName", "d", "."},
                                           LinkCase{"DanglingLinkAtAFoldersName", "d", "newdir"},
                                           LinkCase{"FifoAtAFilesName", "x.bin", nullptr},
                                           LinkCase{"FifoAtAFoldersName", "d", nullptr}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(LocalRun, ExistingFileIsReplacedByANewFileNotRewritten)
{
    QTemporaryDir work, out;
    const QString image = work.filePath("image.iso");
    writeRawImage(image, {{"x.bin", "new bytes from the image"}});
    // The old content has 35 bytes and the new one 24. Writing over the old file without cutting
    // it would leave 11 old bytes at the end.
    test::writeAll(out.filePath("x.bin"), "the user's older and longer content");
    // Another name of the old file, elsewhere: a truncate-and-write would change it too.
    ASSERT_EQ(::link(QFile::encodeName(out.filePath("x.bin")).constData(),
                     QFile::encodeName(work.filePath("other-name")).constData()),
              0);
    struct stat before {
    }, after{};
    ASSERT_EQ(::stat(QFile::encodeName(out.filePath("x.bin")).constData(), &before), 0);
    Recorder rec;
    EXPECT_EQ(runLocal(load(image), out.path(), rec).outcome, RunOutcome::Extracted);
    EXPECT_EQ(test::readAll(out.filePath("x.bin")), "new bytes from the image");
    EXPECT_EQ(test::readAll(work.filePath("other-name")), "the user's older and longer content");
    ASSERT_EQ(::stat(QFile::encodeName(out.filePath("x.bin")).constData(), &after), 0);
    // The second name keeps the old file alive, so its inode number cannot be given to the new
    // file in the meantime. A different number therefore proves that a new file took the name.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(namesBelow(QFile::encodeName(out.path())), QList<QByteArray>{"x.bin"});
}

TEST(LocalRun, ImageHoldingAnEntryOfItsOwnNameIsNeverReplaced)
{
    QTemporaryDir out;
    // Extracted into its own folder, the image's entry self.iso would land on the image.
    const QString image = out.filePath("self.iso");
    // The image lies in the folder it is extracted to. a.txt comes first and stays as a normal
    // result; the refusal meets self.iso alone and ends the run there.
    writeRawImage(image, {{"a.txt", "first"}, {"self.iso", "not the image"}});
    const QByteArray original = test::readAll(image);
    Recorder rec;
    try {
        runLocal(load(image), out.path(), rec);
        FAIL() << "the image must not be replaced";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), image + " is the image being read: the run does not replace or delete it");
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
    }
    EXPECT_EQ(test::readAll(image), original);
    EXPECT_EQ(namesBelow(QFile::encodeName(out.path())), (QList<QByteArray>{"a.txt", "self.iso"}));
    EXPECT_TRUE(rec.boxes.empty());
}

// The file being copied never shows under its final name while the copy runs, and no
// ending leaves it under any name.
class InterruptedCopy : public ::testing::TestWithParam<bool> {};

// Stops a copy after its second chunk, once by the user's abort and once by cancel(). The two end
// differently, with a result and with an exception, but must leave the same empty folder.
TEST_P(InterruptedCopy, LeavesNoFileOfTheEntryUnderAnyName)
{
    const bool cancel = GetParam();
    QTemporaryDir work, out;
    const QString image = work.filePath("image.iso");
    writeRawImage(image, {{"big.bin", QByteArray(24 << 20, 'b')}, {"next.bin", "after"}});
    const Loaded l = load(image);
    Recorder rec;
    // The run is built here and not through runLocal(), because the hook needs the run object
    // itself to call cancel() on it.
    WindowRunView view(rec, MessageTable::builtIn());
    ExtractionRun run(l.image, l.figures.totalBytes, out.path(), ConsoleSettings{}, view, MessageTable::builtIn());
    bool copying = false;
    int checks = 0;
    QList<QByteArray> seen;
    // True while the last status was about big.bin, so abort checks made before its copy starts
    // are not counted.
    rec.onStatus = [&](const QString& t) { copying = t.startsWith("Extracting big.bin"); };
    rec.onAbortCheck = [&] {
        // Comparing with exactly 3 makes the hook act once, even if the run asks again on its way
        // out. The counter goes on, which is why the check after the run allows more than 3.
        if (!copying || ++checks != 3) // two chunks of the copy are written
            return;
        // The names are read before the stop is asked for, so they show the folder as it is in the
        // middle of the copy and not after the clean-up.
        seen = namesBelow(QFile::encodeName(out.path()));
        if (cancel)
            run.cancel();
        else
            rec.abort = true;
    };
    if (cancel) {
        try {
            run.run();
            FAIL() << "a cancelled run fails";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.text(), "The run was cancelled.");
            EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
        }
    } else {
        EXPECT_EQ(run.run().outcome, RunOutcome::Aborted);
    }
    ASSERT_TRUE(checks >= 3) << "the copy was interrupted";
    for (const QByteArray& name : seen) // an unnamed file shows nothing at all
        EXPECT_TRUE(isTemporaryName(name)) << name.constData() << ": only a temporary name while the copy runs";
    EXPECT_TRUE(namesBelow(QFile::encodeName(out.path())).isEmpty());
}
INSTANTIATE_TEST_SUITE_P(Endings, InterruptedCopy, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Cancel" : "Abort"; });

TEST(LocalRun, FullDiskGivesTheWriteErrorAndLeavesNoPartialFile)
{
    QTemporaryDir work, out;
    const QString image = work.filePath("image.iso");
    // The three files fill, overflow and follow: 64 KiB fit on the 1 MiB disk, 2 MiB do not, and
    // the third must not be tried after the error even though there would be room for it again.
    writeRawImage(image, {{"a_small.bin", QByteArray(64 << 10, 's')},
                          {"b_big.bin", QByteArray(2 << 20, 'B')},
                          {"c_after.bin", "after"}});
    if (::mount("tmpfs", QFile::encodeName(out.path()).constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // Declared after the temporary folders, so it unmounts before they are removed, also when an
    // assertion leaves the test early. MNT_DETACH takes the mount away even if something still has
    // a file open on it.
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(out.path())};
    Recorder rec;
    try {
        runLocal(load(image), out.path(), rec);
        FAIL() << "2 MiB do not fit on a 1 MiB disk";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), "Unable to write " + out.filePath("b_big.bin") + ": No space left on device");
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
    }
    EXPECT_EQ(namesBelow(QFile::encodeName(out.path())), QList<QByteArray>{"a_small.bin"});
    EXPECT_EQ(test::readAll(out.filePath("a_small.bin")), QByteArray(64 << 10, 's'));
    EXPECT_TRUE(rec.boxes.empty());
}

// A file system whose every close() fails (tests/support/flush_fails_fs.py, on FUSE): the
// close is where network and user-space file systems report a write they could not keep.
TEST(LocalRun, FailingCloseGivesTheWriteErrorAndLeavesNoPartialFile)
{
    QTemporaryDir work, mnt;
    const QString image = work.filePath("image.iso");
    writeRawImage(image, {{"a.bin", QByteArray(10000, 'a')}});
    const Loaded l = load(image);
    test::ChildProcess fs; // not QProcess: ThreadSanitizer runs this test
    // The time limit is passed to the script itself, as a second end for the process besides the
    // Stop object below.
    fs.start(test::pythonPath(),
             {test::sourcePath("tests/support/flush_fails_fs.py"), mnt.path(), "--time-limit", "30"});
    // Waits up to 5 seconds for the script's first line. Going on without it could extract into
    // the bare folder before anything is mounted there, and the close would then succeed.
    const QByteArray said = fs.readLine(5000);
    // Set up before the skip check, so the process is ended on that path as well. The mount goes
    // first and the process that serves it afterwards.
    struct Stop {
        test::ChildProcess& fs;
        QByteArray at;
        ~Stop()
        {
            ::umount2(at.constData(), MNT_DETACH);
            fs.stop(5000);
        }
    } stop{fs, QFile::encodeName(mnt.path())};
    if (!said.startsWith("MOUNTED"))
        GTEST_SKIP() << "no FUSE mount (needs root and /dev/fuse): " << said.trimmed().constData();
    Recorder rec;
    try {
        runLocal(l, mnt.path(), rec);
        FAIL() << "a failed close must fail the run";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.text(), "Unable to write " + mnt.filePath("a.bin") + ": Input/output error");
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
    }
    EXPECT_TRUE(namesBelow(QFile::encodeName(mnt.path())).isEmpty()) << "neither the file nor its temporary name";
    EXPECT_TRUE(rec.boxes.empty());
}

TEST(LocalRun, NamesThatAreNotUtf8ExtractAndTakeTheTitleRename)
{
    QTemporaryDir work, out;
    const QString image = work.filePath("image.iso");
    writeRawImage(image, {{"\xE9t\xE9.txt", "summer"}},
                  {{"Caf\xE9", {{"default.xbe", test::makeXbe("Old")}, {"na\xEFve.bin", "naive"}}}});
    // Must stand after out, so that the names QTemporaryDir cannot handle are gone by the time it
    // removes its folder.
    const RemoveBelow cleanup{QFile::encodeName(out.path())};
    Recorder rec;
    rec.title = "Neu";
    EXPECT_EQ(runLocal(load(image), out.path(), rec).outcome, RunOutcome::Extracted);
    EXPECT_EQ(namesBelow(QFile::encodeName(out.path())),
              (QList<QByteArray>{"Caf\xE9", "Caf\xE9/default.xbe", "Caf\xE9/na\xEFve.bin", "\xE9t\xE9.txt"}));
    EXPECT_EQ(readBytes(bytePath(out.path(), "\xE9t\xE9.txt")), "summer");
    EXPECT_EQ(readBytes(bytePath(out.path(), "Caf\xE9/na\xEFve.bin")), "naive");
    const QByteArray xbe = readBytes(bytePath(out.path(), "Caf\xE9/default.xbe"));
    // An XBE made with the new title is the expected file. Comparing it whole shows that the
    // rename found the file under a folder name that is not UTF-8 and left the other bytes alone.
    const QByteArray want = test::makeXbe("Neu");
    EXPECT_EQ(xbe, want) << "only the title changed";
}

TEST(LocalRun, EmptyDefaultXbeIsExtractedAndItsRenameSkippedWithANote)
{
    QTemporaryDir work, out;
    const QString image = work.filePath("image.iso");
    // Both spellings of the name come as files of zero bytes, one in the root and one in a folder,
    // next to a real XBE. The real one shows that skipping the empty ones does not switch the
    // rename off for the rest of the run.
    writeRawImage(image, {{"default.xbe", {}}},
                  {{"sub", {{"DEFAULT.XBE", {}}}}, {"game", {{"default.xbe", test::makeXbe("Old")}}}});
    Recorder rec;
    rec.title = "New";
    EXPECT_EQ(runLocal(load(image), out.path(), rec).outcome, RunOutcome::Extracted);
    for (const char* empty : {"default.xbe", "sub/DEFAULT.XBE"}) {
        SCOPED_TRACE(empty);
        EXPECT_TRUE(QFileInfo(out.filePath(empty)).isFile());
        EXPECT_EQ(QFileInfo(out.filePath(empty)).size(), 0);
        EXPECT_TRUE(rec.saw("status:" + out.filePath(empty) + " is empty: it has no title to change"));
    }
    EXPECT_EQ(titleOf(out.filePath("game/default.xbe")), "New") << "a real one still takes it";
}

// A file that does not begin with XBEH is no XBE, whatever its name: it is extracted as it
// is, said so, and the run goes on to the real one.
TEST(LocalRun, DefaultXbeThatIsNoXbeIsExtractedAsItIsWithANote)
{
    // Three ways not to begin with XBEH: only zeros, a text that has the file name in it, and
    // "XB", which ends before the mark is complete. The last one must be decided without asking
    // for four bytes that are not there.
    const QByteArray zeros(4096, '\0');
    const QByteArray text =
        "This is a text about DEFAULT.XBE, long enough to hold a title field somewhere.\n"
        "It is not an executable.\n";
    BuiltImage img([&](const QString& root) {
        test::writeAll(root + "/tools/default.xbe", zeros);
        test::writeAll(root + "/docs/DEFAULT.XBE", text.repeated(8));
        test::writeAll(root + "/tiny/default.xbe", "XB");
        test::writeAll(root + "/game/default.xbe", test::makeXbe("Old"));
    });
    QTemporaryDir out;
    Recorder rec;
    rec.title = "New";
    EXPECT_EQ(runLocal(load(img.path()), out.path(), rec).outcome, RunOutcome::Extracted);
    for (const char* fake : {"tools/default.xbe", "docs/DEFAULT.XBE", "tiny/default.xbe"}) {
        SCOPED_TRACE(fake);
        EXPECT_EQ(test::readAll(out.filePath(fake)), test::readAll(img.tree() + "/" + fake)) << "not a byte written";
        EXPECT_TRUE(rec.saw("status:" + out.filePath(fake) +
                            " is not an XBE (it does not begin with XBEH): its title is left as it is"));
    }
    EXPECT_EQ(titleOf(out.filePath("game/default.xbe")), "New") << "a real one still takes it";
}

// ---------------------------------------------------------------- Vexlo mode

// A test server on 127.0.0.1 as user "xbox", no folder pause; replyTimeoutMs short where
// faults must end quickly.
ConsoleSettings loopbackConsole(quint16 port, const QByteArray& password, const QByteArray& game, int replyTimeoutMs)
{
    // The partition folder must exist on the server, while the game folder must not: the run
    // enters the first and creates the second. The passive setting is left at its default here,
    // and callers that need a certain mode set it on the result.
    ConsoleSettings c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = "xbox";
    c.password = password;
    c.partition = "/E/Games";
    c.gameDir = game;
    c.folderPauseMs = 0;
    c.connectTimeoutMs = 2000;
    c.replyTimeoutMs = replyTimeoutMs;
    return c;
}

// Runs each upload test against a real FTP server once per data connection mode; the parameter is
// the passive flag.
class ServerRun : public ::testing::TestWithParam<bool> {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the tests need not check again
    // that the server is there.
    void SetUp() override
    {
        ASSERT_TRUE(root_.isValid());
        QDir(root_.path()).mkpath("E/Games");
        port_ = server_.start("tests/support/pyftpd.py",
                              {"--root", root_.path(), "--user", "xbox", "--password", "s3cret"});
        ASSERT_NE(port_, 0) << "pyftpdlib did not start";
    }
    ConsoleSettings console(const QByteArray& game) const
    {
        ConsoleSettings c = loopbackConsole(port_, "s3cret", game, 10000);
        c.passive = GetParam();
        return c;
    }
    // Members are destroyed in reverse order, so the server is gone before the folder it serves is
    // removed.
    QTemporaryDir root_;
    test::ScriptServer server_;
    quint16 port_ = 0;
};

TEST_P(ServerRun, MirrorsTheTreeOntoTheServerAndEmptiesTheLocalTree)
{
    const Loaded l = load(test::fixturePath("basic.iso"));
    QTemporaryDir temp;
    Recorder rec;
    rec.mode = 1;
    // Counted before the run exists and again after it was destroyed. The optional makes that
    // possible, since reset() ends the run at a chosen place while the test goes on.
    const int descriptors = test::openDescriptorCount();
    std::optional<ExtractionRun> run;
    WindowRunView view(rec, MessageTable::builtIn());
    run.emplace(l.image, l.figures.totalBytes, temp.path(), console("Basic"), view, MessageTable::builtIn());
    const RunResult r = run->run();
    run.reset();
    EXPECT_EQ(test::openDescriptorCount(), descriptors) << "no copy, socket or deleted file is left open";
    EXPECT_EQ(r.outcome, RunOutcome::Uploaded);
    EXPECT_EQ(r.bytesSent, l.figures.totalBytes);
    EXPECT_EQ(diffTrees(readManifest(test::fixturePath("basic.manifest")), readTree(root_.filePath("E/Games/Basic"))),
              "");
    EXPECT_TRUE(readTree(temp.path()).empty()) << "every local copy and folder is gone";
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes[0], "zIVU image VexloRED!");
    EXPECT_TRUE(rec.saw("panel1:PWD: /E/Games/Basic"));
    EXPECT_TRUE(rec.saw("status:zIVU image uploaded."));
    EXPECT_TRUE(rec.saw("panel1:Disconnected..."));
    // One upload on the display for each file of the image, so leaving out the empty ones would
    // give a smaller count.
    EXPECT_EQ(rec.workBegins, l.figures.files) << "empty files are uploaded too";
    EXPECT_EQ(rec.workBegins, rec.workEnds);
}

TEST_P(ServerRun, CopiesLeftByAnEarlierRunAreReplacedNotSent)
{
    const Loaded l = load(test::fixturePath("basic.iso"));
    QTemporaryDir temp;
    const test::Tree want = readManifest(test::fixturePath("basic.manifest"));
    // Puts wrong content under every path the run will use for its local copies. If one of them
    // were sent as found, the server's tree would differ from the manifest.
    for (const auto& [path, item] : want) {
        const QString local = temp.filePath(QString::fromUtf8(path));
        if (item.isDir)
            QDir().mkpath(local);
        else
            test::writeAll(local, "stale copy from an interrupted run, longer than some files");
    }
    Recorder rec;
    rec.mode = 1;
    WindowRunView view(rec, MessageTable::builtIn());
    ExtractionRun run(l.image, l.figures.totalBytes, temp.path(), console("Basic"), view, MessageTable::builtIn());
    EXPECT_EQ(run.run().outcome, RunOutcome::Uploaded);
    EXPECT_EQ(diffTrees(want, readTree(root_.filePath("E/Games/Basic"))), "");
    EXPECT_TRUE(readTree(temp.path()).empty());
}

// A disk with room for the largest file and little more: copies made ahead give way.
TEST_P(ServerRun, NearlyFullDiskNeedsNoMoreRoomThanItsLargestFile)
{
    const BuiltImage img([](const QString& root) {
        // The tree has 5.75 MiB and the disk 3 MiB. While 3c.bin is on it, half a MiB is left, so
        // neither of the 1 MiB files before it may still be there, nor the 1.25 MiB of small files
        // after it. The digits in the names keep them in this order.
        QDir().mkpath(root);
        const auto fill = [](int size, char c) { return QByteArray(size, c); };
        test::writeAll(root + "/1a.bin", fill(1 << 20, 'a'));
        test::writeAll(root + "/2b.bin", fill(1 << 20, 'b'));
        test::writeAll(root + "/3c.bin", fill(5 << 19, 'c')); // 2.5 MiB of a 3 MiB disk
        // Gives 4small00.bin to 4small19.bin, filled with the letters A to T, so files that were
        // mixed up on the way differ in content and not just in name.
        for (int i = 0; i < 20; ++i)
            test::writeAll(root + QString("/4small%1.bin").arg(i, 2, 10, QChar('0')), fill(64 << 10, char('A' + i)));
    });
    QTemporaryDir temp;
    if (::mount("tmpfs", QFile::encodeName(temp.path()).constData(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    struct Unmount {
        QByteArray at;
        ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
    } unmount{QFile::encodeName(temp.path())};

    const Loaded l = load(img.path());
    Recorder rec;
    rec.mode = 1;
    WindowRunView view(rec, MessageTable::builtIn());
    ExtractionRun run(l.image, l.figures.totalBytes, temp.path(), console("Full"), view, MessageTable::builtIn());
    EXPECT_EQ(run.run().outcome, RunOutcome::Uploaded);
    EXPECT_EQ(diffTrees(readTree(img.tree()), readTree(root_.filePath("E/Games/Full"))), "");
}

TEST_P(ServerRun, ExistingGameFolderEndsTheRunBeforeAnyFile)
{
    // The run creates the game folder with MKD and takes a refusal as the end. That keeps it from
    // mixing its files into a game that is already on the console.
    QDir(root_.path()).mkpath("E/Games/Basic");
    const Loaded l = load(test::fixturePath("basic.iso"));
    QTemporaryDir temp;
    Recorder rec;
    rec.mode = 1;
    WindowRunView view(rec, MessageTable::builtIn());
    ExtractionRun run(l.image, l.figures.totalBytes, temp.path(), console("Basic"), view, MessageTable::builtIn());
    try {
        run.run();
        FAIL() << "MKD of an existing folder must fail";
    } catch (const EngineError& e) {
        EXPECT_TRUE(e.text().contains("MKD")) << e.text().toStdString();
        EXPECT_FALSE(e.text().contains("s3cret"));
    }
    EXPECT_TRUE(readTree(temp.path()).empty());
    EXPECT_TRUE(rec.boxes.empty());
}

TEST_P(ServerRun, ModeIsReadAtEachUse)
{
    const Loaded l = load(test::fixturePath("basic.iso"));
    // odd.bin is extracted while the mode is Local in both cases. What differs is the mode at the
    // end: still Local gives a normal extraction, back to uploading gives an incomplete upload.
    struct Case {
        const char* name;
        const char* backToVexloAt; // null: the run ends in Local mode
        RunOutcome outcome;
    };
    // The case name is also the name of the game folder. Both cases share one server, and a second
    // MKD of the same folder would fail.
    for (const Case c : {Case{"EndsLocal", nullptr, RunOutcome::Extracted},
                         Case{"EndsVexlo", "Extracting one_sector.bin", RunOutcome::Incomplete}}) {
        SCOPED_TRACE(c.name);
        QTemporaryDir temp;
        Recorder rec;
        rec.mode = 1;
        // The status comes when the run starts on a file, so the change of mode applies to that
        // same file and to those after it.
        rec.onStatus = [&](const QString& t) {
            if (t.startsWith("Extracting odd.bin"))
                rec.mode = 0;
            if (c.backToVexloAt && t.startsWith(c.backToVexloAt))
                rec.mode = 1;
        };
        WindowRunView view(rec, MessageTable::builtIn());
        ExtractionRun run(l.image, l.figures.totalBytes, temp.path(), console(c.name), view, MessageTable::builtIn());
        const RunResult r = run.run();
        EXPECT_EQ(r.outcome, c.outcome);
        const test::Tree local = readTree(temp.path());
        ASSERT_TRUE(local.count("odd.bin")) << "extracted while Local: stays";
        EXPECT_EQ(local.at("odd.bin").sha256, readManifest(test::fixturePath("basic.manifest")).at("odd.bin").sha256);
        EXPECT_FALSE(QFile::exists(root_.filePath(QString("E/Games/%1/odd.bin").arg(c.name))));
        // This file was handled before the switch, so it has to be on the server. Together with
        // the check above it shows that the mode counts at each file and not once for the run.
        EXPECT_TRUE(QFile::exists(root_.filePath(QString("E/Games/%1/media/zeta.dat").arg(c.name))));
        EXPECT_TRUE(rec.saw("clock:stop"));
        if (c.outcome == RunOutcome::Incomplete) {
            // odd.bin is the 5000 bytes missing from the total. They were extracted but not sent,
            // and the result has to admit it instead of reporting a full upload.
            EXPECT_EQ(r.bytesSent, l.figures.totalBytes - 5000);
            EXPECT_TRUE(rec.saw("status:Not sent to the console: 5000 bytes of the image."));
            EXPECT_TRUE(rec.boxes.empty());
        } else {
            ASSERT_EQ(rec.boxes.size(), 1u);
            EXPECT_EQ(rec.boxes[0], "zIVU image extracted!");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerRun, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Passive" : "Active"; });

// ---------------------------------------------------------------- a scripted console

class ConsoleRun : public ::testing::Test {
protected:
    // The faults are added behind the common arguments, so a case needs to name only what makes
    // its console special. The result is the port, 0 if the server did not start.
    quint16 startConsole(const QStringList& faults)
    {
        log_ = work_.filePath("console.log");
        return server_.start("tests/support/console_ftpd.py",
                             QStringList{"--log", log_, "--password", "pw", "--time-limit", "60"} + faults);
    }
    // A reply limit of one second keeps the tests with a silent console short. A test that wants a
    // longer wait changes the returned settings.
    ConsoleSettings console(quint16 port) const { return loopbackConsole(port, "pw", "Basic", 1000); }
    // An upload of basic.iso into out_, reported to rec_.
    ExtractionRun uploadRun(const ConsoleSettings& c)
    {
        const Loaded l = load(test::fixturePath("basic.iso"));
        // The mode is set here and not in the fixture, because several tests put a new Recorder
        // into rec_ for each case, which sets it back to 0. The Recorder therefore has to be
        // replaced before this call.
        rec_.mode = 1;
        return ExtractionRun(l.image, l.figures.totalBytes, out_.path(), c, view_, MessageTable::builtIn());
    }
    // Reads the log again at each call and drops the lines that begin with "--". Those are the
    // server's own notes, such as "-- closed", and not commands it received.
    QList<QByteArray> commands() const
    {
        QList<QByteArray> out;
        for (const QByteArray& l : test::readAll(log_).split('\n'))
            if (!l.isEmpty() && !l.startsWith("--"))
                out << l;
        return out;
    }
    QTemporaryDir work_;
    QString log_;
    test::ScriptServer server_;
    QTemporaryDir out_;
    Recorder rec_;
    // Declared after rec_, to which it refers. Assigning a new Recorder to rec_ keeps the object
    // in its place, so the view stays valid between cases.
    WindowRunView view_{rec_, MessageTable::builtIn()};
};

// The sizes are asked by one MLSD of each folder before its CDUP (the game folder's at the
// end) when the console names MLST, else right after each file (SIZE), else by one LIST of
// each folder; nothing else moves.
TEST_F(ConsoleRun, SpeaksTheConsolesDialectInTheWalksOrder)
{
    struct Case {
        const char* name;
        QStringList flags;
        QByteArray listing; // empty: SIZE works
    };
    const Case cases[] = {
        {"Size", {}, {}},
        {"Mlsd", {"--no-size", "--mlsd"}, "MLSD"},
        {"MlsdBeforeSize", {"--mlsd"}, "MLSD"},
        {"ListUnix", {"--no-size", "--list-style", "unix"}, "LIST"},
        {"ListDos", {"--no-size", "--no-feat", "--list-style", "dos"}, "LIST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old server must be down before its log is removed, so it cannot write to it any
        // more. Without a fresh log the commands of the case before would stand in front of this
        // one's.
        server_.stop();
        QFile::remove(log_);
        const quint16 port = startConsole(c.flags);
        ASSERT_NE(port, 0);
        ExtractionRun run = uploadRun(console(port));
        const RunResult r = run.run();
        EXPECT_EQ(r.outcome, RunOutcome::Uploaded);
        EXPECT_EQ(r.sizesConfirmed, 15u) << "every file of basic.iso";
        QList<QByteArray> got;
        // PORT lines hold a port number that changes from run to run, so they are left out of the
        // comparison.
        for (const QByteArray& line : commands())
            if (!line.startsWith("PORT "))
                got << line;
        const bool size = c.listing.isEmpty();
        // After the first file: FEAT; without MLST a first SIZE, which decides.
        const bool mlsd = c.listing == "MLSD";
        // The start shared by all cases: the run goes down to bonus/deeper/still, where the first
        // file is. FEAT comes right after that first upload, because only then is a size to be
        // confirmed.
        QList<QByteArray> head = {"USER xbox", "PASS pw",   "TYPE I",        "SYST",      "CWD /E/Games", "MKD Basic",
                                  "CWD Basic", "PWD",       "MKD bonus",     "CWD bonus", "MKD deeper",   "CWD deeper",
                                  "MKD still", "CWD still", "STOR file.txt", "FEAT"};
        // Without MLST the run tries SIZE once. With --no-size that try fails, so the list cases
        // go on to LIST, and the Size case keeps to SIZE.
        if (!mlsd)
            head << "SIZE file.txt";
        if (!size)
            head << c.listing;
        // One listing but two CDUP: it belongs to still, and deeper has no files of its own, so
        // there is nothing to ask about on the way through it.
        head << "CDUP"
             << "CDUP"
             << "STOR Default.xbe";
        head << (size ? QByteArray("SIZE Default.xbe") : c.listing);
        head << "CDUP"
             << "STOR default.xbe";
        if (size)
            head << "SIZE default.xbe";
        head << "STOR empty.bin";
        if (size)
            head << "SIZE empty.bin";
        head << "MKD EmptyDir"
             << "CWD EmptyDir"
             << "CDUP";
        ASSERT_GE(got.size(), head.size());
        EXPECT_EQ(got.mid(0, head.size()), head);
        EXPECT_FALSE(got.contains("QUIT")) << "consoles are left without QUIT";
        // One for each folder below the game folder: still, deeper, bonus, EmptyDir and media.
        EXPECT_EQ(got.count("CDUP"), 5);
        EXPECT_EQ(got.count("FEAT"), 1);
        if (size) {
            for (qsizetype i = 0; i < got.size(); ++i) {
                if (got[i].startsWith("STOR ")) {
                    // Each STOR has its SIZE right behind it, except for the first, where FEAT
                    // stands between them and the place moves on by one. value() gives an empty
                    // entry beyond the end, so a STOR that came last fails the comparison instead
                    // of reading outside the list.
                    EXPECT_EQ(got.value(got.value(i + 1) == "FEAT" ? i + 2 : i + 1), "SIZE " + got[i].mid(5));
                }
            }
        } else {
            EXPECT_EQ(got.count(c.listing), 4) << "still, bonus, media and the game folder";
            EXPECT_EQ(got.last(), c.listing) << "the game folder is listed at the end";
            EXPECT_EQ(got.count("SIZE file.txt"), mlsd ? 0 : 1);
        }
    }
}

// One fault of the console and what the run has to make of it.
struct ConsoleFault {
    const char* name;
    QStringList flags;
    const char* errorHas; // what the error must name
    bool localCopyStays;  // a file whose upload failed stays on disk
};

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would bring in a
// second testing::Test base beside the one of ConsoleRun.
class ConsoleFaults : public ConsoleRun, public ::testing::WithParamInterface<ConsoleFault> {};

TEST_P(ConsoleFaults, EndWithAClearErrorInBoundedTimeAndNoReport)
{
    const ConsoleFault& f = GetParam();
    const quint16 port = startConsole(f.flags);
    ASSERT_NE(port, 0);
    ExtractionRun run = uploadRun(console(port));
    // The silent consoles give no answer at all, so the time shows that the one second limit of
    // the settings ends the wait.
    QElapsedTimer t;
    t.start();
    try {
        run.run();
        FAIL() << "the run must fail";
    } catch (const EngineError& e) {
        EXPECT_TRUE(e.text().contains(f.errorHas)) << e.text().toStdString();
        EXPECT_FALSE(e.text().contains("pw")) << "never the password";
    }
    EXPECT_LT(t.elapsed(), 10000);
    EXPECT_TRUE(rec_.boxes.empty());
    EXPECT_FALSE(rec_.saw("status:zIVU image uploaded."));
    if (f.localCopyStays) {
        // The path is that of the first file of the walk, the one at which these faults strike.
        // The cases that fail at MKD or CWD end before any file is reached and do not expect it.
        EXPECT_TRUE(QFile::exists(out_.filePath("bonus/deeper/still/file.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ConsoleFaults,
    ::testing::Values(ConsoleFault{"GameFolderExists", {"--mkd-exists", "Basic"}, "MKD", false},
                      ConsoleFault{"CwdRefused", {"--cwd-refused"}, "CWD", false},
                      ConsoleFault{"DroppedMidStor", {"--drop-mid-stor", "1"}, "STOR", true},
                      ConsoleFault{"SilentAtStor", {"--silent", "STOR"}, "STOR", true},
                      ConsoleFault{"NoDataConnection", {"--no-data-connection"}, "STOR", true},
                      ConsoleFault{"StorFailed426", {"--stor-final", "426"}, "426", true},
                      ConsoleFault{"StorFailed450", {"--stor-final", "450"}, "450", true},
                      ConsoleFault{"PortRefused", {"--reply", "PORT=500 Illegal PORT command"}, "PORT", true},
                      ConsoleFault{"SilentGreeting", {"--silent", "GREETING"}, "", false}),
    [](const auto& test) { return std::string(test.param.name); });

// Stored names go up as the bytes they are, the title rename included; an empty
// DEFAULT.XBE goes up as it is.
TEST_F(ConsoleRun, NamesThatAreNotUtf8AndAnEmptyDefaultXbeUploadWhole)
{
    QTemporaryDir stored;
    const RemoveBelow cleanup{QFile::encodeName(stored.path())};
    // Without --tree this server keeps the uploads side by side in one folder, which is why
    // na\xEFve.bin is looked for directly below stored although it was sent from within Caf\xE9.
    const quint16 port = startConsole({"--root", stored.path()});
    ASSERT_NE(port, 0);
    const QString image = work_.filePath("image.iso");
    // The two spellings of default.xbe differ in case only, and both end up in the same folder on
    // the server. They can be told apart there as long as its file system respects case.
    writeRawImage(image, {{"default.xbe", {}}, {"\xE9t\xE9.txt", "summer"}},
                  {{"Caf\xE9", {{"na\xEFve.bin", "naive"}, {"DEFAULT.XBE", test::makeXbe("Old")}}}});
    const Loaded l = load(image);
    rec_.mode = 1;
    rec_.title = "Neu";
    ExtractionRun run(l.image, l.figures.totalBytes, out_.path(), console(port), view_, MessageTable::builtIn());
    EXPECT_EQ(run.run().outcome, RunOutcome::Uploaded);
    const QList<QByteArray> got = commands();
    for (const QByteArray& c : {QByteArray("STOR default.xbe"), QByteArray("STOR \xE9t\xE9.txt"),
                                QByteArray("MKD Caf\xE9"), QByteArray("STOR na\xEFve.bin")})
        EXPECT_TRUE(got.contains(c)) << c.constData();
    EXPECT_EQ(readBytes(bytePath(stored.path(), "\xE9t\xE9.txt")), "summer");
    EXPECT_EQ(readBytes(bytePath(stored.path(), "na\xEFve.bin")), "naive");
    EXPECT_EQ(readBytes(bytePath(stored.path(), "default.xbe")), "");
    EXPECT_EQ(readBytes(bytePath(stored.path(), "DEFAULT.XBE")), test::makeXbe("Neu"));
    // The local copy is a passing one: the note names the file by its path in the image.
    EXPECT_TRUE(rec_.saw("status:default.xbe is empty: it has no title to change"));
    EXPECT_TRUE(namesBelow(QFile::encodeName(out_.path())).isEmpty()) << "every local copy went";
}

// A console that answers 226 having read only part of a file: the size check catches it,
// whatever way the console offers, and the short file goes again.
TEST_F(ConsoleRun, SizeTheConsoleHoldsMustBeTheSizeSent)
{
    struct Case {
        const char* name;
        QStringList flags;
    };
    const Case cases[] = {
        {"Size", {}},
        {"Mlsd", {"--no-size", "--mlsd"}},
        {"MlsdBeforeSize", {"--mlsd"}},
        {"ListUnix", {"--no-size", "--list-style", "unix"}},
        {"ListDos", {"--no-size", "--no-feat", "--list-style", "dos"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QFile::remove(log_);
        rec_ = Recorder();
        // file.txt (10 bytes) goes up whole; bonus/Default.xbe (4096) does not.
        const quint16 port = startConsole(QStringList{"--short-read", "100"} + c.flags);
        ASSERT_NE(port, 0);
        ExtractionRun run = uploadRun(console(port));
        try {
            run.run();
            // ADD_FAILURE lets the loop go on to the next way of asking, where FAIL would leave
            // the test at the first one.
            ADD_FAILURE() << "a file the console holds only in part was taken as uploaded";
        } catch (const EngineError& e) {
            EXPECT_TRUE(
                e.text().startsWith("The console holds bonus/Default.xbe with 100 bytes, but 4096 bytes were sent."))
                << e.text().toStdString();
            EXPECT_FALSE(e.text().contains("could not be deleted")) << e.text().toStdString();
        }
        EXPECT_TRUE(rec_.boxes.empty());
        EXPECT_FALSE(rec_.saw("status:zIVU image uploaded."));
        const QList<QByteArray> got = commands();
        // The DELE has a bare name, so it must be sent while bonus is still the working folder.
        // That fits the order of the checks, which come right after the file or before the CDUP
        // out of its folder.
        EXPECT_TRUE(got.contains("DELE Default.xbe")) << "the short file stays on the console";
        EXPECT_FALSE(got.contains("STOR default.xbe")) << "the run ends at the first wrong size";
    }
}

// No SIZE and no listing: the upload completes, but says the sizes are not confirmed.
TEST_F(ConsoleRun, ConsoleWithoutAWayToLearnSizesGetsNoSuccessText)
{
    struct Case {
        const char* name;
        QStringList flags;
    };
    const Case cases[] = {
        {"NoSizeNoList", {"--no-size", "--no-list"}},
        {"ListRefusedBeforeData", {"--no-size", "--no-feat", "--reply", "LIST=550 No listing here"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QFile::remove(log_);
        rec_ = Recorder();
        const quint16 port = startConsole(c.flags);
        ASSERT_NE(port, 0);
        ExtractionRun run = uploadRun(console(port));
        const RunResult r = run.run();
        // The files were sent and the server raised no error, so this is not a failure. It has an
        // outcome of its own because the 15 files could not be compared, and sizesConfirmed stays
        // 0.
        EXPECT_EQ(r.outcome, RunOutcome::UploadedUnconfirmed);
        EXPECT_EQ(r.sizesConfirmed, 0u);
        const QString text = "zIVU image uploaded, but the console gave no way to confirm the sizes of 15 files.";
        ASSERT_EQ(rec_.boxes.size(), 1u);
        EXPECT_EQ(rec_.boxes[0], text);
        EXPECT_TRUE(rec_.saw("status:" + text));
        EXPECT_FALSE(rec_.saw("status:zIVU image uploaded."));
        // FEAT is asked once for the connection, even when nothing usable came of it, and not
        // again at each of the 15 files.
        EXPECT_EQ(commands().count("FEAT"), 1);
    }
}

// The console's folder name reaches the panel (and the terminal) escaped; one that repeats
// the password is withheld.
TEST_F(ConsoleRun, WorkingFolderFromTheConsoleIsShownEscapedOrWithheld)
{
    // The replies hold terminal control sequences: one sets a window title, the other clears the
    // screen. The first must appear with its control bytes written out as \x1b and \x07. The
    // second has the test's password "pw" in its path, and no part of it may be shown.
    const struct {
        const char* pwd;
        const char* shown;
    } cases[] = {
        {"PWD=257 \"/E/Games/\x1b]0;x\x07\x1b[2J\" is current", "panel1:PWD: /E/Games/\\x1b]0;x\\x07\\x1b[2J"},
        {"PWD=257 \"/E/pw/\x1b]0;x\x07\x1b[2J\" is current",
         "panel1:PWD: 257 (reply withheld: it repeats the password)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pwd);
        server_.stop();
        rec_ = Recorder();
        const quint16 port = startConsole({"--reply", c.pwd});
        ASSERT_NE(port, 0);
        ExtractionRun run = uploadRun(console(port));
        EXPECT_EQ(run.run().outcome, RunOutcome::Uploaded);
        EXPECT_TRUE(rec_.saw(c.shown));
        // Looks through the whole output and not just the PWD line, as the folder name could reach
        // the display by another text too.
        for (const QString& e : rec_.events)
            EXPECT_FALSE(e.contains(QChar(0x1b))) << e.toStdString();
    }
}

// The control connection is closed at every ending, before the run object goes.
TEST_F(ConsoleRun, DisconnectsAtTheNormalEndAndAtTheErrorEnding)
{
    struct Case {
        const char* name;
        QStringList flags;
        bool fails;
    };
    const Case cases[] = {
        {"NormalEnd", {}, false},
        {"UnconfirmedEnd", {"--no-size", "--no-list"}, false},
        {"StorFailed", {"--stor-final", "426"}, true},
        {"SizeDiffers", {"--short-read", "100"}, true},
        {"CwdRefused", {"--cwd-refused"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.stop();
        QFile::remove(log_);
        const quint16 port = startConsole(c.flags);
        ASSERT_NE(port, 0);
        ExtractionRun run = uploadRun(console(port));
        bool failed = false;
        try {
            run.run();
        } catch (const EngineError&) {
            failed = true;
        }
        // Checked against the case so that the wait below is known to test the ending it is named
        // for.
        EXPECT_EQ(failed, c.fails);
        QElapsedTimer t;
        t.start();
        // The run object is still alive here, so the close seen in the log was made by run() and
        // not by the destructor. The server writes its note a little later than the close itself,
        // hence the wait of up to 5 seconds.
        while (!test::readAll(log_).contains("-- closed") && t.elapsed() < 5000)
            QThread::msleep(20);
        EXPECT_TRUE(test::readAll(log_).contains("-- closed")) << "the run left the connection open";
        EXPECT_FALSE(commands().contains("QUIT"));
    }
}

TEST_F(ConsoleRun, AbortDuringAnUploadFinishesItThenTakesTheAbortEnding)
{
    const quint16 port = startConsole({});
    ASSERT_NE(port, 0);
    // The flag goes up with the first progress of the upload. file.txt is only 10 bytes and
    // already copied by then, so the STOR is allowed to finish. A large file that is still being
    // copied is cut instead, as the StreamedUpload tests show.
    rec_.onWork = [this] { rec_.abort = true; };
    ExtractionRun run = uploadRun(console(port));
    const RunResult r = run.run();
    EXPECT_EQ(r.outcome, RunOutcome::Aborted);
    EXPECT_FALSE(QFile::exists(out_.filePath("bonus/deeper/still/file.txt")))
        << "the upload ran to its end and its copy went";
    const QList<QByteArray> got = commands();
    EXPECT_EQ(got.count("STOR file.txt"), 1);
    EXPECT_FALSE(got.contains("STOR Default.xbe")) << "nothing after the abort";
    // Folders may stay behind after the abort, but copies made in advance for later files must
    // not.
    for (const auto& [path, item] : readTree(out_.path()))
        EXPECT_TRUE(item.isDir) << path.constData() << ": no file copied ahead shows on disk";
    // The server notes the close a moment after the run made it.
    QElapsedTimer t;
    t.start();
    while (!test::readAll(log_).contains("-- closed") && t.elapsed() < 5000)
        QThread::msleep(20);
    EXPECT_TRUE(test::readAll(log_).contains("-- closed")) << "the abort ending disconnects";
}

// A console gives up a data connection that waits too long for its STOR, so the PORT or
// PASV of a big file, slow to copy out, goes only once the copy is made.
TEST_F(ConsoleRun, SlowCopyOfABigFileDoesNotOutwaitTheConsolesDataConnection)
{
    const BuiltImage img([](const QString& root) {
        QDir().mkpath(root);
        test::writeAll(root + "/a_big.bin", QByteArray(24 << 20, 'b')); // the first file: copied at its step
        test::writeAll(root + "/b_small.bin", "small");
    });
    const Loaded l = load(img.path());
    rec_.mode = 1;
    // A slow disk: each chunk of the big file's copy takes a while.
    bool copying = false;
    rec_.onStatus = [&](const QString& t) { copying = t.startsWith("Extracting a_big.bin"); };
    // The delay is wanted for the copy alone. Once the upload reports progress it is switched off,
    // so the transfer is not slowed as well.
    rec_.onWork = [&] { copying = false; };
    rec_.onAbortCheck = [&] {
        // At 150 ms a check, four of them take 0.6 seconds, longer than the half second the
        // console waits for a STOR. A data connection opened before the copy began would thus be
        // given up.
        if (copying)
            QThread::msleep(150);
    };
    for (const bool passive : {false, true}) {
        SCOPED_TRACE(passive ? "Passive" : "Active");
        server_.stop();
        const quint16 port = startConsole({"--data-wait", "0.5"});
        ASSERT_NE(port, 0);
        ConsoleSettings c = console(port);
        c.passive = passive;
        ExtractionRun run(l.image, l.figures.totalBytes, out_.path(), c, view_, MessageTable::builtIn());
        EXPECT_EQ(run.run().outcome, RunOutcome::Uploaded);
        EXPECT_FALSE(test::readAll(log_).contains("-- data connection given up"));
        // The log is not removed between the two passes, so it holds one full transfer of
        // 25,165,824 bytes after the active pass and two after the passive one.
        EXPECT_EQ(test::readAll(log_).count("-- received 25165824 bytes"), passive ? 2 : 1);
    }
}

TEST_F(ConsoleRun, CancelFromAnotherThreadCutsASilentWaitAtOnce)
{
    const quint16 port = startConsole({"--silent", "STOR"});
    ASSERT_NE(port, 0);
    ConsoleSettings c = console(port);
    // Far above the 5 seconds allowed below. Ending in time can then only come from the cancel and
    // not from the normal reply limit.
    c.replyTimeoutMs = 30000;
    ExtractionRun run = uploadRun(c);
    std::thread canceller([&] {
        QThread::msleep(500);
        run.cancel();
    });
    QElapsedTimer t;
    t.start();
    // EXPECT_THROW carries on after a failure. ASSERT_THROW could leave the test before the join,
    // and destroying a thread that is still joinable ends the whole program.
    EXPECT_THROW(run.run(), EngineError);
    // Joined while the run still exists, because the thread calls cancel() on it by reference.
    canceller.join();
    EXPECT_LT(t.elapsed(), 5000) << "the 30 s limit was not waited out";
}

// ---------------------------------------------------------------- a big file sent while it is copied

// The window's view of a run, with every event's kind kept in order.
class EventTap : public RunObserver {
public:
    EventTap(Recorder& rec) : view_(rec, MessageTable::builtIn()) {}
    Mode mode() override { return view_.mode(); }
    bool abortRequested() override { return view_.abortRequested(); }
    bool renameRequested() override { return view_.renameRequested(); }
    QString renameText() override { return view_.renameText(); }
    void event(const RunEvent& e) override
    {
        kinds.push_back(e.kind);
        if (e.kind == RunEvent::Kind::Copying)
            copied.push_back(e.done);
        view_.event(e);
    }
    bool acknowledge(const RunEvent& ending) override { return view_.acknowledge(ending); }
    // The position of the first event of this kind, or the number of events if there was none.
    // Tests use that number to show that a step did not happen. In an order check a missing event
    // counts as the last.
    std::ptrdiff_t first(RunEvent::Kind k) const { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); }
    std::vector<RunEvent::Kind> kinds;
    std::vector<std::uint64_t> copied; // Copying counts, in order

private:
    WindowRunView view_;
};

// Bytes that do not repeat, so a piece sent twice or out of place shows.
QByteArray noise(qsizetype size, std::uint32_t seed)
{
    QByteArray b(size, '\0');
    for (char& c : b) {
        // Unsigned arithmetic wraps at 2^32, which is well defined, so a given seed yields the
        // same bytes in each run and a failure can be repeated.
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte of the state. In a generator of this kind the lowest byte comes round
        // again after at most 256 steps, which would bring back the repetition the tests must
        // avoid.
        c = static_cast<char>(seed >> 24);
    }
    return b;
}

// 25,165,824 bytes. The copy watches recognise the big file by this size, so no other file in
// their images may have it.
constexpr qsizetype kStreamedBytes = 24 << 20;

// Waits (bounded) until the server's file at `path` holds bytes; its size then, 0 if never.
qint64 serverBytesOf(const QString& path)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        // A new QFileInfo each time round, because one object may keep the size it has read. A
        // file that is not there yet gives 0 and is waited for like an empty one.
        const qint64 n = QFileInfo(path).size();
        if (n > 0)
            return n;
        QThread::msleep(5);
    }
    return 0;
}

struct StreamServer {
    const char* name;
    bool console; // console_ftpd.py (MKD 250, no SIZE) instead of pyftpdlib
    bool passive;
};

// googletest finds this by the type's namespace and uses it to print the parameter. Without it the
// output would show the raw bytes of the struct, the pointer among them.
void PrintTo(const StreamServer& s, std::ostream* os)
{
    *os << s.name;
}

class StreamedUpload : public ::testing::TestWithParam<StreamServer> {
protected:
    // The server, its folder under root_; the game folder's path there.
    quint16 startServer(const QString& log)
    {
        // Done at each start and not once in SetUp, since one test removes E/Games between its
        // cases.
        QDir(root_.path()).mkpath("E/Games");
        if (GetParam().console)
            return server_.start("tests/support/console_ftpd.py", {"--log", log, "--password", "s3cret", "--root",
                                                                   root_.path(), "--tree", "--time-limit", "60"});
        return server_.start("tests/support/pyftpd.py",
                             {"--root", root_.path(), "--user", "xbox", "--password", "s3cret", "--log", log});
    }
    // "Big" is also the game folder given in console() below. The two must agree, or the tests
    // would look for the files in a folder the run does not use.
    QString onServer(const QString& file) const { return root_.filePath("E/Games/Big/" + file); }
    ConsoleSettings console(quint16 port) const
    {
        ConsoleSettings c = loopbackConsole(port, "s3cret", "Big", 10000);
        c.passive = GetParam().passive;
        return c;
    }
    QTemporaryDir root_;
    test::ScriptServer server_;
};

// The first byte reaches the server while the copy is held after its first chunk, and the
// file arrives whole; its local copy is named only once complete and goes after the upload.
TEST_P(StreamedUpload, BigFileReachesTheServerWholeWhileItsCopyIsStillWritten)
{
    const BuiltImage img([](const QString& root) {
        test::writeAll(root + "/a_big.bin", noise(kStreamedBytes, 7)); // the first file: copied at its step
        test::writeAll(root + "/b_small.bin", "small");
    });
    QTemporaryDir work, out;
    const quint16 port = startServer(work.filePath("server.log"));
    ASSERT_NE(port, 0);
    const Loaded l = load(img.path());
    Recorder rec;
    rec.mode = 1;
    EventTap tap(rec);
    const int descriptors = test::openDescriptorCount();
    std::optional<ExtractionRun> run;
    run.emplace(l.image, l.figures.totalBytes, out.path(), console(port), tap, MessageTable::builtIn());
    qint64 seenWhileCopying = -1;
    bool namedEarly = false;
    // Called as the copy goes on, and the copy waits until it returns. The other file and the
    // final call, when everything is written, are passed over.
    run->setCopyWatch([&](std::uint64_t written, std::uint64_t size) {
        if (size != std::uint64_t(kStreamedBytes) || written == size)
            return;
        namedEarly = namedEarly || QFile::exists(out.filePath("a_big.bin"));
        // Holds the first chunk until the server has some bytes of the file, for 5 seconds at
        // most. A run that sent the file only after copying it would leave this at 0 and fail
        // below.
        if (seenWhileCopying < 0)
            seenWhileCopying = serverBytesOf(onServer("a_big.bin"));
    });
    const RunResult r = run->run();
    run.reset();
    EXPECT_EQ(r.outcome, RunOutcome::Uploaded);
    EXPECT_GT(seenWhileCopying, 0) << "the server had none of the file while its copy was held";
    // Fewer bytes than the whole: the server had a part of the file at a time when the local copy
    // was unfinished.
    EXPECT_LT(seenWhileCopying, kStreamedBytes);
    EXPECT_FALSE(namedEarly) << "a partial copy never has the file's name";
    EXPECT_EQ(r.bytesSent, l.figures.totalBytes);
    EXPECT_EQ(diffTrees(readTree(img.tree()), readTree(root_.filePath("E/Games/Big"))), "");
    EXPECT_TRUE(readTree(out.path()).empty()) << "the local copy went after the upload";
    EXPECT_EQ(test::openDescriptorCount(), descriptors) << "no copy of a descriptor is left open";
    // The upload began before the copy was done; the copy's counts rise to the file's size.
    EXPECT_LT(tap.first(RunEvent::Kind::UploadStarted), tap.first(RunEvent::Kind::FileDone));
    // The upload ends after the copy is complete, so the end of the STOR is not reported for a
    // file whose last bytes were still to come.
    EXPECT_LT(tap.first(RunEvent::Kind::FileDone), tap.first(RunEvent::Kind::UploadEnded));
    ASSERT_FALSE(tap.copied.empty());
    EXPECT_TRUE(std::is_sorted(tap.copied.begin(), tap.copied.end()));
    EXPECT_EQ(tap.copied.back(), std::uint64_t(kStreamedBytes));
    EXPECT_EQ(rec.workBegins, rec.workEnds);
    ASSERT_EQ(rec.boxes.size(), 1u);
    EXPECT_EQ(rec.boxes[0], "zIVU image VexloRED!");
}

// A copy that fails while its file goes up: the STOR is cut, the server's part of the file
// is deleted, the run ends with the copy's own error, and nothing local has the file's name.
TEST_P(StreamedUpload, CopyFailingMidWayCutsTheUploadAndDeletesItOnTheServer)
{
    const QByteArray big = noise(kStreamedBytes, 11);
    const BuiltImage img([&](const QString& root) {
        test::writeAll(root + "/a_big.bin", big);
        test::writeAll(root + "/b_small.bin", "small");
    });
    struct Case {
        const char* name;
        bool fullDisk; // else the image is cut short behind the run's back
        const char* key;
        ErrorKind kind;
    };
    for (const Case c : {Case{"ImageCutShort", false, "Str103", ErrorKind::Damaged},
                         Case{"FullDisk", true, "Str102", ErrorKind::LocalIo}}) {
        SCOPED_TRACE(c.name);
        server_.stop();
        // The case before may have left its game folder, and the run's MKD would then fail for a
        // reason that has nothing to do with the copy.
        QDir(root_.filePath("E/Games")).removeRecursively();
        QTemporaryDir work, out;
        const QString log = work.filePath("server.log");
        const quint16 port = startServer(log);
        ASSERT_NE(port, 0);
        // An empty path means that nothing was mounted, which is the state in the first case. The
        // path is filled in only after mount() succeeded, so the destructor does not touch another
        // mount.
        struct Unmount {
            QByteArray at;
            ~Unmount()
            {
                if (!at.isEmpty())
                    ::umount2(at.constData(), MNT_DETACH);
            }
        } unmount;
        if (c.fullDisk) {
            // Room for less than the file.
            if (::mount("tmpfs", QFile::encodeName(out.path()).constData(), "tmpfs", 0, "size=16m") != 0) {
                std::printf("[  SKIPPED ] %s: mounting a small tmpfs needs root\n", c.name);
                // Goes on with the loop instead of using GTEST_SKIP, which would mark the whole
                // test as skipped although the other case did run.
                continue;
            }
            unmount.at = QFile::encodeName(out.path());
        }
        const QString image = work.filePath("image.iso");
        ASSERT_TRUE(QFile::copy(img.path(), image));
        // Finds where the big file starts in the image by its first 4096 bytes, which are unlikely
        // to occur a second time as they are noise. The cut below is counted from this place. The
        // result is -1 if they are not found.
        const qsizetype at = test::readAll(image).indexOf(big.left(4096));
        ASSERT_GT(at, 0);
        const Loaded l = load(image);
        Recorder rec;
        rec.mode = 1;
        EventTap tap(rec);
        ExtractionRun run(l.image, l.figures.totalBytes, out.path(), console(port), tap, MessageTable::builtIn());
        qint64 seenWhileCopying = -1;
        run.setCopyWatch([&](std::uint64_t written, std::uint64_t size) {
            // Acts at the first chunk only. From then on seenWhileCopying is no longer negative,
            // so the image is not cut a second time further along.
            if (size != std::uint64_t(kStreamedBytes) || seenWhileCopying >= 0)
                return;
            seenWhileCopying = serverBytesOf(onServer("a_big.bin"));
            if (!c.fullDisk) { // the rest of the file is no longer there
                // Leaves 4 MiB beyond what is already copied. If 1 MiB was written, the image
                // keeps the first 5 MiB of the 24, so the copy goes on for a while and then meets
                // the end with the upload under way.
                EXPECT_EQ(::truncate(QFile::encodeName(image).constData(), at + qint64(written) + (4 << 20)), 0);
            }
        });
        try {
            run.run();
            ADD_FAILURE() << "the run must fail";
        } catch (const EngineError& e) {
            EXPECT_EQ(e.key(), c.key) << e.text().toStdString();
            EXPECT_EQ(e.kind(), c.kind);
            // Named by its path in the image, never by the local folder of passing copies.
            EXPECT_EQ(e.args().value(0), "a_big.bin");
            EXPECT_FALSE(e.text().contains(out.path())) << e.text().toStdString();
            if (!c.fullDisk) {
                EXPECT_EQ(e.args().value(1), image) << "and the image by its own name";
            }
            EXPECT_FALSE(e.text().contains("DELE")) << "the DELE went: " << e.text().toStdString();
        }
        EXPECT_GT(seenWhileCopying, 0) << "the upload had begun";
        const QList<QByteArray> commands = test::readAll(log).split('\n');
        EXPECT_TRUE(commands.contains("DELE a_big.bin"));
        EXPECT_FALSE(commands.contains("STOR b_small.bin"));
        EXPECT_FALSE(QFile::exists(onServer("a_big.bin"))) << "no partial file stays on the server";
        for (const auto& [path, item] : readTree(out.path()))
            EXPECT_TRUE(item.isDir) << path.constData() << ": no partial copy under any name";
        // The position equals the number of events, so no FileDone came. The next line shows the
        // same for BytesConfirmed: a file that was cut counts neither as copied nor as sent.
        EXPECT_EQ(tap.first(RunEvent::Kind::FileDone), std::ptrdiff_t(tap.kinds.size()));
        EXPECT_EQ(tap.first(RunEvent::Kind::BytesConfirmed), std::ptrdiff_t(tap.kinds.size()));
        EXPECT_TRUE(rec.boxes.empty()) << "no success is reported";
        EXPECT_EQ(rec.workBegins, rec.workEnds);
    }
}

// An abort while the copy goes on stops the copy and cuts the upload: the server's part of
// the file is deleted, nothing local keeps the file, the abort ending follows at once.
TEST_P(StreamedUpload, AbortDuringTheCopyCutsTheUploadAndTakesTheAbortEnding)
{
    const BuiltImage img([](const QString& root) {
        test::writeAll(root + "/a_big.bin", noise(kStreamedBytes, 13));
        test::writeAll(root + "/b_small.bin", "small");
    });
    QTemporaryDir work, out;
    const QString log = work.filePath("server.log");
    const quint16 port = startServer(log);
    ASSERT_NE(port, 0);
    const Loaded l = load(img.path());
    Recorder rec;
    rec.mode = 1;
    // Raised when the upload reports progress and read by the copy watch while it holds the copy.
    // The two must be able to happen at the same time on different threads, so the flag is atomic.
    std::atomic<bool> asked{false};
    rec.onWork = [&] { // the upload moves: the user presses Abort
        rec.abort = true;
        asked = true;
    };
    EventTap tap(rec);
    ExtractionRun run(l.image, l.figures.totalBytes, out.path(), console(port), tap, MessageTable::builtIn());
    run.setCopyWatch([&](std::uint64_t written, std::uint64_t size) {
        if (size != std::uint64_t(kStreamedBytes) || written == size)
            return;
        // Held until the abort was asked, then slowly enough for it to be seen.
        QElapsedTimer t;
        t.start();
        // Keeps the copy from finishing before the abort was asked for. The limit of 5 seconds
        // lets the test fail instead of hanging if the upload does not move.
        while (!asked && t.elapsed() < 5000)
            QThread::msleep(2);
        // Applies to each further chunk too, so the copy cannot run to its end in the short time
        // the run needs to notice the abort.
        QThread::msleep(50);
    });
    const RunResult r = run.run();
    EXPECT_TRUE(asked.load());
    EXPECT_EQ(r.outcome, RunOutcome::Aborted);
    // The part that had reached the server is not counted, since it is deleted there again.
    EXPECT_EQ(r.bytesSent, 0u);
    const QList<QByteArray> commands = test::readAll(log).split('\n');
    EXPECT_TRUE(commands.contains("DELE a_big.bin"));
    EXPECT_FALSE(commands.contains("STOR b_small.bin")) << "nothing after the abort";
    EXPECT_FALSE(QFile::exists(onServer("a_big.bin")));
    for (const auto& [path, item] : readTree(out.path()))
        EXPECT_TRUE(item.isDir) << path.constData() << ": no copy under any name";
    EXPECT_EQ(tap.first(RunEvent::Kind::FileDone), std::ptrdiff_t(tap.kinds.size()));
    EXPECT_EQ(rec.workBegins, rec.workEnds);
}

INSTANTIATE_TEST_SUITE_P(Servers, StreamedUpload,
                         ::testing::Values(StreamServer{"PyftpdlibActive", false, false},
                                           StreamServer{"PyftpdlibPassive", false, true},
                                           StreamServer{"ConsoleActive", true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace zivu
