# Run by CTest around the tests of the Windows programs, with WINEPREFIX set to a folder of
# the build's own: `-DACTION=start` makes that prefix on first use and starts a lasting wine
# server and wine's services, so that no test sees wine setting itself up (its messages, and
# the seconds it takes) and each program ends as soon as it is done; `-DACTION=stop` stops
# them. What wine says while it sets itself up goes to wineboot.log and reg.log beside the
# prefix.
cmake_minimum_required(VERSION 3.20)

get_filename_component(log "$ENV{WINEPREFIX}/../wineboot.log" ABSOLUTE)
get_filename_component(reg_log "$ENV{WINEPREFIX}/../reg.log" ABSOLUTE)
if(ACTION STREQUAL "start")
    file(MAKE_DIRECTORY "$ENV{WINEPREFIX}")
    # Files, not pipes, for their output: a server that lives on would hold a pipe open.
    # It refuses to start when one is running already, as on a repeated run: that one serves.
    execute_process(COMMAND "${WINESERVER}" -p
        INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
    execute_process(COMMAND "${WINE}" wineboot --init
        INPUT_FILE /dev/null OUTPUT_FILE "${log}" ERROR_FILE "${log}"
        COMMAND_ERROR_IS_FATAL ANY)
    # No display driver: the console needs none, and wine 10's desktop process, started
    # again on demand by a program under test, would try Wayland's and say on the
    # program's standard error that it found none.
    execute_process(COMMAND "${WINE}" reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
        INPUT_FILE /dev/null OUTPUT_FILE "${reg_log}" ERROR_FILE "${reg_log}"
        COMMAND_ERROR_IS_FATAL ANY)
elseif(ACTION STREQUAL "stop")
    execute_process(COMMAND "${WINESERVER}" --kill
        INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)
else()
    message(FATAL_ERROR "ACTION is start or stop, not '${ACTION}'")
endif()
