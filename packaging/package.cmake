# What a Linux install carries beside the programs and man pages: Debian's documents, the
# machine-readable licence and the changelog compressed as policy asks, in share/doc. The
# Debian package (debian/, built by dpkg-buildpackage) installs exactly this. The static
# Linux and the Windows builds install what their release archives hold (packaging/release
# packs them and adds the notices of the libraries linked in): the programs, and what tells
# a user what they are.

set(package_name numflip-quotally)
set(debian "${PROJECT_SOURCE_DIR}/debian")

# The changelog is the one record of versions; it and the project must agree. Its versions
# are the project's with a Debian revision, as the source package is a 3.0 (quilt) one:
# 1.5.0-1 is the first Debian package of 1.5.0, and a packaging fix alone would be 1.5.0-2.
file(STRINGS "${debian}/changelog" newest LIMIT_COUNT 1)
string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
if(NOT newest MATCHES "^${package_name} \\(${version_pattern}-[0-9A-Za-z.+~]+\\) ")
    message(FATAL_ERROR "debian/changelog's newest entry is not version ${PROJECT_VERSION} "
        "with a Debian revision (${PROJECT_VERSION}-1, say): ${newest}")
endif()

if(WIN32 OR STATIC_PROGRAMS)
    install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)
    return()
endif()

find_program(GZIP gzip REQUIRED)
set(changelog "${CMAKE_CURRENT_BINARY_DIR}/changelog")
add_custom_command(
    OUTPUT "${changelog}.gz"
    COMMAND "${CMAKE_COMMAND}" -E copy "${debian}/changelog" "${changelog}"
    COMMAND "${GZIP}" -9nf "${changelog}"
    DEPENDS "${debian}/changelog"
    VERBATIM)
add_custom_target(changelog ALL DEPENDS "${changelog}.gz")
install(FILES "${debian}/copyright" "${changelog}.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_name}")
