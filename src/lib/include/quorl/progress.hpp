#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorl {

// Status keys the engine sends; the launcher translates them.
namespace status {
inline constexpr const char* downloading_index = "Baixando indice";
inline constexpr const char* downloading_manifest = "Baixando manifesto";
inline constexpr const char* checking_files = "Verificando arquivos";
inline constexpr const char* computing_hash = "Calculando hash";
inline constexpr const char* repairing_files = "Reparando arquivos";
inline constexpr const char* client_in_sync = "Cliente 1:1";
} // namespace status

struct ProgressEvent {
    std::string status;
    std::optional<std::string> detail;
    std::uint64_t current = 0;
    std::uint64_t total = 0;

    bool operator==(const ProgressEvent&) const = default;
};

// Called from the thread that drives the run, one event at a time. It must
// return quickly (the launcher's only posts the event to its UI thread).
using ProgressCallback = std::shared_ptr<const std::function<void(ProgressEvent)>>;

inline void report(const ProgressCallback& progress, ProgressEvent event)
{
    if (progress && *progress)
        (*progress)(std::move(event));
}

} // namespace quorl
