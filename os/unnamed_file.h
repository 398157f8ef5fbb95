// SPDX-License-Identifier: MIT
#pragma once

#include "os/unique_fd.h"

#include <QByteArray>
#include <sys/types.h>

namespace zivu {

// A file that has no name until it is complete, so that no one, not even after a kill,
// finds half of it under its final name. It is made with O_TMPFILE; where the file system
// refuses that, a hidden name (dot-prefixed, unique) in the same folder stands in, and
// that name is removed on every failure and when the file goes without being named.
// Functions that can fail return 0 or an errno value.
class UnnamedFile {
public:
    enum class Naming {
        UnnamedOrHidden, // O_TMPFILE, else a hidden name
        UnnamedOnly,     // O_TMPFILE or nothing: never a name before linkAs
        HiddenOnly,      // as on a file system without O_TMPFILE (for tests)
    };

    UnnamedFile() = default;
    // A new empty file in the folder open at dirFd, which must stay open while the file
    // lives; open() is false when none could be made, and error() says why.
    static UnnamedFile createIn(int dirFd, Naming naming = Naming::UnnamedOrHidden);
    // Takes over fd, a file made by someone else (the copy-ahead) that stands under the
    // hidden name hiddenName in the folder open at dirFd, as if createIn had made it.
    static UnnamedFile adoptHidden(int dirFd, int fd, QByteArray hiddenName);
    ~UnnamedFile();
    UnnamedFile(UnnamedFile&& other) noexcept;
    UnnamedFile& operator=(UnnamedFile&& other) noexcept;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;

    bool open() const { return fd_.get() >= 0; }
    int error() const { return error_; }
    int fd() const { return fd_.get(); }
    // It stands under a hidden name for now.
    bool hidden() const { return !hidden_.isEmpty(); }

    // Gives it name in its folder (or in the folder open at dirFd, on the same file
    // system, open until the file is closed); never replaces what is there (EEXIST). It
    // stays open.
    int linkAs(const QByteArray& name);
    int linkAs(int dirFd, const QByteArray& name);
    // Gives it name, replacing what is there in one step. It is closed first, checked, so
    // that an older file is never replaced by one whose last writes failed.
    int replace(const QByteArray& name);
    // Closes it; a close that fails takes the name just given by linkAs with it.
    int closeChecked();
    // Takes its hidden name away now: it stays nameless for good, like a file of O_TMPFILE.
    void dropHiddenName();
    // Hands the descriptor over; a hidden name goes, a name given stays.
    int release();

private:
    int makeHidden();
    int linkHidden(int dirFd, const QByteArray& name);
    void removeHidden();

    int dir_ = -1; // borrowed
    UniqueFd fd_;
    QByteArray hidden_; // in dir_
    int namedDir_ = -1; // where linkAs gave it a name; borrowed
    QByteArray named_;
    dev_t namedDev_ = 0;
    ino_t namedIno_ = 0;
    int error_ = 0;
};

} // namespace zivu
