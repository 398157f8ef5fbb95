#include "app/password_store.h"

#include <QEventLoop>
#include <functional>
#include <QTimer>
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

PasswordStore::PasswordStore(int timeoutMs, QString service)
    : timeoutMs_(timeoutMs), service_(std::move(service))
{
}

PasswordStore::ReadResult PasswordStore::read() const
{
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(kKey);
    QString password;
    QKeychain::Error error = QKeychain::NoError;
    const bool answered = runJob(job, timeoutMs_, error, [&password](QKeychain::Job* j) {
        if (j->error() == QKeychain::NoError)
            password = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
    });
    if (!answered)
        return {};
    if (error == QKeychain::NoError)
        return {true, password};
    if (error == QKeychain::EntryNotFound)
        return {true, {}};
    return {};
}

bool PasswordStore::write(const QString& password) const
{
    QKeychain::Error error = QKeychain::NoError;
    if (password.isEmpty()) {
        auto* job = new QKeychain::DeletePasswordJob(service_);
        job->setKey(kKey);
        return runJob(job, timeoutMs_, error) &&
               (error == QKeychain::NoError || error == QKeychain::EntryNotFound);
    }
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(kKey);
    job->setTextData(password);
    return runJob(job, timeoutMs_, error) && error == QKeychain::NoError;
}

} // namespace zivu
