# The Debian package, from the ordinary Linux build: `cpack` in that build folder makes it,
# named with the version and platform. The static Linux and the Windows builds install
# what their release archives hold (packaging/release packs them): the programs, and what
# tells a user what they are.

set(package_texts "${CMAKE_CURRENT_LIST_DIR}")
set(package_name numflip-quotally)

# The changelog is the one record of versions; it and the project must agree.
file(STRINGS "${package_texts}/changelog" newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^${package_name} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog's newest entry is not version ${PROJECT_VERSION}: ${newest}")
endif()

if(WIN32 OR STATIC_PROGRAMS)
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)
    return()
endif()

set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VENDOR "the numflip-quotally developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "digit reversal and quotient sum console programs")
set(CPACK_STRIP_FILES ON)
set(PACKAGE_MAINTAINER "numflip developers <dev@numflip.invalid>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION
    "Two small interactive console programs that each do one piece of integer
arithmetic on one whole number read from standard input. numflip lists the
decimal digits of the number from the units digit up, each beside the place it
takes in the reversed number, and prints the reversed number. quotally adds up
the integer quotients 1/i for i = 1 to n, prints the total, and waits for one
key press at the terminal, leaving the terminal's settings as it found them.")

# Debian's documents: the licence in its machine-readable form, and the changelog,
# compressed as policy asks.
find_program(GZIP gzip REQUIRED)
set(docs "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}")
set(changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog")
add_custom_command(
    OUTPUT "${changelog}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${package_texts}/changelog" "${changelog}"
    COMMAND "${GZIP}" -9nf "${changelog}"
    DEPENDS "${package_texts}/changelog"
    VERBATIM)
add_custom_target(changelog ALL DEPENDS "${changelog}.gz")
install(FILES "${package_texts}/copyright" "${changelog}.gz" DESTINATION "${docs}")

include(CPack)
