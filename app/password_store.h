// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <functional>

class QObject;

namespace zivu {

// The FTP password in the user's secret store (Secret Service on Linux), one entry for the
// program. Each call waits at most timeoutMs for the store; a store that does not answer
// in time counts as none, so the window never hangs on it.
class PasswordStore {
public:
    static inline const QString kService = QStringLiteral("zIVU Vexlo");
    static inline const QString kKey = QStringLiteral("FTP password");

    explicit PasswordStore(int timeoutMs = 5000, QString service = kService);

    struct ReadResult {
        bool answered = false; // false: no store, or none in time
        QString password;      // empty when the store holds none
    };
    ReadResult read() const;
    // read(), and when the store has not answered in time (it may be holding an unlock
    // prompt open for the user), its answer whenever it comes goes to late, on context's
    // thread, never after context is gone.
    ReadResult read(QObject* context, std::function<void(ReadResult)> late) const;

    // What became of a password given to the store.
    enum class SaveOutcome {
        Stored,   // the store holds it (or, for an empty one, holds none)
        NoStore,  // no store on this desktop
        Refused,  // the store answered with an error: its prompt dismissed, say
        NoAnswer, // no answer in time
    };
    // Stores password, replacing an earlier one; an empty password removes the entry.
    // Nothing blocks: done runs on context's thread once the store has answered
    // or timeoutMs has passed, never after context is gone. The keychain library delivers
    // the store's answers on the main thread, so the window asks from there and goes on.
    void saveAsync(const QString& password, QObject* context, std::function<void(SaveOutcome)> done) const;

private:
    int timeoutMs_;
    QString service_;
};

} // namespace zivu
