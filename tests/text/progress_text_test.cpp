// SPDX-License-Identifier: MIT
#include "text/progress_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <limits>

namespace zivu {
namespace {

struct SpeedCase {
    double value;
    const char* locale;
    const char* want;
};
void PrintTo(const SpeedCase& c, std::ostream* os)
{
    *os << c.value << ' ' << c.locale;
}

class SpeedText : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(SpeedText, FormatsAsHashDotHashHash)
{
    const SpeedCase& c = GetParam();
    EXPECT_EQ(speedText(c.value, QLocale(QString::fromLatin1(c.locale))), QString::fromUtf8(c.want))
        << "value " << c.value << " locale " << c.locale;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, SpeedText,
    ::testing::Values(SpeedCase{1234.5, "C", "1234.5"}, SpeedCase{3, "C", "3"}, SpeedCase{0.5, "C", ".5"},
                      SpeedCase{0, "C", ""}, SpeedCase{0.004, "C", ""},
                      SpeedCase{0.005, "C", ".01"},  // half rounds away from zero
                      SpeedCase{2.675, "C", "2.68"}, // stored just below 2.675, still shown as people expect
                      SpeedCase{99.999, "C", "100"}, // the carry drops the separator
                      SpeedCase{0.995, "C", "1"}, SpeedCase{10.1, "C", "10.1"},
                      SpeedCase{1234567.89, "C", "1234567.89"}, // no group separator
                      SpeedCase{1e12 + 0.25, "C", "1000000000000.25"}, SpeedCase{-5, "C", ""}, SpeedCase{kNaN, "C", ""},
                      SpeedCase{kInf, "C", ""}, SpeedCase{1234.5, "de_DE", "1234,5"}, SpeedCase{0.5, "de_DE", ",5"},
                      SpeedCase{3, "de_DE", "3"}, SpeedCase{1234567.89, "de_DE", "1234567,89"},
                      SpeedCase{0.005, "de_DE", ",01"}));

struct ElapsedCase {
    qint64 ms;
    const char* locale;
    const char* want;
};
void PrintTo(const ElapsedCase& c, std::ostream* os)
{
    *os << c.ms << ' ' << c.locale;
}

class ElapsedText : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedText, FormatsAsHoursMinutesSeconds)
{
    const ElapsedCase& c = GetParam();
    EXPECT_EQ(elapsedText(c.ms, QLocale(QString::fromLatin1(c.locale))), QString::fromLatin1(c.want))
        << "ms " << c.ms << " locale " << c.locale;
}

constexpr qint64 kHour = 3600 * 1000;

INSTANTIATE_TEST_SUITE_P(Table, ElapsedText,
                         ::testing::Values(ElapsedCase{0, "C", "00:00:00"}, ElapsedCase{999, "C", "00:00:00"},
                                           ElapsedCase{1000, "C", "00:00:01"},
                                           ElapsedCase{kHour + 2 * 60000 + 3000, "C", "01:02:03"},
                                           ElapsedCase{24 * kHour - 1, "C", "23:59:59"},
                                           ElapsedCase{25 * kHour, "C", "01:00:00"}, // hours wrap at a day
                                           ElapsedCase{-5000, "C", "00:00:00"},
                                           ElapsedCase{std::numeric_limits<qint64>::min(), "C", "00:00:00"},
                                           ElapsedCase{kHour + 2 * 60000 + 3000, "de_DE", "01:02:03"},
                                           ElapsedCase{kHour + 2 * 60000 + 3000, "en_US", "01:02:03"},  // "h:mm AP"
                                           ElapsedCase{kHour + 2 * 60000 + 3000, "fi_FI", "01.02.03"},  // "H.mm"
                                           ElapsedCase{kHour + 2 * 60000 + 3000, "nds_DE", "01.02.03"}, // "'Kl'. H.mm"
                                           ElapsedCase{kHour + 2 * 60000 + 3000, "fr_CA",
                                                       "01:02:03"})); // "HH 'h' mm": no one-char separator

TEST(ElapsedTextLocales, TheTableMatchesWhatQtGivesHere)
{
    // The locale rows above rely on these formats; fail loudly if this Qt differs.
    EXPECT_EQ(QLocale(QStringLiteral("fi_FI")).timeFormat(QLocale::ShortFormat), QStringLiteral("H.mm"));
    EXPECT_EQ(QLocale(QStringLiteral("fr_CA")).timeFormat(QLocale::ShortFormat), QStringLiteral("HH 'h' mm"));
    EXPECT_EQ(QLocale(QStringLiteral("de_DE")).decimalPoint(), QStringLiteral(","));
    EXPECT_EQ(QLocale(QStringLiteral("de_DE")).groupSeparator(), QStringLiteral("."));
}

struct KbCase {
    std::uint64_t count;
    std::uint64_t file;
    const char* panel;
    const char* size; // sizeKbText(file)
};
void PrintTo(const KbCase& c, std::ostream* os)
{
    *os << c.count << ' ' << c.file;
}

class KbTexts : public ::testing::TestWithParam<KbCase> {};

TEST_P(KbTexts, WholeKilobytesTruncated)
{
    const KbCase& c = GetParam();
    EXPECT_EQ(uploadPanelText(c.count, c.file), QString::fromLatin1(c.panel));
    EXPECT_EQ(sizeKbText(c.file), QString::fromLatin1(c.size));
}

INSTANTIATE_TEST_SUITE_P(Table, KbTexts,
                         ::testing::Values(KbCase{0, 0, "0Kb / 0Kb", "0 Kb"}, KbCase{1023, 1025, "0Kb / 1Kb", "1 Kb"},
                                           KbCase{524288, 2097152, "512Kb / 2048Kb", "2048 Kb"},
                                           KbCase{1234567890123, 5ULL << 40, "1205632705Kb / 5368709120Kb",
                                                  "5368709120 Kb"},
                                           KbCase{UINT64_MAX, UINT64_MAX, "18014398509481983Kb / 18014398509481983Kb",
                                                  "18014398509481983 Kb"}));

} // namespace
} // namespace zivu
