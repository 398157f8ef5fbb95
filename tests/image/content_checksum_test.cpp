// SPDX-License-Identifier: MIT
// zivu checksum: one digest of what an image holds, equal across every form of one game
// and different as soon as a byte or a name differs.
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <random>

namespace zivu {
namespace {

using Result = test::ProcessResult;

Result zivu(const QStringList& args)
{
    return test::runZivu(args, 60000);
}

// The digest xdvdfs's rule gives for a folder tree on disk, worked out apart from zivu: every
// path below root ("/" + the names) in byte order, its bytes, then a file's contents.
QByteArray treeDigest(const QString& root)
{
    static const char kScript[] = R"(import hashlib, os, sys
root = os.fsencode(sys.argv[1])
paths = []
for d, ds, fs in os.walk(root):
    for n in ds + fs:
        paths.append(b"/" + os.path.relpath(os.path.join(d, n), root))
h = hashlib.sha3_256()
for p in sorted(paths):
    h.update(p)
    full = os.path.join(root, p[1:])
    if os.path.isfile(full) and not os.path.islink(full):
        with open(full, "rb") as f:
            h.update(f.read())
print(h.hexdigest())
)";
    const Result r = test::runProgram(test::pythonPath(), {"-c", kScript, root});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return r.out.trimmed();
}

// The digest of each line "hex  name", in order.
QList<QByteArray> digests(const Result& r)
{
    QList<QByteArray> out;
    for (const QByteArray& line : r.out.split('\n'))
        if (!line.isEmpty())
            out << line.left(line.indexOf("  "));
    return out;
}

class Checksum : public ::testing::Test {
protected:
    QString at(const QString& name) const { return dir_.filePath(name); }
    void pack(const QString& tree, const QString& image) const
    {
        const Result r = zivu({"pack", tree, image});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }
    void extract(const QString& image, const QString& into) const
    {
        const Result r = zivu({"extract", image, "-C", into});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }
    QTemporaryDir dir_;
};

TEST_F(Checksum, EveryFormOfOneGameGivesTheDigestOfItsTree)
{
    // The fixture was packed by a third-party tool; the rest are zivu's forms of it.
    const QString original = test::fixturePath("basic.iso");
    extract(original, at("tree"));
    pack(at("tree"), at("packed.iso"));
    struct Form {
        const char* name;
        QStringList convert; // zivu convert SOURCE DST ARGS..., "" for none
        const char* opens;   // the file checksum reads
    };
    const Form forms[] = {
        {"trimmed.iso", {}, "trimmed.iso"},
        {"untrimmed.iso", {"--no-trim"}, "untrimmed.iso"},
        {"rewritten.iso", {"--rewrite"}, "rewritten.iso"},
        {"game.cci", {}, "game.cci"},
        {"game.cso", {}, "game.1.cso"},
        {"split.iso", {"--split", "65536"}, "split.1.iso"},
    };
    QStringList images = {original, at("packed.iso")};
    for (const Form& f : forms) {
        const Result r = zivu(QStringList{"convert", original, at(f.name)} + f.convert);
        ASSERT_EQ(r.exitCode, 0) << f.name << ": " << r.err.toStdString();
        images << at(f.opens);
    }
    // The peer packer itself, where it is installed; the fixture stands for it elsewhere.
    const QString extractXiso = QStandardPaths::findExecutable("extract-xiso");
    if (!extractXiso.isEmpty()) {
        const Result r = test::runProgram(extractXiso, {"-c", at("tree"), at("xiso.iso")});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        images << at("xiso.iso");
    }
    const QByteArray want = treeDigest(at("tree"));
    ASSERT_EQ(want.size(), 64);

    const Result r = zivu(QStringList{"checksum"} + images);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> got = digests(r);
    ASSERT_EQ(got.size(), images.size()) << r.out.toStdString();
    for (qsizetype i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], want) << images[i].toStdString();
    // The line names the image as given.
    EXPECT_TRUE(r.out.startsWith(want + "  " + QFile::encodeName(original) + '\n')) << r.out.toStdString();
}

TEST_F(Checksum, TheConsoleCompressorsSetAndItsSourceAgree)
{
    const QString cso = QDir::cleanPath(test::sourcePath("../shared/fixtures/cso"));
    if (!QFile::exists(cso + "/cso_split.1.cso"))
        GTEST_SKIP() << "no fixtures of the console's CSO compressor at " << cso.toStdString();
    const Result r = zivu({"checksum", cso + "/cso_split.iso", cso + "/cso_split.2.cso"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> got = digests(r);
    ASSERT_EQ(got.size(), 2);
    EXPECT_EQ(got[0], got[1]);
}

// Paths go in the order of their bytes, not the tables' (which fold case and compare names
// one folder at a time): "B" before "a", and "a.txt" before "a/" since '.' < '/'.
TEST_F(Checksum, PathsGoInTheOrderOfTheirBytes)
{
    std::mt19937 gen(5);
    for (const char* path : {"a.txt", "a/b.bin", "a-b", "B.bin", "Zeta/x", "zeta.dat", "empty.bin"})
        test::writeAll(at(QStringLiteral("tree/") + path),
                       QByteArray(path) == "empty.bin" ? QByteArray() : test::randomBytes(3000, gen));
    QDir().mkpath(at("tree/hollow"));
    pack(at("tree"), at("t.iso"));
    const Result r = zivu({"checksum", at("t.iso")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(digests(r).value(0), treeDigest(at("tree")));
}

TEST_F(Checksum, AChangedByteOrNameGivesAnotherDigestAndExit1)
{
    extract(test::fixturePath("basic.iso"), at("tree"));
    pack(at("tree"), at("same.iso"));
    struct Change {
        const char* name;
        std::function<void(const QString& tree)> apply;
    };
    const Change changes[] = {
        {"one byte of a file",
         [](const QString& t) {
             QByteArray b = test::readAll(t + "/odd.bin");
             b[1234] = char(b[1234] ^ 1);
             test::writeAll(t + "/odd.bin", b);
         }},
        {"a file renamed", [](const QString& t) { QFile::rename(t + "/odd.bin", t + "/odd2.bin"); }},
        {"a name's case", [](const QString& t) { QFile::rename(t + "/odd.bin", t + "/ODD.bin"); }},
        {"an empty folder added", [](const QString& t) { QDir().mkpath(t + "/new"); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        QDir(at("changed")).removeRecursively();
        extract(test::fixturePath("basic.iso"), at("changed"));
        c.apply(at("changed"));
        QFile::remove(at("changed.iso"));
        pack(at("changed"), at("changed.iso"));
        const Result r = zivu({"checksum", at("same.iso"), at("changed.iso")});
        EXPECT_EQ(r.exitCode, 1);
        const QList<QByteArray> got = digests(r);
        ASSERT_EQ(got.size(), 2) << r.out.toStdString();
        EXPECT_NE(got[0], got[1]);
        EXPECT_EQ(got[1], treeDigest(at("changed")));
    }
    // One image alone is no comparison: 0.
    EXPECT_EQ(zivu({"checksum", at("changed.iso")}).exitCode, 0);
}

TEST_F(Checksum, JsonGivesAnObjectPerImageAndAnErrorForWhatIsNoImage)
{
    test::writeAll(at("not.iso"), QByteArray(100000, 'x'));
    const QString original = test::fixturePath("basic.iso");
    const Result r = zivu({"checksum", "--json", original, original, at("not.iso")});
    EXPECT_EQ(r.exitCode, 1);
    const QJsonObject doc = QJsonDocument::fromJson(r.out).object();
    EXPECT_EQ(doc.value("schema").toInt(), 2);
    EXPECT_EQ(doc.value("command").toString(), "checksum");
    EXPECT_FALSE(doc.value("equal").toBool());
    EXPECT_EQ(doc.value("exit_code").toInt(), 1);
    const QJsonArray images = doc.value("images").toArray();
    ASSERT_EQ(images.size(), 3);
    EXPECT_EQ(images[0].toObject().value("sha3_256").toString().size(), 64);
    EXPECT_EQ(images[0].toObject().value("sha3_256"), images[1].toObject().value("sha3_256"));
    EXPECT_TRUE(images[2].toObject().contains("kind"));
    EXPECT_FALSE(images[2].toObject().contains("sha3_256"));
    // The error is a JSON line on stderr too.
    EXPECT_TRUE(QJsonDocument::fromJson(r.err.trimmed()).isObject()) << r.err.toStdString();

    const Result same = zivu({"checksum", "--json", original, original});
    EXPECT_EQ(same.exitCode, 0);
    EXPECT_TRUE(QJsonDocument::fromJson(same.out).object().value("equal").toBool());
}

TEST_F(Checksum, AnImageCutShortInsideAFileFails)
{
    // The tables stay, the last file's data goes.
    extract(test::fixturePath("basic.iso"), at("tree"));
    pack(at("tree"), at("whole.iso"));
    const QByteArray packed = test::readAll(at("whole.iso"));
    test::writeAll(at("cut.iso"), packed.left(packed.size() - 3 * 2048));
    const Result r = zivu({"checksum", at("cut.iso")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_FALSE(r.err.isEmpty());
}

} // namespace
} // namespace zivu
