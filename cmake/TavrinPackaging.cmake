# Debian packages with CPack's DEB generator, split the way Debian splits a
# library (the install components of the top-level CMakeLists.txt):
#
#   component    package         contents
#   runtime      libtavrin0      libtavrin.so.0 (SONAME) and its version file,
#                                the signature plug-in libdizurerividi.so beside
#                                it (where the signed writer looks first)
#   development  libtavrin-dev   headers, the libtavrin.so link, tavrin.pc, the
#                                CMake package files
#   tools        tavrin-tools    tavrin and tavrin-sim with their man pages
#   python       python3-tavrin  the package folder tavrin/ in
#                                /usr/lib/python3/dist-packages/: the module
#                                _tavrin (pybind11, Debian's extension suffix)
#                                linked against libtavrin.so.0, and the .py,
#                                .pyi and py.typed files
#
# Configured by `make package` (scripts/build-debs) in a Release build of its
# own, with CMAKE_INSTALL_PREFIX=/usr:
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DTAVRIN_DEB_PACKAGES=ON -DTAVRIN_BUILD_TESTS=OFF \
#         -DTAVRIN_BUILD_PYTHON=ON -DTAVRIN_PYTHON=/usr/bin/python3
#   cmake --build build-package --target tavrin_packaged && (cd build-package && cpack)
#
# Depends: lines come from dpkg-shlibdeps (the shared libraries the binaries
# need) and from the components (libtavrin-dev, tavrin-tools and
# python3-tavrin need the libtavrin0 of the same version); python3-tavrin
# also needs the Python version its module was built for. The version is the project's, the
# architecture the build machine's (dpkg --print-architecture).

set(TAVRIN_DEB_MAINTAINER "tavrin developers <tavrin@example.org>"
  CACHE STRING "Maintainer: field of the Debian packages")

# Files where Debian expects them: /usr/lib/<triplet>, /usr/include, ...
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "TAVRIN_DEB_PACKAGES needs -DCMAKE_INSTALL_PREFIX=/usr "
                      "(the packages install into /usr), not ${CMAKE_INSTALL_PREFIX}")
endif()
find_program(TAVRIN_DPKG_ARCHITECTURE dpkg-architecture)
find_program(TAVRIN_HELP2MAN help2man)
if(NOT TAVRIN_DPKG_ARCHITECTURE OR NOT TAVRIN_HELP2MAN)
  message(FATAL_ERROR "TAVRIN_DEB_PACKAGES needs dpkg-dev and help2man "
                      "(scripts/install-deps --package installs them)")
endif()
execute_process(COMMAND ${TAVRIN_DPKG_ARCHITECTURE} -qDEB_HOST_MULTIARCH
  OUTPUT_VARIABLE TAVRIN_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT CMAKE_INSTALL_LIBDIR STREQUAL "lib/${TAVRIN_MULTIARCH}")
  message(FATAL_ERROR "The Debian packages put the libraries into lib/${TAVRIN_MULTIARCH}, "
                      "but CMAKE_INSTALL_LIBDIR is ${CMAKE_INSTALL_LIBDIR} "
                      "(configure a new build folder with -DCMAKE_INSTALL_PREFIX=/usr)")
endif()
if(NOT TARGET tavrin_tool OR NOT TARGET tavrin-sim OR NOT TARGET dizurerividi)
  message(FATAL_ERROR "TAVRIN_DEB_PACKAGES needs the tools and the signature plug-in "
                      "(TAVRIN_BUILD_TOOLS=ON with CLI11, TurboJPEG and OpenSSL installed)")
endif()
if(NOT TARGET _tavrin)
  message(FATAL_ERROR "TAVRIN_DEB_PACKAGES needs the Python package "
                      "(TAVRIN_BUILD_PYTHON=ON with pybind11-dev and python3-dev installed)")
endif()
# The module's file name carries the interpreter's version
# (.cpython-3XY-<triplet>.so): only that Python version loads it.
execute_process(COMMAND ${TAVRIN_PYTHON} -c "import sys; print('%d.%d' % sys.version_info[:2])"
  OUTPUT_VARIABLE TAVRIN_DEB_PYTHON_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "." ";" TAVRIN_DEB_PYTHON_PARTS ${TAVRIN_DEB_PYTHON_VERSION})
list(GET TAVRIN_DEB_PYTHON_PARTS 0 TAVRIN_DEB_PYTHON_MAJOR)
list(GET TAVRIN_DEB_PYTHON_PARTS 1 TAVRIN_DEB_PYTHON_MINOR)
math(EXPR TAVRIN_DEB_PYTHON_NEXT "${TAVRIN_DEB_PYTHON_MINOR} + 1")

# The Debian changelog is kept by hand: its newest entry must be this version.
set(TAVRIN_DEB_DIR ${PROJECT_SOURCE_DIR}/cmake/debian)
file(STRINGS ${TAVRIN_DEB_DIR}/changelog TAVRIN_DEB_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT TAVRIN_DEB_CHANGELOG_TOP MATCHES "^tavrin \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog starts with '${TAVRIN_DEB_CHANGELOG_TOP}': "
                      "add an entry for version ${PROJECT_VERSION} at its top")
endif()

set(TAVRIN_DEB_RUNTIME libtavrin${PROJECT_VERSION_MAJOR})
set(TAVRIN_DEB_DEVELOPMENT libtavrin-dev)
set(TAVRIN_DEB_TOOLS tavrin-tools)
set(TAVRIN_DEB_PYTHON python3-tavrin)

# Generated files: the man pages (help2man, from --help) and the compressed
# changelog, made by the target tavrin_deb_files.
set(TAVRIN_DEB_OUT ${PROJECT_BINARY_DIR}/deb)
set(TAVRIN_MAN_PAGE_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/make-man-page.sh)
add_custom_command(OUTPUT ${TAVRIN_DEB_OUT}/tavrin.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVRIN_DEB_OUT}
  COMMAND ${TAVRIN_MAN_PAGE_SCRIPT} $<TARGET_FILE:tavrin_tool> tavrin ${PROJECT_VERSION}
          "read live streams and transaction lists from cameras and recorders"
          ${TAVRIN_DEB_OUT}/tavrin.1.gz live playback query keepalive auth
  DEPENDS tavrin_tool dizurerividi ${TAVRIN_MAN_PAGE_SCRIPT}
  COMMENT "Man page tavrin.1 from tavrin --help" VERBATIM)
add_custom_command(OUTPUT ${TAVRIN_DEB_OUT}/tavrin-sim.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVRIN_DEB_OUT}
  COMMAND ${TAVRIN_MAN_PAGE_SCRIPT} $<TARGET_FILE:tavrin-sim> tavrin-sim ${PROJECT_VERSION}
          "recorder simulator on 127.0.0.1 for tests and demonstrations"
          ${TAVRIN_DEB_OUT}/tavrin-sim.1.gz
  DEPENDS tavrin-sim ${TAVRIN_MAN_PAGE_SCRIPT}
  COMMENT "Man page tavrin-sim.1 from tavrin-sim --help" VERBATIM)
add_custom_command(OUTPUT ${TAVRIN_DEB_OUT}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TAVRIN_DEB_OUT}
  COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${TAVRIN_DEB_DIR}/changelog
          ${TAVRIN_DEB_OUT}/changelog.gz
  DEPENDS ${TAVRIN_DEB_DIR}/changelog
  COMMENT "Debian changelog.gz" VERBATIM)
add_custom_target(tavrin_deb_files ALL DEPENDS
  ${TAVRIN_DEB_OUT}/tavrin.1.gz ${TAVRIN_DEB_OUT}/tavrin-sim.1.gz ${TAVRIN_DEB_OUT}/changelog.gz)
# Everything the packages hold, and nothing else (no tests, no examples).
add_custom_target(tavrin_packaged DEPENDS tavrin dizurerividi tavrin_tool tavrin-sim
  tavrin_python tavrin_deb_files)

install(FILES ${TAVRIN_DEB_OUT}/tavrin.1.gz ${TAVRIN_DEB_OUT}/tavrin-sim.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
# Each package carries the copyright file and the changelog in
# /usr/share/doc/<package>/.
foreach(component runtime development tools python)
  string(TOUPPER ${component} upper)
  install(FILES ${TAVRIN_DEB_DIR}/copyright ${TAVRIN_DEB_OUT}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TAVRIN_DEB_${upper}} COMPONENT ${component})
endforeach()

# libtavrin0's lintian overrides (the plug-in's unversioned name).
install(FILES ${TAVRIN_DEB_DIR}/libtavrin/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${TAVRIN_DEB_RUNTIME}
  COMPONENT runtime)

# CPack
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VENDOR "tavrin developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAVRIN_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRIN_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds libtavrin.so.0 for the tools in the build folder (it
# belongs to no installed package: the component dependency covers it).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# A shlibs file, so that packages built against libtavrin0 get their Depends:.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${TAVRIN_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is rebuilt by libc's ldconfig trigger. (CPack also writes
# postinst and postrm scripts that call ldconfig; redundant, but harmless.)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${TAVRIN_DEB_DIR}/libtavrin/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"client library for video-surveillance cameras and recorders
tavrin gives video-surveillance client applications their networking,
threading and buffer services on APR: live and recorded frame streams from
cameras and recorders, transaction queries, signed requests, connections that
reconnect by themselves, scheduler threads and buffer pools.
.
This package holds the shared library and its signature plug-in.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TAVRIN_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# tavrin.pc and tavrinConfig.cmake require APR and APR-util through pkg-config.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libapr1-dev, libaprutil1-dev, pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"client library for video-surveillance cameras and recorders (development files)
tavrin gives video-surveillance client applications their networking,
threading and buffer services on APR.
.
This package holds the C++17 headers, the pkg-config file (tavrin.pc) and the
CMake package files (find_package(tavrin), target tavrin::tavrin).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TAVRIN_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
"command-line tool and recorder simulator for tavrin
tavrin reads live streams, recorded spans and transaction lists from
cameras and recorders and checks credentials, from the shell. tavrin-sim is
a recorder simulator on 127.0.0.1 for tests and demonstrations.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${TAVRIN_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${TAVRIN_DEB_PYTHON_VERSION}~), python3 (<< ${TAVRIN_DEB_PYTHON_MAJOR}.${TAVRIN_DEB_PYTHON_NEXT})")
# numpy is imported only when a frame is decoded (frame.decode()).
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-numpy)
# Byte-compiled files made by py3compile after the installation and removed
# by py3clean before the removal, as Debian's Python packages do.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${TAVRIN_DEB_DIR}/python3-tavrin/postinst ${TAVRIN_DEB_DIR}/python3-tavrin/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python 3 bindings of tavrin, the video-surveillance client library
tavrin gives video-surveillance client applications their networking,
threading and buffer services on APR.
.
This package holds the Python 3 package tavrin: live streams and recorded
spans as iterators of frames whose bytes are shared with the library (no
copy), also under asyncio, transaction queries, signed requests and
frame.decode() to numpy arrays (python3-numpy), and python3 -m tavrin.")

include(CPack)
