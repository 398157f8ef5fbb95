// SPDX-License-Identifier: MIT
#include "extract/ftp_listing.h"

#include <gtest/gtest.h>

namespace zivu {
namespace {

// Runs tables of raw FTP listing text through the LIST and MLSD parsers and compares what comes
// out. One table looks up the size of a named file among the parsed entries, the next asks whether
// a listing can be read at all and how many entries it holds, and the last checks the name and
// kind of each entry. In each table a row's mlsd flag chooses the parser, so it has to match the
// format of the row's text.
struct ListingCase {
    const char* name;
    bool mlsd;
    QByteArray text;
    QByteArray file;
    std::optional<std::uint64_t> size; // nullopt: the file is not found, or has no size
};

// GoogleTest finds this by the type of its argument; without it a failure would show the struct's
// raw bytes instead of the case's name.
void PrintTo(const ListingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListingParse : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ListingParse, FindsTheFilesSize)
{
    const ListingCase& c = GetParam();
    const std::vector<ListingEntry> entries = c.mlsd ? parseMlsd(c.text) : parseList(c.text);
    // Compares optionals, so a file of zero bytes (DosZeroBytes, 0) stays apart from one without a
    // known size (MlsdFileWithoutSize, nullopt).
    EXPECT_EQ(fileSizeIn(entries, c.file), c.size);
}

// In a LIST line the size is the number just before the date, and the first date that fits ends
// the columns: after "9 2026-12-25 10:16 " the name is "2026-01-01 10:00 x", blanks and all. An
// owner called May starts no date, as no day follows it. One blank parts MLSD facts from the name,
// so a second one belongs to the name. Names that differ only in ASCII case count as one file if
// their sizes agree: 7 and 8 give nullopt, 7 and 7 give 7.
const ListingCase kListings[] = {
    {"UnixPlain", false, "-rw-r--r-- 1 owner group 1234 Jan 01 12:00 name\r\n", "name", 1234},
    // As the LithiumX dashboard writes it, and servers that write ISO dates.
    {"UnixConsoleYear", false, "-rw-r--r-- 1 XBOX XBOX 3 Dec 25 2026 a.txt\r\n", "a.txt", 3},
    {"UnixIsoDate", false, "-rw-r--r-- 1 owner group 5123 2026-12-25 10:16 default.xbe\r\n", "default.xbe", 5123},
    {"UnixIsoDateNoGroup", false, "-rw-r--r-- 1 xbox 77 2026-12-25 10:16 my file\r\n", "my file", 77},
    {"UnixIsoDateNameLooksLikeADate", false, "-rw-r--r-- 1 o g 9 2026-12-25 10:16 2026-01-01 10:00 x\r\n",
     "2026-01-01 10:00 x", 9},
    {"UnixYearInsteadOfTime", false, "-rw-r--r--   1 ftp ftp   4096 Dec 31  2019 default.xbe\r\n", "default.xbe", 4096},
    {"UnixNameWithBlanks", false, "-rw-r--r-- 1 owner group 77 Feb 10 09:30 my  game file.bin\n", "my  game file.bin",
     77},
    {"UnixNameWithTrailingBlank", false, "-rw-r--r-- 1 o g 5 Mar  3 10:00 trail \r\n", "trail ", 5},
    {"UnixNoGroupColumn", false, "-rw-r--r-- 1 xbox 5000 Jan 01 12:00 odd.bin\r\n", "odd.bin", 5000},
    {"UnixNameLooksLikeADate", false, "-rw-r--r-- 1 o g 9 Jan 01 12:00 Jan 02 12:00 x\r\n", "Jan 02 12:00 x", 9},
    {"UnixOwnerIsAMonth", false, "-rw-r--r-- 1 May g 12 Jun 05 12:00 f\r\n", "f", 12},
    {"UnixBigFile", false, "-rw-r--r-- 1 o g 4294967296 Jan 01 12:00 big\r\n", "big", 4294967296ull},
    {"UnixAmongOthers", false,
     "total 3\r\ndrwxr-xr-x 2 o g 0 Jan 01 12:00 sub\r\n-rw-r--r-- 1 o g 1 Jan 01 12:00 a\r\n"
     "-rw-r--r-- 1 o g 2 Jan 01 12:00 b\r\n",
     "b", 2},
    {"UnixFolderIsNoFile", false, "drwxr-xr-x 2 o g 4096 Jan 01 12:00 media\r\n", "media", std::nullopt},
    {"UnixLinkIsNoFile", false, "lrwxrwxrwx 1 o g 4 Jan 01 12:00 l -> x\r\n", "l", std::nullopt},
    // The console ignores case, ASCII letters only.
    {"UnixCaseIgnored", false, "-rw-r--r-- 1 o g 3 Jan 01 12:00 Default.XBE\r\n", "default.xbe", 3},
    {"MlsdCaseIgnored", true, "type=file;size=7; MEDIA.BIN\r\n", "media.bin", 7},
    {"OnlyAsciiLettersFold", true, "type=file;size=7; CAF\xc9\r\n", "caf\xe9", std::nullopt},
    {"TwinsThatDisagreeAreNoAnswer", true, "type=file;size=7; a.bin\r\ntype=file;size=8; A.BIN\r\n", "a.bin",
     std::nullopt},
    {"TwinsThatAgree", true, "type=file;size=7; a.bin\r\ntype=file;size=7; A.BIN\r\n", "A.bin", 7},
    {"UnixGarbledSize", false, "-rw-r--r-- 1 o g 12x Jan 01 12:00 f\r\n", "f", std::nullopt},
    {"DosPlain", false, "01-01-20  12:00PM                 1234 name\r\n", "name", 1234},
    {"DosFourDigitYear", false, "12-31-2019  09:15AM  77 game data.bin\r\n", "game data.bin", 77},
    {"DosDir", false, "01-01-20  12:00PM       <DIR>          media\r\n", "media", std::nullopt},
    {"DosZeroBytes", false, "01-01-20  01:00AM 0 empty.bin\r\n", "empty.bin", 0},
    {"DosAmongDirs", false, "01-01-20  12:00PM <DIR> sub\r\n01-01-20  12:00PM 42 f.txt\r\n", "f.txt", 42},
    {"MlsdFile", true, "type=file;size=1234;modify=20200101120000; name\r\n", "name", 1234},
    {"MlsdFactsInAnyCase", true, "Modify=20200101120000;Size=9;Type=File; a b\r\n", "a b", 9},
    {"MlsdDirsAreSkipped", true, "type=cdir; .\r\ntype=pdir; ..\r\ntype=dir;size=4096; sub\r\ntype=file;size=1; x\r\n",
     "sub", std::nullopt},
    {"MlsdFileWithoutSize", true, "type=file;modify=20200101120000; x\r\n", "x", std::nullopt},
    {"MlsdLeadingBlankInName", true, "type=file;size=3;  x\r\n", " x", 3},
    {"MlsdNotListed", true, "type=file;size=3; y\r\n", "x", std::nullopt},
    {"EmptyListing", false, "", "x", std::nullopt},
    {"NeitherStyle", false, "hello there world 5 x\r\n", "x", std::nullopt},
};

// The lambda's string becomes the last part of the test's name, so GoogleTest needs it unique in
// the table and made of ASCII letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, ListingParse, ::testing::ValuesIn(kListings),
                         [](const auto& test) { return std::string(test.param.name); });

// A listing tells what a folder holds only when some line of it can be read: one of bare
// names (a console's MLSD) or of another style says nothing, and never "empty".
struct ReadableCase {
    const char* name;
    bool mlsd;
    QByteArray text;
    std::optional<std::size_t> entries; // nullopt: the listing tells nothing
};

void PrintTo(const ReadableCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListingRead : public ::testing::TestWithParam<ReadableCase> {};

TEST_P(ListingRead, TellsEntriesOrNothing)
{
    const ReadableCase& c = GetParam();
    const auto got = c.mlsd ? readMlsd(c.text) : readList(c.text);
    // Stops here on a mismatch, so the expected count below is read only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.entries.has_value());
    if (got) {
        EXPECT_EQ(got->size(), *c.entries);
    }
}

// A line can be understood without adding an entry: a total, or the cdir and pdir facts, leave the
// count at 0, which is still an answer. A folder, a file and a link each add one. The same two
// bare names give nullopt as LIST and as MLSD text.
const ReadableCase kReadable[] = {
    {"EmptyFolder", false, "", 0},
    {"OnlyTotal", false, "total 0\r\n", 0},
    {"OnlyALink", false, "lrwxrwxrwx 1 o g 4 Jan 01 12:00 l -> x\r\n", 1},
    {"UnixLines", false, "drwxr-xr-x 1 XBOX XBOX 0 Dec 25 2026 sub\r\n-rw-r--r-- 1 XBOX XBOX 3 Dec 25 2026 a.txt\r\n", 2},
    {"DosLines", false, "01-01-20  12:00PM <DIR> sub\r\n01-01-20  12:00PM 42 f.txt\r\n", 2},
    {"UnreadableList", false, "sub\r\na.txt\r\n", std::nullopt},
    {"MlsdEmptyFolder", true, "type=cdir; .\r\ntype=pdir; ..\r\n", 0},
    {"MlsdFacts", true, "type=dir; sub\r\ntype=file;size=3; a.txt\r\n", 2},
    {"MlsdBareNames", true, "sub\r\na.txt\r\n", std::nullopt},
    {"MlsdBlankLinesOnly", true, "\r\n\r\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ListingRead, ::testing::ValuesIn(kReadable),
                         [](const auto& test) { return std::string(test.param.name); });

// Links and devices are listed as what they are, under their own names: a tree read from
// listings refuses them, and the size check never takes one for a file.
struct KindCase {
    const char* name;
    bool mlsd;
    QByteArray text;
    // In listing order; the vectors are compared whole, so a missing, extra or moved entry fails.
    std::vector<std::pair<QByteArray, ListingEntry::Kind>> want;
};

void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

class ListingKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ListingKinds, LinksAndDevicesAreMarked)
{
    const KindCase& c = GetParam();
    const std::vector<ListingEntry> entries = c.mlsd ? parseMlsd(c.text) : parseList(c.text);
    std::vector<std::pair<QByteArray, ListingEntry::Kind>> got;
    for (const ListingEntry& e : entries) {
        got.emplace_back(e.name, e.kind);
        // A link's line carries a number where a file has its size (9 for "my link"), and it must
        // not come through as one.
        if (e.kind != ListingEntry::Kind::FileOrFolder) {
            EXPECT_FALSE(e.isDir) << e.name.toStdString();
            EXPECT_FALSE(e.size.has_value()) << e.name.toStdString();
        }
    }
    EXPECT_EQ(got, c.want);
}

using K = ListingEntry::Kind;
// A link's name stops before the arrow, so "my link -> ../x y" is "my link". A device line has "1,
// 3" where the size would be and must still give the name null; a pipe counts as a Device as well.
// In MLSD an OS.unix type of slink makes a Link and the chr one a Device, while cdir adds nothing.
const KindCase kKinds[] = {
    {"UnixLinkNameBeforeArrow", false, "lrwxrwxrwx 1 o g 9 Jan 01 12:00 my link -> ../x y\r\n", {{"my link", K::Link}}},
    {"UnixDevicesAndPipes", false,
     "crw-rw-rw- 1 root root 1, 3 Jan 01 12:00 null\r\nprw-r--r-- 1 o g 0 Jan 01 12:00 fifo\r\n"
     "-rw-r--r-- 1 o g 5 Jan 01 12:00 a.bin\r\n",
     {{"null", K::Device}, {"fifo", K::Device}, {"a.bin", K::FileOrFolder}}},
    {"MlsdSlink", true, "type=OS.unix=slink:/etc/x; lnk\r\ntype=file;size=2; f\r\n",
     {{"lnk", K::Link}, {"f", K::FileOrFolder}}},
    {"MlsdOtherOsType", true, "type=cdir; .\r\ntype=OS.unix=chr-1/3; null\r\ntype=dir; d\r\n",
     {{"null", K::Device}, {"d", K::FileOrFolder}}},
    {"DosHasNone", false, "01-01-20  12:00PM <DIR> sub\r\n", {{"sub", K::FileOrFolder}}},
};

INSTANTIATE_TEST_SUITE_P(Table, ListingKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ListingKinds, ALinkIsNeverTheFileOfItsName)
{
    // The target is a real file in the same listing, so a lookup that followed the arrow would
    // answer 7 for a.bin, and one that took the link's own column would answer 4.
    const std::vector<ListingEntry> entries =
        parseList("lrwxrwxrwx 1 o g 4 Jan 01 12:00 a.bin -> b.bin\r\n-rw-r--r-- 1 o g 7 Jan 01 12:00 b.bin\r\n");
    EXPECT_EQ(fileSizeIn(entries, "a.bin"), std::nullopt);
    EXPECT_EQ(fileSizeIn(entries, "b.bin"), 7u);
}

} // namespace
} // namespace zivu
