// SPDX-License-Identifier: MIT
#include "image/content_checksum.h"

#include "image/directory_walk.h"
#include "image/image_file.h"
#include "image/image_writer.h"
#include "image/names.h"
#include "text/engine_error.h"

#include <QCryptographicHash>
#include <algorithm>
#include <string>
#include <vector>

namespace zivu {

namespace {

constexpr std::size_t kReadChunk = 1u << 20;

struct Item {
    std::string path; // "/" + the walk's path
    bool isDir = false;
    std::uint32_t sector = 0;
    std::uint32_t size = 0;
};

class Collect : public WalkVisitor {
public:
    explicit Collect(std::vector<Item>& items) : items_(items) {}
    void onFile(const WalkEntry& e) override { add(e, false); }
    void onDirectory(const WalkEntry& e) override { add(e, true); }

private:
    void add(const WalkEntry& e, bool isDir)
    {
        items_.push_back(Item{'/' + e.path, isDir, e.entry.startSector, e.entry.fileSize});
    }
    std::vector<Item>& items_;
};

} // namespace

QByteArray contentChecksum(const LoadedImage& image, const MessageTable& messages, const std::function<bool()>& stop)
{
    std::vector<Item> items;
    Collect collect(items);
    walkTree(image, collect, messages);
    // The order of the paths' bytes, not the tables' own (which fold case).
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });

    QCryptographicHash hash(QCryptographicHash::Sha3_256);
    std::vector<unsigned char> buffer(kReadChunk);
    for (const Item& item : items) {
        hash.addData(QByteArrayView(item.path.data(), qsizetype(item.path.size())));
        if (item.isDir)
            continue;
        const std::uint64_t pos = image.offsetOf(item.sector);
        for (std::uint64_t done = 0; done < item.size;) {
            if (stop && stop())
                throw WriteStopped{};
            const auto want = std::size_t(std::min<std::uint64_t>(buffer.size(), item.size - done));
            const std::size_t got = image.file->readAt(pos + done, buffer.data(), want);
            if (got == 0)
                throw EngineError(ErrorKind::Damaged, messages, QStringLiteral("Str103"),
                                  {showName(item.path.substr(1)), image.file->path()});
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(buffer.data()), qsizetype(got)));
            done += got;
        }
    }
    return hash.result();
}

} // namespace zivu
