# The update key compiled in by default: a key whose secret half nobody
# holds. It keeps test builds and the local demonstration working, but a
# copy released with it could never be updated. RELEASING.md says how a
# maintainer makes the real key.
set(QUORVEL_PLACEHOLDER_UPDATE_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODlDMjA3MDVFODIzMDg1MwpSV1JUQ0NQb0JRZkNpUW1LZkdWanR6a2RXRHlocHpGa3UwWEU3RGxkYVBJSFVmQWJxL2xVYkZhVgo=")

# The one explanation a release build gives when it meets the placeholder.
set(QUORVEL_PLACEHOLDER_KEY_HELP
  "it carries the placeholder update key, whose secret half nobody holds, so a copy installed from it could never be updated. Make the release key pair with minisign and configure the build with -DQUORVEL_UPDATE_PUBKEY set to the Base64 of its public-key file (base64 -w0 quorvel-read.pub); RELEASING.md has every step.")

# Stops the configuration of a release artefact (`what`) built with the
# placeholder key.
function(quorvel_require_release_key what)
  if(QUORVEL_UPDATE_PUBKEY STREQUAL QUORVEL_PLACEHOLDER_UPDATE_PUBKEY)
    message(FATAL_ERROR "Refusing to build ${what}: ${QUORVEL_PLACEHOLDER_KEY_HELP}")
  endif()
endfunction()
