#pragma once

#include <string>

namespace quorl::launcher {

// What the launcher is built with. The product reads these from the build
// settings only; tests point them at a local site.
struct Settings {
    // Scheme and host, no trailing slash; the update files live at its root.
    std::string site_url;
    std::string invite_url;
    // Release public key, 64 hex digits.
    std::string public_key_hex;
    // Extra trusted roots (tests only); empty for the product.
    std::string extra_ca_file;

    static Settings from_build();
};

} // namespace quorl::launcher
