// SPDX-License-Identifier: MIT
#include "extract/pull_run.h"

#include "extract/ftp_listing.h"
#include "image/dir_entry.h"
#include "image/directory_walk.h"
#include "image/image_fill.h"
#include "image/names.h"
#include "image/load_report.h"
#include "image/volume.h"
#include "image/xbe_title.h"
#include "text/engine_error.h"

#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace zivu {

namespace {

// A listing of more entries than this is no game's; the bound keeps memory in reach.
constexpr std::uint64_t kMaxEntries = 4u << 20;

// The title field of an XBE as its bytes stream by: the header first, which says where
// the field lies, then the field itself.
class TitleCatcher {
public:
    explicit TitleCatcher(std::uint64_t fileSize) : fileSize_(fileSize) {}
    void take(std::uint64_t at, const char* data, std::size_t len)
    {
        const std::uint64_t end = at + len;
        if (header_.size() < kXbeHeaderNeeded && at < kXbeHeaderNeeded) {
            const std::size_t from = std::size_t(at);
            const std::size_t upTo = std::size_t(std::min<std::uint64_t>(end, kXbeHeaderNeeded));
            header_.insert(header_.end(), data + (header_.size() - from), data + (upTo - from));
            if (header_.size() == kXbeHeaderNeeded) {
                field_ = xbeTitleFieldOffset(header_.data(), header_.size(), fileSize_);
                // The field may begin inside the header itself.
                if (field_)
                    takeField(0, reinterpret_cast<const char*>(header_.data()), header_.size());
            }
        }
        if (field_)
            takeField(at, data, std::size_t(end - at));
    }
    // Only a whole field counts; a file too short for its header has no title.
    std::optional<QString> title() const
    {
        if (title_.size() != kXbeTitleBytes)
            return std::nullopt;
        return decodeTitleField(title_.data());
    }

private:
    // The part of the field in these bytes at `at`, when it follows what was taken so far.
    void takeField(std::uint64_t at, const char* data, std::size_t len)
    {
        const std::uint64_t next = *field_ + title_.size();
        const std::uint64_t hi = std::min(at + len, *field_ + kXbeTitleBytes);
        if (next >= at && next < hi)
            title_.insert(title_.end(), data + (next - at), data + (hi - at));
    }

    const std::uint64_t fileSize_;
    std::vector<unsigned char> header_;
    std::optional<std::uint64_t> field_;
    std::vector<unsigned char> title_;
};

// The work events of one RETR, passed on as the file's bytes so far.
class FileProgress : public TransferProgress {
public:
    explicit FileProgress(PullObserver& observer) : observer_(observer) {}
    void workBegin(std::uint64_t) override {}
    void work(std::uint64_t count) override { observer_.fileProgress(count); }
    void workEnd() override {}

private:
    PullObserver& observer_;
};

QByteArray joined(const QByteArray& folder, const QByteArray& name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

// The run's walk over the console's folders: where it stands, and the way to another one.
class ConsoleFolders {
public:
    explicit ConsoleFolders(FtpClient& ftp) : ftp_(ftp) {}
    // chain: the folders below the game folder, outermost first.
    void goTo(const std::vector<const PackItem*>& chain)
    {
        std::size_t common = 0;
        while (common < here_.size() && common < chain.size() && here_[common] == chain[common])
            ++common;
        while (here_.size() > common) {
            ftp_.changeDirUp();
            here_.pop_back();
        }
        for (std::size_t i = common; i < chain.size(); ++i) {
            ftp_.changeDir(QByteArray::fromStdString(chain[i]->name));
            here_.push_back(chain[i]);
        }
    }

private:
    FtpClient& ftp_;
    std::vector<const PackItem*> here_;
};

} // namespace

PullRun::PullRun(PullRequest request, PullObserver& observer, const MessageTable& messages)
    : request_(std::move(request)), observer_(observer), messages_(messages), ftp_(messages)
{}

void PullRun::cancel()
{
    cancelled_.store(true);
    ftp_.cancel();
}

PullResult PullRun::run()
{
    const MessageTable& m = messages_;
    const QString shownImage = request_.shownImage.isEmpty() ? request_.imagePath : request_.shownImage;
    // An existing file is the user's: a pull never writes over it.
    if (QFileInfo(request_.imagePath).exists() || QFileInfo(request_.imagePath).isSymLink())
        throw EngineError(ErrorKind::Usage, m, QStringLiteral("Str705"), {shownImage});

    observer_.connecting();
    if (request_.dialogue)
        ftp_.setDialogueWatch(request_.dialogue);
    ftp_.connectAndLogin(request_.login);
    ftp_.changeDir(request_.partition);
    const QByteArray gamePath = joined(request_.partition, request_.gameDir);
    try {
        ftp_.changeDir(request_.gameDir);
    } catch (const FtpError& e) {
        if (e.failure() != FtpFailure::Refused)
            throw;
        throw EngineError(ErrorKind::Ftp, m, QStringLiteral("Str706"), {ftp_.shownText(gamePath), e.text()});
    }
    const QList<QByteArray> features = ftp_.features();
    const bool mlsd = features.contains("MLST");
    // SIZE where FEAT names it; else the first answer tells.
    std::optional<bool> sizeWorks;
    if (features.contains("SIZE"))
        sizeWorks = true;

    // The tree, listed once, depth first, each folder's listing read whole before the next.
    PackItem root;
    root.isDir = true;
    root.sourcePath = gamePath.toStdString();
    std::unordered_map<const PackItem*, const PackItem*> parentOf;
    std::uint64_t entries = 0;
    ConsoleFolders folders(ftp_);
    std::vector<const PackItem*> chain;
    const std::function<void(PackItem&, int)> listFolder = [&](PackItem& dir, int level) {
        if (cancelled_.load())
            throw WriteStopped{};
        folders.goTo(chain);
        const QByteArray verb = mlsd ? QByteArray("MLSD") : QByteArray("LIST");
        const QString shownDir = ftp_.shownText(QByteArray::fromStdString(dir.sourcePath));
        const std::optional<QByteArray> bytes = ftp_.listing(verb);
        if (!bytes)
            throw EngineError(ErrorKind::Ftp, m, QStringLiteral("Str707"), {QString::fromLatin1(verb), shownDir});
        const std::optional<std::vector<ListingEntry>> listed = mlsd ? readMlsd(*bytes) : readList(*bytes);
        if (!listed)
            throw EngineError(ErrorKind::Ftp, m, QStringLiteral("Str708"), {QString::fromLatin1(verb), shownDir});
        for (const ListingEntry& e : *listed) {
            if (e.name == "." || e.name == "..")
                continue;
            if (++entries > kMaxEntries)
                throw EngineError(ErrorKind::TooLarge, m, QStringLiteral("Str709"),
                                  {shownDir, QString::number(kMaxEntries)});
            PackItem item;
            item.name = e.name.toStdString();
            item.isDir = e.isDir;
            item.sourcePath = joined(QByteArray::fromStdString(dir.sourcePath), e.name).toStdString();
            if (!e.isDir) {
                if (!e.size)
                    throw EngineError(ErrorKind::Ftp, m, QStringLiteral("Str710"),
                                      {ftp_.shownText(QByteArray::fromStdString(item.sourcePath))});
                item.size = *e.size;
            }
            dir.children.push_back(std::move(item));
        }
        for (PackItem& child : dir.children) {
            parentOf[&child] = &dir;
            if (!child.isDir)
                continue;
            if (level + 1 >= kMaxWalkLevels)
                throw EngineError(
                    ErrorKind::TooLarge, m, QStringLiteral("Str711"),
                    {ftp_.shownText(QByteArray::fromStdString(child.sourcePath)), QString::number(kMaxWalkLevels)});
            chain.push_back(&child);
            listFolder(child, level + 1);
            chain.pop_back();
        }
    };
    listFolder(root, 0);

    const auto chainOf = [&](const PackItem& file) {
        std::vector<const PackItem*> up;
        for (const PackItem* p = parentOf.at(&file); p != &root; p = parentOf.at(p))
            up.push_back(p);
        std::reverse(up.begin(), up.end());
        return up;
    };
    const std::size_t gamePrefix = root.sourcePath.size() + 1;

    PullResult result;
    std::optional<QString> title;
    FileProgress progress(observer_);
    // Called only once the layout passed: every refusal came before the first file.
    const FileFill fill = [&](const PackItem& file, const FileBytes& put) {
        folders.goTo(chainOf(file));
        const QByteArray name = QByteArray::fromStdString(file.name);
        observer_.fileStarted(showName(file.sourcePath.substr(gamePrefix)), file.size);
        if (sizeWorks.value_or(true)) {
            const std::optional<std::uint64_t> held = ftp_.remoteSize(name);
            if (!sizeWorks)
                sizeWorks = held.has_value();
            if (held && *held != file.size)
                throw EngineError(ErrorKind::Ftp, m, QStringLiteral("Str712"),
                                  {ftp_.shownText(QByteArray::fromStdString(file.sourcePath)), QString::number(*held),
                                   QString::number(file.size)});
        }
        const bool isXbe = parentOf.at(&file) == &root && isDefaultXbeName(file.name);
        TitleCatcher catcher(file.size);
        std::uint64_t at = 0;
        ftp_.retrieve(name, file.size, progress, [&](const char* data, std::size_t len) {
            if (isXbe)
                catcher.take(at, data, len);
            put(data, len);
            at += len;
        });
        if (isXbe) {
            result.hasXbe = true;
            title = catcher.title();
        }
        observer_.fileDone();
    };

    // Counted first so the front end can show the whole, then written in one pass.
    std::uint64_t files = 0, dirs = 0, bytes = 0;
    const std::function<void(const PackItem&)> count = [&](const PackItem& dir) {
        for (const PackItem& c : dir.children) {
            if (c.isDir) {
                ++dirs;
                count(c);
            } else {
                ++files;
                bytes += c.size;
            }
        }
    };
    count(root);
    observer_.listed(files, dirs, bytes);

    const StopAsked stop = [this] { return cancelled_.load(); };
    if (request_.format == ImageFormat::Plain) {
        const PackStats stats = writeFilledImage(root, request_.imagePath, fill, m, stop);
        result.written = {shownImage};
        result.imageSize = stats.imageSize;
    } else {
        const ScratchImage plain = writeFilledScratchImage(root, request_.imagePath, shownImage, fill, m, stop);
        ftp_.disconnect();
        observer_.compressing();
        const LoadReport loaded = loadSource(plain.file, shownImage, m);
        if (!loaded.image)
            throw EngineError(ErrorKind::Damaged, m, QStringLiteral("Str181"), {shownImage});
        ConvertOptions o;
        o.format = request_.format;
        o.trim = false; // the layout leaves nothing to trim
        o.fast = request_.fast;
        o.stop = stop;
        const ConvertResult r = convertImage(*loaded.image, QFile::encodeName(request_.imagePath), shownImage, o, m);
        result.written = r.written;
        result.imageSize = r.storedBytes;
    }
    ftp_.disconnect();
    result.files = files;
    result.folders = dirs;
    result.bytes = bytes;
    result.title = title.value_or(QString());
    return result;
}

} // namespace zivu
