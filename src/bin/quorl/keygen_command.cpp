#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "commands.hpp"
#include "platform/platform.hpp"
#include "quorl/signature.hpp"

namespace quorl::cli {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The seed reaches the disk only in a file that did not exist before and that
// only its owner may read.
Result<void> write_new_private_file(const std::filesystem::path& path, const std::string& content)
{
    auto failed = [&](std::error_code code) {
        return std::unexpected(
            os_error(code).context(fmt::format("failed to create seed file {}", platform::display(path))));
    };
    // "x": exclusive creation, so an existing seed is never overwritten.
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.string().c_str(), "wx"));
    if (!file)
        return failed(std::error_code(errno, std::generic_category()));
    std::error_code code;
    // Still empty while its permissions narrow.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, code);
    bool written = !code && std::fwrite(content.data(), 1, content.size(), file.get()) == content.size();
    if (written) {
        written = std::fclose(file.release()) == 0;
        if (!written)
            code = std::error_code(errno, std::generic_category());
    } else if (!code) {
        code = std::error_code(errno, std::generic_category());
    }
    if (!written) {
        file.reset();
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return failed(code);
    }
    return {};
}

} // namespace

Command add_keygen_command(CLI::App& app)
{
    auto* command = app.add_subcommand("keygen", "Make a new signing seed and print its public key");
    auto seed_file = std::make_shared<std::string>();
    command->add_option("--seed-file", *seed_file, "File to create with the seed (64 hex digits, owner-only)")
        ->required();
    command->footer("Put the file's content into QUORL_SIGNING_SEED_HEX to publish; build the launcher with "
                    "the printed key as QUORL_RELEASE_PUBLIC_KEY.");
    return { command, [seed_file]() -> Result<void> {
                auto seed = random_seed();
                const auto public_key = to_hex(public_key_of_seed(seed));
                auto hex = to_hex(seed);
                seed.fill(std::byte { 0 });
                auto written = write_new_private_file(*seed_file, hex);
                std::fill(hex.begin(), hex.end(), '\0');
                QUORL_TRY(written);
                fmt::print("{}\n", public_key);
                return {};
            } };
}

} // namespace quorl::cli
