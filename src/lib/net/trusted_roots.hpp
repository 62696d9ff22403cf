#pragma once

// The root certificates an HTTP client's connections check servers against:
// the list built into the program and the player's extra file, as PEM text.
// Where libcurl's TLS is OpenSSL, the text is read into one certificate store
// when the client is made, and every connection takes that store: OpenSSL 3
// needs tens of milliseconds to read the ~150 roots of the built-in list, on
// the thread that drives every transfer, and curl reads a root list given as
// text again for each connection it opens. A site that closes a connection
// after so many requests (nginx: 1,000) makes a run of 10,000 small files
// open dozens. Elsewhere (Schannel) each transfer hands curl the text.
//
// Thread contract: made once; apply() from any thread, many at once.

#include <memory>
#include <string>

#include <curl/curl.h>

#include "quorl/error.hpp"

namespace quorl {

class TrustedRoots {
public:
    // `pem`: one or more certificates; `origin` names where they come from,
    // for the message when they cannot be read.
    static Result<std::unique_ptr<TrustedRoots>> create(std::string pem, const std::string& origin);
    ~TrustedRoots();
    TrustedRoots(const TrustedRoots&) = delete;
    TrustedRoots& operator=(const TrustedRoots&) = delete;

    // Sets `handle` up to trust these roots and no others.
    Result<void> apply(CURL* handle) const;

    struct Store;

private:
    explicit TrustedRoots(std::unique_ptr<Store> store);
    std::unique_ptr<Store> m_store;
};

} // namespace quorl
