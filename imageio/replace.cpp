// Atomic replacement of a file, as imageio/replace.h describes it.
#include "imageio/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace imageio {

WriteError::WriteError(const std::string& path, int error)
    : tensor::Failure("imwrite", "cannot write '" + path + "': " + std::generic_category().message(error)),
      path_(path),
      error_(error) {}

namespace {

/// Letters for the hidden file's name, different in every thread and
/// process; O_EXCL settles any clash.
std::string random_letters(std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen = [] {
        std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        try {
            seed ^= (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
        } catch (const std::exception&) {
            // No entropy source: the clock, the thread and the retries below do.
        }
        int here = 0;
        return std::mt19937_64(seed ^ reinterpret_cast<std::uintptr_t>(&here));
    }();
    // A forked child starts with its parent's generator.
    std::uint64_t bits = gen() ^ (static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull);
    std::string out(n, 'A');
    for (char& c : out) {
        c = alphabet[bits % (sizeof(alphabet) - 1)];
        bits /= sizeof(alphabet) - 1;
    }
    return out;
}

/// The hidden file a new image is written to, removed again unless it has
/// been renamed over the target.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    /// Creates ".NAME.XXXXXX.tmp" in the directory `dir` (empty, or ending
    /// in '/'); returns 0 or the errno of the failure.
    int create(const std::string& dir, const std::string& name) {
        // The name keeps to 255 bytes, the limit of every common file
        // system, whatever the length of the target's.
        const std::string stem = "." + name.substr(0, 200) + ".";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = dir + stem + random_letters(6) + ".tmp";
            // Mode 0666 as for any new file: the kernel applies the umask,
            // or the directory's default ACL, exactly as it would to the
            // target itself.
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    /// Closes the file; 0 or the errno of close.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        // Linux releases the descriptor even when close is interrupted, and
        // the data is on the disk by then: EINTR loses nothing.
        if (::close(fd) != 0 && errno != EINTR) return errno;
        return 0;
    }

    /// After the rename the file is the target: nothing to remove.
    void keep() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

/// Every byte of `data` to `fd`, through partial writes and interruptions;
/// 0 or the errno of the write that failed.
int write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;  // a regular file never takes nothing without saying why
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

/// The directory of `path` (empty, or ending in '/') and the name in it;
/// throws WriteError(EISDIR) for a path that can only name a directory
/// ("x.png/": OpenCV still finds ".png" in it).
std::pair<std::string, std::string> split_target(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") throw WriteError(path, EISDIR);
    return {std::move(dir), std::move(name)};
}

}  // namespace

void check_writable(const std::string& path) {
    const auto [dir, name] = split_target(path);
    struct stat st {};
    // lstat: a link at the path is replaced, whatever it points to.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw WriteError(path, EISDIR);
    TempFile probe;  // removed again as it goes out of scope
    if (const int err = probe.create(dir, name)) throw WriteError(path, err);
}

void replace_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    const auto [dir, name] = split_target(path);
    // lstat: a link is replaced, so its target's mode is none of our business.
    struct stat old {};
    const bool replaces_file = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

    TempFile tmp;
    if (const int err = tmp.create(dir, name)) throw WriteError(path, err);
    // Best effort: a file system without permission bits refuses, and the
    // image is still worth having.
    if (replaces_file) (void)::fchmod(tmp.fd(), old.st_mode & 0777);
    if (const int err = write_all(tmp.fd(), bytes.data(), bytes.size())) throw WriteError(path, err);
    // Without fsync a crash soon after the rename may leave an empty or
    // partial file under the name on file systems that write data after
    // metadata (XFS, btrfs, ext4 without auto_da_alloc): the very loss this
    // way of writing avoids. It costs about 0.5 ms a MiB (33 ms for 64 MiB on
    // an SSD), little beside encoding the image. The directory is not
    // synced: after a crash the name holds the old file or the new one, each
    // whole.
    while (::fsync(tmp.fd()) != 0) {
        if (errno != EINTR) throw WriteError(path, errno);
    }
    if (const int err = tmp.close()) throw WriteError(path, err);
    if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw WriteError(path, errno);
    tmp.keep();
}

}  // namespace imageio
