/*
 * Runs one worker thread that takes everything stage() has queued as a batch and carries it
 * through folder creation, content sync, renames and folder sync. The mutex guards only the queue
 * and the stop flag and is released during an install, so stage() does not wait for the disk.
 * Within a batch, outcomes are kept by position: rename helpers fill separate slots, and the
 * worker alone makes the callbacks.
 */
#include "updater/install_batch.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include "quorl/platform.hpp"

namespace quorl {

namespace {

// Renames at once, and the least a thread is started for.
constexpr std::size_t rename_threads = 8;
constexpr std::size_t renames_per_thread = 16;

} // namespace

Error replace_failure(Error cause, const std::filesystem::path& source, const std::filesystem::path& destination)
{
    return std::move(cause).context(fmt::format("failed to atomically replace {} with {}",
                                                platform::display(destination), platform::display(source)));
}

// The thread uses the mutex, the condition and the queue at once, so m_thread has to stay the last
// member declared: members are built in that order.
InstallBatches::InstallBatches(std::filesystem::path temporary_folder)
    : m_temporary_folder(std::move(temporary_folder))
    , m_thread([this] { run(); })
{
}

InstallBatches::~InstallBatches()
{
    {
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void InstallBatches::stage(StagedInstall install, Installed installed)
{
    {
        std::lock_guard lock(m_mutex);
        m_staged.push_back({ std::move(install), std::move(installed) });
    }
    m_wake.notify_one();
}

void InstallBatches::run()
{
    std::vector<Item> batch;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || !m_staged.empty(); });
            // Empty after the wait means stopping. With items still queued the loop goes on, so a
            // stop first installs everything staged.
            if (m_staged.empty())
                return;
            // batch is empty here, so the queue is left empty and reuses its storage.
            batch.swap(m_staged);
        }
        install(batch);
        batch.clear();
    }
}

void InstallBatches::install(std::vector<Item>& batch)
{
    // A destination's missing folders are made before the sync, which then
    // puts their entries on the disk with the files.
    std::vector<Item*> ready;
    std::vector<std::filesystem::path> files;
    for (auto& item : batch) {
        const auto& destination = item.install.destination;
        if (destination.has_parent_path()) {
            auto made = add_context(platform::create_folders(destination.parent_path()),
                                    fmt::format("failed to create {}", platform::display(destination.parent_path())));
            if (!made) {
                // Only this item fails; the rest of the batch goes on without it.
                item.installed(std::move(made));
                continue;
            }
        }
        // These pointers lead into batch, which must not grow or shrink until install() returns.
        ready.push_back(&item);
        files.push_back(item.install.file);
    }
    if (ready.empty())
        return;

    auto synced = add_context(platform::sync_files(m_temporary_folder, files),
                              "failed to put the repaired files on the disk");
    // Without the sync no content is known to be on the disk, so nothing is renamed and every
    // remaining item gets the same error.
    if (!synced) {
        for (auto* item : ready)
            item->installed(synced);
        return;
    }
    platform::fault_point(platform::fault_step::after_batch_sync);

    // Each slot starts as success. A thread writes only the slots whose index it drew from next,
    // so no lock is needed.
    std::vector<Result<void>> renamed(ready.size());
    std::atomic<std::size_t> next = 0;
    auto rename_some = [&] {
        for (std::size_t i = next++; i < ready.size(); i = next++) {
            const auto& install = ready[i]->install;
            platform::fault_point(platform::fault_step::before_rename);
            if (auto replaced = platform::move_replace_unsynced(install.file, install.destination); !replaced) {
                renamed[i] = std::unexpected(replace_failure(std::move(replaced).error(), install.file,
                                                             install.destination));
                continue;
            }
            platform::fault_point(platform::fault_step::after_rename);
        }
    };
    {
        std::vector<std::jthread> helpers;
        // This thread renames too, hence the loop from 1. With 40 files, 40 / 16 gives 2, so one
        // helper; below 32 there is none; from 128 on there are seven. Leaving the block joins
        // them, so all outcomes are in before they are read.
        const std::size_t wanted = std::min(rename_threads, ready.size() / renames_per_thread);
        for (std::size_t i = 1; i < wanted; ++i) {
            try {
                helpers.emplace_back(rename_some);
            } catch (const std::system_error&) {
                break; // fewer helpers: the renames take longer, nothing else
            }
        }
        rename_some();
    }

    std::vector<std::filesystem::path> folders;
    for (std::size_t i = 0; i < ready.size(); ++i)
        if (renamed[i])
            folders.push_back(ready[i]->install.destination.parent_path());
    // unique drops only neighbouring repeats, hence the sort. Each folder is then synced once,
    // however many files it received.
    std::ranges::sort(folders);
    folders.erase(std::ranges::unique(folders).begin(), folders.end());
    auto folders_synced = add_context(platform::sync_folders(folders),
                                      "failed to put the folders of the repaired files on the disk");
    // A failed rename keeps its own error. The others share the one folder result, so a failed
    // folder sync is reported to every renamed file.
    for (std::size_t i = 0; i < ready.size(); ++i)
        ready[i]->installed(renamed[i] ? folders_synced : renamed[i]);
}

} // namespace quorl
