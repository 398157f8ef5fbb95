#pragma once

#include <QString>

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

    // Stores password, replacing an earlier one; an empty password removes the entry.
    // False when no store took it.
    bool write(const QString& password) const;

private:
    int timeoutMs_;
    QString service_;
};

} // namespace zivu
