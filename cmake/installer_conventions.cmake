# What the installer target carries beyond its code, included by installer/CMakeLists.txt once
# talvo_installer exists: the manifest with the installer's version, and its signature.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/res/installer.manifest ${CMAKE_CURRENT_BINARY_DIR}/installer.manifest @ONLY)
talvo_sign(talvo_installer)
