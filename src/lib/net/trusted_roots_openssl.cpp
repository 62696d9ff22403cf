// The roots read once into an OpenSSL certificate store that every
// connection takes, where libcurl's TLS is the OpenSSL this is built with;
// otherwise (another TLS library, another OpenSSL major version) handed to
// curl as text with each transfer.
#include "net/trusted_roots.hpp"

#include <climits>
#include <optional>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace quorl {

namespace {

// Only a curl whose TLS is this same OpenSSL hands its callback an SSL_CTX of
// ours; any other would be handed a pointer of another type.
bool curl_uses_this_openssl()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version)
        return false;
    const std::string_view version(info->ssl_version);
    const std::string ours = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return version.starts_with(ours) && OPENSSL_VERSION_MAJOR == (OpenSSL_version_num() >> 28);
}

struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StoreHandle = std::unique_ptr<X509_STORE, StoreDeleter>;

// What curl does with a root list given as text, once: every certificate
// (and revocation list) in it added, none of it refused, at least one there,
// and the store checking chains the way curl sets it up to.
std::optional<StoreHandle> read_store(const std::string& pem)
{
    if (pem.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                   BIO_free);
    StoreHandle store(X509_STORE_new());
    if (!text || !store)
        return std::nullopt;
    auto free_infos = [](STACK_OF(X509_INFO)* infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); };
    std::unique_ptr<STACK_OF(X509_INFO), decltype(free_infos)> infos(
        PEM_X509_INFO_read_bio(text.get(), nullptr, nullptr, nullptr), free_infos);
    if (!infos)
        return std::nullopt;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509 && X509_STORE_add_cert(store.get(), info->x509) != 1)
            return std::nullopt;
        if (info->crl && X509_STORE_add_crl(store.get(), info->crl) != 1)
            return std::nullopt;
        added += (info->x509 ? 1 : 0) + (info->crl ? 1 : 0);
    }
    if (added == 0)
        return std::nullopt;
    // Chains are built from the roots before the intermediates a server
    // sends, and a listed intermediate is enough: curl's own settings.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// Called by curl on the loop's thread for each connection it sets up, before
// the handshake. The context holds the store it takes from then on.
CURLcode take_shared_store(CURL*, void* ssl_context, void* store)
{
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

Result<void> apply_text(CURL* handle, std::string& pem)
{
    curl_blob ca { .data = pem.data(), .len = pem.size(), .flags = CURL_BLOB_NOCOPY };
    if (curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &ca) != CURLE_OK)
        return std::unexpected(Error("failed to give the HTTP library the root certificates"));
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    return {};
}

} // namespace

struct TrustedRoots::Store {
    std::string pem;
    // Set where curl's TLS is this OpenSSL.
    StoreHandle shared;
};

TrustedRoots::TrustedRoots(std::unique_ptr<Store> store)
    : m_store(std::move(store))
{
}

TrustedRoots::~TrustedRoots() = default;

Result<std::unique_ptr<TrustedRoots>> TrustedRoots::create(std::string pem, const std::string& origin)
{
    auto store = std::make_unique<Store>();
    if (curl_uses_this_openssl()) {
        auto read = read_store(pem);
        // OpenSSL keeps its errors per thread, where curl would read them
        // as its own.
        ERR_clear_error();
        if (!read)
            return std::unexpected(make_error("failed to read the root certificates of {}", origin));
        store->shared = std::move(*read);
    }
    store->pem = std::move(pem);
    return std::unique_ptr<TrustedRoots>(new TrustedRoots(std::move(store)));
}

Result<void> TrustedRoots::apply(CURL* handle) const
{
    if (!m_store->shared)
        return apply_text(handle, m_store->pem);
    // No list of curl's own: the default file curl was built with is not
    // read, and an empty store refuses every server should the callback
    // never run.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, take_shared_store) != CURLE_OK
        || curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, m_store->shared.get()) != CURLE_OK) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, nullptr);
        return apply_text(handle, m_store->pem);
    }
    return {};
}

} // namespace quorl
