/*
 * Checks the texts shown to users: byte counts as megabytes, the closing summary in six languages,
 * and status messages translated from fixed keys and traced back to them. Tables of cases drive
 * most tests, with a trace naming the row that fails. Lookups by key and by shown text treat
 * unknown input differently, which the last two tests record.
 */
#include <gtest/gtest.h>

#include "quorl/languages.hpp"

namespace quorl {
namespace {

TEST(SummaryText, MegabytesHaveTwoCorrectlyRoundedDecimals)
{
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // A megabyte is 1,048,576 bytes here. Half a hundredth is 5242.88 bytes, so 5,242 rounds down
    // and 5,243 up; 1,048,575 carries over into the whole number.
    const Case cases[] = {
        { 0, "0.00" },
        { 5'242, "0.00" },       // 0.004999...
        { 5'243, "0.01" },       // 0.0050001...
        { 1'048'575, "1.00" },
        { 3'145'728, "3.00" },
        { 1'572'864, "1.50" },
        { 1'042'285, "0.99" },   // 0.99400...

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(megabytes_text(c.bytes), c.text);
    }
}

TEST(SummaryText, SixLanguagesInIndexOrder)
{
    // The third number is in bytes: 3,145,728 / 1,048,576 gives 3.00, written with a point in
    // every language.
    const auto details = summary_details({ 1234, 2, 3'145'728 });
    const std::pair<Language, const char*> expected[] = {
        { Language::portuguese_brazil, "1234 arquivos verificados, 2 reparados, 3.00 MB baixados" },
        { Language::english, "1234 files checked, 2 repaired, 3.00 MB downloaded" },
        { Language::ukrainian, "1234 файлів перевірено, 2 відновлено, 3.00 MB завантажено" },
        { Language::russian, "1234 файлов проверено, 2 восстановлено, 3.00 MB загружено" },
        { Language::portuguese_portugal, "1234 ficheiros verificados, 2 reparados, 3.00 MB transferidos" },
        { Language::spanish, "1234 archivos verificados, 2 reparados, 3.00 MB descargados" },
    };
    for (const auto& [language, text] : expected) {
        SCOPED_TRACE(static_cast<int>(language));
        EXPECT_EQ(in_language(details, language), text);
    }
}

TEST(StatusTexts, KeysBecomeTheLanguagesWords)
{
    struct Case {
        const char* key;
        int language_index;
        const char* shown;
        const char* why;
    };
    // Keys are Portuguese without accents, and even the first language changes them: "Baixando
    // indice" becomes "Baixando índice". Text that is no key comes back unchanged.
    const Case cases[] = {
        { "Baixando indice", 1, "Downloading index", "a key in English" },
        { "Verificando arquivos", 1, "Verifying files", "the words the command-line tool prints too" },
        { "Falha na atualizacao", 2, "Помилка оновлення", "a launcher key in Ukrainian" },
        { "Publicando arquivos", 5, "Publicando archivos", "the publisher's key" },
        { "Baixando indice", 6, "Baixando índice", "past the last language: the first" },
        { "Baixando indice", -1, "Baixando índice", "negative index: the first" },
        { "Preparando verificação", 1, "Preparando verificação", "a translation is not a key" },
        { "baixando indice", 1, "baixando indice", "keys are exact, case included" },
        { "", 2, "", "empty stays empty" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The index is turned into a language first, so 6 and -1 already stand for the first
        // language when the key is looked up.
        EXPECT_EQ(localize_status_key(c.key, language_from_index(c.language_index)), c.shown);
    }
}

TEST(StatusTexts, AnyShownTextLeadsBackToItsKey)
{
    EXPECT_EQ(status_key_of_text("A verificar ficheiros"), "Verificando arquivos");
    EXPECT_EQ(status_key_of_text("Cliente 1:1"), "Cliente 1:1");
    // Unknown text gives no key here, whereas `localize_status_key` hands it back as it is.
    EXPECT_EQ(status_key_of_text("something else"), std::nullopt);
}

} // namespace
} // namespace quorl
