/*
 * Translates status lines in both directions through one constant table. A key and a language
 * index give the text to show, and a text on show in whichever language leads back to its key.
 * Changing language chains the two: "Ready to work" yields the key "Pronto para trabalhar", which
 * index 5 turns into "Listo para trabajar".
 */
#include "localization.hpp"

#include <array>

namespace quorl::launcher {

namespace {

// The position in texts is the language index, so each row must keep the same language order. The
// key is plain ASCII and can differ from the Portuguese text, as "Preparando verificacao" does
// from "Preparando verificação".
struct StatusTexts {
    std::string_view key;
    std::array<std::string_view, language_count> texts;
};

// Order matters: a status line is matched against the entries in this order.
constexpr std::array<StatusTexts, 10> status_table { {
    { "Pronto para trabalhar",
      { "Pronto para trabalhar", "Ready to work", "Готово до роботи", "Готово к работе", "Pronto para trabalhar",
        "Listo para trabajar" } },
    { "Preparando verificacao",
      { "Preparando verificação", "Preparing validation", "Підготовка перевірки", "Подготовка проверки",
        "A preparar validação", "Preparando validación" } },
    { "Erro ao iniciar",
      { "Erro ao iniciar", "Launch failed", "Помилка запуску", "Ошибка запуска", "Erro ao iniciar",
        "Error al iniciar" } },
    { "Cliente 1:1", { "Cliente 1:1", "Client 1:1", "Клієнт 1:1", "Клиент 1:1", "Cliente 1:1", "Cliente 1:1" } },
    { "Falha na atualizacao",
      { "Falha na atualização", "Update failed", "Помилка оновлення", "Ошибка обновления", "Falha na atualização",
        "Error de actualización" } },
    { "Baixando indice",
      { "Baixando índice", "Downloading index", "Завантаження індексу", "Загрузка индекса", "A transferir índice",
        "Descargando índice" } },
    { "Baixando manifesto",
      { "Baixando manifesto", "Downloading manifest", "Завантаження маніфесту", "Загрузка манифеста",
        "A transferir manifesto", "Descargando manifiesto" } },
    { "Verificando arquivos",
      { "Verificando arquivos", "Verifying files", "Перевірка файлів", "Проверка файлов", "A verificar ficheiros",
        "Verificando archivos" } },
    { "Calculando hash",
      { "Calculando hash", "Calculating hash", "Обчислення hash", "Расчет hash", "A calcular hash",
        "Calculando hash" } },
    { "Reparando arquivos",
      { "Reparando arquivos", "Repairing files", "Відновлення файлів", "Восстановление файлов",
        "A reparar ficheiros", "Reparando archivos" } },
} };

} // namespace

// Maps an index outside the table to 0, Brazilian Portuguese, so -1 becomes 0 and the array access
// below stays in range.
int normalize_language_index(int index)
{
    return index >= 0 && index < language_count ? index : 0;
}

std::string localize_status_key(std::string_view key, int language_index)
{
    int language = normalize_language_index(language_index);
    for (const auto& entry : status_table)
        if (entry.key == key)
            return std::string(entry.texts[static_cast<std::size_t>(language)]);
    // An unknown key comes back unchanged, so free text passes through untranslated.
    return std::string(key);
}

// Only an exact match counts; a line with anything added gives nullopt. The returned view points
// into the constant table, so it stays valid after text is gone.
std::optional<std::string_view> status_key_of_text(std::string_view text)
{
    for (const auto& entry : status_table) {
        // Compared separately because a line may show the raw key, which for accented statuses
        // equals none of the translations.
        if (entry.key == text)
            return entry.key;
        for (auto translated : entry.texts)
            if (translated == text)
                return entry.key;
    }
    return std::nullopt;
}

} // namespace quorl::launcher
