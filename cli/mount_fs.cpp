// SPDX-License-Identifier: MIT
#define FUSE_USE_VERSION 312
#include "cli/mount_fs.h"
#include "cli/mount_deadline.h"
#include "cli/mount_push.h"
#include "cli/mount_table.h"

#include "image/byte_order.h"
#include "image/dir_table.h"
#include "os/errno_text.h"
#include "text/engine_error.h"

#include <fuse3/fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>
#include <vector>

namespace zivu::cli {

namespace {

// The image never changes under the mount: the kernel may keep what it learned.
constexpr double kCacheSeconds = 86400.0;
// Folder tables kept decoded; a million-entry image looks its tables up again instead.
constexpr std::size_t kTableCacheBytes = 16u << 20;
// Record positions start past the root's number.
constexpr fuse_ino_t kInoBase = PushAhead::kInoBase;
// The most a read asks for at once, and so the largest buffer a reader holds.
constexpr unsigned kMaxRead = 1u << 20;

// Extents kept for reads without an open: far fewer than the tables' bytes.
constexpr std::size_t kExtentCacheEntries = 1u << 16;

using TablePtr = std::shared_ptr<const DirTable>;

struct OpenFile {
    std::uint64_t start; // byte position of the extent in the partition
    std::uint64_t size;
};

class ImageFs {
public:
    ImageFs(const MountedImage& mounted, const MessageTable& messages) : mounted_(mounted), messages_(messages) {}

    const MountedImage& mounted() const { return mounted_; }

    // The entry behind an inode: the root's is made up from the descriptor.
    std::optional<DirEntry> entryOf(fuse_ino_t ino) const
    {
        if (ino == FUSE_ROOT_ID) {
            DirEntry root;
            root.attributes = kAttrDirectory;
            root.startSector = mounted_.image.rootSector;
            root.fileSize = mounted_.image.rootSize;
            return root;
        }
        if (ino < kInoBase)
            return std::nullopt;
        return readEntryAt(mounted_.image, ino - kInoBase);
    }

    struct stat attrOf(fuse_ino_t ino, const DirEntry& e) const
    {
        struct stat st {};
        st.st_ino = ino;
        // One link for folders too: tools then do not count subfolders by it.
        st.st_nlink = 1;
        st.st_mode = e.isDirectory() ? (S_IFDIR | 0555) : (S_IFREG | 0444);
        st.st_size = e.fileSize;
        st.st_blksize = 64 * 1024;
        st.st_blocks = (static_cast<blkcnt_t>(e.fileSize) + 511) / 512;
        st.st_uid = getuid();
        st.st_gid = getgid();
        st.st_atim.tv_sec = st.st_mtim.tv_sec = st.st_ctim.tv_sec = mounted_.volumeTime;
        return st;
    }

    // The folder's table, decoded once and kept while the cache's bound allows.
    TablePtr tableOf(fuse_ino_t ino)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto it = tables_.find(ino);
            if (it != tables_.end()) {
                lru_.splice(lru_.begin(), lru_, it->second.use);
                return it->second.table;
            }
        }
        const std::optional<DirEntry> e = entryOf(ino);
        if (!e || !e->isDirectory())
            return nullptr;
        auto table = std::make_shared<const DirTable>(readDirTable(
            mounted_.image, static_cast<std::uint64_t>(e->startSector) * kSectorSize, e->fileSize, e->name, messages_));
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = tables_.find(ino);
        if (it != tables_.end())
            return it->second.table;
        const std::size_t bytes = table->footprint();
        lru_.push_front(ino);
        tables_.emplace(ino, Cached{table, bytes, lru_.begin()});
        cachedBytes_ += bytes;
        while (cachedBytes_ > kTableCacheBytes && lru_.size() > 1) {
            const auto old = tables_.find(lru_.back());
            cachedBytes_ -= old->second.bytes;
            tables_.erase(old);
            lru_.pop_back();
        }
        return table;
    }

    // The file's extent for a read the kernel sends without an open of ours.
    std::optional<OpenFile> extentOf(fuse_ino_t ino)
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            const auto it = extents_.find(ino);
            if (it != extents_.end())
                return it->second;
        }
        const std::optional<DirEntry> e = entryOf(ino);
        if (!e || e->isDirectory())
            return std::nullopt;
        const OpenFile extent{static_cast<std::uint64_t>(e->startSector) * kSectorSize, e->fileSize};
        const std::lock_guard<std::mutex> lock(mutex_);
        if (extents_.size() >= kExtentCacheEntries)
            extents_.clear();
        extents_.emplace(ino, extent);
        return extent;
    }

    // Whether the kernel opens files itself once open answers ENOSYS: then no open or release
    // costs a round trip per file.
    std::atomic<bool> kernelOpens{false};
    // Set once the mount serves, before the first request.
    PushAhead* push = nullptr;
    RequestDeadline* deadline = nullptr;
    // The push ahead, while the kernel bounds every request: a store can wait in the kernel for
    // a read of this very mount, and should this process be killed, only that bound frees it.
    PushAhead* pushing() const { return push && deadline && deadline->enforced() ? push : nullptr; }

    // Reads len bytes of a file's extent at off into buf; false for anything short of all.
    bool readExtent(std::uint64_t start, std::uint64_t off, char* buf, std::size_t len) const
    {
        const std::uint64_t pos = mounted_.image.partitionStart + start + off;
        std::size_t got = 0;
        while (got < len) {
            const std::size_t n = mounted_.image.file->readAt(pos + got, buf + got, len - got);
            if (n == 0)
                return false;
            got += n;
        }
        return true;
    }

private:
    struct Cached {
        TablePtr table;
        std::size_t bytes;
        std::list<fuse_ino_t>::iterator use;
    };
    const MountedImage& mounted_;
    const MessageTable& messages_;
    std::mutex mutex_;
    std::unordered_map<fuse_ino_t, Cached> tables_;
    std::list<fuse_ino_t> lru_;
    std::size_t cachedBytes_ = 0;
    std::unordered_map<fuse_ino_t, OpenFile> extents_;
};

ImageFs& fsOf(fuse_req_t req)
{
    return *static_cast<ImageFs*>(fuse_req_userdata(req));
}

void fillEntry(ImageFs& fs, const TableEntry& te, fuse_ino_t parent, fuse_entry_param& out)
{
    std::memset(&out, 0, sizeof out);
    out.ino = te.recordPos + kInoBase;
    if (PushAhead* push = fs.pushing())
        push->sawEntry(out.ino, parent);
    out.attr = fs.attrOf(out.ino, te.entry);
    out.attr_timeout = kCacheSeconds;
    out.entry_timeout = kCacheSeconds;
}

// Every handler answers an error of the image with EIO: never wrong bytes, never a crash.
template <typename F>
void guarded(fuse_req_t req, F&& body)
{
    try {
        body();
    } catch (const std::bad_alloc&) {
        fuse_reply_err(req, ENOMEM);
    } catch (...) {
        fuse_reply_err(req, EIO);
    }
}

void opInit(void* userdata, fuse_conn_info* conn)
{
    static_cast<ImageFs*>(userdata)->kernelOpens = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
    conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    // Larger requests: the kernel's reads go up to this.
    conn->max_write = kMaxRead;
    conn->max_readahead = kMaxRead;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    guarded(req, [&] {
        ImageFs& fs = fsOf(req);
        const TablePtr table = fs.tableOf(parent);
        if (!table) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        const TableEntry* e = table->find(name);
        if (!e) {
            // A negative entry the kernel may keep: the name will never appear.
            fuse_entry_param none{};
            none.entry_timeout = kCacheSeconds;
            fuse_reply_entry(req, &none);
            return;
        }
        fuse_entry_param out;
        fillEntry(fs, *e, parent, out);
        fuse_reply_entry(req, &out);
    });
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    guarded(req, [&] {
        ImageFs& fs = fsOf(req);
        const std::optional<DirEntry> e = fs.entryOf(ino);
        if (!e) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        const struct stat st = fs.attrOf(ino, *e);
        fuse_reply_attr(req, &st, kCacheSeconds);
    });
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    guarded(req, [&] {
        TablePtr table = fsOf(req).tableOf(ino);
        if (!table) {
            fuse_reply_err(req, ENOTDIR);
            return;
        }
        // Held for the listing, whatever the cache drops meanwhile.
        fi->fh = reinterpret_cast<std::uint64_t>(new TablePtr(std::move(table)));
        fi->cache_readdir = 1;
        fi->keep_cache = 1;
        if (fuse_reply_open(req, fi) != 0)
            delete reinterpret_cast<TablePtr*>(fi->fh);
    });
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete reinterpret_cast<TablePtr*>(fi->fh);
    fuse_reply_err(req, 0);
}

void readdirAny(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus)
{
    guarded(req, [&] {
        ImageFs& fs = fsOf(req);
        const DirTable& table = **reinterpret_cast<TablePtr*>(fi->fh);
        std::vector<char> buf(size);
        std::size_t used = 0;
        // Offsets: 1 and 2 are "." and "..", then one per entry.
        const std::size_t count = table.entries.size() + 2;
        for (auto i = static_cast<std::size_t>(off); i < count; ++i) {
            const char* name = nullptr;
            fuse_entry_param e{};
            if (i < 2) {
                name = i == 0 ? "." : "..";
                e.attr.st_ino = i == 0 ? ino : FUSE_ROOT_ID;
                e.attr.st_mode = S_IFDIR;
            } else {
                const TableEntry& te = table.entries[i - 2];
                name = te.entry.name.c_str();
                fillEntry(fs, te, ino, e);
            }
            const auto next = static_cast<off_t>(i + 1);
            std::size_t n = 0;
            if (plus) {
                // "." and ".." carry no entry of their own (ino 0): the kernel looks them up.
                if (i < 2)
                    e.ino = 0;
                n = fuse_add_direntry_plus(req, buf.data() + used, size - used, name, &e, next);
            } else {
                n = fuse_add_direntry(req, buf.data() + used, size - used, name, &e.attr, next);
            }
            if (n > size - used)
                break;
            used += n;
        }
        fuse_reply_buf(req, buf.data(), used);
    });
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    readdirAny(req, ino, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    readdirAny(req, ino, size, off, fi, true);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    guarded(req, [&] {
        if ((fi->flags & O_ACCMODE) != O_RDONLY) {
            fuse_reply_err(req, EROFS);
            return;
        }
        const std::optional<DirEntry> e = fsOf(req).entryOf(ino);
        if (!e) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (e->isDirectory()) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        if (fsOf(req).kernelOpens) {
            fuse_reply_err(req, ENOSYS);
            return;
        }
        auto* file = new OpenFile{static_cast<std::uint64_t>(e->startSector) * kSectorSize, e->fileSize};
        fi->fh = reinterpret_cast<std::uint64_t>(file);
        fi->keep_cache = 1;
        if (fuse_reply_open(req, fi) != 0)
            delete file;
    });
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    delete reinterpret_cast<OpenFile*>(fi->fh);
    fuse_reply_err(req, 0);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    guarded(req, [&] {
        ImageFs& fs = fsOf(req);
        std::optional<OpenFile> unopened;
        if (fi->fh == 0) {
            unopened = fs.extentOf(ino);
            if (!unopened) {
                fuse_reply_err(req, EIO);
                return;
            }
        }
        const OpenFile& file = unopened ? *unopened : *reinterpret_cast<const OpenFile*>(fi->fh);
        const auto at = static_cast<std::uint64_t>(off);
        if (off < 0 || at >= file.size) {
            fuse_reply_buf(req, nullptr, 0);
            return;
        }
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size - at));
        thread_local std::vector<char> buf;
        if (buf.size() < len)
            buf.resize(len);
        if (!fs.readExtent(file.start, at, buf.data(), len)) {
            // The extent runs past what the image holds: damage, not a short file.
            fuse_reply_err(req, EIO);
            return;
        }
        PushAhead* push = fs.pushing();
        if (fuse_reply_buf(req, buf.data(), len) == 0 && push)
            push->afterRead(ino, file.start, file.size, at, len);
    });
}

void opStatfs(fuse_req_t req, fuse_ino_t)
{
    const MountedImage& mounted = fsOf(req).mounted();
    struct statvfs st {};
    st.f_bsize = st.f_frsize = kSectorSize;
    st.f_blocks = (mounted.imageBytes + kSectorSize - 1) / kSectorSize;
    st.f_files = mounted.entries + 1;
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.open = opOpen;
    ops.read = opRead;
    ops.release = opRelease;
    ops.statfs = opStatfs;
    return ops;
}();

// libfuse's own words, kept for the error: its log function takes no context, so the one
// mount this process makes keeps them here while it starts.
QString* fuseWords = nullptr;

void keepFuseLog(fuse_log_level, const char* fmt, va_list ap)
{
    char line[512];
    std::vsnprintf(line, sizeof line, fmt, ap);
    if (fuseWords)
        *fuseWords += QString::fromLocal8Bit(line).trimmed() + u' ';
}

struct SessionDeleter {
    void operator()(fuse_session* se) const { fuse_session_destroy(se); }
};

// The kernel's device, read and written through the deadline: the handshake carries the bound.
ssize_t readDevice(int fd, void* buf, size_t len, void* userdata)
{
    const ssize_t n = ::read(fd, buf, len);
    if (n > 0)
        static_cast<ImageFs*>(userdata)->deadline->sawRequest(buf, static_cast<std::size_t>(n));
    return n;
}

ssize_t writeDevice(int fd, struct iovec* iov, int count, void* userdata)
{
    return static_cast<ImageFs*>(userdata)->deadline->writeReply(fd, iov, count);
}

// Ctrl-C, SIGTERM and SIGHUP end the mount, but the stores end first, while the loop still
// answers the reads they may wait on: libfuse's loop drops what it reads once it is told to end.
class EndOnSignal {
public:
    EndOnSignal(fuse_session* se, PushAhead* push) : se_(se), push_(push), main_(pthread_self())
    {
        if (pipe2(wake_, O_CLOEXEC) != 0)
            wake_[0] = wake_[1] = -1;
        self_ = this;
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaction(sig, &sa, nullptr);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, nullptr);
        watcher_ = std::thread([this] { watch(); });
    }
    ~EndOnSignal()
    {
        done_ = true;
        const char byte = 0;
        if (write(wake_[1], &byte, 1) < 0) {
            // The pipe is ours and empty: nothing to do about a failure here.
        }
        watcher_.join();
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (const int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaction(sig, &dfl, nullptr);
        self_ = nullptr;
        close(wake_[0]);
        close(wake_[1]);
    }
    EndOnSignal(const EndOnSignal&) = delete;
    EndOnSignal& operator=(const EndOnSignal&) = delete;

private:
    static void onSignal(int)
    {
        // A second signal, or the watcher's own to the main thread, only wakes the loop's wait.
        EndOnSignal* self = self_;
        if (!self || self->ending_.exchange(true))
            return;
        const int saved = errno;
        const char byte = 1;
        if (self->wake_[1] < 0 || write(self->wake_[1], &byte, 1) < 0)
            // No watcher to wake: the loop ends at once, as libfuse's own handler ends it.
            fuse_session_exit(self->se_);
        errno = saved;
    }

    void watch()
    {
        char byte = 0;
        while (read(wake_[0], &byte, 1) < 0 && errno == EINTR) {
        }
        if (done_ || byte == 0)
            return;
        if (push_)
            push_->stopAndSettle(std::chrono::seconds(30));
        fuse_session_exit(se_);
        // The loop waits on the main thread, and a signal there ends the wait. One that comes
        // between its look at the session and the wait is lost: so again until the loop is over.
        while (!done_) {
            pthread_kill(main_, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static inline std::atomic<EndOnSignal*> self_{nullptr};
    fuse_session* se_;
    PushAhead* push_;
    pthread_t main_;
    int wake_[2]{-1, -1};
    std::atomic<bool> ending_{false};
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

} // namespace

std::int64_t volumeTimestamp(const LoadedImage& image)
{
    unsigned char t[8];
    if (image.file->readAt(image.partitionStart + kDescriptorPos + 28, t, sizeof t) != sizeof t)
        return 0;
    const std::uint64_t ticks = le64(t);
    // FILETIME: 100 ns ticks since 1601.
    constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;
    if (ticks <= kUnixEpochTicks)
        return 0;
    return static_cast<std::int64_t>((ticks - kUnixEpochTicks) / 10000000ull);
}

bool serveMount(const MountedImage& mounted, const QByteArray& mountPoint, const MountSettings& settings,
                const MessageTable& messages)
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        throw EngineError(ErrorKind::Unsupported, messages, QStringLiteral("Str661"), {errnoText(errno)});
    ImageFs fs(mounted, messages);
    RequestDeadline deadline(settings.requestTimeoutSeconds);
    fs.deadline = &deadline;
    // A fixed source name: the image's path never reaches the mount's option string.
    std::vector<QByteArray> argBytes = {"zivu", "-o", "ro,default_permissions,fsname=zivu,subtype=zivu"};
    std::vector<char*> argv;
    for (QByteArray& a : argBytes)
        argv.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    // The session's option parsing copies the arguments into memory of its own.
    struct ArgsFree {
        fuse_args& a;
        ~ArgsFree() { fuse_opt_free_args(&a); }
    } argsFree{args};

    QString words;
    fuseWords = &words;
    fuse_set_log_func(keepFuseLog);
    std::unique_ptr<fuse_session, SessionDeleter> se(fuse_session_new(&args, &kOps, sizeof kOps, &fs));
    if (!se) {
        fuseWords = nullptr;
        throw EngineError(ErrorKind::Unsupported, messages, QStringLiteral("Str662"),
                          {QString::fromLocal8Bit(mountPoint), words.trimmed()});
    }
    if (fuse_session_mount(se.get(), mountPoint.constData()) != 0) {
        fuseWords = nullptr;
        throw EngineError(ErrorKind::Unsupported, messages, QStringLiteral("Str662"),
                          {QString::fromLocal8Bit(mountPoint), words.trimmed()});
    }
    fuseWords = nullptr;
    // Which mount is this one's, to tell at the end whether it is still in place.
    const QByteArray device = zivuMountDevice(mountPoint);
    // The same device, through the deadline's hands.
    const fuse_custom_io io{writeDevice, readDevice, nullptr, nullptr};
    if (const int refused = fuse_session_custom_io(se.get(), &io, fuse_session_fd(se.get())); refused != 0) {
        fuse_session_unmount(se.get());
        throw EngineError(ErrorKind::Unsupported, messages, QStringLiteral("Str662"),
                          {QString::fromLocal8Bit(mountPoint), errnoText(-refused)});
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Ready: the mount is in place before the caller's prompt returns.
    if (fuse_daemonize(settings.foreground ? 1 : 0) != 0) {
        fuse_session_unmount(se.get());
        throw EngineError(ErrorKind::LocalIo, messages, QStringLiteral("Str663"), {});
    }
    // Threads only now: the move to the background above keeps none.
    fuse_session* session = se.get();
    std::unique_ptr<PushAhead> push;
    if (settings.requestTimeoutSeconds > 0) {
        push = std::make_unique<PushAhead>(
            [&fs](std::uint64_t start, std::uint64_t off, char* buf, std::size_t len) {
                return fs.readExtent(start, off, buf, len);
            },
            [session](PushAhead::Ino ino, std::uint64_t off, const char* buf, std::size_t len) {
                fuse_bufvec bytes = FUSE_BUFVEC_INIT(len);
                bytes.buf[0].mem = const_cast<char*>(buf);
                return fuse_lowlevel_notify_store(session, ino, static_cast<off_t>(off), &bytes, FUSE_BUF_NO_SPLICE);
            },
            [&fs](PushAhead::Ino folder) { return fs.tableOf(folder); });
        fs.push = push.get();
    }
    {
        const EndOnSignal ender(session, push.get());
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 16);
        fuse_loop_cfg_set_idle_threads(config, 4);
        fuse_session_loop_mt(session, config);
        fuse_loop_cfg_destroy(config);
    }
    if (push) {
        // Unmounted, or a signal's wait above ran out: stores still under way fail or end soon,
        // as the kernel has ended its reads or will once the bound has passed.
        if (push->stopAndSettle(std::chrono::seconds(2))) {
            fs.push = nullptr;
            push.reset();
        } else {
            // A store still waits: its thread and the session it writes to are left to the
            // process's end rather than freed under it.
            push.release();
            se.release();
        }
    }
    // Where the kernel ended the connection, libfuse leaves the mount in place.
    fuse_session_unmount(session);
    return device.isEmpty() || zivuMountDevice(mountPoint) != device;
}

} // namespace zivu::cli
