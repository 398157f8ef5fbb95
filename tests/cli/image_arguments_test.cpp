// SPDX-License-Identifier: MIT
// --format and --split of pack and convert, read in the test's process.
#include "cli/cli_common.h"
#include "cli/image_arguments.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>

namespace zivu::cli {
namespace {

TEST(ImageArguments, FormatNames)
{
    struct Case {
        const char* text;
        std::optional<ImageFormat> format; // none: refused
    };
    const Case cases[] = {
        {"plain", ImageFormat::Plain},
        {"iso", ImageFormat::Plain},
        {"XISO", ImageFormat::Plain},
        {"cci", ImageFormat::Cci},
        {"CcI", ImageFormat::Cci},
        {"cso", ImageFormat::Cso},
        {"", {}},
        {"zip", {}},
        {" cso", {}},
        {"cso ", {}},
        {"iso9660", {}},
        {"%1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        if (c.format) {
            EXPECT_EQ(parseFormatArgument(text), *c.format);
            continue;
        }
        try {
            parseFormatArgument(text);
            ADD_FAILURE() << "taken";
        } catch (const UsageError& e) {
            EXPECT_EQ(e.key, QStringLiteral("Str640"));
            EXPECT_TRUE(e.text.contains(u'\'' + text + u'\'')) << e.text.toStdString();
        }
    }
}

TEST(ImageArguments, SplitSizes)
{
    constexpr std::uint64_t kMax = UINT64_MAX;
    struct Case {
        const char* text;
        std::optional<std::uint64_t> bytes; // none: refused
    };
    const Case cases[] = {
        {"0", 0}, // one piece
        {"1", 1},
        {"4294967296", 4294967296ull},
        {"64K", 64ull << 10},
        {"64k", 64ull << 10},
        {"650M", 650ull << 20},
        {"4G", 4ull << 30},
        {"4g", 4ull << 30},
        {" 4G ", 4ull << 30},
        {"18446744073709551615", kMax},
        {"17179869183G", 17179869183ull << 30},
        {"17179869184G", {}}, // past 64 bits
        {"18446744073709551616", {}},
        {"", {}},
        {"G", {}},
        {"4T", {}},
        {"4GB", {}},
        {"1.5G", {}},
        {"-1", {}},
        {"0x10", {}},
        {"ten", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        if (c.bytes) {
            EXPECT_EQ(parseSizeArgument(text), *c.bytes);
            continue;
        }
        try {
            const std::uint64_t got = parseSizeArgument(text);
            ADD_FAILURE() << "taken as " << got;
        } catch (const UsageError& e) {
            EXPECT_EQ(e.key, QStringLiteral("Str641"));
            EXPECT_TRUE(e.text.contains(u'\'' + text + u'\'')) << e.text.toStdString();
        }
    }
}

} // namespace
} // namespace zivu::cli
