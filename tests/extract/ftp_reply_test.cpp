// SPDX-License-Identifier: MIT
#include "extract/ftp_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zivu {
namespace {

using Fault = ReplyReader::Fault;

// Checks how the bytes of an FTP control connection are cut into replies and how values are read
// out of them. The framing cases feed chunks to a ReplyReader as a socket might deliver them and
// drain it after each feed, until nothing is ready or a fault ends the reading. The feature cases
// hand single lines to a FeatureTail, which remembers whether the list has been closed. The value
// cases pass one whole reply line to a plain function. Long inputs are built from the reader's own
// limits, to land exactly on them or just past.
QByteArray repeated(const QByteArray& line, int times)
{
    QByteArray out;
    for (int i = 0; i < times; ++i)
        out += line;
    return out;
}

// A reply the reader must give, and the chunk after whose feed it is whole.
struct Framed {
    // Counted from 0: "SplitAnywhere" expects 3, since only its fourth chunk brings the line feed.
    int afterChunk;
    int code;
    QList<QByteArray> lines;
};

struct FramingCase {
    const char* name;
    std::vector<QByteArray> chunks; // fed one at a time; replies are taken after each
    std::vector<Framed> replies;
    // The defaults let rows that end without a fault leave out the last two fields.
    Fault fault = Fault::None; // what ends the reading; None: nothing after the replies
    QByteArray faultLine = {}; // for Unreadable
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ReplyFraming, GivesWholeRepliesOrAFault)
{
    const FramingCase& c = GetParam();
    ReplyReader reader;
    std::vector<Framed> got;
    ReplyReader::Step fault;
    // A fault ends the reading for good, so chunks after it are not fed.
    for (int i = 0; i < int(c.chunks.size()) && fault.fault == Fault::None; ++i) {
        reader.feed(c.chunks[std::size_t(i)]);
        // One chunk may complete several replies, or none, so the reader is drained before the
        // next feed; otherwise the second reply of "TwoInOneSegment" would be noted under a later
        // chunk or missed.
        for (ReplyReader::Step step = reader.nextReply(); step.ready(); step = reader.nextReply()) {
            // A step that is ready but holds no reply reports a fault.
            if (!step.reply) {
                fault = step;
                break;
            }
            got.push_back({i, step.reply->code, step.reply->lines});
        }
    }
    // Has to stop the test on a mismatch, because the loop below indexes both vectors by the same
    // i.
    ASSERT_EQ(got.size(), c.replies.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].afterChunk, c.replies[i].afterChunk) << "whole too soon or too late";
        EXPECT_EQ(got[i].code, c.replies[i].code);
        EXPECT_EQ(got[i].lines, c.replies[i].lines);
    }
    EXPECT_EQ(fault.fault, c.fault);
    if (c.fault == Fault::Unreadable) {
        EXPECT_EQ(fault.line, c.faultLine);
    }
}

// The code and its blank are 4 bytes, so the line is exactly kMaxReplyBytes long without its line
// end. It stands before the table because the table's rows copy it during initialization, which
// runs from top to bottom.
const QByteArray kAtLimit = "200 " + QByteArray(kMaxReplyBytes - 4, 'a');

// The line limit counts the opening and closing lines: 1 + (kMaxReplyLines - 2) + 1 is just
// allowed, and one inner line more gives TooManyLines. The byte limit holds for a multi-line reply
// too, here 70 lines of 1,002 bytes, 70,140 in all. Codes 099 and 600 are refused, and after the
// three digits only a blank, a hyphen or the line's end may come, so "200x" is unreadable. Replies
// completed before a fault are still given.
const FramingCase kFraming[] = {
    {"SingleLine", {"200 Command okay.\r\n"}, {{0, 200, {"200 Command okay."}}}},
    {"BareLineFeed", {"226 Done\n"}, {{0, 226, {"226 Done"}}}},
    {"BareCode", {"230\r\n"}, {{0, 230, {"230"}}}},
    {"SplitAnywhere", {"2", "00 O", "K\r", "\n"}, {{3, 200, {"200 OK"}}}},
    {"TwoInOneSegment", {"150 Opening\r\n226 Done\r\n"}, {{0, 150, {"150 Opening"}}, {0, 226, {"226 Done"}}}},
    {"MultiLine",
     {"211-Features:\r\n SIZE\r\n MLST type*;size*;\r\n211 End\r\n"},
     {{0, 211, {"211-Features:", " SIZE", " MLST type*;size*;", "211 End"}}}},
    {"MultiLineOverFeeds",
     {"250-first\r\n", "250-second\r\n", "250 last\r\n"},
     {{2, 250, {"250-first", "250-second", "250 last"}}}},
    // Only its own code and a blank end it: another code, or the code run on, does not.
    {"MultiLineInnerLinesDoNotEndIt",
     {"220-hello\r\n230 not the end\r\n2200 nor this\r\n220-nor this\r\n220 end\r\n"},
     {{0, 220, {"220-hello", "230 not the end", "2200 nor this", "220-nor this", "220 end"}}}},
    {"MultiLineEndsOnItsBareCode", {"226-a\r\n226\r\n"}, {{0, 226, {"226-a", "226"}}}},
    {"MultiLineThenSingle",
     {"550-No\r\n550 Way\r\n200 OK\r\n"},
     {{0, 550, {"550-No", "550 Way"}}, {0, 200, {"200 OK"}}}},
    {"NoCode", {"hello there\r\n"}, {}, Fault::Unreadable, "hello there"},
    {"EmptyLine", {"\r\n"}, {}, Fault::Unreadable, ""},
    {"ShortCode", {"20\r\n"}, {}, Fault::Unreadable, "20"},
    {"CodeRunOn", {"200x\r\n"}, {}, Fault::Unreadable, "200x"},
    {"CodeBelowRange", {"099 x\r\n"}, {}, Fault::Unreadable, "099 x"},
    {"CodeAboveRange", {"600 x\r\n"}, {}, Fault::Unreadable, "600 x"},
    {"UnreadableAfterAGoodOne", {"200 OK\r\nbad\r\n"}, {{0, 200, {"200 OK"}}}, Fault::Unreadable, "bad"},
    // A line may be as long as the limit; past it without its end, nothing more is waited for.
    {"LineAtTheLimit", {kAtLimit, "\r\n"}, {{1, 200, {kAtLimit}}}},
    {"LinePastTheLimit", {kAtLimit + "a"}, {}, Fault::TooLong},
    {"MultiLinePastTheLimit", {"200-start\r\n" + repeated(QByteArray(1000, 'x') + "\r\n", 70)}, {}, Fault::TooLong},
    {"ThousandLinesAreTheLimit",
     {"200-start\r\n" + repeated(" x\r\n", kMaxReplyLines - 2) + "200 end\r\n"},
     {{0, 200,
       QList<QByteArray>{"200-start"} + QList<QByteArray>(kMaxReplyLines - 2, " x") + QList<QByteArray>{"200 end"}}}},
    {"OneLineMoreIsTooMany",
     {"200-start\r\n" + repeated(" x\r\n", kMaxReplyLines - 1) + "200 end\r\n"},
     {},
     Fault::TooManyLines},
};

INSTANTIATE_TEST_SUITE_P(Table, ReplyFraming, ::testing::ValuesIn(kFraming),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(ReplyReader, RoomShrinksAsBytesWaitAndGrowsAsLinesGo)
{
    ReplyReader reader;
    // One byte more than the limit, the same length that "LinePastTheLimit" feeds to get TooLong.
    EXPECT_EQ(reader.room(), kMaxReplyBytes + 1);
    reader.feed("200 OK\r\n150 ");
    EXPECT_TRUE(reader.hasLine());
    // Twelve bytes wait: 8 of "200 OK" with its line end, and 4 of "150 ".
    EXPECT_EQ(reader.room(), kMaxReplyBytes + 1 - 12);
    ASSERT_TRUE(reader.nextReply().reply);
    EXPECT_FALSE(reader.hasLine());
    // Taking the reply gave its 8 bytes back; the 4 of the unfinished line still count.
    EXPECT_EQ(reader.room(), kMaxReplyBytes + 1 - 4);
    reader.feed(QByteArray(kMaxReplyBytes, 'a'));
    // With the 4 bytes left over, kMaxReplyBytes + 4 now wait, 3 more than the initial room; the
    // result stops at 0 and does not go negative.
    EXPECT_EQ(reader.room(), 0);
}

// A reply cut off by a deadline goes: what comes later starts a reply of its own.
TEST(ReplyReader, APartialReplyDroppedLeavesTheRest)
{
    ReplyReader reader;
    reader.feed("226-part\r\n");
    EXPECT_FALSE(reader.nextReply().ready());
    // Without this the reader would still be inside the 226 reply, and "200 OK" would be taken as
    // one of its inner lines.
    reader.dropPartial();
    reader.feed("200 OK\r\n");
    const ReplyReader::Step step = reader.nextReply();
    ASSERT_TRUE(step.reply);
    EXPECT_EQ(step.reply->lines, QList<QByteArray>{"200 OK"});
}

// The first line read by whoever looked at lines before (the end of a FEAT list) begins the
// reply, multi-line ones too.
TEST(ReplyReader, AReplyFromATakenFirstLine)
{
    ReplyReader reader;
    reader.feed(" more\r\n200 end\r\n");
    const ReplyReader::Step step = reader.replyFrom("200-NOOP");
    ASSERT_TRUE(step.reply);
    EXPECT_EQ(step.reply->lines, (QList<QByteArray>{"200-NOOP", " more", "200 end"}));
    // A fresh reader with nothing fed, so the fault can come only from the line passed in.
    const ReplyReader::Step bad = ReplyReader().replyFrom("NOOP ok");
    EXPECT_EQ(bad.fault, Fault::Unreadable);
    EXPECT_EQ(bad.line, "NOOP ok");
}

TEST(ReplyCode, IsPreliminaryOnlyForOneHundreds)
{
    // The first element names std::pair so that the list's type can be deduced; the bare braces
    // after it take the same type.
    for (const auto& [code, preliminary] :
         {std::pair{100, true}, {150, true}, {199, true}, {200, false}, {226, false}, {425, false}, {0, false}}) {
        FtpReply reply;
        reply.code = code;
        EXPECT_EQ(reply.isPreliminary(), preliminary) << code;
    }
}

struct FeatCase {
    const char* name;
    QList<QByteArray> lines;
    // One for each of the lines above, in the same order.
    std::vector<FeatureTail::Line> kinds;
    QList<QByteArray> names; // of the features the tail took
};

void PrintTo(const FeatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FeatureForms : public ::testing::TestWithParam<FeatCase> {};

TEST_P(FeatureForms, TheTailAfterASingleLine211)
{
    const FeatCase& c = GetParam();
    FeatureTail tail;
    std::vector<FeatureTail::Line> kinds;
    for (const QByteArray& line : c.lines)
        kinds.push_back(tail.take(line));
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(featureNames(tail.features()), c.names);
}

using L = FeatureTail::Line;
// Until the tail is closed, a line that starts with a blank is a Feature and "211 End" is Closing;
// a 200 reply is Other, which means the list has no more lines. A line of blanks alone is still a
// Feature, though it yields no name.
const FeatCase kFeats[] = {
    {"ConsoleForm",
     {" SIZE", " mlst type*;size*;", " REST STREAM", "211 End", "200 NOOP ok"},
     {L::Feature, L::Feature, L::Feature, L::Closing, L::Other},
     {"SIZE", "MLST", "REST"}},
    {"NothingFollows", {"200 NOOP ok"}, {L::Other}, {}},
    {"ClosedAtOnce", {"211 End", "200 NOOP ok"}, {L::Closing, L::Other}, {}},
    // Once closed, a blank line or a second 211 is the NOOP's reply (or unreadable).
    {"AfterTheClose", {" SIZE", "211 End", " late"}, {L::Feature, L::Closing, L::Other}, {"SIZE"}},
    {"SecondClose", {"211 End", "211 again"}, {L::Closing, L::Other}, {}},
    {"BlankFeature", {"  ", " SIZE", "200 NOOP ok"}, {L::Feature, L::Feature, L::Other}, {"SIZE"}},
};

INSTANTIATE_TEST_SUITE_P(Table, FeatureForms, ::testing::ValuesIn(kFeats),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(FeatureTail, StopsPastTheLineLimit)
{
    FeatureTail tail;
    for (int i = 0; i < kMaxReplyLines; ++i)
        ASSERT_EQ(tail.take(" SIZE"), L::Feature);
    // The line over the limit is reported and not stored, so the size checked next stays at
    // kMaxReplyLines.
    EXPECT_EQ(tail.take(" SIZE"), L::TooMany);
    EXPECT_EQ(tail.features().size(), kMaxReplyLines);
}

TEST(FeatureNames, FirstWordUpperCaseEmptyLinesSkipped)
{
    EXPECT_EQ(featureNames({" SIZE", " mlst Type*;Size*;", "", "   ", " UTF8 ", "\tEPSV"}),
              (QList<QByteArray>{"SIZE", "MLST", "UTF8", "EPSV"}));
    EXPECT_EQ(featureNames({}), QList<QByteArray>{});
}

TEST(ReplyValues, PassivePort)
{
    // The port is the fifth number times 256 plus the sixth: 4 * 256 + 1 = 1025 and 195 * 256 + 80
    // = 50000. The parentheses are not required, but six numbers are.
    const std::pair<QByteArray, std::optional<quint16>> cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,4,1)", 1025},
        {"227 =10,0,0,5,195,80", 50000},
        {"227 (127,0,0,1,0,1)", 1},
        {"227 (127,0,0,1,255,255)", 65535},
        {"227 Entering Passive Mode", std::nullopt},
        {"227 (127,0,0,1,0,0)", std::nullopt},   // port 0
        {"227 (127,0,0,1,256,1)", std::nullopt}, // not a byte
        {"227 (127,0,0,1,5)", std::nullopt},     // five numbers
        {"227 (127,0,0,1,-4,1)", std::nullopt},
    };
    for (const auto& [line, port] : cases)
        EXPECT_EQ(passivePort(line), port) << line.toStdString();
}

TEST(ReplyValues, QuotedFolder)
{
    // The folder ends at the first quote after the opening one, so "a"b" gives a. Empty quotes
    // give an empty folder, which is not the same as nullopt.
    const std::pair<QByteArray, std::optional<QByteArray>> cases[] = {
        {"257 \"/E/Games\" is the current directory", QByteArray("/E/Games")},
        {"257 \"/\"", QByteArray("/")},
        {"257 \"\" empty", QByteArray("")},
        {"257 \"a\"b\"", QByteArray("a")},
        {"257 \"/E/with blank\"", QByteArray("/E/with blank")},
        {"257 no quotes", std::nullopt},
        {"257 \"unclosed", std::nullopt},
    };
    for (const auto& [line, folder] : cases)
        EXPECT_EQ(quotedFolder(line), folder) << line.toStdString();
}

TEST(ReplyValues, SizeValue)
{
    // Nineteen digits are accepted; the twenty-digit value is refused although it is the largest
    // that 64 bits hold. Blanks around the number are ignored, but a sign, a letter or a second
    // number makes it no size.
    const std::pair<QByteArray, std::optional<std::uint64_t>> cases[] = {
        {"213 1234", 1234},
        {"213 0", 0},
        {"213  42 ", 42},
        {"213 9999999999999999999", 9999999999999999999ull},
        {"213 18446744073709551615", std::nullopt}, // more digits than any size has
        {"213 -1", std::nullopt},
        {"213 12a", std::nullopt},
        {"213 1 2", std::nullopt},
        {"213 0x10", std::nullopt},
        {"213", std::nullopt},
        {"213 ", std::nullopt},
    };
    for (const auto& [line, size] : cases)
        EXPECT_EQ(sizeValue(line), size) << line.toStdString();
}

} // namespace
} // namespace zivu
