/*
 * Reads, judges and writes the top-level JSON index of a release, and checks manifest bytes
 * against it. parse_main_index() builds a MainIndex field by field and stops at the first bad one;
 * accept_main_index() then decides whether its format is supported. For a manifest,
 * selected_manifest() yields the promise, manifest_read_limit() bounds the read and
 * check_manifest_bytes() compares the result. write_main_index() goes the other way, with a fixed
 * key order.
 */
#include "format/index.hpp"

#include "core/hash.hpp"
#include "core/hex.hpp"
#include "core/utc_time.hpp"
#include "format/json_fields.hpp"
#include "format/key_statement.hpp"
#include "format/manifest_paths.hpp"
#include "quorl/release_names.hpp"

namespace quorl {

namespace {

using json_fields::ObjectReader;

// Only the two names are required. A size or digest that is missing or null stays empty, and
// check_manifest_bytes() then skips that comparison.
Result<ManifestRefs> read_manifest_refs(const ObjectReader& manifests)
{
    ManifestRefs refs;
    QUORL_ASSIGN_OR_RETURN(refs.system, manifests.string("system"));
    QUORL_ASSIGN_OR_RETURN(refs.client, manifests.string("client"));
    QUORL_ASSIGN_OR_RETURN(refs.system_size, manifests.optional_u64("system_size"));
    QUORL_ASSIGN_OR_RETURN(refs.client_size, manifests.optional_u64("client_size"));
    QUORL_ASSIGN_OR_RETURN(refs.system_hash, manifests.optional_string("system_hash"));
    QUORL_ASSIGN_OR_RETURN(refs.client_hash, manifests.optional_string("client_hash"));
    return refs;
}

// Each part may be missing or null on its own, so a launcher entry does not by itself promise a
// version, an object or a hash.
Result<LauncherUpdate> read_launcher(const ObjectReader& launcher)
{
    LauncherUpdate update;
    QUORL_ASSIGN_OR_RETURN(update.version, launcher.optional_string("version"));
    QUORL_ASSIGN_OR_RETURN(update.object, launcher.optional_string("object"));
    QUORL_ASSIGN_OR_RETURN(update.hash, launcher.optional_string("hash"));
    return update;
}

// Pinned like a manifest: the list's name is below the objects base URL.
Result<PatchListRef> read_patch_list_ref(const ObjectReader& patches)
{
    PatchListRef ref;
    QUORL_ASSIGN_OR_RETURN(ref.list, patches.string("list"));
    QUORL_ASSIGN_OR_RETURN(ref.size, patches.u64("size"));
    QUORL_ASSIGN_OR_RETURN(ref.hash, patches.string("hash"));
    // Name and digest are checked while parsing, so a PatchListRef from a parsed index has passed
    // both tests. The size is only known to be an unsigned 64-bit integer.
    if (auto valid = validate_manifest_path(ref.list, true); !valid)
        return std::unexpected(std::move(valid).error().context("invalid value for `patches.list`"));
    if (!is_digest_text(ref.hash))
        return std::unexpected(make_error("invalid value for `patches.hash`: expected 64 lowercase hex digits"));
    return ref;
}

// Every field here is optional and stays empty when missing or null. The index is filled in place,
// so after an error it is partly filled and must be dropped.
Result<void> read_trust_fields(const ObjectReader& root, MainIndex& index)
{
    QUORL_ASSIGN_OR_RETURN(index.release, root.optional_u64("release"));
    // optional_u64() takes numbers up to 2^64-1, so the lower bound needs a test of its own.
    if (index.release && *index.release > max_trust_number)
        return std::unexpected(make_error("invalid value for `release`: {} is not below 2^63", *index.release));
    QUORL_ASSIGN_OR_RETURN(index.expires, root.optional_string("expires"));
    // Parsed only to prove its form; the text itself is kept, so writing the index gives back the
    // same characters. Whether the time has passed is not decided here.
    if (index.expires)
        QUORL_TRY(add_context(parse_utc_time(*index.expires), "invalid value for `expires`"));
    QUORL_ASSIGN_OR_RETURN(index.product, root.optional_string("product"));
    QUORL_ASSIGN_OR_RETURN(index.channel, root.optional_string("channel"));
    QUORL_ASSIGN_OR_RETURN(index.keys, root.optional_u64("keys"));
    if (index.keys && *index.keys > max_trust_number)
        return std::unexpected(make_error("invalid value for `keys`: {} is not below 2^63", *index.keys));
    return {};
}

// Gives null for an empty optional, so the key is still written; write_optional in
// write_main_index() leaves the key out instead.
nlohmann::ordered_json optional_value(const auto& value)
{
    if (!value)
        return nullptr;
    return *value;
}

} // namespace

Result<MainIndex> parse_main_index(std::span<const std::byte> bytes)
{
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    QUORL_ASSIGN_OR_RETURN(auto document, json_fields::parse_document(text));
    // The reader works on `document` in place, and so do the nested readers taken from it, so
    // `document` must outlive them all.
    QUORL_ASSIGN_OR_RETURN(auto root, ObjectReader::from(document));

    MainIndex index;
    // Read but not judged: an index with schema 2 parses without error.
    QUORL_ASSIGN_OR_RETURN(index.schema, root.u32("schema"));
    QUORL_ASSIGN_OR_RETURN(index.server, root.string("server"));
    QUORL_ASSIGN_OR_RETURN(index.build_id, root.string("build_id"));
    QUORL_ASSIGN_OR_RETURN(index.base_url, root.string("base_url"));
    QUORL_ASSIGN_OR_RETURN(index.hash, root.string("hash"));
    QUORL_ASSIGN_OR_RETURN(index.compression, root.string("compression"));
    QUORL_ASSIGN_OR_RETURN(auto manifests, root.object("manifests"));
    QUORL_ASSIGN_OR_RETURN(index.manifests, read_manifest_refs(manifests));
    QUORL_ASSIGN_OR_RETURN(auto launcher, root.optional_object("launcher"));
    // Missing and null both arrive here as empty, so an index written with a null launcher reads
    // back as having none.
    if (launcher) {
        QUORL_ASSIGN_OR_RETURN(index.launcher, read_launcher(*launcher));
    }
    QUORL_ASSIGN_OR_RETURN(auto patches, root.optional_object("patches"));
    if (patches) {
        QUORL_ASSIGN_OR_RETURN(index.patches, read_patch_list_ref(*patches));
    }
    // What a mirror's address may be is the transport's rule, held to at
    // each request like the site's own.
    QUORL_ASSIGN_OR_RETURN(index.mirrors, root.optional_strings("mirrors"));
    QUORL_TRY(read_trust_fields(root, index));
    return index;
}

// Call this before relying on a parsed index, since parsing takes any schema number and any
// algorithm names. The names must match exactly, including case.
Result<void> accept_main_index(const MainIndex& index)
{
    if (index.schema != 1)
        return std::unexpected(make_error("unsupported manifest schema {}", index.schema));
    if (index.hash != "blake3" || index.compression != "zstd")
        return std::unexpected(
            make_error("unsupported manifest format hash={} compression={}", index.hash, index.compression));
    return {};
}

std::string write_main_index(const MainIndex& index)
{
    using nlohmann::ordered_json;

    // ordered_json keeps keys in the order they are first assigned, so the order of the statements
    // below is the order in the output. Moving one changes the bytes that get signed.
    ordered_json manifests = ordered_json::object();
    manifests["system"] = index.manifests.system;
    manifests["client"] = index.manifests.client;
    if (index.manifests.system_size)
        manifests["system_size"] = *index.manifests.system_size;
    if (index.manifests.client_size)
        manifests["client_size"] = *index.manifests.client_size;
    if (index.manifests.system_hash)
        manifests["system_hash"] = *index.manifests.system_hash;
    if (index.manifests.client_hash)
        manifests["client_hash"] = *index.manifests.client_hash;

    // Unlike the other optional parts, this key is written even when there is no launcher, with
    // the value null.
    ordered_json launcher = nullptr;
    if (index.launcher) {
        launcher = ordered_json::object();
        launcher["version"] = optional_value(index.launcher->version);
        launcher["object"] = optional_value(index.launcher->object);
        launcher["hash"] = optional_value(index.launcher->hash);
    }

    ordered_json document = ordered_json::object();
    document["schema"] = index.schema;
    document["server"] = index.server;
    document["build_id"] = index.build_id;
    document["base_url"] = index.base_url;
    document["hash"] = index.hash;
    document["compression"] = index.compression;
    document["manifests"] = std::move(manifests);
    document["launcher"] = std::move(launcher);
    // Only when there is a list: an index without one keeps the bytes it
    // always had.
    if (index.patches) {
        ordered_json patches = ordered_json::object();
        patches["list"] = index.patches->list;
        patches["size"] = index.patches->size;
        patches["hash"] = index.patches->hash;
        document["patches"] = std::move(patches);
    }
    // An empty list writes no key, and optional_strings() reads a missing key as an empty list, so
    // the two agree.
    if (!index.mirrors.empty())
        document["mirrors"] = index.mirrors;
    auto write_optional = [&](const char* key, const auto& value) {
        if (value)
            document[key] = *value;
    };
    write_optional("release", index.release);
    write_optional("expires", index.expires);
    write_optional("product", index.product);
    write_optional("channel", index.channel);
    write_optional("keys", index.keys);
    // Ill-formed UTF-8 cannot come from the publisher's own folder walk; should
    // it appear, replacing it keeps this total instead of throwing.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A full check selects the client manifest, otherwise the system one. Path, size and hash must
// come from the same side, or the manifest would be compared with the other one's promise.
ManifestPromise selected_manifest(const MainIndex& index, bool full_check)
{
    const auto& refs = index.manifests;
    if (full_check)
        return {.path = refs.client, .size = refs.client_size, .hash = refs.client_hash};
    return {.path = refs.system, .size = refs.system_size, .hash = refs.system_hash};
}

// The cap of 512 MiB applies only when no size is promised; a promised size is returned as it is,
// whether smaller or larger.
std::uint64_t manifest_read_limit(const ManifestPromise& promise)
{
    return promise.size.value_or(max_unsigned_manifest_bytes);
}

Result<void> check_manifest_bytes(const ManifestPromise& promise, std::span<const std::byte> bytes)
{
    // Compared first, so bytes of the wrong length are refused without being hashed.
    if (promise.size && bytes.size() != *promise.size)
        return std::unexpected(make_error("manifest size mismatch for {}", promise.path));
    if (promise.hash) {
        // The digests are compared as text, so the promised one must use the same letter case as
        // finalize_hex().
        Blake3Hasher hasher;
        hasher.update(bytes);
        if (hasher.finalize_hex() != *promise.hash)
            return std::unexpected(make_error("manifest hash mismatch for {}", promise.path));
    }
    // Also reached when the promise has neither size nor hash, so success then says nothing about
    // the bytes.
    return {};
}

// The first two characters of the digest become a folder: one starting "ab12" is stored under
// "ab/", with the full digest as the file name. The argument is not checked, so pass a complete
// digest.
std::string object_name_for_hash(std::string_view hash)
{
    return fmt::format("{}{}/{}.zst", names::object_prefix, hash.substr(0, 2), hash);
}

} // namespace quorl
