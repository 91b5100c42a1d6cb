# Build settings: addresses of the service and of the public endpoints, and the
# release signing key table. A build for a real deployment sets these on the
# CMake command line; the demo build points them at the stand-ins in tools/.
set(QUORVEL_SERVICE_BASE_URL "https://api.quorvel.app" CACHE STRING "Service base URL (https origin, no path)")
set(QUORVEL_GATEWAY_ADDRESS "198.51.100.20" CACHE STRING "IPv4 address of the service access gateway")
set(QUORVEL_GATEWAY_PORT "443" CACHE STRING "TCP port of the service access gateway")
set(QUORVEL_GATEWAY_SERVER_NAME "gw.quorvel.app" CACHE STRING "TLS server name of the service access gateway")
set(QUORVEL_TRACE_URL "https://www.cloudflare.com/cdn-cgi/trace" CACHE STRING "Public trace endpoint")
set(QUORVEL_COUNTRY_URL "https://ipinfo.io/country" CACHE STRING "Public country endpoint")
set(QUORVEL_PROBE_URL "https://www.gstatic.com/generate_204" CACHE STRING "Connectivity-check endpoint")
set(QUORVEL_RU_LOOKUP_DOMAIN "2ip.ru" CACHE STRING "Domain of the RU IP-address lookup site")
set(QUORVEL_UPDATE_KEY_DESKTOP_2026 "" CACHE STRING "Base64 Ed25519 public key for release key id desktop-2026")

# Test settings let the tests and the demo point the application at the local
# stand-ins through QUORVEL_TEST_SETTINGS (service addresses, extra trusted
# CAs, update keys, the core named by QUORVEL_CORE). A build made with the
# defaults never honours them; scripts/test.sh and scripts/run-app.sh turn
# them on explicitly.
option(QUORVEL_ALLOW_TEST_SETTINGS "Honour QUORVEL_TEST_SETTINGS overrides (tests and the demo only)" OFF)
if(QUORVEL_ALLOW_TEST_SETTINGS)
  add_compile_definitions(QUORVEL_ALLOW_TEST_SETTINGS)
endif()

# Packages are for publishing: CPack refuses a build with test settings or
# without the release key unless this says the package is for development
# only (the package update test passes it to CPack with -D).
option(QUORVEL_DEVELOPMENT_PACKAGES "Allow packages with test settings or without a release key (never to be published)" OFF)
