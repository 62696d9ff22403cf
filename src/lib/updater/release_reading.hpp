#pragma once

// How the release verifier reads a published release, from its folder or
// from the site that serves it: documents whole up to a limit, and files of
// the content store streamed through fixed buffers into a Reading, which
// stops them at the most they may hold. Only the verifier uses these.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "format/object_codec.hpp"
#include "net/http_client.hpp"
#include "quorl/error.hpp"
#include "quorl/platform.hpp"

namespace quorl {

// What a source streams one file into.
class Reading {
public:
    virtual ~Reading() = default;
    // A declared length past the most the file may have is refused before
    // any byte: false.
    virtual bool expect(std::uint64_t declared_length) = 0;
    // false: read no further (the file passed its most, or the bytes could
    // not be kept).
    virtual bool take(std::span<const std::byte> bytes) = 0;
    // The file passed its most.
    virtual bool larger() const = 0;
    // A buffer for a reader to fill.
    virtual std::span<std::byte> buffer() = 0;
};

// One object as it streams past: counted, hashed and decoded in the same
// pass. Reading stops once the object is larger than `largest_object`, and
// decoding once it is larger than `largest_file`. The decoded bytes are
// hashed and, with `output`, written there too. Not movable: the decoder
// writes into the members beside it.
class ObjectReading final : public Reading {
public:
    ObjectReading(std::uint64_t largest_object, std::uint64_t largest_file,
                  std::optional<platform::File> output = std::nullopt);
    ObjectReading(const ObjectReading&) = delete;
    ObjectReading& operator=(const ObjectReading&) = delete;

    bool expect(std::uint64_t declared_length) override;
    bool take(std::span<const std::byte> bytes) override;
    bool larger() const override { return m_larger; }
    std::span<std::byte> buffer() override;

    struct Findings {
        std::uint64_t size = 0;
        bool larger = false;
        // The size the larger object has, when it was known before reading.
        std::optional<std::uint64_t> declared_size;
        std::string hash;
        std::optional<Error> decode_error;
        bool decodes_larger = false;
        std::uint64_t decoded_size = 0;
        std::string decoded_hash;
    };

    // The object has ended: what it was. The output, if any, is closed.
    Findings finish();

private:
    std::uint64_t m_largest_object = 0;
    std::uint64_t m_size = 0;
    bool m_larger = false;
    std::optional<std::uint64_t> m_declared_size;
    Blake3Hasher m_hasher;
    Blake3Hasher m_decoded_hasher;
    std::optional<platform::File> m_output;
    std::optional<ObjectStreamDecoder> m_decoder;
    std::optional<Error> m_decode_error;
    std::vector<std::byte> m_fallback_buffer;
};

// A file copied as it streams past into `output`, counted and hashed, and
// stopped once it is larger than `largest`.
class FileReading final : public Reading {
public:
    FileReading(std::uint64_t largest, platform::File output);

    bool expect(std::uint64_t declared_length) override;
    bool take(std::span<const std::byte> bytes) override;
    bool larger() const override { return m_larger; }
    std::span<std::byte> buffer() override { return m_buffer; }

    struct Findings {
        std::uint64_t size = 0;
        bool larger = false;
        std::optional<std::uint64_t> declared_size;
        std::string hash;
        // Writing or closing the copy failed.
        std::optional<Error> write_error;
    };
    Findings finish();

private:
    std::uint64_t m_largest = 0;
    std::uint64_t m_size = 0;
    bool m_larger = false;
    std::optional<std::uint64_t> m_declared_size;
    Blake3Hasher m_hasher;
    std::optional<platform::File> m_output;
    std::optional<Error> m_write_error;
    std::vector<std::byte> m_buffer;
};

// Where the release is read from. Any thread may call any of these at once.
// From a folder, only regular files are read: a FIFO or device there is an
// error, never waited on.
class ReleaseSource {
public:
    virtual ~ReleaseSource() = default;
    // A name below the base "files.txt" is read from.
    virtual Result<HttpBody> read_index_file(std::string_view name, std::uint64_t limit) const = 0;
    // The same; none when there is no such file.
    virtual Result<std::optional<HttpBody>> read_index_file_if_present(std::string_view name,
                                                                      std::uint64_t limit) const = 0;
    // A document the index names (a manifest, the patch list).
    virtual Result<HttpBody> read_manifest(std::string_view name, std::uint64_t limit) const = 0;
    // Error: the file could not be read to its end (other than by being
    // larger than the reading takes, which the reading tells).
    virtual Result<void> stream_object(std::string_view name, Reading& reading) const = 0;
};

std::shared_ptr<ReleaseSource> folder_source(std::filesystem::path folder);

class SiteSource final : public ReleaseSource {
public:
    SiteSource(std::shared_ptr<HttpClient> client, std::string index_base);

    // As the launcher does: a blank base_url in the index keeps the site's.
    // A site the index lists among its mirrors serves the rest itself, so
    // that each mirror can be verified on its own.
    void use_index_base_urls(std::string_view index_base_url, const std::vector<std::string>& mirrors);

    Result<HttpBody> read_index_file(std::string_view name, std::uint64_t limit) const override;
    Result<std::optional<HttpBody>> read_index_file_if_present(std::string_view name,
                                                              std::uint64_t limit) const override;
    Result<HttpBody> read_manifest(std::string_view name, std::uint64_t limit) const override;
    Result<void> stream_object(std::string_view name, Reading& reading) const override;

private:
    std::shared_ptr<HttpClient> m_client;
    std::string m_index_base;
    std::string m_objects_base;
};

} // namespace quorl
