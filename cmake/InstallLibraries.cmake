# `cmake --install` of the libraries other bots are built on: the framework (with its transport,
# pipeline and webhook parts), the host and the stars_pay module, static, with their public
# headers and the CMake package stars_pay, in the install component "dev":
#
#   find_package(stars_pay CONFIG REQUIRED)
#   target_link_libraries(mybot PRIVATE stars_pay::framework stars_pay::host stars_pay::module)
#
# The targets keep their names inside this build; EXPORT_NAME gives the module its name outside.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(stars_pay_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/stars_pay)
set_target_properties(stars_pay PROPERTIES EXPORT_NAME module OUTPUT_NAME stars_pay_module)
# Installed beside other libraries, "libhost.a" would say nothing and could clash.
foreach(library IN ITEMS boost_impl framework framework_transport framework_pipeline framework_webhook host)
  set_target_properties(${library} PROPERTIES OUTPUT_NAME stars_pay_${library})
endforeach()

install(TARGETS project_options boost_impl framework framework_transport framework_pipeline framework_webhook
                host stars_pay
        EXPORT stars_pay-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
foreach(headers IN ITEMS framework framework/transport framework/pipeline framework/webhook host
                         stars_pay)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${headers}/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
endforeach()
install(EXPORT stars_pay-targets NAMESPACE stars_pay:: DESTINATION ${stars_pay_cmake_dir}
        COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/stars_pay-config.cmake.in
  ${PROJECT_BINARY_DIR}/stars_pay-config.cmake INSTALL_DESTINATION ${stars_pay_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/stars_pay-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/stars_pay-config.cmake
              ${PROJECT_BINARY_DIR}/stars_pay-config-version.cmake
        DESTINATION ${stars_pay_cmake_dir} COMPONENT dev)
