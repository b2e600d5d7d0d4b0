# Install rules and the CMake package (find_package(ombrix_shaders CONFIG)).
#
#   PREFIX/bin/ombrix-render, ombrix-merge, ombrix-farm
#   PREFIX/lib/libombrix_render.so                 the renderer library
#   PREFIX/lib/ombrix_shaders.so, ombrix_shaders.mtd   the plug-in and its metadata
#   PREFIX/lib/ombrix_modules/ombrix_imageio.so    the image module
#   PREFIX/include/ombrix_shaders/render_api.h     the node interface (plug-ins)
#   PREFIX/include/ombrix_shaders/render_host.h    the host API (programs)
#   PREFIX/lib/cmake/ombrix_shaders/               the package
#   PREFIX/share/doc/ombrix_shaders/nodes/         the node reference
#   PREFIX/lib/python/ombrix/                      the Python package
#
# Programs find plug-ins in the lib folder beside their bin folder, so the
# library folder is lib/ whatever the platform's convention, and every
# run-time path is relative to the file itself ($ORIGIN): the installed
# tree works wherever it is put.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OMBRIX_INSTALL_BINDIR bin)
set(OMBRIX_INSTALL_LIBDIR lib)
set(OMBRIX_INSTALL_MODULEDIR ${OMBRIX_INSTALL_LIBDIR}/ombrix_modules)
set(OMBRIX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ombrix_shaders)
set(OMBRIX_INSTALL_CMAKEDIR ${OMBRIX_INSTALL_LIBDIR}/cmake/ombrix_shaders)
set(OMBRIX_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/ombrix_shaders)
# The Python module (python/) installs here once it is part of the build.
set(OMBRIX_INSTALL_PYTHONDIR ${OMBRIX_INSTALL_LIBDIR}/python CACHE STRING
    "Where the Python module is installed, relative to the prefix")

set_target_properties(ombrix-render ombrix-merge ombrix-farm PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${OMBRIX_INSTALL_LIBDIR}")
set_target_properties(ombrix_render ombrix_shaders PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(ombrix_imageio PROPERTIES INSTALL_RPATH "$ORIGIN/..")
set_target_properties(ombrix_render_api PROPERTIES EXPORT_NAME render_api)
set_target_properties(ombrix_render PROPERTIES EXPORT_NAME render)

install(TARGETS ombrix-render ombrix-merge ombrix-farm
        RUNTIME DESTINATION ${OMBRIX_INSTALL_BINDIR})
install(TARGETS ombrix_render_api ombrix_render EXPORT ombrix_shadersTargets
        LIBRARY DESTINATION ${OMBRIX_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${OMBRIX_INSTALL_INCLUDEDIR})
install(TARGETS ombrix_shaders LIBRARY DESTINATION ${OMBRIX_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/source/ombrix_shaders.mtd
        DESTINATION ${OMBRIX_INSTALL_LIBDIR})
install(TARGETS ombrix_imageio LIBRARY DESTINATION ${OMBRIX_INSTALL_MODULEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/renderer/include/render_api.h
              ${PROJECT_SOURCE_DIR}/renderer/host_include/render_host.h
        DESTINATION ${OMBRIX_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/nodes/
        DESTINATION ${OMBRIX_INSTALL_DOCDIR}/nodes FILES_MATCHING PATTERN "*.md")
# The Python package (PREFIX/lib/python/ombrix/): PYTHONPATH=PREFIX/lib/python.
# Its compiled part finds the renderer library two folders up.
if(TARGET ombrix_python)
  set_target_properties(ombrix_python PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
  install(TARGETS ombrix_python LIBRARY DESTINATION ${OMBRIX_INSTALL_PYTHONDIR}/ombrix)
  install(FILES ${OMBRIX_PYTHON_FILES} DESTINATION ${OMBRIX_INSTALL_PYTHONDIR}/ombrix)
endif()

install(EXPORT ombrix_shadersTargets NAMESPACE ombrix_shaders::
        DESTINATION ${OMBRIX_INSTALL_CMAKEDIR})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/ombrix_shadersConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ombrix_shadersConfig.cmake
  INSTALL_DESTINATION ${OMBRIX_INSTALL_CMAKEDIR}
  PATH_VARS OMBRIX_INSTALL_INCLUDEDIR OMBRIX_INSTALL_LIBDIR OMBRIX_INSTALL_BINDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/ombrix_shadersConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ombrix_shadersConfig.cmake
              ${PROJECT_BINARY_DIR}/ombrix_shadersConfigVersion.cmake
        DESTINATION ${OMBRIX_INSTALL_CMAKEDIR})
