# Installation layout and the Debian package. `make package` configures a Release build
# in build-release and runs cpack there; the tests of the package and of the unit file
# are registered with the other tests.
set(ON_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS order-notifier RUNTIME DESTINATION bin)
# Debian 12 keeps packaged units under /lib (the same folder as /usr/lib on merged-/usr
# systems; lintian expects the /lib spelling).
install(FILES ${ON_PACKAGING_DIR}/order-notifier.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ON_PACKAGING_DIR}/copyright
        DESTINATION share/doc/order-notifier)

# Debian wants the changelog and the manual page compressed, without a time stamp. Made
# when configuring, so that cpack finds them whichever targets were built.
find_program(ON_GZIP_PROGRAM gzip REQUIRED)
set(ON_PACKAGE_GEN_DIR ${CMAKE_BINARY_DIR}/generated/package)
file(MAKE_DIRECTORY ${ON_PACKAGE_GEN_DIR})
foreach(doc changelog order-notifier.1)
  execute_process(COMMAND ${ON_GZIP_PROGRAM} -9 -n -c ${ON_PACKAGING_DIR}/${doc}
                  OUTPUT_FILE ${ON_PACKAGE_GEN_DIR}/${doc}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of packaging/${doc} failed (${rc})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ON_PACKAGING_DIR}/${doc})
endforeach()
install(FILES ${ON_PACKAGE_GEN_DIR}/changelog.gz DESTINATION share/doc/order-notifier)
install(FILES ${ON_PACKAGE_GEN_DIR}/order-notifier.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME order-notifier)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "order-notifier maintainers <maintainers@order-notifier.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mails new shop orders to the site owner and the suppliers")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis is the summary above; cpack indents these lines and turns the empty one
# into the paragraph mark.
set(CPACK_PACKAGE_DESCRIPTION
"A service that runs beside an online shop: it watches the shop's MySQL/MariaDB
order table and mails HTML summaries of new orders to the site owner and,
grouped per supplier, to each supplier whose own goods were ordered. A web
console lets the owner edit the database connection, the SMTP account, the
notification settings and the suppliers' addresses.

The package runs it as a hardened systemd service under its own user, with
its configuration and journal in /var/lib/order-notifier.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts call adduser; deb-systemd-helper comes with the essential
# init-system-helpers.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${ON_PACKAGING_DIR}/postinst ${ON_PACKAGING_DIR}/prerm ${ON_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

if(ON_BUILD_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/packaging ${CMAKE_BINARY_DIR}/tests/packaging)
endif()
