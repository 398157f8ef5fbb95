// SPDX-License-Identifier: MIT
// The texts both front ends show for a run's events and endings.
#include "extract/run_texts.h"

#include <gtest/gtest.h>

namespace zivu {
namespace {

RunEvent event(RunEvent::Kind kind, std::string name = {}, std::string path = {}, std::uint64_t size = 0,
               std::uint64_t done = 0)
{
    RunEvent e = RunEvent::of(kind);
    e.name = std::move(name);
    e.path = std::move(path);
    e.size = size;
    e.done = done;
    return e;
}

// Every text marked with its key, so a text that does not come from the table shows.
MessageTable markedTable()
{
    MessageTable t;
    for (std::size_t i = 0; i < t.entries().size(); ++i)
        t.setText(i, u'<' + t.entries()[i].key + u'>' + t.entries()[i].text);
    return t;
}

TEST(RunTexts, StatusLineOfEachEvent)
{
    using K = RunEvent::Kind;
    RunEvent made = event(K::FolderEntered, "media", "media");
    made.made = true;
    RunEvent pwd = event(K::InGameFolder);
    pwd.text = QStringLiteral("/E/Games/Halo");
    RunEvent emptyXbe = event(K::TitleNotWritten, {}, {}, 0);
    emptyXbe.text = QStringLiteral("DEFAULT.XBE");
    RunEvent notXbe = event(K::TitleNotWritten, {}, {}, 12);
    notXbe.text = QStringLiteral("DEFAULT.XBE");
    struct Case {
        RunEvent e;
        const char* key; // the table's text it starts from; null: a text of no key
        const char* text;
        const char* inner = nullptr; // a key whose text it holds
    };
    const Case cases[] = {
        {event(K::Connecting), "Str25", "Connecting to Xbox..."},
        {pwd, "Str588", "PWD: /E/Games/Halo"},
        {made, "Str589", "Created folder media...", "Str3"},
        {event(K::FolderEntered, "media", "media"), nullptr, ""}, // there already: nothing said
        {event(K::FileStarted, "a\nb.xbe", "m/a\nb.xbe", 4096), "Str590", "Extracting a\\nb.xbe (4096) bytes...",
         "Str5"},
        {emptyXbe, "Str132", "DEFAULT.XBE is empty: it has no title to change"},
        {notXbe, "Str134", "DEFAULT.XBE is not an XBE (it does not begin with XBEH): its title is left as it is"},
        {event(K::FileSkipped, "x.bin", "m/x.bin", 7), "Str161", "On the console already: x.bin (7 bytes)"},
        {event(K::FileResent, "x.bin", "m/x.bin", 9, 4), "Str162",
         "Sending m/x.bin again: the console holds 4 bytes of 9."},
        {event(K::Started), nullptr, ""},
        {event(K::Connected), nullptr, ""},
        {event(K::Copying, "x", "x", 9, 4), nullptr, ""},
        {event(K::FileDone, "x", "x", 9), nullptr, ""},
        {event(K::UploadStarted, "x", "x", 9), nullptr, ""},
        {event(K::Progress, "x", "x", 9, 4), nullptr, ""},
        {event(K::UploadEnded), nullptr, ""},
        {event(K::BytesConfirmed, "x", "x", 9), nullptr, ""},
        {event(K::Finishing), nullptr, ""},
        {event(K::Ended), nullptr, ""},
        {event(K::Closed), nullptr, ""},
    };
    const MessageTable marked = markedTable();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.e.kind));
        EXPECT_EQ(runStatusText(c.e, MessageTable::builtIn()), QString::fromUtf8(c.text));
        if (c.key) {
            EXPECT_TRUE(runStatusText(c.e, marked).startsWith(u'<' + QString::fromLatin1(c.key) + u'>'))
                << runStatusText(c.e, marked).toStdString();
        }
        // The word a language file gives Str3 or Str5 is the one shown.
        if (c.inner) {
            EXPECT_TRUE(runStatusText(c.e, marked).contains(u'<' + QString::fromLatin1(c.inner) + u'>'))
                << runStatusText(c.e, marked).toStdString();
        }
    }
}

TEST(RunTexts, TextsOfEachEnding)
{
    RunEvent uploaded = RunEvent::of(RunEvent::Kind::Ended);
    uploaded.outcome = RunOutcome::Uploaded;
    RunEvent resumed = uploaded;
    resumed.resumed = true;
    resumed.filesSkipped = 2;
    resumed.bytesSkipped = 30;
    resumed.filesSent = 1;
    resumed.bytesSent = 5;
    RunEvent unconfirmed = resumed;
    unconfirmed.outcome = RunOutcome::UploadedUnconfirmed;
    unconfirmed.unconfirmed = 3;
    RunEvent extracted = uploaded;
    extracted.outcome = RunOutcome::Extracted;
    RunEvent incomplete = uploaded;
    incomplete.outcome = RunOutcome::Incomplete;
    incomplete.missing = 123;
    RunEvent aborted = uploaded;
    aborted.outcome = RunOutcome::Aborted;
    RunEvent noMode = uploaded;
    noMode.outcome = RunOutcome::NoMode;

    const QString figures = QStringLiteral(
        "Resumed: 2 files (30 bytes) were on the console already, 1 files (5 bytes) sent.");
    const QString notConfirmed = QStringLiteral(
        "zIVU image uploaded, but the console gave no way to confirm the sizes of 3 files.");
    struct Case {
        RunEvent e;
        QString outcome, status, box;
    };
    const Case cases[] = {
        {extracted, QStringLiteral("zIVU image extracted!"), QStringLiteral("Done!"),
         QStringLiteral("zIVU image extracted!")},
        {uploaded, QStringLiteral("zIVU image uploaded."), QStringLiteral("zIVU image uploaded."),
         QStringLiteral("zIVU image VexloRED!")},
        {resumed, QStringLiteral("zIVU image uploaded."), QStringLiteral("zIVU image uploaded. ") + figures,
         QStringLiteral("zIVU image VexloRED!\n") + figures},
        // No success word where the console could not confirm.
        {unconfirmed, notConfirmed, notConfirmed + u' ' + figures, notConfirmed + u'\n' + figures},
        {incomplete, QStringLiteral("Not sent to the console: 123 bytes of the image."),
         QStringLiteral("Not sent to the console: 123 bytes of the image."), QString()},
        {aborted, QString(), QStringLiteral("Aborted."),
         QStringLiteral("Extraction aborted by the user.\nPress OK to start the next run from the temp folder again.")},
        {noMode, QString(), QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.e.outcome));
        EXPECT_EQ(outcomeText(c.e, MessageTable::builtIn()), c.outcome);
        EXPECT_EQ(endingStatusText(c.e, MessageTable::builtIn()), c.status);
        EXPECT_EQ(endingBoxText(c.e, MessageTable::builtIn()), c.box);
    }
}

TEST(RunTexts, ZivuClosingLinesComeFromTheTable)
{
    const MessageTable& m = MessageTable::builtIn();
    EXPECT_EQ(runSummaryText(Mode::Vexlo, 3, 2, 4096, QStringLiteral("00:01"), QStringLiteral("4"), m),
              QStringLiteral("Summary: 3 files, 2 folders, 4096 bytes sent in 00:01, 4 KB/s"));
    EXPECT_EQ(runSummaryText(Mode::Local, 3, 2, 4096, QStringLiteral("00:01"), QStringLiteral("4"), m),
              QStringLiteral("Summary: 3 files, 2 folders, 4096 bytes written in 00:01, 4 KB/s"));
    EXPECT_EQ(sizesConfirmedText(2, 3, m), QStringLiteral("The console confirmed the sizes of 2 of 3 files."));
    const MessageTable marked = markedTable();
    const struct {
        QString text;
        const char* key;
    } keyed[] = {
        {loggedInText(marked), "Str580"},
        {runSummaryText(Mode::Vexlo, 1, 1, 1, {}, {}, marked), "Str581"},
        {runSummaryText(Mode::Local, 1, 1, 1, {}, {}, marked), "Str582"},
        {sizesConfirmedText(1, 1, marked), "Str583"},
        {uploadInterruptedText(marked), "Str584"},
        {folderExistsText(marked), "Str585"},
        {resumeFiguresText(1, 2, 3, 4, marked), "Str163"},
    };
    for (const auto& k : keyed)
        EXPECT_TRUE(k.text.startsWith(u'<' + QString::fromLatin1(k.key) + u'>')) << k.text.toStdString();
}

} // namespace
} // namespace zivu
