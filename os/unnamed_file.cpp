// SPDX-License-Identifier: MIT
#include "os/unnamed_file.h"

#include <QRandomGenerator>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <utility>

namespace zivu {

namespace {

// Holds a file back from its final name until the caller gives it one, either with no name at all
// (O_TMPFILE) or under a random hidden name. createIn or adoptHidden starts it, linkAs adds a name
// that must be free, and replace closes the file and renames it over an older one. hidden_ is a
// name this object must delete; named_ is one the caller asked for, deleted only when closeChecked
// fails. Both are resolved through borrowed folder descriptors, which must therefore stay open
// until the cleanup is done.
constexpr int kNameAttempts = 100;

QByteArray hiddenName()
{
    // The prefix takes 10 bytes and the number always 16 hex digits, so 26 and the ending zero fit
    // in 40.
    char name[40];
    std::snprintf(name, sizeof name, ".zivu-tmp-%016llx",
                  static_cast<unsigned long long>(QRandomGenerator::global()->generate64()));
    return QByteArray(name);
}

} // namespace

UnnamedFile UnnamedFile::createIn(int dirFd, Naming naming)
{
    UnnamedFile f;
    f.dir_ = dirFd;
    if (naming != Naming::HiddenOnly) {
        // Any failure here, not just a missing O_TMPFILE, moves on to the hidden name unless
        // UnnamedOnly was asked for. Without O_EXCL the nameless file can still be linked later.
        f.fd_.reset(::openat(f.dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
        if (f.fd_ || naming == Naming::UnnamedOnly) {
            f.error_ = f.fd_ ? 0 : errno;
            return f;
        }
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QByteArray name = hiddenName();
        // O_EXCL makes a taken name fail with EEXIST, the one error worth another random name;
        // after 100 such misses error_ is left at EEXIST.
        f.fd_.reset(::openat(f.dir_, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (f.fd_) {
            f.hidden_ = name;
            f.error_ = 0;
            return f;
        }
        f.error_ = errno;
        if (f.error_ != EEXIST)
            break;
    }
    return f;
}

UnnamedFile UnnamedFile::adoptHidden(int dirFd, int fd, QByteArray hiddenName)
{
    UnnamedFile f;
    // Owned before the check, so a bad folder still closes the descriptor.
    f.fd_.reset(fd);
    if (dirFd < 0) { // without its folder the name could never go
        f.error_ = EBADF;
        f.fd_.reset();
        return f;
    }
    f.dir_ = dirFd;
    f.hidden_ = std::move(hiddenName);
    return f;
}

UnnamedFile::~UnnamedFile()
{
    fd_.reset();
    removeHidden();
}

// The names are exchanged, not copied: a source that kept hidden_ would unlink the new owner's
// file when it is destroyed.
UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept
    : dir_(other.dir_),
      fd_(std::move(other.fd_)),
      hidden_(std::exchange(other.hidden_, {})),
      namedDir_(other.namedDir_),
      named_(std::exchange(other.named_, {})),
      namedDev_(other.namedDev_),
      namedIno_(other.namedIno_),
      error_(other.error_)
{}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept
{
    if (this != &other) {
        // Its own file goes first, while dir_ still is the folder that hidden_ belongs to.
        fd_.reset();
        removeHidden();
        dir_ = other.dir_;
        fd_ = std::move(other.fd_);
        hidden_ = std::exchange(other.hidden_, {});
        namedDir_ = other.namedDir_;
        named_ = std::exchange(other.named_, {});
        namedDev_ = other.namedDev_;
        namedIno_ = other.namedIno_;
        error_ = other.error_;
    }
    return *this;
}

int UnnamedFile::linkAs(const QByteArray& name)
{
    return linkAs(dir_, name);
}

int UnnamedFile::linkAs(int dirFd, const QByteArray& name)
{
    // Who it is, to know the name as its own later.
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0)
        return errno;
    int err = 0;
    if (hidden()) {
        err = linkHidden(dirFd, name);
    } else {
        // The /proc path needs no privilege; AT_EMPTY_PATH is the way where /proc is missing.
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_.get());
        if (::linkat(AT_FDCWD, self, dirFd, name.constData(), AT_SYMLINK_FOLLOW) != 0) {
            err = errno;
            if (err == ENOENT)
                err = ::linkat(fd_.get(), "", dirFd, name.constData(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        }
    }
    if (err != 0)
        return err;
    namedDir_ = dirFd;
    named_ = name;
    namedDev_ = st.st_dev;
    namedIno_ = st.st_ino;
    return 0;
}

int UnnamedFile::linkHidden(int dirFd, const QByteArray& name)
{
    if (::linkat(dir_, hidden_.constData(), dirFd, name.constData(), 0) == 0) {
        // The new name stands before the hidden one goes, so the file is not without a name in
        // between.
        removeHidden();
        return 0;
    }
    // File systems without hard links: a rename that refuses an existing name.
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOTSUP && err != EMLINK)
        return err;
    if (::renameat2(dir_, hidden_.constData(), dirFd, name.constData(), RENAME_NOREPLACE) != 0)
        return errno;
    // The rename used up the hidden name, so it is only forgotten, not unlinked.
    hidden_.clear();
    return 0;
}

int UnnamedFile::makeHidden()
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const QByteArray name = hiddenName();
        const int err = linkAs(name);
        if (err == 0) {
            // linkAs recorded the name as one given; moving it to hidden_ makes it one to delete,
            // for closeChecked and the destructor too.
            hidden_ = std::exchange(named_, {});
            namedDir_ = -1;
            return 0;
        }
        if (err != EEXIST)
            return err;
    }
    return EEXIST;
}

int UnnamedFile::replace(const QByteArray& name)
{
    if (!fd_)
        return EBADF;
    // A rename needs a name to start from.
    if (!hidden()) {
        if (const int err = makeHidden())
            return err;
    }
    // On failure closeChecked has already removed the hidden name, and the older file stays
    // untouched.
    if (const int err = closeChecked())
        return err;
    if (::renameat(dir_, hidden_.constData(), dir_, name.constData()) != 0) {
        const int err = errno;
        removeHidden();
        return err;
    }
    hidden_.clear();
    return 0;
}

int UnnamedFile::closeChecked()
{
    const int err = fd_.closeChecked();
    if (err == 0)
        return 0;
    if (!named_.isEmpty()) {
        // Only while the name is still this file's: nothing put there meanwhile is touched.
        struct stat there {};
        if (::fstatat(namedDir_, named_.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == namedDev_ &&
            there.st_ino == namedIno_)
            ::unlinkat(namedDir_, named_.constData(), 0);
        named_.clear();
        namedDir_ = -1;
    }
    removeHidden();
    return err;
}

void UnnamedFile::dropHiddenName()
{
    removeHidden();
}

int UnnamedFile::release()
{
    removeHidden();
    named_.clear();
    namedDir_ = -1;
    return fd_.release();
}

void UnnamedFile::removeHidden()
{
    if (hidden_.isEmpty())
        return;
    ::unlinkat(dir_, hidden_.constData(), 0);
    hidden_.clear();
}

} // namespace zivu
