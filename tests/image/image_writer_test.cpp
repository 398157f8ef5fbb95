// SPDX-License-Identifier: MIT
#include "image/directory_walk.h"
#include "image/image_scan.h"
#include "image/image_writer.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "tests/support/test_support.h"
#include "text/engine_error.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace zivu {
namespace {

// Packs folder trees into disc images and checks the results, first by parsing the raw bytes and
// then by listing them with the project's own reader. Small POSIX helpers build the source trees,
// including sparse files and names that need exact bytes. ImageChecker does its whole walk in its
// constructor and collects problems as text, so a test compares problems() with an empty string
// and its tree with the source. PackTest gives the round-trip tests a temporary source and output
// folder. The refusal test runs a table of cases twice, with and without an older image, and
// compares folder listings taken before and after the failed pack.
constexpr std::uint64_t kSector = 2048;

// Turns a Qt path into the file system's own bytes, which the POSIX calls and the byte-keyed maps
// here work with.
std::string B(const QString& s)
{
    return QFile::encodeName(s).toStdString();
}

// The ASSERT returns from this helper only, so the calling test goes on after a failure unless it
// asks HasFatalFailure().
void makeDir(const std::string& path)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

// Replaces a file that is already there. Empty content works too: write() of 0 bytes returns 0,
// which equals the size.
void makeFile(const std::string& path, const QByteArray& content)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.constData(), content.size()), content.size()) << path;
    ::close(fd);
}

// Sets the length with ftruncate, so everything outside the islands is a hole that reads as zeros
// and costs no disk space. Islands go to absolute offsets, so their order does not matter, but
// each must end within size or the file grows.
void makeSparse(const std::string& path, std::uint64_t size,
                const std::vector<std::pair<std::uint64_t, QByteArray>>& islands = {})
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const auto& [pos, bytes] : islands)
        ASSERT_EQ(::pwrite(fd, bytes.constData(), bytes.size(), static_cast<off_t>(pos)), bytes.size());
    ::close(fd);
}

// For a stop check that changes a file instead: never asks to stop.
bool appendTo(const std::string& path, const QByteArray& bytes)
{
    // Without O_CREAT a missing file fails here instead of being made anew. The checks are EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, bytes.constData(), bytes.size()), bytes.size()) << path;
    ::close(fd);
    return false;
}

// Gives the same bytes for the same length and seed, so a failure can be repeated. Different seeds
// keep files from sharing content, which would hide data stored under the wrong name.
QByteArray pattern(std::size_t n, int seed)
{
    QByteArray b(static_cast<qsizetype>(n), '\0');
    // The xorshift steps below would stay at zero forever from a zero state. The small seeds used
    // here keep the start well away from that.
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& c : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x | 1); // never zero, so a dropped block shows
    }
    return b;
}

// Joins bytes with the lowest first: 00 08 00 00 gives 0x800, or 2048. The top byte is widened to
// unsigned before the shift, because a value of 0x80 or more would otherwise reach the sign bit of
// an int.
std::uint32_t le32(const unsigned char* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Reads an image byte by byte as a console would, checking every layout rule on the way.
class ImageChecker {
public:
    // Opens the image and runs every check at once, so the results are complete when the object
    // exists. With hashContents false, non-empty files get no sha256 in tree, so comparing tree
    // with a source needs true.
    ImageChecker(const std::string& path, bool hashContents) : hash_(hashContents)
    {
        fd_ = ::open(path.c_str(), O_RDONLY);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            problem("cannot open " + path);
            return;
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
        run();
    }
    ~ImageChecker()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // One problem per line. An empty string means that the checks found nothing, and tests compare
    // with it so that a failure prints the whole list.
    std::string problems() const
    {
        std::string s;
        for (const auto& p : problems_)
            s += p + '\n';
        return s;
    }
    // Paths are relative to the root and have no leading slash, for example "Alpha/Beta".
    test::Tree tree;                                                        // what the tables list
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> entries; // path -> sector, size
    std::uint64_t size() const { return size_; }

private:
    // A half-open byte range [first, end) taken by a table or a file's data, with end on a sector
    // boundary. run() sorts these to find overlaps, and what names the owner in messages.
    struct Extent {
        std::uint64_t first, end;
        bool table;
        std::string what;
    };

    // Records and carries on, so one run shows several faults of an image. The cap keeps a badly
    // broken image from flooding the output, and the list still is not empty.
    void problem(const std::string& p)
    {
        if (problems_.size() < 30)
            problems_.push_back(p);
    }

    // The result is n bytes long even after a short read, with zeros where nothing arrived, so
    // callers may index it without checking. The failure itself shows up in problems().
    QByteArray read(std::uint64_t pos, std::size_t n)
    {
        QByteArray b(static_cast<qsizetype>(n), '\0');
        if (::pread(fd_, b.data(), n, static_cast<off_t>(pos)) != static_cast<ssize_t>(n))
            problem("short read at " + std::to_string(pos));
        return b;
    }

    // Sort key of a name: first its form with ASCII a-z raised, then the exact bytes to break
    // ties. "ab" becomes ("AB", "ab") and sorts before "C", while "_x" sorts after "C" because '_'
    // is 0x5F and 'C' is 0x43. Bytes outside a-z, such as UTF-8 sequences, stay as they are.
    static std::pair<std::string, std::string> key(const std::string& name)
    {
        std::string up = name;
        for (char& c : up) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return {up, name};
    }

    // Checks the fixed areas, then lets table() walk the tree from the root and fill extents_, and
    // only then judges how the pieces lie to each other.
    void run()
    {
        // 67584 is 33 sectors of 2048: the 32 zero sectors and the descriptor sector at 65536.
        if (size_ < 67584 || size_ % kSector != 0)
            problem("image size " + std::to_string(size_) + " is not whole sectors of at least 67584");
        const QByteArray head = read(0, 65536);
        if (head.count('\0') != head.size())
            problem("sectors 0..31 are not zero");
        const QByteArray d = read(65536, kSector);
        const auto* p = reinterpret_cast<const unsigned char*>(d.constData());
        if (d.left(20) != "MICROSOFT*XBOX*MEDIA")
            problem("no identifier at 65536");
        // The second identifier ends the descriptor sector: 2028 + 20 = 2048.
        if (d.mid(2028, 20) != "MICROSOFT*XBOX*MEDIA")
            problem("no identifier at 67564");
        if (d.mid(36, 2028 - 36).count('\0') != 2028 - 36)
            problem("descriptor bytes 36..2027 are not zero");
        // The descriptor holds the root table's sector at byte 20 and its size in bytes at 24. The
        // empty path stands for the root.
        table(le32(p + 20), le32(p + 24), "", 0);

        // Once sorted by start, any overlap shows up between neighbours, so comparing each extent
        // with the one before it is enough.
        std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
        // With no file extents firstFile stays at the maximum, so the order check below passes for
        // an image that holds only tables.
        std::uint64_t end = 0, lastTable = 0, firstFile = UINT64_MAX;
        for (std::size_t i = 0; i < extents_.size(); ++i) {
            const Extent& e = extents_[i];
            if (e.first < 33 * kSector)
                problem(e.what + " lies in the reserved sectors");
            if (i > 0 && e.first < extents_[i - 1].end)
                problem(e.what + " overlaps " + extents_[i - 1].what);
            end = std::max(end, e.end);
            if (e.table)
                lastTable = std::max(lastTable, e.end);
            else
                firstFile = std::min(firstFile, e.first);
        }
        // All tables must come first: no file's data may start before the end of the last table,
        // wherever that table's folder is in the tree.
        if (firstFile < lastTable)
            problem("file data lies before the last directory table");
        // The image must stop exactly where its last extent stops, with neither trailing space nor
        // missing sectors.
        if (size_ != std::max<std::uint64_t>(end, 67584))
            problem("image is " + std::to_string(size_) + " bytes, its contents end at " + std::to_string(end));
    }

    // Returns the subtree's height, -1 after a problem.
    int visit(const unsigned char* t, std::uint32_t size, std::uint32_t off, const std::string& where,
              std::vector<bool>& covered, std::set<std::uint32_t>& seen, std::vector<std::uint32_t>& inorder)
    {
        const std::string at = where + " entry at " + std::to_string(off);
        // A repeated offset means that the links form a loop or share a subtree, and stopping here
        // keeps the recursion finite. The 14 bytes are the fixed part of an entry, which must fit
        // before any of it is read.
        if (!seen.insert(off).second || off % 4 != 0 || off + 14 > size) {
            problem(at + ": reached twice, unaligned or past the table");
            return -1;
        }
        // An entry holds the left and right links at 0 and 2, the sector at 4, the size at 8, the
        // attributes at 12, the name's length at 13 and the name from 14.
        const std::uint32_t n = t[off + 13];
        const std::uint32_t end = off + 14 + n;
        // Comparing with end - 1 allows an entry that ends exactly on a boundary. At offset 2040 a
        // 3-byte name ends at 2057, so bytes 2040 and 2056 lie in sectors 0 and 1 and the entry is
        // reported.
        if (n == 0 || end > size || off / kSector != (end - 1) / kSector) {
            problem(at + ": empty name, past the table or across a sector boundary");
            return -1;
        }
        // Rounds up to a multiple of 4, so 17 becomes 20. The table size is whole sectors, so
        // padded cannot pass it and the index into covered stays in range.
        const std::uint32_t padded = (end + 3) & ~3u;
        for (std::uint32_t i = off; i < padded; ++i) {
            if (covered[i])
                problem(at + ": overlaps another entry");
            covered[i] = true;
            if (i >= end && t[i] != 0xFF)
                problem(at + ": padding after the name is not 0xFF");
        }
        // Links count in units of 4 bytes, and 0 means no child. That works because offset 0 is
        // the tree's root, which is nobody's child. The largest link reaches offset 65535 * 4 =
        // 262,140.
        const std::uint16_t l = le16(t + off), r = le16(t + off + 2);
        const int hl = l ? visit(t, size, l * 4u, where, covered, seen, inorder) : 0;
        // Added between the left and the right subtree, so inorder ends up in the order a search
        // tree must have, and table() can check the names one after another.
        inorder.push_back(off);
        const int hr = r ? visit(t, size, r * 4u, where, covered, seen, inorder) : 0;
        // A failed child has no usable height, so the balance check is skipped and the failure is
        // passed up.
        if (hl < 0 || hr < 0)
            return -1;
        // The heights of two sibling subtrees may differ by at most one, which keeps lookups short
        // in large folders.
        if (std::abs(hl - hr) > 1)
            problem(at + ": subtree heights " + std::to_string(hl) + " and " + std::to_string(hr));
        return std::max(hl, hr) + 1;
    }

    // Checks one folder's table as a binary tree, then its names and contents, and calls itself
    // for each subfolder. An unusable size or place ends the work on this folder, because nothing
    // in it could be read sensibly.
    void table(std::uint32_t sector, std::uint32_t size, const std::string& path, int depth)
    {
        const std::string where = path.empty() ? "/" : path;
        const std::uint64_t start = std::uint64_t{sector} * kSector;
        // The sum is done in 64 bits, so a large sector number cannot wrap around and seem to lie
        // inside the image.
        if (size == 0 || size % kSector != 0 || start + size > size_) {
            problem(where + ": table size " + std::to_string(size) + " at sector " + std::to_string(sector));
            return;
        }
        extents_.push_back({start, start + size, true, "table " + where});
        const QByteArray bytes = read(start, size);
        const auto* t = reinterpret_cast<const unsigned char*>(bytes.constData());
        // 0xFFFF where the first entry's left link would be marks an empty folder. Such a table is
        // still a full sector, filled with 0xFF.
        if (le16(t) == 0xFFFF) {
            if (size != kSector || bytes.count('\xFF') != bytes.size())
                problem(where + ": empty table is not one sector of 0xFF");
            return;
        }
        std::vector<bool> covered(size, false);
        std::set<std::uint32_t> seen;
        std::vector<std::uint32_t> inorder;
        visit(t, size, 0, where, covered, seen, inorder);
        // Happens when the entry at offset 0 is already bad. The problem is recorded by then and
        // there are no names to go through.
        if (inorder.empty())
            return;
        // Bytes that no entry claimed, such as the rest of a sector skipped because the next entry
        // did not fit. One report per table is enough, hence the break.
        for (std::uint32_t i = 0; i < size; ++i) {
            if (!covered[i] && t[i] != 0xFF) {
                problem(where + ": filler byte at " + std::to_string(i) + " is not 0xFF");
                break;
            }
        }
        // Entries do not cross sectors, so the highest entry offset shows the last sector in use.
        // In a table of 4096 bytes some entry must start at 2048 or later.
        if (*std::max_element(inorder.begin(), inorder.end()) < size - kSector)
            problem(where + ": table has a sector more than its entries need");

        std::string prev;
        // Each key must be strictly greater than the one before, so an exact duplicate name is
        // reported as well as a wrong order.
        for (std::size_t i = 0; i < inorder.size(); ++i) {
            const unsigned char* e = t + inorder[i];
            const std::string name(reinterpret_cast<const char*>(e + 14), e[13]);
            if (i > 0 && !(key(prev) < key(name)))
                problem(where + ": " + name + " is out of order after " + prev);
            prev = name;
            const std::string full = path.empty() ? name : path + "/" + name;
            const std::uint32_t s = le32(e + 4), z = le32(e + 8);
            entries[full] = {s, z};
            test::TreeItem item;
            if (e[12] == 0x10) {
                item.isDir = true;
                // A folder is listed before its table is read, so it appears in tree even if that
                // table turns out to be broken.
                tree[QByteArray::fromStdString(full)] = item;
                table(s, z, full, depth + 1);
            } else if (e[12] == 0x20) {
                item.size = z;
                // Runs before the item is stored, because file() fills in its sha256.
                file(s, z, full, item);
                tree[QByteArray::fromStdString(full)] = item;
            } else {
                problem(full + ": attributes " + std::to_string(e[12]));
            }
        }
    }

    // Checks where a file's data lies and what follows it, and puts the hash into item. A file
    // whose data runs past the image keeps an empty hash, so it also differs from the source.
    void file(std::uint32_t sector, std::uint32_t size, const std::string& path, test::TreeItem& item)
    {
        QCryptographicHash h(QCryptographicHash::Sha256);
        if (size == 0) {
            // An empty file owns no sector and must say sector 0. It adds no extent, so it takes
            // no part in the overlap check, but it still gets the hash of no data.
            if (sector != 0)
                problem(path + ": empty file at sector " + std::to_string(sector));
            item.sha256 = h.result().toHex();
            return;
        }
        const std::uint64_t start = std::uint64_t{sector} * kSector;
        // Rounds up to whole sectors: 2049 bytes take (2049 + 2047) / 2048 = 2 sectors, or 4096
        // bytes.
        const std::uint64_t end = start + (std::uint64_t{size} + kSector - 1) / kSector * kSector;
        extents_.push_back({start, end, false, "file " + path});
        if (end > size_) {
            problem(path + ": data runs past the image");
            return;
        }
        // For 2049 bytes this is the remaining 2047. A file that fills its last sector gives an
        // empty tail, which passes.
        const QByteArray tail = read(start + size, end - start - size);
        if (tail.count('\0') != tail.size())
            problem(path + ": the rest of its last sector is not zero");
        if (!hash_)
            return;
        // Hashes in pieces of 1 MiB, so a large file is not held in memory as a whole.
        for (std::uint64_t pos = 0; pos < size; pos += 1 << 20)
            h.addData(read(start + pos, std::min<std::uint64_t>(1 << 20, size - pos)));
        item.sha256 = h.result().toHex();
    }

    int fd_ = -1;
    bool hash_;
    std::uint64_t size_ = 0;
    std::vector<Extent> extents_;
    std::vector<std::string> problems_;
};

// What the project's reader lists: path -> (is a folder, size).
std::map<std::string, std::pair<bool, std::uint64_t>> readerListing(const QString& image)
{
    // Stays empty when the image does not load, so the comparison in the calling test fails too.
    std::map<std::string, std::pair<bool, std::uint64_t>> out;
    const LoadReport report = loadImage(image, MessageTable::builtIn());
    EXPECT_TRUE(report.headerOk && report.tailOk)
        << loadTexts(report, MessageTable::builtIn()).headerLabel.toStdString();
    if (!report.image)
        return out;
    // Folders are stored with size 0, the same convention as in sourceListing(), so that the two
    // maps can be compared directly.
    struct Collect : WalkVisitor {
        std::map<std::string, std::pair<bool, std::uint64_t>>* out;
        void onFile(const WalkEntry& e) override { (*out)[e.path] = {false, e.entry.fileSize}; }
        void onDirectory(const WalkEntry& e) override { (*out)[e.path] = {true, 0}; }
    } v;
    v.out = &out;
    EXPECT_EQ(walkTree(*report.image, v, MessageTable::builtIn()), WalkOutcome::Finished);
    return out;
}

// Brings a source tree into the shape readerListing() returns. Hashes are dropped, since the
// reader's listing has only paths, kinds and sizes.
std::map<std::string, std::pair<bool, std::uint64_t>> sourceListing(const test::Tree& t)
{
    std::map<std::string, std::pair<bool, std::uint64_t>> out;
    for (const auto& [path, item] : t)
        out[path.toStdString()] = {item.isDir, item.isDir ? 0 : item.size};
    return out;
}

// The output folder lies beside the source, not in it, so the image never becomes part of what is
// packed and leftovers in the output can be listed on their own.
class PackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        src_ = dir_.path() + "/src";
        out_ = dir_.path() + "/out";
        ASSERT_TRUE(QDir().mkpath(src_) && QDir().mkpath(out_));
        // Only a path at this point: the file does not exist until a test makes it or packs to it.
        image_ = out_ + "/image.iso";
    }
    // The relative part is added as raw bytes, so tests can give names exactly as they should be
    // stored.
    std::string s(const std::string& rel) const { return B(src_) + "/" + rel; }

    QTemporaryDir dir_;
    QString src_, out_, image_;
};

// Packs one tree that gathers the awkward cases, then checks it through the raw bytes, the
// packer's own figures, the reader's listing and a scan.
TEST_F(PackTest, RoundTripKeepsTreeAndLayoutRules)
{
    makeDir(s("Alpha"));
    makeDir(s("Alpha/Beta"));
    makeFile(s("Alpha/Beta/gamma.txt"), "deep inside\n");
    makeDir(s("Alpha/empty_sub"));
    makeDir(s("empty_dir"));
    makeFile(s("zero.bin"), {});
    makeFile(s("one"), "1");
    makeFile(s("sector.bin"), pattern(2048, 1));
    makeFile(s("sector_plus.bin"), pattern(2049, 2));
    // 12298 bytes in blocks of 4096: block 0 is zero, block 1 is data, and zeros run from 8192 to
    // 12292, so the last 10 bytes are 5 zeros and 5 of data. A writer that skips zero blocks must
    // still put every piece in its place.
    QByteArray gaps = pattern(3 * 4096 + 10, 3);
    std::memset(gaps.data(), 0, 4096);            // a zero block first,
    std::memset(gaps.data() + 8192, 0, 4096 + 5); // and one reaching into the tail
    makeFile(s("gaps.bin"), gaps);
    // Upper-cased order (A ab b C _x) differs from byte order (A C _x ab b).
    makeDir(s("case"));
    for (const char* n : {"b", "A", "ab", "C", "_x"})
        makeFile(s(std::string("case/") + n), QByteArray("content of ") + n);
    // 255 is the most that the one-byte name length can hold. The entry then takes 14 + 255 = 269
    // bytes before padding.
    makeFile(s(std::string(255, 'n')), "longest name");
    makeFile(s("\xC3\x84rger_\xE6\x97\xA5\xE6\x9C\xAC.txt"), "utf-8 name");
    // Irregular entry sizes, so entries must skip to the next sector now and then.
    makeDir(s("many"));
    for (int i = 0; i < 60; ++i) {
        // Gives 1, 38, 75 and so on, wrapping at 200. The resize below never cuts the number and
        // underscore off, so names stay unique: for i = 0 the length would be 1, but "0_" keeps
        // its 2 bytes.
        const std::size_t len = 1 + (i * 37) % 200;
        std::string name = std::to_string(i) + "_";
        name.resize(std::max(len, name.size()), static_cast<char>('a' + i % 26));
        makeFile(s("many/" + name), pattern(static_cast<std::size_t>(i * 100), i));
    }

    const PackStats stats = packImage(src_, image_);

    const test::Tree want = test::readTree(src_);
    ImageChecker check(B(image_), true);
    EXPECT_EQ(check.problems(), "");
    EXPECT_EQ(test::diffTrees(want, check.tree), "");
    // Even a folder without entries has a table, one sector of filler.
    EXPECT_EQ(check.entries.at("empty_dir").second, 2048u);
    EXPECT_GT(check.entries.at("many").second, 2 * kSector) << "the crowded table should span sectors";

    // Counted afresh from the source on disk, so the packer's figures and the scan's are both held
    // against an independent sum.
    std::uint64_t files = 0, folders = 0, bytes = 0;
    for (const auto& [path, item] : want) {
        (item.isDir ? folders : files) += 1;
        bytes += item.size;
    }
    EXPECT_EQ(stats.files, files);
    EXPECT_EQ(stats.folders, folders);
    EXPECT_EQ(stats.bytes, bytes);
    EXPECT_EQ(stats.imageSize, check.size());

    // ImageChecker and the writer might share a wrong idea of the format. The project's reader is
    // a second opinion.
    EXPECT_EQ(readerListing(image_), sourceListing(want));
    const LoadReport report = loadImage(image_, MessageTable::builtIn());
    ASSERT_TRUE(report.image);
    const ScanResult scan = ScanImage(*report.image, MessageTable::builtIn());
    EXPECT_FALSE(scan.damage);
    EXPECT_EQ(scan.figures.files, static_cast<std::int64_t>(files));
    EXPECT_EQ(scan.figures.folders, static_cast<std::int64_t>(folders));
    EXPECT_EQ(scan.figures.totalBytes, bytes);
}

TEST_F(PackTest, EmptyTreeThroughALinkReplacesAnImage)
{
    // Much shorter than the new image, so any mix of old and new content would show in the checks
    // below.
    makeFile(B(image_), "an older image");
    // Only links below the folder are refused, not the one the user names.
    const std::string link = B(dir_.path()) + "/link";
    ASSERT_EQ(::symlink(B(src_).c_str(), link.c_str()), 0);
    const PackStats stats = packImage(QFile::decodeName(link.c_str()), image_);
    ImageChecker check(B(image_), true);
    EXPECT_EQ(check.problems(), "");
    EXPECT_TRUE(check.tree.empty());
    // 32 zero sectors, the descriptor and the root table make 34.
    EXPECT_EQ(stats.imageSize, 34 * kSector); // the root's one filler sector ends it
    EXPECT_TRUE(readerListing(image_).empty());
    // Hidden entries are listed as well, so a temporary file with a leading dot would be noticed.
    EXPECT_EQ(QDir(out_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"image.iso"});
}

// The largest table and the deepest tree that still pack, and the reader takes them.
TEST_F(PackTest, LimitsThatStillPack)
{
    makeDir(s("crowded"));
    for (int i = 0; i < 1023; ++i) { // 1023 entries of 256 bytes: 261,888 bytes of table
        std::string name = std::to_string(i);
        // 14 + 240 = 254 bytes, padded to 256, so exactly 8 entries fill a sector. The number in
        // front keeps the names distinct.
        name.resize(240, 'x');
        makeFile(s("crowded/" + name), {});
    }
    std::string deep = "d";
    makeDir(s(deep));
    // Makes kMaxWalkLevels - 1 nested folders in all, counting the first one above. With the root
    // that gives kMaxWalkLevels tables; the refusal test goes one folder deeper.
    for (int level = 2; level < kMaxWalkLevels; ++level) { // tables on levels 0..255
        deep += "/d";
        makeDir(s(deep));
    }
    makeFile(s(deep + "/bottom.txt"), "at the bottom");

    packImage(src_, image_);
    const test::Tree want = test::readTree(src_);
    ImageChecker check(B(image_), true);
    EXPECT_EQ(check.problems(), "");
    EXPECT_EQ(test::diffTrees(want, check.tree), "");
    // 1023 entries at 8 to a sector need 127.875 sectors, so 128. The last entry starts at 1022 *
    // 256 = 261,632, which a 16-bit link in units of 4 bytes can still reach.
    EXPECT_EQ(check.entries.at("crowded").second, 128 * kSector);
    EXPECT_EQ(readerListing(image_), sourceListing(want));
}

TEST_F(PackTest, SparseFileStaysSparse)
{
    // The largest size that fits, with data at both ends and in the middle.
    const std::uint64_t size = 0xFFFFFFFFull;
    // The middle island starts at an offset that is not a multiple of any block or sector size,
    // and the last one ends on the file's final byte.
    const std::vector<std::pair<std::uint64_t, QByteArray>> islands = {
        {0, "head"}, {(1ull << 30) + 123, pattern(10000, 7)}, {size - 5, "tail!"}};
    makeSparse(s("huge.bin"), size, islands);
    makeFile(s("zz_after.txt"), "after the big one");

    // The time is only printed. No limit is asserted, since it depends on the machine.
    const auto t0 = std::chrono::steady_clock::now();
    const PackStats stats = packImage(src_, image_);
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("packed %llu bytes in %.2f s\n", static_cast<unsigned long long>(stats.imageSize), secs);

    // Hashing would read almost 4 GiB, so it is off and the islands are compared directly below.
    // The layout checks still run in full.
    ImageChecker check(B(image_), false);
    EXPECT_EQ(check.problems(), "");
    // Must stop the test here, because at() on a missing key would throw.
    ASSERT_EQ(check.entries.count("huge.bin"), 1u);
    const auto [sector, stored] = check.entries.at("huge.bin");
    EXPECT_EQ(stored, size);
    const int fd = ::open(B(image_).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [pos, bytes] : islands) {
        // Room for the byte before the island and a spare one after it. The '?' filling differs
        // from zero, so a byte that pread() did not deliver cannot pass as a hole.
        QByteArray got(bytes.size() + 2, '?');
        // Starts one byte early, except for the island at 0, to see that the hole runs right up to
        // the data and nothing was shifted.
        const std::uint64_t at = std::uint64_t{sector} * kSector + pos - (pos ? 1 : 0);
        ASSERT_GT(::pread(fd, got.data(), got.size(), static_cast<off_t>(at)), 0);
        const QByteArray want = (pos ? QByteArray(1, '\0') : QByteArray()) + bytes;
        EXPECT_EQ(got.left(want.size()).toHex().toStdString(), want.toHex().toStdString()) << "island at " << pos;
    }
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_GE(static_cast<std::uint64_t>(st.st_size), size);
    // st_blocks counts units of 512 bytes whatever the file system's block size is. Less than 16
    // MiB on disk for an image of 4 GiB means that the holes were kept.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 16ull << 20) << "the holes were written out";
    const auto [afterSector, afterSize] = check.entries.at("zz_after.txt");
    // The small file must start after the last byte of the large one, which only works if the
    // position is kept in 64 bits.
    EXPECT_GT(std::uint64_t{afterSector} * kSector, std::uint64_t{sector} * kSector + size - 1);
    EXPECT_EQ(afterSize, 17u);
}

// Each refusal must throw, name what is wrong, and leave the output folder and the source
// as they were: no image, no temporary file, an older image untouched.
TEST(PackRefusals, ThrowAndLeaveNothingBehind)
{
    using Pack = std::function<void(const QString& src, const QString& image)>;
    const Pack plain = [](const QString& src, const QString& image) { packImage(src, image); };
    // One way to make packing fail. setup prepares the source, pack must throw an EngineError, and
    // the other fields say what that error has to contain.
    struct Case {
        const char* label;
        // May be empty when the bare source folder will do. It runs before the listings are taken,
        // so what it creates, even beside the source, counts as the starting state.
        std::function<void(const std::string& src)> setup;
        ErrorKind kind;
        const char* key;                 // the reason's
        std::vector<std::string> expect; // what the error text names, as shown
        Pack pack;
        // Set when pack itself alters the source to provoke the error. The source comparison is
        // then skipped, while the output folder must still be unchanged.
        bool packChangesSource = false;
    };
    // Makes a folder whose table is too large. 1024 names of 240 bytes take 1024 * 256 = 262,144
    // bytes, one entry more than LimitsThatStillPack. 14000 names of 5 bytes take 20 bytes each,
    // 102 to a sector, so 138 sectors or 282,624 bytes.
    auto big = [](int count, int len) {
        // Captures by value, because the returned function runs long after count and len are gone.
        return [=](const std::string& src) {
            makeDir(src + "/crowded");
            for (int i = 0; i < count; ++i) {
                std::string name = std::to_string(i);
                name.resize(static_cast<std::size_t>(len), 'x');
                makeFile(src + "/crowded/" + name, {});
            }
        };
    };
    const std::vector<Case> cases = {
        {"name of 256 bytes",
         [](const std::string& src) { makeFile(src + "/f", "x"); },
         ErrorKind::NameRefused,
         "Str87",
         {std::string(256, 'n')},
         [](const QString& src, const QString& image) {
             // No local file system stores such a name, so it comes in through the tree.
             PackItem root = scanSourceTree(src);
             // The setup made a single file, so the first child is that file.
             root.children.at(0).name = std::string(256, 'n');
             writeImage(root, image);
         }},
        {"backslash in a name",
         [](const std::string& src) { makeFile(src + "/a\\b.txt", "x"); },
         ErrorKind::NameRefused,
         "Str504",
         {"a\\\\b.txt"},
         plain},
        {"control character in a name",
         [](const std::string& src) { makeFile(src + "/bell\a.txt", "x"); },
         ErrorKind::NameRefused,
         "Str504",
         {"bell\\x07.txt"},
         plain},
        {"line break in a folder's name",
         [](const std::string& src) {
             // The error is expected to show the line break as a backslash and an n, so that a
             // name cannot split the message into two lines.
             makeDir(src + "/two\nlines");
             makeFile(src + "/two\nlines/f", "x");
         },
         ErrorKind::NameRefused,
         "Str504",
         {"two\\nlines"},
         plain},
        {"names equal but for case",
         [](const std::string& src) {
             makeDir(src + "/sub");
             // Needs a file system that tells case apart; elsewhere the second file would
             // overwrite the first and nothing would clash. The error must name both files.
             makeFile(src + "/sub/Game.xbe", "x");
             makeFile(src + "/sub/GAME.XBE", "y");
         },
         ErrorKind::NameRefused,
         "Str128",
         {"sub/Game.xbe", "sub/GAME.XBE"},
         plain},
        {"folder and file equal but for case",
         [](const std::string& src) {
             makeDir(src + "/Media");
             makeFile(src + "/media", "x");
         },
         ErrorKind::NameRefused,
         "Str128",
         {"/Media", "/media"},
         plain},
        {"file of 4 GiB",
         [](const std::string& src) { makeSparse(src + "/big.bin", 1ull << 32); },
         ErrorKind::TooLarge,
         "Str88",
         {"big.bin"},
         plain},
        {"table over 262,140 bytes", big(1024, 240), ErrorKind::TooLarge, "Str89", {"crowded"}, plain},
        {"many short names", big(14000, 5), ErrorKind::TooLarge, "Str89", {"crowded"}, plain},
        {"source missing",
         {},
         ErrorKind::LocalIo,
         "Str85",
         {"nothing"},
         [](const QString& src, const QString& image) { packImage(src + "/nothing", image); }},
        {"source is a file",
         [](const std::string& src) { makeFile(src + "/plain", "x"); },
         ErrorKind::Usage,
         "Str511",
         {"plain"},
         [](const QString& src, const QString& image) { packImage(src + "/plain", image); }},
        {"symlink",
         [](const std::string& src) {
             // The link's target exists, so the refusal is about the link itself and not about a
             // file that cannot be found.
             makeFile(src + "/target.txt", "x");
             ASSERT_EQ(::symlink("target.txt", (src + "/link").c_str()), 0);
         },
         ErrorKind::Unsupported,
         "Str500",
         {"link"},
         plain},
        {"fifo",
         [](const std::string& src) {
             makeDir(src + "/sub");
             ASSERT_EQ(::mkfifo((src + "/sub/pipe").c_str(), 0644), 0);
         },
         ErrorKind::Unsupported,
         "Str502",
         {"sub/pipe"},
         plain},
        {"folders 256 deep",
         [](const std::string& src) {
             // kMaxWalkLevels folders below the root, one more than LimitsThatStillPack makes.
             std::string p = src;
             for (int i = 0; i < kMaxWalkLevels; ++i)
                 makeDir(p += "/d");
         },
         ErrorKind::TooLarge,
         "Str501",
         {},
         plain},
        {"file shrinks after the scan",
         [](const std::string& src) { makeFile(src + "/grow.bin", pattern(50000, 1)); },
         ErrorKind::LocalIo,
         "Str509",
         {"grow.bin"},
         [](const QString& src, const QString& image) {
             // Scanning and writing are separate calls here, so the file can be cut from 50000 to
             // 100 bytes after its size was recorded.
             PackItem root = scanSourceTree(src);
             ASSERT_EQ(::truncate(B(src + "/grow.bin").c_str(), 100), 0);
             writeImage(root, image);
         },
         true},
        // The writer's stop check runs between the chunks of a copy: there the file grows
        // (or is touched) behind its back, after the scan and after its open.
        {"file grows while it is copied",
         [](const std::string& src) { makeFile(src + "/grow.bin", pattern(300000, 2)); },
         ErrorKind::LocalIo,
         "Str509",
         {"grow.bin"},
         [](const QString& src, const QString& image) {
             // The path is captured by value as bytes, and each call of the stop check adds 4
             // more, so the size keeps moving while the copy runs.
             const std::string p = B(src + "/grow.bin");
             packImage(src, image, MessageTable::builtIn(), [p] { return appendTo(p, "more"); });
         },
         true},
        {"scanned file grows while it is copied",
         [](const std::string& src) { makeFile(src + "/grow.bin", pattern(300000, 3)); },
         ErrorKind::LocalIo,
         "Str509",
         {"grow.bin"},
         [](const QString& src, const QString& image) {
             // Same growth as above, but the tree comes from a scan made earlier, so writeImage()
             // has to notice it without packImage() around it.
             PackItem root = scanSourceTree(src);
             const std::string p = B(src + "/grow.bin");
             writeImage(root, image, MessageTable::builtIn(), [p] { return appendTo(p, "more"); });
         },
         true},
        {"empty file grows while the image is written",
         [](const std::string& src) {
             // Copying this file gives the stop check a chance to run, and that is when b.bin
             // grows. The empty file has no data to copy, so its change must be noticed some other
             // way.
             makeFile(src + "/a.bin", pattern(300000, 4));
             makeFile(src + "/b.bin", "");
         },
         ErrorKind::LocalIo,
         "Str509",
         {"b.bin"},
         [](const QString& src, const QString& image) {
             PackItem root = scanSourceTree(src);
             const std::string p = B(src + "/b.bin");
             writeImage(root, image, MessageTable::builtIn(), [p] { return appendTo(p, "x"); });
         },
         true},
        {"file changes in place while it is copied",
         [](const std::string& src) { makeFile(src + "/same.bin", pattern(300000, 5)); },
         ErrorKind::LocalIo,
         "Str509",
         {"same.bin"},
         [](const QString& src, const QString& image) {
             const std::string p = B(src + "/same.bin");
             packImage(src, image, MessageTable::builtIn(), [p] {
                 // Another modification time at each look, the size as it was.
                 static long seconds = 1000000000;
                 // UTIME_OMIT leaves the access time alone. The static counter goes up with each
                 // call and over both rounds, so no two calls set the same time.
                 const timespec times[2] = {{0, UTIME_OMIT}, {++seconds, 0}};
                 EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
                 return false;
             });
         },
         true},
        {"file becomes a fifo after the scan",
         [](const std::string& src) { makeFile(src + "/pipe", "data"); },
         ErrorKind::LocalIo,
         "Str509",
         {"pipe"},
         [](const QString& src, const QString& image) {
             // The scan still sees a regular file. A plain blocking open of a fifo for reading
             // waits until someone opens it for writing, so a writer that opened it that way would
             // hang this test.
             PackItem root = scanSourceTree(src);
             const std::string p = B(src + "/pipe");
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
             writeImage(root, image);
         },
         true},
        {"image inside the source",
         [](const std::string& src) { makeDir(src + "/sub"); },
         ErrorKind::Usage,
         "Str512",
         {},
         [](const QString& src, const QString&) { packImage(src, src + "/sub/x.iso"); }},
        {"image inside the source, named through a link",
         [](const std::string& src) {
             makeDir(src + "/sub");
             // The target is relative to the link's own folder, so srclink beside the source leads
             // to the source. The two paths given to packImage() then share no prefix as text, and
             // only resolving them shows that the image lies inside.
             ASSERT_EQ(::symlink("src", (src + "/../srclink").c_str()), 0);
         },
         ErrorKind::Usage,
         "Str512",
         {},
         [](const QString& src, const QString&) { packImage(src + "/../srclink", src + "/sub/x.iso"); }},
        {"image path is a folder",
         [](const std::string& src) { makeDir(src + "/../out/image.iso.d"); },
         ErrorKind::Usage,
         "Str508",
         {"image.iso.d"},
         [](const QString& src, const QString& image) { packImage(src, image + ".d"); }},
        {"image folder missing",
         [](const std::string& src) { makeFile(src + "/f", "x"); },
         ErrorKind::LocalIo,
         "Str86",
         {"no/such"},
         [](const QString& src, const QString& image) {
             // Neither folder exists, and the listing of the output afterwards shows that the
             // failed pack did not create them.
             packImage(src, QFileInfo(image).absolutePath() + "/no/such/x.iso");
         }},
    };

    auto listing = [](const QString& root) {
        std::map<std::string, std::int64_t> out; // path -> size, without opening anything
        // Hidden and System bring in dot files, fifos and dangling links, which a plain listing
        // would leave out.
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            struct stat st {};
            ::lstat(B(p).c_str(), &st);
            // lstat() describes a link itself rather than its target. Folders count as -1 because
            // their own size depends on the file system, and so a folder cannot be mistaken for an
            // empty file.
            out[B(p)] = S_ISDIR(st.st_mode) ? -1 : st.st_size;
        }
        return out;
    };

    for (const Case& c : cases) {
        // The second round has an image at the target path already, to show that a failed pack
        // does not touch it.
        for (const bool olderImage : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (olderImage ? ", over an older image" : ""));
            // Fresh folders for each round, so one case cannot leave anything for the next.
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            const QString src = dir.path() + "/src", out = dir.path() + "/out";
            const QString image = out + "/image.iso";
            ASSERT_TRUE(QDir().mkpath(src) && QDir().mkpath(out));
            if (c.setup)
                c.setup(B(src));
            if (olderImage)
                makeFile(B(image), "older image");
            // A failed ASSERT in a setup helper only leaves that helper. Without this stop the
            // case would run on a half-made source and fail for a misleading reason.
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            // Taken after the setup and the older image, so a later difference can only come from
            // the pack step.
            const auto srcBefore = listing(src);
            const auto outBefore = listing(out);

            // Also tells whether anything was thrown: it stays empty if pack returns normally, and
            // the ASSERT below then ends the test.
            std::string error;
            try {
                c.pack(src, image);
            } catch (const EngineError& e) {
                error = e.text().toStdString();
                EXPECT_EQ(e.kind(), c.kind) << error;
                EXPECT_EQ(e.key(), QLatin1String(c.key)) << error;
            }
            ASSERT_FALSE(error.empty()) << "no EngineError";
            for (const std::string& part : c.expect)
                EXPECT_NE(error.find(part), std::string::npos) << "\"" << part << "\" not in: " << error;

            const auto srcAfter = listing(src);
            const auto outAfter = listing(out);
            if (!c.packChangesSource) {
                EXPECT_EQ(srcAfter, srcBefore);
            }
            EXPECT_EQ(outAfter, outBefore);
            // The listing compares sizes only, so the older image's bytes are read to be sure it
            // was not rewritten at the same length.
            if (olderImage) {
                EXPECT_EQ(test::readAll(image), "older image");
            }
        }
    }
}

} // namespace
} // namespace zivu
