#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <string>
#include <vector>

namespace zivu::test {

QString fixturePath(const QString& name);   // tests/fixtures/<name>
QString binaryPath(const QString& name);    // a file of the build tree
QString pythonPath();                       // Debian's python3
QString sourcePath(const QString& name);    // a file of the source tree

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
void writeAll(const QString& path, const QByteArray& bytes);

// Descriptors this process has open (a leak check).
int openDescriptorCount();

} // namespace zivu::test
