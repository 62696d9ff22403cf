// What a patch of a large file costs in memory (POSIX: fork and an
// address-space limit). Both sides read and write the files through
// mappings; a copy of either on the heap, by zstd or by us, would not fit
// beside them under the limit.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "format/patch_codec.hpp"
#include "quorl/platform.hpp"
#include "support/files.hpp"

namespace quorl {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif

std::uint64_t address_space_in_use()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the child found, as its exit status.
enum Outcome : int { fits = 0, limit_too_loose = 3, encode_failed = 4, apply_failed = 5 };

TEST(PatchMemory, NeitherSideHoldsTheFileOnTheHeap)
{
    if (under_address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit leaves";
    constexpr std::size_t size = 64 << 20;
    test::TempDir dir;
    {
        auto content = test::random_bytes(size, 11);
        test::write_file(dir / "base", content);
        for (std::size_t at = 1000; at < size; at += size / 7)
            content.replace(at, 5000, test::random_bytes(5000, static_cast<unsigned>(at)));
        content.insert(size / 2, test::random_bytes(30000, 12));
        test::write_file(dir / "target", content);
    }
    const std::uint64_t target_size = std::filesystem::file_size(dir / "target");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for two files mapped at once and 32 MB for everything else.
        rlimit limit {};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = address_space_in_use() + 2 * size + (32 << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        {
            // The limit bites: beside two mapped files, a heap copy of one fails.
            auto base = platform::MappedFile::map_read(dir / "base");
            auto target = platform::MappedFile::map_read(dir / "target");
            void* copy = std::malloc(size);
            if (!base || !target || copy)
                ::_exit(limit_too_loose);
        }
        if (!encode_patch_file(dir / "base", dir / "target", dir / "patch"))
            ::_exit(encode_failed);
        if (!apply_patch_file(dir / "base", dir / "patch", dir / "result", target_size))
            ::_exit(apply_failed);
        ::_exit(fits);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), fits) << "3: the limit leaves room for a copy, 4: encoding failed, 5: applying failed";
    EXPECT_TRUE(test::read_file(dir / "result") == test::read_file(dir / "target"));
}

} // namespace
} // namespace quorl
