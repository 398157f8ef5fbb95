// Feeds arbitrary bytes to the reader as an image: load, walk, scan.
//
// The input is placed at byte 65536 of the image (the volume descriptor's sector), so the
// fuzzer does not spend its length on the 64 KiB nobody reads. The image lives in a memfd:
// no disk traffic, and it is reset for every input.

#include "image/directory_walk.h"
#include "image/image_scan.h"
#include "image/volume.h"
#include "text/engine_error.h"
#include "text/message_table.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kInputAt = 65536;

int imageFd()
{
    static const int fd = [] {
        const int f = ::memfd_create("zivu-fuzz-image", MFD_CLOEXEC);
        if (f < 0)
            std::abort();
        return f;
    }();
    return fd;
}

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = imageFd();
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(kInputAt + size)) != 0)
        std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(kInputAt + done));
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }

    const zivu::MessageTable& messages = zivu::MessageTable::builtIn();
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
    try {
        const zivu::LoadReport report = zivu::loadImage(path, messages);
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
