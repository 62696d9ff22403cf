// The roots handed to curl as text with each transfer, for a libcurl whose
// TLS has no certificate store to share (Schannel).
#include "net/trusted_roots.hpp"

namespace quorl {

struct TrustedRoots::Store {
    std::string pem;
};

TrustedRoots::TrustedRoots(std::unique_ptr<Store> store)
    : m_store(std::move(store))
{
}

TrustedRoots::~TrustedRoots() = default;

Result<std::unique_ptr<TrustedRoots>> TrustedRoots::create(std::string pem, const std::string&)
{
    return std::unique_ptr<TrustedRoots>(new TrustedRoots(std::make_unique<Store>(Store { std::move(pem) })));
}

Result<void> TrustedRoots::apply(CURL* handle) const
{
    curl_blob ca { .data = m_store->pem.data(), .len = m_store->pem.size(), .flags = CURL_BLOB_NOCOPY };
    if (curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &ca) != CURLE_OK)
        return std::unexpected(Error("failed to give the HTTP library the root certificates"));
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    return {};
}

} // namespace quorl
