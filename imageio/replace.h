// Putting a file in place whole: the bytes go to a hidden file beside the
// target, reach the disk, and are renamed over it. No image format is known
// here; the encoders hand their bytes over.
#pragma once

#include <string>
#include <vector>

#include "tensor/refusal.h"

namespace imageio {

// How imwrite and write_gray_bytes put a file in place: the image is
// encoded in memory, written to a new hidden file beside the target
// (".NAME.XXXXXX.tmp", created as any new file is, so the umask and a
// default ACL of the directory apply), flushed to the disk with fsync and
// renamed over the target. Whatever fails (a full disk, a file size limit,
// a read-only or missing directory), the file that was there stays as it
// was, the hidden file is removed and a WriteError names the path and the
// system's reason. (A process killed meanwhile, as SIGXFSZ does by default
// at a file size limit, leaves its hidden file behind.) Readers see the old file or the whole new one, never a
// part; several writers of one path leave one of their files whole.
// A regular file that is replaced passes its permission bits on to the new
// one (a private output stays private); its owner and other hard links are
// not carried over. A symbolic link at the path is replaced by the new file
// and the file it pointed to is left alone, as `mv` does: the path names
// the file written, and a link planted there cannot send the image
// elsewhere.

/// A file that the system refused to write: the path as given and the errno
/// of the call that failed. what() is "imwrite: cannot write 'PATH': REASON"
/// with the system's text for the errno ("No space left on device", "File
/// too large", "Permission denied", ...).
class WriteError : public tensor::Failure {
public:
    WriteError(const std::string& path, int error);
    const std::string& path() const noexcept { return path_; }
    int error() const noexcept { return error_; }

private:
    std::string path_;
    int error_;
};

/// Puts `bytes` at `path` as described above; throws WriteError. The path
/// must be neither empty nor hold a NUL byte.
void replace_file(const std::string& path, const std::vector<unsigned char>& bytes);

/// Finds the refusals replace_file would meet before its data, without
/// touching the file at `path`: a path that names a directory, and a
/// directory that is missing or takes no new file (read-only, no
/// permission, full of names), by making the hidden file beside the target
/// and removing it again. Throws the WriteError replace_file would. The
/// path must be neither empty nor hold a NUL byte.
void check_writable(const std::string& path);

}  // namespace imageio
