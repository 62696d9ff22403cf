/*
 * Copies the site, invite link and release key fixed at build time into Settings, leaving the
 * extra CA file empty.
 */
#include "settings.hpp"

#include "quorl/build_settings.hpp"

namespace quorl::launcher {

Settings Settings::from_build()
{
    return {
        .site_url = build_settings::site_url,
        .invite_url = build_settings::invite_url,
        .public_key_hex = build_settings::release_public_key_hex,
        .extra_ca_file = {},
    };
}

} // namespace quorl::launcher
