# Fixed hosts, ports and addresses of the installer, chosen at configure time.
# TALVO_PROFILE picks a set of defaults; any single value can still be given with -D.
set(TALVO_PROFILE "local" CACHE STRING "Fixed-value profile: production or local")
set_property(CACHE TALVO_PROFILE PROPERTY STRINGS production local)

if(TALVO_PROFILE STREQUAL "production")
  set(_pkg_host "pkg.velmor.com")
  set(_pkg_fallback "203.0.113.17")
  set(_pkg_port 80)
  set(_dl_host "dl.velmor.com")
  set(_dl_port 80)
  set(_site "http://www.velmor.com")
elseif(TALVO_PROFILE STREQUAL "local")
  set(_pkg_host "localhost")
  set(_pkg_fallback "127.0.0.1")
  set(_pkg_port 18480)
  set(_dl_host "127.0.0.1")
  set(_dl_port 18481)
  set(_site "http://127.0.0.1:18482")
else()
  message(FATAL_ERROR "TALVO_PROFILE must be production or local, not '${TALVO_PROFILE}'")
endif()

set(TALVO_PKG_HOST "${_pkg_host}" CACHE STRING "Package and event server host name")
set(TALVO_PKG_FALLBACK_IP "${_pkg_fallback}" CACHE STRING "Package server fallback IPv4 address")
set(TALVO_PKG_PORT "${_pkg_port}" CACHE STRING "Package server port (also the network-check port)")
set(TALVO_DOWNLOAD_HOST "${_dl_host}" CACHE STRING "Default download host")
set(TALVO_DOWNLOAD_PORT "${_dl_port}" CACHE STRING "Default download port")
set(TALVO_SITE_URL "${_site}" CACHE STRING "Product web site (scheme and host, no trailing slash)")

if(TALVO_DOWNLOAD_PORT EQUAL 80)
  set(TALVO_DEFAULT_DOWNLOAD_URL "http://${TALVO_DOWNLOAD_HOST}/software/default/dududozire/install.exe")
else()
  set(TALVO_DEFAULT_DOWNLOAD_URL
      "http://${TALVO_DOWNLOAD_HOST}:${TALVO_DOWNLOAD_PORT}/software/default/dududozire/install.exe")
endif()
set(TALVO_LICENSE_URL "${TALVO_SITE_URL}/license-agreement")

foreach(_port TALVO_PKG_PORT TALVO_DOWNLOAD_PORT)
  if(NOT ${_port} MATCHES "^[0-9]+$" OR ${_port} LESS 1 OR ${_port} GREATER 65535)
    message(FATAL_ERROR "${_port} must be a port number, not '${${_port}}'")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/talvo_config.h.in ${CMAKE_BINARY_DIR}/generated/talvo_config.h @ONLY)
message(STATUS "Talvo profile ${TALVO_PROFILE}: package server ${TALVO_PKG_HOST}:${TALVO_PKG_PORT} "
               "(fallback ${TALVO_PKG_FALLBACK_IP}), default download ${TALVO_DEFAULT_DOWNLOAD_URL}")

# RSA key pairs of the package exchange, 2048 bits each, DER files in one folder:
#   server_private.der (PKCS#1)  the server unwraps request keys with it
#   server_public.der  (SPKI)    the installer wraps request keys with it
#   installer_private.der (PKCS#1)  the installer signs requests with it
#   installer_public.der  (SPKI)    the server checks those signatures with it
# Production keys are supplied to the build and never committed; local builds share one generated
# set (both trees read it).
set(TALVO_KEY_DIR "" CACHE PATH "Folder holding the four key files")
if(NOT TALVO_KEY_DIR)
  if(TALVO_PROFILE STREQUAL "production")
    message(FATAL_ERROR "production builds need -DTALVO_KEY_DIR=<folder with the four key files>")
  endif()
  set(_key_dir ${CMAKE_SOURCE_DIR}/.cache/keys/local)
  foreach(_pair server installer)
    if(NOT EXISTS ${_key_dir}/${_pair}_public.der)
      file(MAKE_DIRECTORY ${_key_dir})
      # The private key's DER length varies by a few bytes with its numbers; keep drawing until it
      # has the usual 1191 bytes, so its Base64 text is 1588 characters like the shipped one.
      foreach(_try RANGE 40)
        execute_process(COMMAND openssl genrsa -out ${_key_dir}/${_pair}_private.pem 2048 RESULT_VARIABLE _rc1 ERROR_QUIET)
        execute_process(COMMAND openssl rsa -in ${_key_dir}/${_pair}_private.pem -traditional -outform DER
                                -out ${_key_dir}/${_pair}_private.der RESULT_VARIABLE _rc2 ERROR_QUIET)
        if(_rc1 OR _rc2)
          message(FATAL_ERROR "could not generate the local ${_pair} key pair in ${_key_dir}")
        endif()
        file(SIZE ${_key_dir}/${_pair}_private.der _size)
        if(_size EQUAL 1191)
          break()
        endif()
      endforeach()
      execute_process(COMMAND openssl rsa -in ${_key_dir}/${_pair}_private.pem -pubout -outform DER
                              -out ${_key_dir}/${_pair}_public.der RESULT_VARIABLE _rc3 ERROR_QUIET)
      file(REMOVE ${_key_dir}/${_pair}_private.pem)
      if(_rc3)
        message(FATAL_ERROR "could not write the local ${_pair} public key in ${_key_dir}")
      endif()
    endif()
  endforeach()
else()
  set(_key_dir ${TALVO_KEY_DIR})
endif()
set(TALVO_KEY_FOLDER ${_key_dir} CACHE INTERNAL "Folder of the key files in use")

function(_talvo_b64 file out)
  execute_process(COMMAND openssl base64 -A -in ${file} OUTPUT_VARIABLE _b64 RESULT_VARIABLE _rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc)
    message(FATAL_ERROR "cannot read ${file}")
  endif()
  set(${out} "${_b64}" PARENT_SCOPE)
endfunction()
# What the installer carries: the server's public key and its own private key.
_talvo_b64(${_key_dir}/server_public.der TALVO_RSA_PUBLIC_KEY_B64)
_talvo_b64(${_key_dir}/installer_private.der TALVO_RSA_PRIVATE_KEY_B64)
string(LENGTH "${TALVO_RSA_PUBLIC_KEY_B64}" _publen)
if(NOT _publen EQUAL 392)
  message(FATAL_ERROR "server_public.der must be a 2048-bit SubjectPublicKeyInfo (392 Base64 characters), got ${_publen}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/talvo_keys.h.in ${CMAKE_BINARY_DIR}/generated/talvo_keys.h @ONLY)
