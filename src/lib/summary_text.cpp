/*
 * Turns the figures of a finished check into ready-made sentences, the same three values worded
 * once per language.
 */
#include "quorl/summary_text.hpp"

#include <fmt/format.h>

namespace quorl {

// Divides by 1024 * 1024, so 1,572,864 bytes give "1.50", and a download of a few hundred bytes
// shows as "0.00".
std::string megabytes_text(std::uint64_t bytes)
{
    // fmt rounds the exact binary value correctly and never uses the locale.
    return fmt::format("{:.2f}", static_cast<double>(bytes) / 1'048'576.0);
}

DetailsList summary_details(const CheckSummary& summary)
{
    auto checked = summary.files_checked;
    auto repaired = summary.files_repaired;
    auto megabytes = megabytes_text(summary.bytes_downloaded);
    // The sentences carry no language tag and go in by position, so reordering them changes which
    // text each place holds.
    return {
        fmt::format("{} arquivos verificados, {} reparados, {} MB baixados", checked, repaired, megabytes),
        fmt::format("{} files checked, {} repaired, {} MB downloaded", checked, repaired, megabytes),
        fmt::format("{} файлів перевірено, {} відновлено, {} MB завантажено", checked, repaired, megabytes),
        fmt::format("{} файлов проверено, {} восстановлено, {} MB загружено", checked, repaired, megabytes),
        fmt::format("{} ficheiros verificados, {} reparados, {} MB transferidos", checked, repaired, megabytes),
        fmt::format("{} archivos verificados, {} reparados, {} MB descargados", checked, repaired, megabytes),
    };
}

} // namespace quorl
