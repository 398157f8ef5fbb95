// SPDX-License-Identifier: MIT
#pragma once

#include "tests/support/child_process.h"

#include <QString>
#include <QStringList>

namespace zivu::test {

// A test server script (tests/support/*.py) on a free port of 127.0.0.1: started with
// Debian's python3, its "PORT n" line read, stopped when this object goes.
class ScriptServer {
public:
    ~ScriptServer() { stop(); }

    // The port, or 0 when the script did not come up within a few seconds.
    quint16 start(const QString& script, const QStringList& args);
    void stop();

private:
    ChildProcess process_;
};

} // namespace zivu::test
