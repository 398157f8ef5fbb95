// SPDX-License-Identifier: MIT
#include "app/password_store.h"

#include <QEventLoop>
#ifdef Q_OS_LINUX
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#endif
#include <QTimer>
#include <functional>
#include <memory>
#include <qt6keychain/keychain.h>

namespace zivu {

namespace {

// Runs job and waits for it, bounded. The job deletes itself when it finishes, also after
// we stopped waiting for it.
bool runJob(QKeychain::Job* job, int timeoutMs, QKeychain::Error& error,
            const std::function<void(QKeychain::Job*)>& onDone = {})
{
    job->setAutoDelete(true);
    job->setInsecureFallback(false); // never a plain-text file instead of the store
    QEventLoop loop;
    bool done = false;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* j) {
        done = true;
        error = j->error();
        if (onDone)
            onDone(j);
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!done)
        QObject::disconnect(job, nullptr, &loop, nullptr);
    return done;
}

} // namespace

PasswordStore::PasswordStore(int timeoutMs, QString service) : timeoutMs_(timeoutMs), service_(std::move(service)) {}

namespace {

PasswordStore::ReadResult readResultOf(QKeychain::Job* j)
{
    switch (j->error()) {
    case QKeychain::NoError:
        return {true, static_cast<QKeychain::ReadPasswordJob*>(j)->textData()};
    case QKeychain::EntryNotFound:
        return {true, {}};
    default:
        return {};
    }
}

} // namespace

PasswordStore::ReadResult PasswordStore::read() const
{
    return read(nullptr, {});
}

PasswordStore::ReadResult PasswordStore::read(QObject* context, std::function<void(ReadResult)> late) const
{
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(kKey);
    ReadResult result;
    QKeychain::Error error = QKeychain::NoError;
    const bool answered = runJob(job, timeoutMs_, error, [&result](QKeychain::Job* j) { result = readResultOf(j); });
    if (answered)
        return result;
    if (context && late)
        QObject::connect(job, &QKeychain::Job::finished, context,
                         [late = std::move(late)](QKeychain::Job* j) { late(readResultOf(j)); });
    return {};
}

namespace {

// The library says OtherError both for a desktop without a store and for a store that
// failed; only the bus tells them apart.
bool storeOnTheBus()
{
#ifdef Q_OS_LINUX
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    if (bus.interface()->isServiceRegistered(name).value())
        return true;
    const QDBusReply<QStringList> activatable = bus.call(
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ListActivatableNames")),
        QDBus::Block, 2000);
    return activatable.isValid() && activatable.value().contains(name);
#else
    return true;
#endif
}

PasswordStore::SaveOutcome outcomeOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return PasswordStore::SaveOutcome::Stored;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return PasswordStore::SaveOutcome::NoStore;
    case QKeychain::OtherError:
        return storeOnTheBus() ? PasswordStore::SaveOutcome::Refused : PasswordStore::SaveOutcome::NoStore;
    default:
        return PasswordStore::SaveOutcome::Refused;
    }
}

QKeychain::Job* saveJob(const QString& service, const QString& password)
{
    if (password.isEmpty()) {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setKey(PasswordStore::kKey);
        return job;
    }
    auto* job = new QKeychain::WritePasswordJob(service);
    job->setKey(PasswordStore::kKey);
    job->setTextData(password);
    return job;
}

} // namespace

void PasswordStore::saveAsync(const QString& password, QObject* context, std::function<void(SaveOutcome)> done) const
{
    QKeychain::Job* job = saveJob(service_, password);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    const bool removing = password.isEmpty();
    // One answer only: the store's or the time-out's, whichever comes first.
    auto answered = std::make_shared<bool>(false);
    auto finish = std::make_shared<std::function<void(SaveOutcome)>>(std::move(done));
    QObject::connect(job, &QKeychain::Job::finished, context, [answered, finish, removing](QKeychain::Job* j) {
        if (*answered)
            return;
        *answered = true;
        QKeychain::Error error = j->error();
        if (removing && error == QKeychain::EntryNotFound)
            error = QKeychain::NoError;
        (*finish)(outcomeOf(error));
    });
    QTimer::singleShot(timeoutMs_, context, [answered, finish] {
        if (*answered)
            return;
        *answered = true;
        (*finish)(SaveOutcome::NoAnswer);
    });
    job->start();
}

} // namespace zivu
