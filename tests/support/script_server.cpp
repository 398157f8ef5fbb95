// SPDX-License-Identifier: MIT
#include "tests/support/script_server.h"

#include "tests/support/test_support.h"

#include <QElapsedTimer>

namespace zivu::test {

quint16 ScriptServer::start(const QString& script, const QStringList& args)
{
    if (!process_.start(pythonPath(), QStringList{sourcePath(script)} + args))
        return 0;
    QElapsedTimer timer;
    timer.start();
    // Lines before the port (a warning of python's) are passed over.
    while (timer.elapsed() < 10000) {
        const QByteArray line = process_.readLine(static_cast<int>(10000 - timer.elapsed())).trimmed();
        if (line.startsWith("PORT "))
            return line.mid(5).toUShort();
        if (line.isEmpty() && !process_.hasOutput())
            break;
    }
    process_.stop(0);
    return 0;
}

void ScriptServer::stop()
{
    // The scripts end when their stdin closes; one that does not is killed.
    process_.stop(2000);
}

} // namespace zivu::test
