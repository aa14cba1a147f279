# Installation (`cmake --install`, `make install PREFIX=...`) and the Debian package
# (`make package`): the binary, the commented sample configuration and a systemd user unit.
include(GNUInstallDirs)

install(TARGETS quillmar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/config/default.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/quillmar)

# The unit names the installed binary by its absolute path, which is known only when the
# install runs: `cmake --install --prefix` and the package's staging both choose the prefix then.
install(CODE "
  set(QUILLMAR_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(QUILLMAR_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/quillmar\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/quillmar.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/quillmar.service.in\" \"\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local proxy that routes OpenAI API requests to local and remote LLM servers")
set(CPACK_PACKAGE_DESCRIPTION "Quillmar sits between tools that speak the OpenAI chat-completions API and LLM servers. \
It answers short requests with a local model and sends the rest to the remote API configured for the model. \
It runs as a systemd user service: systemctl --user enable --now quillmar.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillmar developers <quillmar@invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Depends: the Debian packages of the shared libraries the binary links, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# quillmar_VERSION_ARCH.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
