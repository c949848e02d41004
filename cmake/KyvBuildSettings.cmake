# The back end's built-in host names, used until a server-name document
# names others. The defaults are placeholders that resolve nowhere.
set(KYV_DEFAULT_API_HOST "api.kyv-connect.invalid" CACHE STRING "Built-in back-end API host")
set(KYV_DEFAULT_WEBSOCKET_HOST "ws.kyv-connect.invalid" CACHE STRING "Built-in back-end websocket host")
set(KYV_DEFAULT_AUTH_HOST "auth.kyv-connect.invalid" CACHE STRING "Built-in back-end authentication host")
set(KYV_DEFAULT_PUBLIC_API_HOST "public-api.kyv-connect.invalid" CACHE STRING "Built-in public API host")
set(KYV_DEFAULT_DOWNLOAD_HOST "download.kyv-connect.invalid" CACHE STRING "Built-in download host")
set(KYV_DEFAULT_FLEET_HOST "fleet.kyv-connect.invalid" CACHE STRING "Built-in fleet host of the agent")
set(KYV_INTERNAL_API_HOST "api.internal.kyv-connect.invalid" CACHE STRING "API host of the internal test back end")
set(KYV_INTERNAL_AUTH_HOST "auth.internal.kyv-connect.invalid" CACHE STRING "Authentication host of the internal test back end")
set(KYV_INTERNAL_FLEET_HOST "fleet.internal.kyv-connect.invalid" CACHE STRING "Fleet host of the internal test back end")
# The signer an installer must carry before the updater runs it: the subject
# of the certificate that signs the product's programs.
set(KYV_INSTALLER_PUBLISHER "KYV Connect Test Publisher" CACHE STRING "Signer subject the updater requires of installers")
# The core's test back end, chosen by the developer switch's test mode.
set(KYV_TEST_API_HOST "api.test.kyv-connect.invalid" CACHE STRING "API host of the test back end")
set(KYV_TEST_WEBSOCKET_HOST "ws.test.kyv-connect.invalid" CACHE STRING "Websocket host of the test back end")
set(KYV_TEST_DOWNLOAD_HOST "download.test.kyv-connect.invalid" CACHE STRING "Download host of the test back end")
set(KYV_TEST_AUTH_HOST "auth.test.kyv-connect.invalid" CACHE STRING "Authentication host of the test back end")
set(KYV_TEST_PUBLIC_API_HOST "public-api.test.kyv-connect.invalid" CACHE STRING "Public API host of the test back end")
add_compile_definitions(
  KYV_DEFAULT_API_HOST="${KYV_DEFAULT_API_HOST}"
  KYV_DEFAULT_WEBSOCKET_HOST="${KYV_DEFAULT_WEBSOCKET_HOST}"
  KYV_DEFAULT_AUTH_HOST="${KYV_DEFAULT_AUTH_HOST}"
  KYV_DEFAULT_PUBLIC_API_HOST="${KYV_DEFAULT_PUBLIC_API_HOST}"
  KYV_DEFAULT_DOWNLOAD_HOST="${KYV_DEFAULT_DOWNLOAD_HOST}"
  KYV_DEFAULT_FLEET_HOST="${KYV_DEFAULT_FLEET_HOST}"
  KYV_INTERNAL_API_HOST="${KYV_INTERNAL_API_HOST}"
  KYV_INTERNAL_AUTH_HOST="${KYV_INTERNAL_AUTH_HOST}"
  KYV_INTERNAL_FLEET_HOST="${KYV_INTERNAL_FLEET_HOST}"
  KYV_INSTALLER_PUBLISHER="${KYV_INSTALLER_PUBLISHER}"
  KYV_TEST_API_HOST="${KYV_TEST_API_HOST}"
  KYV_TEST_WEBSOCKET_HOST="${KYV_TEST_WEBSOCKET_HOST}"
  KYV_TEST_DOWNLOAD_HOST="${KYV_TEST_DOWNLOAD_HOST}"
  KYV_TEST_AUTH_HOST="${KYV_TEST_AUTH_HOST}"
  KYV_TEST_PUBLIC_API_HOST="${KYV_TEST_PUBLIC_API_HOST}")
# The support address the desktop program names when a registration fails
# (defined only for the targets that show it).
set(KYV_SUPPORT_EMAIL "support@kyv-connect.invalid" CACHE STRING "Support e-mail address shown to users")
# The two public IP-echo services that tell the core its public address:
# the first is asked for "/ip", the second for its root (defined only for
# the core).
set(KYV_IP_ECHO_URL "https://ip-echo.kyv-connect.invalid/ip" CACHE STRING "First public IP-echo service")
set(KYV_IP_ECHO_FALLBACK_URL "https://ip-echo-2.kyv-connect.invalid/" CACHE STRING "Second public IP-echo service")
# The domain that the issuer of the gateways' certificates names; the core
# removes the machine certificates so issued when it clears old ones
# (defined only for the core).
set(KYV_GATEWAY_ISSUER_NAME "gateways.kyv-connect.invalid" CACHE STRING "Issuer domain of the gateways' certificates")
# The product's own tunnel address ranges, which the core removes from the
# machine's directory DNS: five IPv4 prefixes of three octets and one IPv6
# prefix of four groups of four lower-case hexadecimal digits, without a
# closing dot or colon (defined only for the core). The defaults are
# placeholders: a benchmark range and a unique local prefix.
set(KYV_PRODUCT_TUNNEL_RANGES_V4 "198.18.10;198.18.11;198.18.12;198.18.13;198.18.14" CACHE STRING
    "Five IPv4 prefixes (a.b.c) of the product's tunnel addresses")
set(KYV_PRODUCT_TUNNEL_RANGE_V6 "fd6b:7963:6f6e:0000" CACHE STRING "IPv6 prefix (four groups) of the product's tunnel addresses")
list(LENGTH KYV_PRODUCT_TUNNEL_RANGES_V4 kyv_tunnel_range_count)
if(NOT kyv_tunnel_range_count EQUAL 5)
  message(FATAL_ERROR "KYV_PRODUCT_TUNNEL_RANGES_V4 needs five prefixes, has ${kyv_tunnel_range_count}")
endif()
foreach(prefix IN LISTS KYV_PRODUCT_TUNNEL_RANGES_V4)
  if(NOT prefix MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "KYV_PRODUCT_TUNNEL_RANGES_V4: \"${prefix}\" is not three dotted octets")
  endif()
endforeach()
if(NOT KYV_PRODUCT_TUNNEL_RANGE_V6 MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f](:[0-9a-f][0-9a-f][0-9a-f][0-9a-f])(:[0-9a-f][0-9a-f][0-9a-f][0-9a-f])(:[0-9a-f][0-9a-f][0-9a-f][0-9a-f])$")
  message(FATAL_ERROR "KYV_PRODUCT_TUNNEL_RANGE_V6: \"${KYV_PRODUCT_TUNNEL_RANGE_V6}\" is not four groups of four lower-case hexadecimal digits")
endif()
string(REPLACE ";" "," KYV_PRODUCT_TUNNEL_RANGES_V4_TEXT "${KYV_PRODUCT_TUNNEL_RANGES_V4}")
