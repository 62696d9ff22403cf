# Build settings of test builds (cmake -C cmake/test-settings.cmake): a site
# that does not exist and the public key of RFC 8032's second test vector,
# whose seed the RFC prints. Never for a build that players get: anyone can
# sign for this key.
set(QUORL_SITE_URL "https://quorl.example" CACHE STRING "" FORCE)
set(QUORL_RELEASE_PUBLIC_KEY "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c" CACHE STRING "" FORCE)
