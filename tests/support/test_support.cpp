// SPDX-License-Identifier: MIT
#include "tests/support/test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>

namespace zivu::test {

QString fixturePath(const QString& name)
{
    return QStringLiteral(ZIVU_FIXTURES "/") + name;
}
QString binaryPath(const QString& name)
{
    return QStringLiteral(ZIVU_BINARY_DIR "/") + name;
}
QString sourcePath(const QString& name)
{
    return QStringLiteral(ZIVU_SOURCE_DIR "/") + name;
}
QString pythonPath()
{
    return QStringLiteral(ZIVU_PYTHON);
}

int openDescriptorCount()
{
    return static_cast<int>(
        QDir("/proc/self/fd").entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFileInfo info(path);
    QDir().mkpath(info.absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray randomBytes(int size, std::mt19937& gen)
{
    QByteArray bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(gen());
    return bytes;
}

Tree readManifest(const QString& path)
{
    Tree tree;
    for (const QByteArray& line : readAll(path).split('\n')) {
        if (line.isEmpty())
            continue;
        TreeItem item;
        if (line.startsWith("D ")) {
            item.isDir = true;
            tree[line.mid(2)] = item;
        } else if (line.startsWith("F ")) {
            const qsizetype a = line.indexOf(' ', 2);
            const qsizetype b = line.indexOf(' ', a + 1);
            item.size = line.mid(2, a - 2).toULongLong();
            item.sha256 = line.mid(a + 1, b - a - 1);
            tree[line.mid(b + 1)] = item;
        }
    }
    return tree;
}

Tree readTree(const QString& root)
{
    Tree tree;
    const QByteArray rootBytes = QFile::encodeName(QDir(root).absolutePath()) + '/';
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QFileInfo info = it.fileInfo();
        const QByteArray rel = QFile::encodeName(info.absoluteFilePath()).mid(rootBytes.size());
        TreeItem item;
        if (info.isDir() && !info.isSymLink()) {
            item.isDir = true;
        } else {
            QFile f(p);
            if (!f.open(QIODevice::ReadOnly))
                throw std::runtime_error("cannot read " + p.toStdString());
            QCryptographicHash h(QCryptographicHash::Sha256);
            h.addData(&f);
            item.size = static_cast<std::uint64_t>(info.size());
            item.sha256 = h.result().toHex();
        }
        tree[rel] = item;
    }
    return tree;
}

std::string diffTrees(const Tree& want, const Tree& got)
{
    std::ostringstream out;
    int shown = 0;
    auto note = [&](const std::string& s) {
        if (shown++ < 10)
            out << s << '\n';
    };
    for (const auto& [path, item] : want) {
        auto it = got.find(path);
        if (it == got.end())
            note("missing: " + path.toStdString());
        else if (it->second.isDir != item.isDir)
            note("kind differs: " + path.toStdString());
        else if (!item.isDir && (it->second.size != item.size || it->second.sha256 != item.sha256))
            note("content differs: " + path.toStdString());
    }
    for (const auto& [path, item] : got) {
        if (!want.count(path))
            note("unexpected: " + path.toStdString());
    }
    return out.str();
}

ProcessResult runProgram(const QString& program, const QStringList& args, const QByteArray& input,
                         const QProcessEnvironment& env, const QString& workDir, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    ProcessResult r;
    if (!p.waitForStarted(10000)) {
        ADD_FAILURE() << program.toStdString() << " did not start: " << p.errorString().toStdString();
        return r;
    }
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        ADD_FAILURE() << program.toStdString() << " did not finish: " << args.join(' ').toStdString();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    return r;
}

ProcessResult runProgram(const QString& program, const QStringList& args, const QString& workDir,
                         const std::map<QString, QString>& env, int timeoutMs)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : env) {
        if (value.isNull())
            e.remove(key);
        else
            e.insert(key, value);
    }
    return runProgram(program, args, {}, e, workDir, timeoutMs);
}

ProcessResult runZivu(const QStringList& args, int timeoutMs)
{
    return runProgram(binaryPath(QStringLiteral("zivu")), args, {}, {}, timeoutMs);
}

} // namespace zivu::test
