#pragma once

// Status keys: fixed Portuguese texts without accents that name a status. They
// travel as keys and become words of a language only where they are shown
// (status_texts.hpp).


namespace quorl::status {

// Sent by the engine's check, in this order.
inline constexpr const char* downloading_index = "Baixando indice";
inline constexpr const char* downloading_manifest = "Baixando manifesto";
inline constexpr const char* checking_files = "Verificando arquivos";
inline constexpr const char* computing_hash = "Calculando hash";
inline constexpr const char* repairing_files = "Reparando arquivos";
inline constexpr const char* client_in_sync = "Cliente 1:1";

// Sent by the publisher: current and total count the files whose object is settled.
inline constexpr const char* publishing_files = "Publicando arquivos";

// The launcher's own.
inline constexpr const char* ready = "Pronto para trabalhar";
inline constexpr const char* preparing_check = "Preparando verificacao";
inline constexpr const char* start_failed = "Erro ao iniciar";
inline constexpr const char* update_failed = "Falha na atualizacao";

} // namespace quorl::status
