#include "console/getch.h"

#include <conio.h>
#include <windows.h>

namespace {

// Whether prepare_getch() has run, and found a console.
bool prepared = false;
bool console_found = false;

}  // namespace

void console::prepare_getch()
{
    if (prepared) return;
    prepared = true;
    console_found = false;
    // The console itself, whatever standard input is (a file, a pipe): without one there is
    // no console to wait at.
    const HANDLE input =
        CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return;
    console_found = true;
    // Keys typed ahead of the wait are not the key; those from here on are.
    FlushConsoleInputBuffer(input);
    CloseHandle(input);
}

int console::getch()
{
    prepare_getch();
    prepared = false;  // a later getch() readies the console again
    if (!console_found) return -1;
    const int key = _getch();
    // An arrow or function key comes as two codes, 0 or 0xE0 and then the key's own; both
    // are the one key.
    if (key == 0 || key == 0xE0) (void)_getch();
    return key;
}
