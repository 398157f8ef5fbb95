#include "tests/support/script_server.h"

#include "tests/support/test_support.h"

#include <QElapsedTimer>

namespace zivu::test {

quint16 ScriptServer::start(const QString& script, const QStringList& args)
{
    process_.setProgram(pythonPath());
    process_.setArguments(QStringList{sourcePath(script)} + args);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start();
    if (!process_.waitForStarted(5000))
        return 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        while (process_.canReadLine()) {
            const QByteArray line = process_.readLine().trimmed();
            if (line.startsWith("PORT "))
                return line.mid(5).toUShort();
        }
        if (process_.state() == QProcess::NotRunning)
            return 0;
        process_.waitForReadyRead(100);
    }
    return 0;
}

void ScriptServer::stop()
{
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

} // namespace zivu::test
