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
