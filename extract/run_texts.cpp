// SPDX-License-Identifier: MIT
#include "extract/run_texts.h"

#include "image/names.h"

namespace zivu {

namespace {

// Plain decimal digits without group separators, whatever the locale: 1234567 stays 1234567.
QString number(std::uint64_t n)
{
    return QString::number(n);
}

// Passes what was skipped before what was sent, files before bytes in each pair; all four are the
// same integer type, so a swap would compile unnoticed.
QString endingFigures(const RunEvent& ending, const MessageTable& m)
{
    return resumeFiguresText(ending.filesSkipped, ending.bytesSkipped, ending.filesSent, ending.bytesSent, m);
}

// No success text for sizes the console could not confirm.
QString uploadedText(const RunEvent& ending, const MessageTable& m)
{
    // Any outcome other than Uploaded gets the text with the unconfirmed count, so callers must
    // come here for the two uploaded outcomes only.
    return ending.outcome == RunOutcome::Uploaded ? m.MessageText(QStringLiteral("Str34"))
                                                  : m.format(QStringLiteral("Str111"), {number(ending.unconfirmed)});
}

} // namespace

// An empty result means there is no line to show for this event, not that something failed.
QString runStatusText(const RunEvent& e, const MessageTable& m)
{
    using K = RunEvent::Kind;
    switch (e.kind) {
    case K::Connecting:
        return m.MessageText(QStringLiteral("Str25"));
    case K::InGameFolder:
        return m.format(QStringLiteral("Str588"), {e.text});
    case K::FolderEntered:
        // An existing folder, met again on a resume, says nothing.
        if (!e.made)
            return {};
        // The first argument is itself a looked-up message, put into the line together with the
        // folder's name.
        return m.format(QStringLiteral("Str589"), {m.MessageText(QStringLiteral("Str3")), showName(e.name)});
    case K::FileStarted:
        return m.format(QStringLiteral("Str590"),
                        {m.MessageText(QStringLiteral("Str5")), showName(e.name), number(e.size)});
    case K::TitleNotWritten:
        // The message key depends on the event, so titleNotWrittenKey picks it; the other cases
        // have fixed keys.
        return m.format(QString::fromLatin1(titleNotWrittenKey(e)), {e.text});
    case K::FileSkipped:
        return m.format(QStringLiteral("Str161"), {showName(e.name), number(e.size)});
    // Shows the full path and two figures, done and size, where a skipped file shows its name and
    // size alone.
    case K::FileResent:
        return m.format(QStringLiteral("Str162"), {showName(e.path), number(e.done), number(e.size)});
    // The silent kinds are listed instead of caught by a default, so a compiler that checks
    // switches over enums can point out a kind added later.
    case K::Started:
    case K::Connected: // each front end says it its own way
    case K::Planned:
    case K::Copying:
    case K::FileDone:
    case K::UploadStarted:
    case K::Progress:
    case K::UploadEnded:
    case K::BytesConfirmed:
    case K::Finishing:
    case K::Ended:
    case K::Closed:
        break;
    }
    return {};
}

QString loggedInText(const MessageTable& m)
{
    return m.MessageText(QStringLiteral("Str580"));
}

// An abort gives an empty text here, though endingStatusText and endingBoxText both have words for
// it.
QString outcomeText(const RunEvent& ending, const MessageTable& m)
{
    switch (ending.outcome) {
    case RunOutcome::Extracted:
        return m.MessageText(QStringLiteral("Str31"));
    case RunOutcome::Uploaded:
    case RunOutcome::UploadedUnconfirmed:
        return uploadedText(ending, m);
    case RunOutcome::Incomplete:
        return m.format(QStringLiteral("Str104"), {number(ending.missing)});
    case RunOutcome::NoMode:
    case RunOutcome::Aborted:
        break;
    }
    return {};
}

QString endingStatusText(const RunEvent& ending, const MessageTable& m)
{
    switch (ending.outcome) {
    case RunOutcome::Extracted:
        return m.MessageText(QStringLiteral("Str32"));
    case RunOutcome::Uploaded:
    case RunOutcome::UploadedUnconfirmed:
        // The resume figures follow on the same line after a space, and only when the run was
        // resumed; endingBoxText puts them on a line of their own.
        return ending.resumed ? uploadedText(ending, m) + u' ' + endingFigures(ending, m) : uploadedText(ending, m);
    case RunOutcome::Incomplete:
        // Shares the one-line text with the missing count, so the two wordings cannot drift apart.
        return outcomeText(ending, m);
    case RunOutcome::Aborted:
        return m.MessageText(QStringLiteral("Str41"));
    case RunOutcome::NoMode:
        break;
    }
    return {};
}

// An incomplete run gets no box; its missing count appears through outcomeText and
// endingStatusText.
QString endingBoxText(const RunEvent& ending, const MessageTable& m)
{
    switch (ending.outcome) {
    case RunOutcome::Extracted:
        return m.MessageText(QStringLiteral("Str31"));
    case RunOutcome::Uploaded:
    case RunOutcome::UploadedUnconfirmed: {
        // A fully confirmed upload has a box text of its own, while an unconfirmed one reuses the
        // status wording with its count.
        const QString box = ending.outcome == RunOutcome::Uploaded ? m.MessageText(QStringLiteral("Str38"))
                                                                   : uploadedText(ending, m);
        return ending.resumed ? box + u'\n' + endingFigures(ending, m) : box;
    }
    case RunOutcome::Aborted:
        // Two separate messages joined by a line break, so each is looked up by its own key.
        return m.MessageText(QStringLiteral("Str6")) + u'\n' + m.MessageText(QStringLiteral("Str7"));
    case RunOutcome::Incomplete:
    case RunOutcome::NoMode:
        break;
    }
    return {};
}

// Takes bare figures rather than an event, so a caller that holds only the counts can use it too;
// endingFigures is the wrapper for an ending.
QString resumeFiguresText(std::uint64_t filesSkipped, std::uint64_t bytesSkipped, std::uint64_t filesSent,
                          std::uint64_t bytesSent, const MessageTable& m)
{
    return m.format(QStringLiteral("Str163"),
                    {number(filesSkipped), number(bytesSkipped), number(filesSent), number(bytesSent)});
}

QString runSummaryText(Mode mode, std::uint64_t files, std::uint64_t folders, std::uint64_t bytes,
                       const QString& elapsed, const QString& rate, const MessageTable& m)
{
    // Both messages receive the same five arguments in the same order, so a change to this list
    // affects the upload text and the local one alike.
    return m.format(mode == Mode::Vexlo ? QStringLiteral("Str581") : QStringLiteral("Str582"),
                    {number(files), number(folders), number(bytes), elapsed, rate});
}

// The confirmed count goes first and the number of files second, as in 9 of 10.
QString sizesConfirmedText(std::uint64_t confirmed, std::uint64_t files, const MessageTable& m)
{
    return m.format(QStringLiteral("Str583"), {number(confirmed), number(files)});
}

QString uploadInterruptedText(const MessageTable& m)
{
    return m.MessageText(QStringLiteral("Str584"));
}

QString folderExistsText(const MessageTable& m)
{
    return m.MessageText(QStringLiteral("Str585"));
}

} // namespace zivu
