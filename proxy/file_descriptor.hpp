/*
 * Ties an open descriptor to the lifetime of one object: -1 marks an empty owner, a move leaves -1
 * behind in the source, and reset, which the destructor also runs, closes only values of zero or
 * more.
 */
#pragma once
// Owner of a file descriptor: move-only, closed exactly once.

#include <unistd.h>
#include <utility>

namespace debcache {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& o) noexcept {
        // Self-move must do nothing: reset would close the descriptor that is being kept.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace debcache
