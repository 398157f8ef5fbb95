// SPDX-License-Identifier: MIT
#include "extract/pull_run.h"

#include "extract/folder_listing.h"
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

// The steps of one pull over the logged-in session, each with what the ones before left.
class PullSteps {
public:
    PullSteps(const PullRequest& request, PullObserver& observer, const MessageTable& messages, FtpClient& ftp,
              const std::atomic<bool>& cancelled)
        : request_(request), observer_(observer), m_(messages), ftp_(ftp), cancelled_(cancelled), folders_(ftp)
    {}

    void logInToGameFolder();
    void listTree();
    void countTree();
    void fill(const PackItem& file, const FileBytes& put);
    void writeImage(const QString& shownImage);
    PullResult result();

private:
    void listFolder(PackItem& dir, int level);
    void count(const PackItem& dir);
    std::vector<ListingEntry> listingOf(const QString& shownDir);
    void readListing(PackItem& dir, const std::vector<ListingEntry>& listed, const QString& shownDir);
    void checkSize(const PackItem& file);
    std::vector<const PackItem*> chainOf(const PackItem& file) const;
    QString shown(const std::string& path) const { return ftp_.shownText(QByteArray::fromStdString(path)); }

    const PullRequest& request_;
    PullObserver& observer_;
    const MessageTable& m_;
    FtpClient& ftp_;
    const std::atomic<bool>& cancelled_;
    ConsoleFolders folders_;
    std::optional<bool> sizeWorks_; // SIZE where FEAT names it; else the first answer tells
    PackItem root_;
    std::unordered_map<const PackItem*, const PackItem*> parentOf_;
    std::vector<const PackItem*> chain_; // the folders listed now, below the game folder
    std::uint64_t entries_ = 0;
    PullResult result_;
    std::optional<QString> title_;
};

void PullSteps::logInToGameFolder()
{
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
        throw EngineError(ErrorKind::Ftp, m_, QStringLiteral("Str706"), {ftp_.shownText(gamePath), e.text()});
    }
    root_.isDir = true;
    root_.sourcePath = gamePath.toStdString();
}

// The tree, listed once, depth first, each folder's listing read whole before the next.
void PullSteps::listTree()
{
    const ServerFeatures& features = ftp_.serverFeatures();
    if (features.names("SIZE"))
        sizeWorks_ = true;
    listFolder(root_, 0);
}

void PullSteps::listFolder(PackItem& dir, int level)
{
    if (cancelled_.load())
        throw WriteStopped{};
    folders_.goTo(chain_);
    const QString shownDir = shown(dir.sourcePath);
    readListing(dir, listingOf(shownDir), shownDir);
    for (PackItem& child : dir.children) {
        parentOf_[&child] = &dir;
        if (!child.isDir)
            continue;
        if (level + 1 >= kMaxWalkLevels)
            throw EngineError(ErrorKind::TooLarge, m_, QStringLiteral("Str711"),
                              {shown(child.sourcePath), QString::number(kMaxWalkLevels)});
        chain_.push_back(&child);
        listFolder(child, level + 1);
        chain_.pop_back();
    }
}

// A server that names MLST and still refuses MLSD, or sends what cannot be read, is listed
// with LIST from there on, as the upload's check does.
std::vector<ListingEntry> PullSteps::listingOf(const QString& shownDir)
{
    FolderListing listed = listCurrentFolder(ftp_);
    if (listed.outcome == FolderListing::Outcome::Refused)
        throw EngineError(ErrorKind::Ftp, m_, QStringLiteral("Str707"), {QStringLiteral("LIST"), shownDir});
    if (listed.outcome == FolderListing::Outcome::Unreadable)
        throw EngineError(ErrorKind::Ftp, m_, QStringLiteral("Str708"), {QStringLiteral("LIST"), shownDir});
    return std::move(listed.entries);
}

void PullSteps::readListing(PackItem& dir, const std::vector<ListingEntry>& listed, const QString& shownDir)
{
    for (const ListingEntry& e : listed) {
        if (e.name == "." || e.name == "..")
            continue;
        if (++entries_ > kMaxEntries)
            throw EngineError(ErrorKind::TooLarge, m_, QStringLiteral("Str709"),
                              {shownDir, QString::number(kMaxEntries)});
        PackItem item;
        item.name = e.name.toStdString();
        item.isDir = e.isDir;
        item.sourcePath = joined(QByteArray::fromStdString(dir.sourcePath), e.name).toStdString();
        // As a packed folder refuses them: a link could loop or reach outside the game folder.
        if (e.kind != ListingEntry::Kind::FileOrFolder)
            throw EngineError(ErrorKind::Unsupported, m_,
                              e.kind == ListingEntry::Kind::Link ? QStringLiteral("Str745") : QStringLiteral("Str746"),
                              {shown(item.sourcePath)});
        if (!e.isDir) {
            if (!e.size)
                throw EngineError(ErrorKind::Ftp, m_, QStringLiteral("Str710"), {shown(item.sourcePath)});
            item.size = *e.size;
        }
        dir.children.push_back(std::move(item));
    }
}

// Counted first so the front end can show the whole, then written in one pass.
void PullSteps::countTree()
{
    count(root_);
    observer_.listed(result_.files, result_.folders, result_.bytes);
}

void PullSteps::count(const PackItem& dir)
{
    for (const PackItem& c : dir.children) {
        if (c.isDir) {
            ++result_.folders;
            count(c);
        } else {
            ++result_.files;
            result_.bytes += c.size;
        }
    }
}

std::vector<const PackItem*> PullSteps::chainOf(const PackItem& file) const
{
    std::vector<const PackItem*> up;
    for (const PackItem* p = parentOf_.at(&file); p != &root_; p = parentOf_.at(p))
        up.push_back(p);
    std::reverse(up.begin(), up.end());
    return up;
}

void PullSteps::checkSize(const PackItem& file)
{
    if (!sizeWorks_.value_or(true))
        return;
    const std::optional<std::uint64_t> held = ftp_.remoteSize(QByteArray::fromStdString(file.name));
    if (!sizeWorks_)
        sizeWorks_ = held.has_value();
    if (held && *held != file.size)
        throw EngineError(ErrorKind::Ftp, m_, QStringLiteral("Str712"),
                          {shown(file.sourcePath), QString::number(*held), QString::number(file.size)});
}

// Called only once the layout passed: every refusal came before the first file.
void PullSteps::fill(const PackItem& file, const FileBytes& put)
{
    folders_.goTo(chainOf(file));
    observer_.fileStarted(showName(file.sourcePath.substr(root_.sourcePath.size() + 1)), file.size);
    checkSize(file);
    const bool isXbe = parentOf_.at(&file) == &root_ && isDefaultXbeName(file.name);
    TitleCatcher catcher(file.size);
    std::uint64_t at = 0;
    FileProgress progress(observer_);
    ftp_.retrieve(QByteArray::fromStdString(file.name), file.size, progress, [&](const char* data, std::size_t len) {
        if (isXbe)
            catcher.take(at, data, len);
        put(data, len);
        at += len;
    });
    if (isXbe) {
        result_.hasXbe = true;
        title_ = catcher.title();
    }
    observer_.fileDone();
}

// The image is filled as it is laid out; CCI and CSO are made from a plain one that never
// gets a name.
void PullSteps::writeImage(const QString& shownImage)
{
    const StopAsked stop = [this] { return cancelled_.load(); };
    const FileFill fill = [this](const PackItem& file, const FileBytes& put) { this->fill(file, put); };
    if (request_.format == ImageFormat::Plain) {
        const PackStats stats = writeFilledImage(root_, request_.imagePath, fill, m_, stop);
        result_.written = {shownImage};
        result_.imageSize = stats.imageSize;
        return;
    }
    const ScratchImage plain = writeFilledScratchImage(root_, request_.imagePath, shownImage, fill, m_, stop);
    ftp_.disconnect();
    observer_.compressing();
    const LoadReport loaded = loadSource(plain.file, shownImage, m_);
    if (!loaded.image)
        throw EngineError(ErrorKind::Damaged, m_, QStringLiteral("Str181"), {shownImage});
    ConvertOptions o;
    o.format = request_.format;
    o.trim = false; // the layout leaves nothing to trim
    o.fast = request_.fast;
    o.stop = stop;
    const ConvertResult r = convertImage(*loaded.image, QFile::encodeName(request_.imagePath), shownImage, o, m_);
    result_.written = r.written;
    result_.imageSize = r.storedBytes;
}

PullResult PullSteps::result()
{
    result_.title = title_.value_or(QString());
    return result_;
}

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
    const QString shownImage = request_.shownImage.isEmpty() ? request_.imagePath : request_.shownImage;
    // An existing file is the user's: a pull never writes over it.
    if (QFileInfo(request_.imagePath).exists() || QFileInfo(request_.imagePath).isSymLink())
        throw EngineError(ErrorKind::Usage, messages_, QStringLiteral("Str705"), {shownImage});
    PullSteps steps(request_, observer_, messages_, ftp_, cancelled_);
    steps.logInToGameFolder();
    steps.listTree();
    steps.countTree();
    steps.writeImage(shownImage);
    ftp_.disconnect();
    return steps.result();
}

} // namespace zivu
