/*
 * Translates status keys into display text and back by searching one fixed table, and writes the
 * summary of a check in every language at once. A Language's number is the position of its text in
 * each table row, in the summary formats and in a DetailsList, so all of them must keep the same
 * order. A key or text outside the table is not an error: one direction returns it unchanged, the
 * other returns nothing.
 */
#include "quorl/languages.hpp"

#include <fmt/format.h>

#include "quorl/status.hpp"

namespace quorl {

namespace {

using Texts = std::array<std::string_view, language_count>;

// A row with too few texts still compiles; the missing ones are empty and would show as blank
// statuses.
struct StatusTexts {
    std::string_view key;
    Texts texts;
};

// Order matters: a status line is matched against the entries in this order.
constexpr std::array<StatusTexts, 11> status_table { {
    { status::ready,
      { "Pronto para trabalhar", "Ready to work", "Готово до роботи", "Готово к работе", "Pronto para trabalhar",
        "Listo para trabajar" } },
    { status::preparing_check,
      { "Preparando verificação", "Preparing validation", "Підготовка перевірки", "Подготовка проверки",
        "A preparar validação", "Preparando validación" } },
    { status::start_failed,
      { "Erro ao iniciar", "Launch failed", "Помилка запуску", "Ошибка запуска", "Erro ao iniciar",
        "Error al iniciar" } },
    { status::client_in_sync, { "Cliente 1:1", "Client 1:1", "Клієнт 1:1", "Клиент 1:1", "Cliente 1:1", "Cliente 1:1" } },
    { status::update_failed,
      { "Falha na atualização", "Update failed", "Помилка оновлення", "Ошибка обновления", "Falha na atualização",
        "Error de actualización" } },
    { status::downloading_index,
      { "Baixando índice", "Downloading index", "Завантаження індексу", "Загрузка индекса", "A transferir índice",
        "Descargando índice" } },
    { status::downloading_manifest,
      { "Baixando manifesto", "Downloading manifest", "Завантаження маніфесту", "Загрузка манифеста",
        "A transferir manifesto", "Descargando manifiesto" } },
    { status::checking_files,
      { "Verificando arquivos", "Verifying files", "Перевірка файлів", "Проверка файлов", "A verificar ficheiros",
        "Verificando archivos" } },
    { status::computing_hash,
      { "Calculando hash", "Calculating hash", "Обчислення hash", "Расчет hash", "A calcular hash",
        "Calculando hash" } },
    { status::repairing_files,
      { "Reparando arquivos", "Repairing files", "Відновлення файлів", "Восстановление файлов",
        "A reparar ficheiros", "Reparando archivos" } },
    { status::publishing_files,
      { "Publicando arquivos", "Publishing files", "Публікація файлів", "Публикация файлов",
        "A publicar ficheiros", "Publicando archivos" } },
} };

// fmt::runtime: the arguments are checked by the test of every language.
constexpr Texts summary_formats {
    "{} arquivos verificados, {} reparados, {} MB baixados",
    "{} files checked, {} repaired, {} MB downloaded",
    "{} файлів перевірено, {} відновлено, {} MB завантажено",
    "{} файлов проверено, {} восстановлено, {} MB загружено",
    "{} ficheiros verificados, {} reparados, {} MB transferidos",
    "{} archivos verificados, {} reparados, {} MB descargados",
};

// Does no range check; a number from outside has to pass through language_from_index first.
std::size_t index_of(Language language) { return static_cast<std::size_t>(language); }

} // namespace

// An index outside the range, such as -1 or language_count itself, gives Brazilian Portuguese. The
// count is cast to int so that a negative index is compared as negative.
Language language_from_index(int index)
{
    return index >= 0 && index < static_cast<int>(language_count) ? static_cast<Language>(index)
                                                                   : Language::portuguese_brazil;
}

// The reference points into `texts` and is valid only as long as that list lives.
const std::string& in_language(const DetailsList& texts, Language language) { return texts[index_of(language)]; }

std::string localize_status_key(std::string_view key, Language language)
{
    for (const auto& entry : status_table)
        if (entry.key == key)
            return std::string(entry.texts[index_of(language)]);
    // Text that is no known key is shown as it came.
    return std::string(key);
}

// Takes a key or its text in any language, so the caller need not know which language was in use.
// "Cliente 1:1" serves several languages but stands in one row, so it still gives a single key.
// Matches are exact, and the view returned is the table's, independent of `text`.
std::optional<std::string_view> status_key_of_text(std::string_view text)
{
    for (const auto& entry : status_table) {
        if (entry.key == text)
            return entry.key;
        for (auto translated : entry.texts)
            if (translated == text)
                return entry.key;
    }
    return std::nullopt;
}

// Counts 1,048,576 bytes to the megabyte: 1,572,864 bytes give "1.50", and 5,000 bytes give
// "0.00".
std::string megabytes_text(std::uint64_t bytes)
{
    // fmt rounds the exact binary value correctly and never uses the locale.
    return fmt::format("{:.2f}", static_cast<double>(bytes) / 1'048'576.0);
}

DetailsList summary_details(const CheckSummary& summary)
{
    // Formatted once, so every language shows the same digits with a decimal point.
    const auto megabytes = megabytes_text(summary.bytes_downloaded);
    DetailsList details;
    // Each format takes its values by position: checked, repaired, megabytes. 1200, 3 and "1.50"
    // give "1200 files checked, 3 repaired, 1.50 MB downloaded" in English. A translation that
    // needs another word order would need numbered placeholders.
    for (std::size_t language = 0; language < language_count; ++language)
        details[language] = fmt::format(fmt::runtime(summary_formats[language]), summary.files_checked,
                                        summary.files_repaired, megabytes);
    return details;
}

} // namespace quorl
