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
