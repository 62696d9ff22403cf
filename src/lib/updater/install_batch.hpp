#pragma once

// Verified files of the temporary folder, renamed over their destinations in
// batches, so that a repair's transfer never waits for the disk: each batch's
// content is put on the disk at once (one sync instead of a flush per file),
// then every file of it is renamed, then the folders that received them are
// synced, and only then is each repair told that its file is in place. A
// destination still only ever changes to a complete, verified file, in one
// rename, and only once its bytes are on the disk; a crash leaves each
// destination as it was or whole. Files handed in while a batch is on its way
// to the disk make the next batch: the slower the disk, the larger the
// batches. The renames of a batch run on several threads: a rename over a
// file frees the old file's blocks, which on a disk mounted with online
// discard waits for the device, file by file.
//
// Thread contract: stage() from any thread. The installs, their fault points
// and the `installed` calls run on the batch's own thread, one after another.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "quorl/error.hpp"

namespace quorl {

struct StagedInstall {
    // Complete, verified, written and closed, in the temporary folder.
    std::filesystem::path file;
    std::filesystem::path destination;
    // For the messages.
    std::string entry_path;
};

// "failed to atomically replace {destination} with {source}", above `cause`.
Error replace_failure(Error cause, const std::filesystem::path& source, const std::filesystem::path& destination);

class InstallBatches {
public:
    using Installed = std::function<void(Result<void>)>;

    // `temporary_folder`: where the staged files are, on the game folder's volume.
    explicit InstallBatches(std::filesystem::path temporary_folder);
    // Installs what was staged, then stops.
    ~InstallBatches();
    InstallBatches(const InstallBatches&) = delete;
    InstallBatches& operator=(const InstallBatches&) = delete;

    // `installed` is called once, with the install's outcome. A failure
    // before the rename leaves the destination as it was and the file where
    // it was staged; one after it (the folder's sync), the destination
    // whole but not yet certain to stay.
    void stage(StagedInstall install, Installed installed);

private:
    struct Item {
        StagedInstall install;
        Installed installed;
    };
    void run();
    void install(std::vector<Item>& batch);

    const std::filesystem::path m_temporary_folder;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Item> m_staged;
    bool m_stopping = false;
    std::jthread m_thread;
};

} // namespace quorl
