// SPDX-License-Identifier: MIT
// settings.txt and the password: the file's rules, and the window's Save and start-up
// with a real secret store (Keyring*, run by scripts/run-keyring-tests.sh) and without one
// (NoStore*, run with a session bus address that leads nowhere).
#include "app/main_window.h"
#include "app/password_store.h"
#include "app/settings_file.h"
#include "tests/app/window_harness.h"
#include "tests/support/test_support.h"
#include "text/engine_error.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <csignal>

namespace zivu::test {
namespace {

TEST(SettingsFile, ReadingRules)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        ConsoleFields want;
    };
    const Case cases[] = {
        {"crlf", "10.0.0.2\r\nxbox\r\npw\r\nF:\r\n", {"10.0.0.2", "xbox", "pw", "F:"}},
        {"lf only", "10.0.0.2\nxbox\n\nE:/Games\n", {"10.0.0.2", "xbox", "", "E:/Games"}},
        {"lone cr dropped", "10.0\r.0.2\r\nxb\rox\r\n", {"10.0.0.2", "xbox", "", ""}},
        {"byte 26 ends the file", QByteArray("ip\r\nlog\x1Ain\r\npw\r\n", 17), {"ip", "log", "", ""}},
        {"fewer lines", "ip", {"ip", "", "", ""}},
        {"empty file", "", {"", "", "", ""}},
        {"extra lines ignored", "a\nb\nc\nd\ne\nf\n", {"a", "b", "c", "d"}},
        {"long first line whole", "192.168.100.200.extra\n", {"192.168.100.200.extra", "", "", ""}},
        {"blanks kept", " ip \n login\n", {" ip ", " login", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleFields got = parseSettings(c.bytes);
        EXPECT_EQ(got.ip, c.want.ip);
        EXPECT_EQ(got.login, c.want.login);
        EXPECT_EQ(got.password, c.want.password);
        EXPECT_EQ(got.partition, c.want.partition);
    }
}

TEST(SettingsFile, WritesFourCrlfLinesWithTheThirdEmpty)
{
    EXPECT_EQ(serializeSettings({}), QByteArray("\r\n\r\n\r\n\r\n"));
    EXPECT_EQ(serializeSettings({"1.2.3.4", "xbox", "secret", "/E/Games"}),
              QByteArray("1.2.3.4\r\nxbox\r\n\r\n/E/Games\r\n"));
}

TEST(SettingsFile, FailedSaveKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("settings.txt"));
    writeAll(path, "old\r\n");
    // A folder where the new file's folder should be: the save cannot even start.
    const QString below = QDir(path).filePath(QStringLiteral("x"));
    try {
        writeSettingsFile(below, {"a", "b", "c", "d"});
        ADD_FAILURE() << "no error";
    } catch (const EngineError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::LocalIo);
        EXPECT_TRUE(e.text().startsWith(QDir::toNativeSeparators(below) + QStringLiteral(": ")))
            << e.text().toStdString();
    }
    EXPECT_EQ(readAll(path), QByteArray("old\r\n"));
    // An unreadable file is an error with its name, not an empty load.
    QDir(dir.path()).mkpath(QStringLiteral("dir"));
    ConsoleFields f;
    EXPECT_FALSE(readSettingsFile(QDir(dir.path()).filePath(QStringLiteral("dir")), f)) << "a folder is no file";
}

TEST(SettingsWindow, LoadFillsTheEditsAndSaveWritesTheFile)
{
    WindowHarness h;
    writeAll(h.file(QStringLiteral("settings.txt")), "192.168.0.50.long\nxbox\n\nE:/Games\nfifth\n");
    auto w = h.open();
    EXPECT_TRUE(h.boxes.empty());
    EXPECT_EQ(ui(*w).XboxIPEdit->text(), QStringLiteral("192.168.0.50.long"));
    EXPECT_EQ(ui(*w).LoginEdit->text(), QStringLiteral("xbox"));
    EXPECT_EQ(ui(*w).PartEdit->text(), QStringLiteral("E:/Games"));
    EXPECT_TRUE(ui(*w).XboxDirEdit->text().isEmpty());

    // A folder named settings.txt is no settings file.
    WindowHarness bad;
    QDir(bad.folder()).mkpath(QStringLiteral("settings.txt/sub"));
    writeAll(bad.file(QStringLiteral("settings.txt/sub/x")), "x");
    auto w2 = bad.open();
    ASSERT_EQ(bad.boxes.size(), 1u);
    EXPECT_EQ(bad.boxes[0].title, QStringLiteral("Information"));
    EXPECT_EQ(w2->panelText(0), w2->messages().MessageText(QStringLiteral("Str54")));
}

// ---------------------------------------------------------------- with a real store

bool keyringRun()
{
    return qEnvironmentVariable("ZIVU_KEYRING") == QLatin1String("1");
}

TEST(KeyringSettings, PasswordGoesToTheStoreAndComesBack)
{
    if (!keyringRun())
        GTEST_SKIP() << "needs scripts/run-keyring-tests.sh";
    WindowHarness h;
    {
        auto w = h.open();
        QTest::keyClicks(ui(*w).XboxIPEdit, QStringLiteral("10.0.0.7"));
        QTest::keyClicks(ui(*w).LoginEdit, QStringLiteral("xbox"));
        QTest::keyClicks(ui(*w).PassEdit, QStringLiteral("p4ss word"));
        QTest::keyClicks(ui(*w).PartEdit, QStringLiteral("/F/Games"));
        QTest::keyClicks(ui(*w).XboxDirEdit, QStringLiteral("NotStored"));
        QTest::mouseClick(ui(*w).SaveButton, Qt::LeftButton);
        // The store answers on its own thread: the click has returned before it did.
        EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str150")));
        EXPECT_TRUE(w->savingPassword());
        EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("p4ss word"));
        EXPECT_TRUE(ui(*w).LoadxISOButton->hasFocus());
        ASSERT_TRUE(WindowHarness::waitSaved(*w));
        EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str56")));
    }
    EXPECT_EQ(readAll(h.file(QStringLiteral("settings.txt"))), QByteArray("10.0.0.7\r\nxbox\r\n\r\n/F/Games\r\n"));
    EXPECT_EQ(PasswordStore(3000).read().password, QStringLiteral("p4ss word"));
    {
        auto w = h.open();
        EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("p4ss word"));
        EXPECT_EQ(ui(*w).XboxIPEdit->text(), QStringLiteral("10.0.0.7"));
        EXPECT_TRUE(ui(*w).XboxDirEdit->text().isEmpty());
        EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str51")));
        // An empty password removes the entry.
        ui(*w).PassEdit->clear();
        QTest::mouseClick(ui(*w).SaveButton, Qt::LeftButton);
        ASSERT_TRUE(WindowHarness::waitSaved(*w));
        EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str56")));
    }
    const PasswordStore::ReadResult gone = PasswordStore(3000).read();
    EXPECT_TRUE(gone.answered);
    EXPECT_TRUE(gone.password.isEmpty());
}

TEST(KeyringSettings, OldFilePasswordMovesToTheStore)
{
    if (!keyringRun())
        GTEST_SKIP() << "needs scripts/run-keyring-tests.sh";
    WindowHarness h;
    writeAll(h.file(QStringLiteral("settings.txt")), "10.0.0.8\r\nxbox\r\nold secret\r\n/E\r\n");
    {
        auto w = h.open();
        EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("old secret"));
        QTest::mouseClick(ui(*w).SaveButton, Qt::LeftButton);
        ASSERT_TRUE(WindowHarness::waitSaved(*w));
        EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str56")));
    }
    const QByteArray file = readAll(h.file(QStringLiteral("settings.txt")));
    EXPECT_EQ(file, QByteArray("10.0.0.8\r\nxbox\r\n\r\n/E\r\n"));
    EXPECT_EQ(PasswordStore(3000).read().password, QStringLiteral("old secret"));
    auto w = h.open();
    EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("old secret"));
}

// The store answers after the window stopped waiting (its user was unlocking it): the
// answer fills the password field, unless the user has typed into it meanwhile.
TEST(KeyringSettings, ALateAnswerFillsAnUntouchedField)
{
    if (!keyringRun())
        GTEST_SKIP() << "needs scripts/run-keyring-tests.sh";
    WindowHarness h;
    writeAll(h.file(QStringLiteral("settings.txt")), "10.0.0.8\r\nxbox\r\n\r\n/E\r\n");
    bool saved = false;
    QObject context;
    PasswordStore(3000).saveAsync(QStringLiteral("late secret"), &context, [&](PasswordStore::SaveOutcome o) {
        saved = o == PasswordStore::SaveOutcome::Stored;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved; }, 10000));
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed into" : "untouched");
        WindowOptions o = h.options();
        o.secretStoreTimeoutMs = 0; // the window has given up before the store answers
        auto w = h.open(o);
        if (ui(*w).PassEdit->text().isEmpty() && typed)
            QTest::keyClicks(ui(*w).PassEdit, QStringLiteral("mine"));
        QTest::qWait(1500);
        EXPECT_EQ(ui(*w).PassEdit->text(), typed ? QStringLiteral("mine") : QStringLiteral("late secret"));
        if (!typed) {
            EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str51")));
        }
    }
}

// A store with no keyring yet asks for a new keyring's password in a prompt of its own
// (run by scripts/run-keyring-tests.sh --new-keyring). The window waits for the answer
// without holding the user up, then says what happened.
TEST(KeyringPrompt, SaveWaitsForTheStoresPromptAndSaysWhatBecameOfThePassword)
{
    if (qEnvironmentVariable("ZIVU_KEYRING_PROMPT") != QLatin1String("1"))
        GTEST_SKIP() << "needs scripts/run-keyring-tests.sh --new-keyring";
    const QString prompter = QStringLiteral("org.gnome.keyring.SystemPrompter");
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr);
    WindowHarness h;
    auto w = h.open();
    QTest::keyClicks(ui(*w).XboxIPEdit, QStringLiteral("10.0.0.7"));
    QTest::keyClicks(ui(*w).PassEdit, QStringLiteral("typed before"));
    QTest::mouseClick(ui(*w).SaveButton, Qt::LeftButton);
    EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str150")));
    // The settings file is written at once; the prompt comes up meanwhile.
    EXPECT_EQ(readAll(h.file(QStringLiteral("settings.txt"))), QByteArray("10.0.0.7\r\n\r\n\r\n\r\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus->isServiceRegistered(prompter).value(); }, 20000))
        << "the store showed no prompt";

    // Well past the old 5 s: still waiting, the window live, the password in its edit.
    QElapsedTimer t;
    t.start();
    QTest::qWait(6000);
    EXPECT_TRUE(w->savingPassword());
    EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str150")));
    QTest::keyClicks(ui(*w).LoginEdit, QStringLiteral("xbox"));
    EXPECT_EQ(ui(*w).LoginEdit->text(), QStringLiteral("xbox")) << "keys go to the window, not to a frozen one";
    EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("typed before"));
    EXPECT_LT(t.elapsed(), 8000) << "the wait does not block the event loop";

    // The user closes the prompt without an answer: its process ends.
    const uint pid = bus->servicePid(prompter).value();
    ASSERT_GT(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(WindowHarness::waitSaved(*w, 30000));
    EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str151")));
    EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("typed before")) << "kept for this session";
    EXPECT_TRUE(PasswordStore(3000).read().password.isEmpty()) << "nothing was stored";
}

// A prompt left open past the wait: the window gives up on it and says so.
TEST(KeyringPrompt, APromptLeftOpenPastTheWaitIsReported)
{
    if (qEnvironmentVariable("ZIVU_KEYRING_PROMPT") != QLatin1String("1"))
        GTEST_SKIP() << "needs scripts/run-keyring-tests.sh --new-keyring";
    const QString prompter = QStringLiteral("org.gnome.keyring.SystemPrompter");
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr);
    WindowHarness h;
    WindowOptions o = h.options();
    o.secretStoreSaveTimeoutMs = 4000;
    auto w = h.open(o);
    QTest::keyClicks(ui(*w).PassEdit, QStringLiteral("still here"));
    QTest::mouseClick(ui(*w).SaveButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bus->isServiceRegistered(prompter).value(); }, 20000))
        << "the store showed no prompt";
    EXPECT_TRUE(w->savingPassword());
    ASSERT_TRUE(WindowHarness::waitSaved(*w, 20000));
    EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str152")));
    EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("still here"));
    // The prompt goes, as the user would close it.
    const uint pid = bus->servicePid(prompter).value();
    if (pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
}

// ---------------------------------------------------------------- without a store

TEST(NoStoreSettings, PasswordStaysInTheSessionOnly)
{
    WindowHarness h;
    {
        auto w = h.open();
        QTest::keyClicks(ui(*w).XboxIPEdit, QStringLiteral("10.0.0.9"));
        QTest::keyClicks(ui(*w).PassEdit, QStringLiteral("never-on-disk"));
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(ui(*w).SaveButton, Qt::LeftButton);
        ASSERT_TRUE(WindowHarness::waitSaved(*w));
        EXPECT_LT(t.elapsed(), 10000);
        EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str91")));
        EXPECT_EQ(ui(*w).PassEdit->text(), QStringLiteral("never-on-disk"));
    }
    const QByteArray file = readAll(h.file(QStringLiteral("settings.txt")));
    EXPECT_EQ(file, QByteArray("10.0.0.9\r\n\r\n\r\n\r\n"));
    EXPECT_FALSE(readAll(h.file(QStringLiteral("language.ini"))).contains("never-on-disk"));
    auto w = h.open();
    EXPECT_TRUE(ui(*w).PassEdit->text().isEmpty());
    EXPECT_EQ(w->panelText(0), w->messages().MessageText(QStringLiteral("Str92")));
}

} // namespace
} // namespace zivu::test
