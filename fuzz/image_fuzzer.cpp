// SPDX-License-Identifier: MIT
// Feeds arbitrary bytes to the reader as an image: the block decoders, then load, walk and
// scan through the image-source interface.
//
// An input that starts with a compressed header ("CCIM", "CISO") is the container itself.
// Any other is placed at byte 65536 of a plain image (the volume descriptor's sector), so
// the fuzzer does not spend its length on the 64 KiB nobody reads. Both live in memory.

#include "image/compressed_image.h"
#include "image/directory_walk.h"
#include "image/image_file.h"
#include "image/image_scan.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint64_t kInputAt = 65536;

// Counts what it sees and stops a walk that would run far past anything an input can hold.
class Counter : public zivu::WalkVisitor {
public:
    bool stopRequested() override { return ++checks_ > 5'000'000; }
    void onFile(const zivu::WalkEntry& e) override { bytes_ += e.path.size(); }
    void onDirectory(const zivu::WalkEntry& e) override { bytes_ += e.path.size(); }
    void onLeave(const zivu::WalkEntry&) override { ++leaves_; }
    void onEnd() override { ++ends_; }

private:
    std::uint64_t checks_ = 0, bytes_ = 0, leaves_ = 0, ends_ = 0;
};

bool compressedHeader(const std::uint8_t* data, std::size_t size)
{
    return size >= 4 && (std::memcmp(data, "CCIM", 4) == 0 || std::memcmp(data, "CISO", 4) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The decoders alone, on the input as one blob.
    unsigned char sector[zivu::kSectorSize];
    if (zivu::decodeCciBlob(data, size, sector) && size > zivu::kSectorSize)
        std::abort();
    zivu::decodeCsoBlock(data, size, sector);

    std::vector<unsigned char> bytes;
    if (compressedHeader(data, size)) {
        bytes.assign(data, data + size);
    } else {
        bytes.assign(kInputAt + size, 0);
        if (size != 0)
            std::memcpy(bytes.data() + kInputAt, data, size);
    }
    const zivu::MessageTable& messages = zivu::MessageTable::builtIn();
    try {
        const auto file = zivu::ImageFile::fromBytes(std::move(bytes), QStringLiteral("fuzz.img"), messages);
        // Every byte of a compressed image once, as a run would read it, in bounded steps.
        if (file->kind() == zivu::ImageKind::Cci || file->kind() == zivu::ImageKind::Cso) {
            std::vector<unsigned char> buf(64 * 1024);
            // Short only at the end; a CSO from a source that ended inside a sector does not
            // store that sector, so its reads may end where the sector starts.
            const std::uint64_t stored = file->kind() == zivu::ImageKind::Cso
                                             ? file->size() / zivu::kSectorSize * zivu::kSectorSize
                                             : file->size();
            for (std::uint64_t pos = 0; pos < file->size() && pos < (std::uint64_t{8} << 20);) {
                const std::size_t got = file->readAt(pos, buf.data(), pos % 3 == 0 ? buf.size() : 777);
                if (got == 0) {
                    if (pos < stored)
                        std::abort();
                    break;
                }
                pos += got;
            }
        }
        const zivu::LoadReport report = zivu::loadSource(file, QStringLiteral("fuzz.img"), messages);
        if (!report.image)
            return 0;
        Counter counter;
        try {
            zivu::walkTree(*report.image, counter, messages);
        } catch (const zivu::DamagedImageError&) {
        }
        const zivu::ScanResult scan = zivu::ScanImage(*report.image, messages);
        if (!scan.damage && scan.figures.files < 0)
            std::abort();
    } catch (const zivu::EngineError&) {
        // A clear refusal is a correct answer to bad bytes.
    }
    return 0;
}
