// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zivu::test {

QString fixturePath(const QString& name); // tests/fixtures/<name>
QString binaryPath(const QString& name);  // a file of the build tree
QString pythonPath();                     // Debian's python3
QString sourcePath(const QString& name);  // a file of the source tree

// A tree as the .manifest files list it: "D path" or "F size sha256 path".
struct TreeItem {
    bool isDir = false;
    std::uint64_t size = 0;
    QByteArray sha256; // hex
};
using Tree = std::map<QByteArray, TreeItem>; // path (stored bytes, "/"-joined) -> item

Tree readManifest(const QString& path);
// The tree found on disk under root (sizes and hashes of files).
Tree readTree(const QString& root);
// Empty when equal; else the first differences, one per line.
std::string diffTrees(const Tree& want, const Tree& got);

QByteArray readAll(const QString& path);
void writeAll(const QString& path, const QByteArray& bytes); // makes the folders on the way
// size bytes drawn from gen, so that a tree built twice from one seed is the same.
QByteArray randomBytes(int size, std::mt19937& gen);

// Descriptors this process has open (a leak check).
int openDescriptorCount();

// A program run to its end: its exit code (-2 when it crashed, -1 when it did not run) and
// what it printed. A program that does not start or end in time is a test failure.
struct ProcessResult {
    int exitCode = -1;
    QByteArray out, err;
};
// env: variables to set; a null value removes the variable.
ProcessResult runProgram(const QString& program, const QStringList& args, const QString& workDir = {},
                         const std::map<QString, QString>& env = {}, int timeoutMs = 120000);
ProcessResult runZivu(const QStringList& args, int timeoutMs = 120000); // the zivu of this build
// The same with input on standard input (then closed), in that environment.
ProcessResult runProgram(const QString& program, const QStringList& args, const QByteArray& input,
                         const QProcessEnvironment& env, const QString& workDir, int timeoutMs);

} // namespace zivu::test
