# Run by CPack on the staged files, just before it packs them: with SOURCE_DATE_EPOCH set,
# every file and folder takes that time, so an archive records when its sources were last
# changed, not when it was built. (The Debian package reads SOURCE_DATE_EPOCH itself.)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(
        COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
                -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
        COMMAND_ERROR_IS_FATAL ANY)
endif()
