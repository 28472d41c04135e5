// Atomic replacement of a file on its own, without an image format: the
// bytes land whole, the old file's mode is kept, a link is replaced, and a
// refusal leaves the old file and no hidden file behind.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "imageio/replace.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

class ReplaceFile : public TempDir {
protected:
    /// The names in the directory, sorted: a hidden file left behind shows.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A missing file also reads as an empty string, so a test of empty content needs names as well to
// show that the file exists.
std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<unsigned char> bytes_of(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

/// Bytes of every value, `n` of them.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // 7 is odd, so k * 7 runs through all 256 byte values. The k / 251 term shifts later
    // stretches, so that they do not repeat with period 256: byte 0 is 0, byte 256 is 1792 + 1,
    // which is 1 after the cast.
    for (std::size_t k = 0; k < n; ++k) s[k] = static_cast<char>(k * 7 + k / 251);
    return s;
}

}  // namespace

TEST_F(ReplaceFile, PutsTheBytesInPlaceWholeAndLeavesNoHiddenFile) {
    // A new file, then a longer and a shorter one over it, then none.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{300000}, std::size_t{10}, std::size_t{0}}) {
        const std::string bytes = pattern(size);
        imageio::replace_file(path("out.bin"), bytes_of(bytes));
        EXPECT_EQ(contents(path("out.bin")), bytes) << size << " bytes";
        EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
    }
}

TEST_F(ReplaceFile, AReplacedFileKeepsItsModeAndALinkIsReplacedNotFollowed) {
    imageio::replace_file(path("private.bin"), bytes_of("old"));
    ASSERT_EQ(::chmod(path("private.bin").c_str(), 0640), 0);
    imageio::replace_file(path("private.bin"), bytes_of("new"));
    struct stat st {};
    ASSERT_EQ(::stat(path("private.bin").c_str(), &st), 0);
    // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(contents(path("private.bin")), "new");

    fs::create_symlink(path("private.bin"), path("link.bin"));
    imageio::replace_file(path("link.bin"), bytes_of("through the link"));
    EXPECT_FALSE(fs::is_symlink(path("link.bin")));
    EXPECT_EQ(contents(path("link.bin")), "through the link");
    EXPECT_EQ(contents(path("private.bin")), "new");
}

TEST_F(ReplaceFile, ARefusalNamesThePathAndTheReasonAndLeavesTheDirectoryAsItWas) {
    fs::create_directory(dir / "sub");
    struct Case {
        std::string target;
        int error;
        const char* reason;
    };
    // The last three targets all lead to a directory, by a trailing slash, by ".." and by its
    // plain name.
    const Case cases[] = {
        {path("missing/out.bin"), ENOENT, "No such file or directory"},
        {path("sub/"), EISDIR, "Is a directory"},
        {path("sub/.."), EISDIR, "Is a directory"},
        {path("sub"), EISDIR, "Is a directory"},
    };
    for (const Case& c : cases) {
        try {
            imageio::replace_file(c.target, bytes_of("x"));
            ADD_FAILURE() << "no refusal for " << c.target;
        } catch (const imageio::WriteError& e) {
            EXPECT_EQ(e.error(), c.error) << c.target;
            EXPECT_EQ(e.path(), c.target);
            EXPECT_EQ(std::string(e.what()), "imwrite: cannot write '" + c.target + "': " + c.reason);
        }
        EXPECT_EQ(names(), std::vector<std::string>{"sub"}) << c.target;
        EXPECT_TRUE(fs::is_empty(dir / "sub")) << c.target;
    }
}

TEST_F(ReplaceFile, AWriteCutShortByAFileSizeLimitLeavesTheOldFile) {
    imageio::replace_file(path("out.bin"), bytes_of("old"));
    const std::vector<unsigned char> big = bytes_of(pattern(64 * 1024));
    // In a child: the limit stays there. The exit status is the errno.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which
        // the child can report through its exit status.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        // _exit skips the exit handlers and the flush of stdio buffers copied from the parent,
        // which would print buffered output twice. 100 and 101 mark failures other than a
        // WriteError.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
        try {
            imageio::replace_file(path("out.bin"), big);
        } catch (const imageio::WriteError& e) {
            ::_exit(e.error());
        } catch (...) {
            ::_exit(101);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The status holds an exit code only if the child left by itself, not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_EQ(contents(path("out.bin")), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}
